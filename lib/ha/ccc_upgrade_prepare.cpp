// CCCUpgradePrepare and the mapping of its result to the update's codes.
#include "ccc_internal.h"
#include "ha/ccc.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

// Checks run in a fixed order: the in-progress marker, the version (unless forced), the cluster
// size, and only then a preparation program.
extern "C" int CCCUpgradePrepare(void)
{
    VLIBC_LOG_ERR("CCC host upgrade preparing...");
    // Returning here means the preparation never runs twice for one incompatible update.
    if (CCCIsIncompatibleUpgrading()) {
        VLIBC_LOG_ERR("Cluster is already under incompatible upgrading...");
        return 1;
    }
    // With the force marker the version is not read, so even a compatible release takes the
    // incompatible path. Version 1 (build number unreadable) or any code but 0 and 2 ends in -1.
    if (!ccc::ForcedIncompatible()) {
        const int version = CCCCheckCompatibleVersion();
        if (version == 0) {
            VLIBC_LOG_ERR("New version NVX is compatible with current cluster");
            CCCShutdownGuests();
            return 0;
        }
        if (version != 2) {
            VLIBC_LOG_ERR("Failed to check compatible version");
            return -1;
        }
    }
    VLIBC_LOG_ERR("New version NVX is INCOMPATIBLE");

    // Without the cluster tool the size is not checked at all, and the search below can still find
    // a preparation program.
    if (VLIBCFileIsRegular(CCC_TOOL) == 1) {
        const int size = ccc::RunTool(CCC_TOOL, "--cluster-size");
        if (size == 1) {
            VLIBC_LOG_ERR("New version NVX is incompatible but is in single host mode");
            CCCShutdownGuests();
            return 0;
        }
        if (size == ccc::kOldPackage) {
            VLIBC_LOG_ERR("Old package version, skip check cluster size");
        } else if (size <= 0) { // 0 is the tool's error; -1: it did not run
            VLIBC_LOG_ERR("Failed to check cluster size");
            return -1;
        } else {
            VLIBC_LOG_ERR("Cluster has %d member, need to do upgrade prepare", size);
        }
    }

    // The system's own copy wins over the package's; the oldest packages
    // only have the option of the cluster tool.
    int result = -1;
    if (VLIBCFileIsRegular(ccc::kPrepareSystem) == 1)
        result = ccc::RunTool(ccc::kPrepareSystem);
    else if (VLIBCFileIsRegular(ccc::kPreparePackage) == 1)
        result = ccc::RunTool(ccc::kPreparePackage);
    else if (VLIBCFileIsRegular(CCC_TOOL) == 1)
        result = ccc::RunTool(CCC_TOOL, "--nvx-upgrade-prepare");
    else {
        VLIBC_LOG_ERR("Failed to find upgrade prepare binary");
        VLIBC_LOG_ERR("CCC upgrade prepare failed");
        // The same 4 stands for "no program" and for "program could not start" below.
        return 4;
    }
    if (result < 0) {
        VLIBC_LOG_ERR("CCC upgrade prepare failed");
        return 4;
    }
    if (result == 0) {
        VLIBC_LOG_ERR("CCC upgrade prepare success");
        return 0;
    }
    // Any other exit code passes through, e.g. 3, which CCCUpgradePrepareResultCode maps to 58.
    VLIBC_LOG_ERR("CCC upgrade prepare result[%d]", result);
    return result;
}

// 1 (already in progress) counts as success; -1, 4 and unknown codes all become 57.
extern "C" int CCCUpgradePrepareResultCode(int prepareResult)
{
    switch (prepareResult) {
    case 0:
    case 1:
        return 0;
    case 2:
        return 56;
    case 3:
        return 58;
    default:
        return 57;
    }
}
