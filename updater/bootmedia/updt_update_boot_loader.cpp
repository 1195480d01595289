// UPDTUpdateBootLoader: bring the boot loader on the factory partition up to
// the patch's. The loader is replaced when the installed system is older
// than the build that introduced the current loader layout, or when the
// partition records an older loader version than the patch carries. A
// version that cannot be read counts as "very new" (9999) on the partition
// and "unknown" (-1) in the patch, so doubt never triggers a replacement by
// version; only the build rule does.
#include "updater/boot_loader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/boot_lock.h"
#include "storage/cksum.h"
#include "updater/boot.h"
#include "vlibc/fd.h"
#include "vlibc/file.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/scratch_file.h"

namespace {

using vlibc::Fd;

constexpr const char *kHwVersion = "/proc/sys/kernel/tarq_hw_version";
constexpr const char *kSystemVersion = "/etc.defaults/VERSION";
constexpr const char *kVersionFile = "GRUB_VER";
constexpr const char *kVersionKey = "GRUB_VERSION";
constexpr const char *kPartitionVersion = TARQ_BOOT_MOUNT_POINT "/GRUB_VER";
constexpr const char *kTmpList = "/tmp/" TARQ_CKSUM_LIST ".boot1";
constexpr const char *kOldModelLoader = "grub.oldmodel";
constexpr int kOldModelThreshold = 7173;
constexpr int kUnknownOld = 9999;
constexpr int kUnknownNew = -1;

struct Loader {
    const char *file; // in the patch directory
    const char *dir;  // on boot partition 1, with its trailing slash
    int threshold;    // systems below this build always take the loader
};

constexpr Loader kEfiLoader{"TarqBootLoader.efi", "EFI/boot/", 5566};
constexpr Loader kGrubLoader{"stage2", "boot/grub/", 5599};

// Exit status of a shell command, or -1 when it did not exit normally.
int ShellStatus(const std::string &cmd)
{
    const int raw = UPDTShellRaw(cmd.c_str());
    if (raw < 0)
        return -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// First line of the hardware version file, cut before "-j".
bool HardwareModel(char (&model)[32])
{
    FILE *fp = fopen(kHwVersion, "re");
    if (!fp)
        return false;
    const bool ok = fgets(model, sizeof model, fp) != nullptr;
    fclose(fp);
    if (!ok)
        return false;
    model[strcspn(model, "\n")] = '\0';
    if (char *cut = strstr(model, "-j"))
        *cut = '\0';
    return true;
}

// Syncs the side copy, renames it over `target` and syncs the folder and the
// partition. False with errno set.
bool InstallSideCopy(const std::string &side, const std::string &target, const std::string &dir)
{
    Fd file(open(side.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0 || fsync(file.get()) != 0 || rename(side.c_str(), target.c_str()) != 0)
        return false;
    Fd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return folder.get() >= 0 && fsync(folder.get()) == 0 && syncfs(folder.get()) == 0;
}

// GRUB_VERSION of a version file; `invalid` when unreadable or outside 1..99.
int ReadLoaderVersion(const char *path, int invalid, const char *failText)
{
    char value[32] = "";
    if (VLIBCFileGetKeyValue(path, kVersionKey, value, sizeof value, 0) <= 0) {
        VLIBC_LOG_ERR("%s", failText);
        return invalid;
    }
    const long v = strtol(value, nullptr, 10);
    return v >= 1 && v <= 99 ? static_cast<int>(v) : invalid;
}

// The loader version on the partition. A partition without a version file
// receives the patch's, so that later updates can compare.
int OldVersion()
{
    int version = kUnknownOld;
    if (TARQFactoryMount() != 0) {
        VLIBC_LOG_ERR("Failed to mount factory partition");
    } else if (access(kPartitionVersion, F_OK) != 0) {
        VLIBC_LOG_ERR("GRUB version file %s does not exist", kPartitionVersion);
        if (VLIBCFileIsRegularNoLink(kVersionFile) == 1) {
            ShellStatus(std::string("/bin/cp -af -- ") + kVersionFile + " " + kPartitionVersion);
            version = ReadLoaderVersion(kPartitionVersion, kUnknownOld, "Failed to get old GRUB version");
        } else {
            VLIBC_LOG_ERR("new GRUB version file does not exist");
        }
    } else {
        version = ReadLoaderVersion(kPartitionVersion, kUnknownOld, "Failed to get old GRUB version");
    }
    if (TARQFactoryUmount() != 0)
        VLIBC_LOG_ERR("Failed to unlock factory partition");
    return version;
}

int NewVersion()
{
    if (VLIBCFileIsRegularNoLink(kVersionFile) != 1) {
        VLIBC_LOG_ERR("GRUB version file does not exist");
        return kUnknownNew;
    }
    return ReadLoaderVersion(kVersionFile, kUnknownNew, "Failed to get build number");
}

// Copies the loader, its list line and the version file onto the mounted
// partition. 1 or -1.
int Replace(const Loader &loader, bool oldModel)
{
    // Every name here is one of our own fixed names; the patch directory is
    // the working directory, so no outside text reaches the command lines.
    // The loader's list line is collected in "/tmp", a folder everyone may
    // write: in a file created anew by us and handed to grep as its output,
    // never through a redirect that would follow what is planted there.
    const int fd = VLIBCScratchFileOpen(kTmpList, 0, 0644);
    if (fd < 0) {
        VLIBC_LOG_ERR("Failed to create %s" VLIBC_ERR_FMT, kTmpList, VLIBC_ERR_ARGS);
        return -1;
    }
    // In the patch folder (the working directory) rather than "/".
    int status = VLIBCExecOut("/bin/grep", VLIBC_FORK_DEFAULT & ~VLIBC_FORK_CHDIR_ROOT, fd, "-i", "-e", loader.file,
                              "--", TARQ_CKSUM_LIST, static_cast<char *>(nullptr));
    close(fd);
    if (status != 0) {
        VLIBC_LOG_ERR("Failed to get checksum, Error[%d]", status);
        return -1;
    }
    if (oldModel) {
        const int ret = VLIBCFileReplaceSubStr(kTmpList, kOldModelLoader, "stage2");
        if (ret < 0) {
            VLIBC_LOG_ERR("Failed to get checksum at replace step, Error[%d]", ret);
            return -1;
        }
    }
    const std::string dir = std::string(TARQ_BOOT_MOUNT_POINT "/") + loader.dir;
    ShellStatus("/bin/mkdir -p -- " + dir);

    // The loader is the one file no fallback can stand in for: copied over
    // itself, a power cut half way leaves a partition that starts nothing.
    // The copy goes beside it and is synced, then renamed into place (one
    // folder block), so a cut leaves the old loader or the new one.
    const std::string name = oldModel ? "stage2" : loader.file;
    const std::string side = dir + "." + name + ".new", target = dir + name;
    status = ShellStatus(std::string("/bin/cp -af -- ") + (oldModel ? kOldModelLoader : loader.file) + " " + side);
    if (status == 0 && !InstallSideCopy(side, target, dir))
        status = errno ? errno : -1;
    if (status != 0) {
        unlink(side.c_str());
        VLIBC_LOG_ERR("Failed to update GRUB, Error[%d]", status);
        return -1;
    }
    status = ShellStatus(std::string("/bin/cp -af -- ") + kTmpList + " " + dir + TARQ_CKSUM_LIST);
    if (status != 0) {
        VLIBC_LOG_ERR("Failed to update checksum, Error[%d]", status);
        return -1;
    }
    ShellStatus(std::string("/bin/cp -f -- ") + kVersionFile + " " + kPartitionVersion);
    return 1;
}

} // namespace

int UPDTUpdateBootLoader()
{
    Loader loader = UPDTIsTarqdenBoard() ? kEfiLoader : kGrubLoader;

    bool oldKnown = false;
    int oldVersion = kUnknownOld;
    // Files of the patch count only as regular files (no folder or link).
    if (VLIBCFileIsRegularNoLink(loader.file) != 1) {
        VLIBC_LOG_ERR("GRUB upgrade needed file %s does not exist", loader.file);
        oldVersion = loader.threshold;
        oldKnown = true;
    }

    char model[32] = "";
    if (!HardwareModel(model)) {
        VLIBC_LOG_ERR("Failed to get HW version");
        return 0;
    }
    const bool oldModel = strcmp(model, "MK-20") == 0 || strcmp(model, "MK-90") == 0;
    if (oldModel) {
        loader.file = kOldModelLoader;
        loader.threshold = kOldModelThreshold;
    }

    char build[1024] = "";
    if (VLIBCFileGetKeyValue(kSystemVersion, "buildnumber", build, sizeof build, 0) <= 0) {
        VLIBC_LOG_ERR("Failed to get build number");
        return 0;
    }
    const long buildNumber = strtol(build, nullptr, 10);

    if (!oldKnown)
        oldVersion = OldVersion();
    const int newVersion = NewVersion();

    if (TARQFactoryMount() != 0) {
        VLIBC_LOG_ERR("Failed to mount factory partition");
        return -1;
    }
    int result = 0;
    if (buildNumber < loader.threshold || oldVersion < newVersion)
        result = Replace(loader, oldModel);
    if (TARQFactoryUmount() != 0) {
        VLIBC_LOG_ERR("Failed to unlock boot partition");
        result = -1;
    }
    return result;
}
