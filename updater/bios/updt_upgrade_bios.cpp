// UPDTUpgradeBios: the BIOS step of the flash phase and of the -b run mode.
//
// AMI boards: the vendor tool reads the board's BIOS version (/s) and the
// image's version (/u) into reports, and flashes the image (/p /b /n /x)
// when it is newer and of the same board family (version / 100). The tool
// loads its kernel driver from "amifldrv_mod.o" in its working directory,
// so that name becomes a link to the driver built for the running kernel.
// Tarqden boards go the Insyde way (UPDTUpgradeBiosInsyde).
#include "updater/bios.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

#include "bios_tools.h"
#include "ha/ha.h"
#include "updater/boot.h"
#include "updater/settings.h"
#include "updater/version.h"
#include "vlibc/log.h"
#include "vlibc/sys_seam.h"

namespace {

using namespace updt::bios;

constexpr const char *kOldReport = "old_bios_ver";
constexpr const char *kNewReport = "new_bios_ver";
constexpr const char *kDriverLink = "amifldrv_mod.o";
constexpr const char *kFallbackDriver = "amifldrv_mod64.o";
constexpr const char *kInstalledDriver = "/lib/modules/amifldrv_mod.o";
constexpr const char *kOldFamilyImage = "bios100.ROM";
constexpr const char *kTool64 = "afulnx_26_64";
constexpr const char *kTool32 = "afulnx_26_32";
constexpr int kAttempts = 3;
// The last build of the two excluded models whose BIOS must not be flashed
// from the installation environment.
constexpr int kExcludedLastBuild = 2378;
constexpr const char *kExcludedModels[] = {"tarquell_zevuroro_mk-70", "tarquell_zevuroro_mk-90"};

// Driver builds by kernel release on x86_64 (substring of the release, first
// match wins); any other release takes kFallbackDriver.
struct DriverRow {
    const char *release;
    const char *driver;
};
constexpr DriverRow kDrivers64[] = {
    {"2.6.32", "amifldrv_mod64_2_6_32.o"},   {"3.2.11", "amifldrv_mod64_3_2_11.o"},
    {"3.2.40", "amifldrv_mod64_3_2_40.o"},   {"3.10.35", "amifldrv_mod64_3_10_35.o"},
    {"3.10.77", "amifldrv_mod64_3_10_77.o"},
};

bool IsOldFamily(int version) { return version >= 100 && version <= 199; }

// Removes the first name before linking the second to it. 0 or -1.
int ReplaceWithLink(const char *target, const char *name)
{
    if (unlink(name) != 0 && errno != ENOENT)
        return -1;
    return symlink(target, name);
}

// Device node, tool and driver choice by machine and kernel release, and the
// link the tool loads its driver through. Sets *tool; 0 or -1. The links stay
// in the patch directory after the run (the driver files belong to the patch).
int PrepareTool(const char **tool)
{
    if (const int err = MakeCharDevice("/dev/mem", 1, 1); err != 0) {
        VLIBC_LOG_ERR("fail to mknod /dev/mem, errno=%d", err);
        return -1;
    }
    struct utsname uts;
    if (vlibcSys.uname(&uts) != 0) {
        VLIBC_LOG_ERR("fail to get architecture type");
        return -1;
    }
    const char *driver = "amifldrv_mod32.o";
    if (!strstr(uts.machine, "x86_64")) {
        *tool = kTool32;
        if (!PatchFileExists(kImage) || !PatchFileExists(kTool32) || !PatchFileExists(driver)) {
            VLIBC_LOG_ERR("Bios upgrade needed file is not exist");
            return -1;
        }
    } else {
        *tool = kTool64;
        VLIBC_LOG_ERR("Kernel Version: %s\n", uts.release);
        driver = kFallbackDriver;
        for (const DriverRow &row : kDrivers64) {
            if (strstr(uts.release, row.release)) {
                driver = row.driver;
                break;
            }
        }
        const bool fallback = driver == kFallbackDriver;
        if (!PatchFileExists(kImage) || !PatchFileExists(kTool64) || (!fallback && !PatchFileExists(driver))) {
            VLIBC_LOG_ERR("Bios upgrade needed file is not exist for %s", uts.release);
            return -1;
        }
        // Other kernels: a driver installed with the system wins over the
        // patch's generic build.
        if (fallback) {
            if (Exists(kInstalledDriver)) {
                if (ReplaceWithLink(kInstalledDriver, kFallbackDriver) != 0) {
                    VLIBC_LOG_ERR("fail to link bios module");
                    return -1;
                }
            } else if (!PatchFileExists(kFallbackDriver)) {
                VLIBC_LOG_ERR("Bios upgrade needed kernel module is not exist [%s]", kFallbackDriver);
                return -1;
            }
        }
    }
    if (ReplaceWithLink(driver, kDriverLink) != 0) {
        VLIBC_LOG_ERR("fail to rename bios module");
        return -1;
    }
    return 0;
}

// Runs the tool up to three times with its report going to `report`.
bool RunReport(const char *cmd, const char *report, const char *what)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (RunShellTo(cmd, report) == 0)
            return true;
        VLIBC_LOG_INFO("retried to get %s BIOS version", what);
    }
    VLIBC_LOG_ERR("failed to get %s BIOS version", what);
    return false;
}

