// UPDTSpecialUpdateFactoryPartition: a group update may ask (marker
// ".update_tarqboot1") for the kernel, the ramdisk and the loader
// configuration to be copied onto boot partition 1 as well, so that the
// factory partition starts the new system too.
#include <string>

#include "storage/boot_lock.h"
#include "updater/boot.h"
#include "updater/boot_loader.h"
#include "updater/settings.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

constexpr int kAttempts = 5;
constexpr int kFailed = 21;

struct LoaderConf {
    const char *dir;  // on boot partition 1, with its trailing slash
    const char *name; // in the patch directory and on the partition
};

constexpr LoaderConf kGrubConf{"boot/grub/", "grub.conf"};
constexpr LoaderConf kEfiConf{"EFI/boot/", "TarqBootLoader.conf"};

// "/bin/cp -af" without a shell, from the patch directory by its absolute
// path: the child starts in "/".
bool Copy(const char *name, const std::string &target)
{
    const std::string source = std::string(gUpdateSettings.patchDir) + "/" + name;
    if (VLIBCExecl("/bin/cp", VLIBC_FORK_DEFAULT, "-af", "--", source.c_str(), target.c_str(),
                   static_cast<char *>(nullptr)) == 0)
        return true;
    VLIBC_LOG_ERR("Failed to update %s on tarqboot1", name);
    return false;
}

bool Attempt()
{
    const LoaderConf &conf = UPDTIsTarqdenBoard() ? kEfiConf : kGrubConf;
    if (TARQFactoryMount() != 0) {
        VLIBC_LOG_ERR("Failed to mount factory partition");
        return false;
    }
    const std::string mnt = TARQ_BOOT_MOUNT_POINT "/";
    const bool copied =
        Copy("rd.gz", mnt + "rd.gz") && Copy("zImage", mnt + "zImage") && Copy(conf.name, mnt + conf.dir + conf.name);
    if (TARQFactoryUmount() != 0)
        VLIBC_LOG_ERR("Failed to unlock factory partition");
    return copied;
}

} // namespace

int UPDTSpecialUpdateFactoryPartition()
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (Attempt())
            return 0;
        VLIBC_LOG_INFO("failed to specially update factory partition, retry %d", attempt);
    }
    VLIBC_LOG_ERR("fail to specially upgrade factory partition");
    return kFailed;
}
