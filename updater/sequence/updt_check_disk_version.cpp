// UPDTCheckDiskVersion: in the installation environment, the system found on
// the disk against the patch record at the -d volume.
#include "storage/boot_lock.h"
#include "updater/boot.h"
#include "updater/sequence.h"
#include "updater/settings.h"
#include "updater/updt_exec.h"
#include "updater/version.h"
#include "vlibc/log.h"

namespace {
constexpr int kMountFailed = 5;
}

int UPDTCheckDiskVersion()
{
    char device[32] = "";
    if (disk_sys_device_path_get(device, sizeof device) != 0 || UPDTMountRoot(device) != 0) {
        VLIBC_LOG_ERR("fail to mount root partition at %s", kTmpRoot);
        return kMountFailed;
    }
    int result = 0;
    SystemVersionInfo system{};
    int code = 0;
    // A disk without a readable system is a fresh installation: it passes.
    if (UPDTGetSystemInfo(kTmpRoot, &system, &code) == 0) {
        PatchVersionInfo patch{};
        if (UPDTGetPatchInfo(gUpdateSettings.volume, &patch, &code) != 0 ||
            UPDTCheckUpgradePath(&system, &patch, true, true, &code) != 0)
            result = code;
    }
    UPDTUmount(kTmpRoot);
    return result;
}
