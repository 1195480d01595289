// UPDTAnalyze: reads the patch's and the system's versions and decides whether
// this update may run.
#include <cstring>

#include "storage/boot_lock.h"
#include "updater/analyze.h"
#include "updater/boot.h"
#include "updater/report.h"
#include "updater/settings.h"
#include "updater/updt_exec.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {

// Systems at or below this build must also have room on a data volume for twice the package's
// extract size.
constexpr int kLastBuildWithVolumeRule = 7277;

// Unmounts /tmpRoot on every return in the installation environment,
// whether or not this analysis mounted it.
class TmpRootGuard {
public:
    explicit TmpRootGuard(bool networkInstall) : active_(networkInstall) {}
    ~TmpRootGuard()
    {
        if (active_)
            UPDTUmount(kTmpRoot);
    }
    TmpRootGuard(const TmpRootGuard &) = delete;
    TmpRootGuard &operator=(const TmpRootGuard &) = delete;

private:
    bool active_;
};

} // namespace

int UPDTAnalyze(bool networkInstall, PatchVersionInfo *patch)
{
    if (!patch)
        return -1;
    // Built before the first return so that every return path of a network install unmounts
    // kTmpRoot.
    TmpRootGuard guard(networkInstall);
    int result = 0;

    *patch = PatchVersionInfo{};
    // Failures in the helpers return the code that they wrote into result.
    if (UPDTGetPatchInfo(gUpdateSettings.patchDir, patch, &result) != 0)
        return result;

    if (!UPDTCheckSystemPartition(patch->extractSize)) {
        if (writeMessage("System volume is insufficient to extract upgrade patch, please backup all files and "
                         "restore to factory default.") < 0)
            VLIBC_LOG_ERR("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        // Shares code 16 with the data-volume space check below.
        return 16;
    }

    SystemVersionInfo system{};
    if (UPDTGetSystemInfo("/", &system, &result) != 0)
        return result;
    if (UPDTCheckUpgradePath(&system, patch, networkInstall, false, &result) != 0)
        return result;

    // At most 128 characters are compared; a mismatch refuses the update with code 12.
    if (strncmp(system.unique, patch->unique, 128) != 0) {
        VLIBC_LOG_ERR("Org Unique = [%s], New Unique=[%s]", system.unique, patch->unique);
        return 12;
    }

    // For example, build 7277 with packageExtractSize 500000 asks CheckPackageSize for 1000000
    // KiB; build 7278 skips the check.
    if (system.buildNumber <= kLastBuildWithVolumeRule && CheckPackageSize(patch->packageExtractSize * 2) != 0)
        return 16;

    if (networkInstall) {
        char device[32] = "";
        // A network install also checks the system already on the disk by mounting its system
        // partition at kTmpRoot. If that fails, it returns 5.
        if (disk_sys_device_path_get(device, sizeof device) != 0 || UPDTMountRoot(device) != 0) {
            VLIBC_LOG_ERR("fail to mount root partition at %s", kTmpRoot);
            return 5;
        }
        SystemVersionInfo onDisk{};
        int diskResult = 0;
        // A disk without a readable system is a fresh installation.
        if (UPDTGetSystemInfo(kTmpRoot, &onDisk, &diskResult) == 0 &&
            UPDTCheckUpgradePath(&onDisk, patch, true, true, &result) != 0)
            return result;
    }
    return 0;
}