// The AMI path between the HA notices: 1 flashed, 0 nothing done, -1 failure.
int UpgradeAmi()
{
    const char *tool = nullptr;
    if (PrepareTool(&tool) != 0)
        return -1;

    char cmd[128];
    snprintf(cmd, sizeof cmd, "./%s %s", tool, "/s");
    if (!RunReport(cmd, kOldReport, "old"))
        return -1;
    int oldVersion = 0;
    if (!ReadReportNumber(kOldReport, "System ROM ID", &oldVersion)) {
        VLIBC_LOG_ERR("failed to get old BIOS version");
        return 0;
    }

    // Boards of the 1xx family take their own image, which the patch carries
    // beside the ordinary one.
    if (IsOldFamily(oldVersion)) {
        if (!PatchFileExists(kOldFamilyImage)) {
            VLIBC_LOG_ERR("Bios upgrade needed file is not exist");
            return 0;
        }
        if (rename(kOldFamilyImage, kImage) != 0) {
            VLIBC_LOG_ERR("fail to rename bios image");
            return 0;
        }
    }

    snprintf(cmd, sizeof cmd, "./%s %s %s", tool, kImage, "/u");
    if (!RunReport(cmd, kNewReport, "new"))
        return -1;
    int newVersion = 0;
    if (!ReadReportNumber(kNewReport, "ROM File ROM ID", &newVersion)) {
        VLIBC_LOG_ERR("failed to get new BIOS version");
        return 0;
    }

    if (newVersion / 100 != oldVersion / 100) {
        VLIBC_LOG_ERR("Platform is not matched, don't upgrade BIOS!! old bios %d, new bios %d", oldVersion, newVersion);
        return 0;
    }
    // A group update brings every unit to the patch's image, also when it
    // already has that version.
    if (newVersion <= oldVersion && !gUpdateSettings.groupUpdate)
        return 0;

    if (!IsOldFamily(oldVersion) && gUpdateSettings.networkInstall) {
        SystemVersionInfo info{};
        int result = 0;
        if (UPDTGetSystemInfo("/", &info, &result) == 0 && info.buildNumber <= kExcludedLastBuild) {
            for (const char *model : kExcludedModels) {
                if (strcmp(info.unique, model) == 0) {
                    VLIBC_LOG_ERR("Skip BIOS upgrade, this version will cause Beaconer timeout");
                    return 0;
                }
            }
        }
    }

    snprintf(cmd, sizeof cmd, "./%s %s %s", tool, kImage, "/p /b /n /x");
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (RunShell(cmd) == 0) {
            VLIBC_LOG_ERR("BIOS upgrade finished!");
            return 1;
        }
        VLIBC_LOG_INFO("retried to execute %s %s", tool, kImage);
    }
    VLIBC_LOG_ERR("fail execute %s %s", tool, kImage);
    return -1;
}

} // namespace

int UPDTUpgradeBios()
{
    // One lock context from the start notice to the end notice: the end
    // releases the BIOS lock that the start took.
    TARQAHABiosLockCtx ctx{};
    const bool dualHead = support_dual_head() == 1;
    int result;
    if (UPDTIsTarqdenBoard() == 1) {
        result = UPDTUpgradeBiosInsyde();
    } else if (dualHead && TARQAHABiosUpgradeStart(&ctx) < 0) {
        VLIBC_LOG_ERR("Failed to notify ha mgr of bios upgrade start");
        result = -1;
    } else {
        result = UpgradeAmi();
    }

    // The reports go, whatever the outcome; the driver links stay with the
    // driver files they name.
    unlink(kOldReport);
    unlink(kNewReport);
    if (dualHead && TARQAHABiosUpgradeEnd(&ctx) < 0)
        VLIBC_LOG_ERR("Failed to notify ha mgr of bios upgrade end");
    return result;
}
