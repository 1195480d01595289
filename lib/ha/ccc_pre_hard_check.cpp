// CCCPreHardCheck: the virtualization cluster's blocking pre-check.
#include "ccc_internal.h"
#include "ha/ccc.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

// The tool's answers decide the result in order: the gate, the cluster size, then the state of the
// virtual machines.
extern "C" int CCCPreHardCheck(void)
{
    int result = 0;
    if (ccc::IncompatibleGate("hard", &result))
        return result;
    const int size = ccc::RunTool(CCC_TOOL, "--cluster-size");
    // A single host has no other member to wait for, so the check passes.
    if (size == 1)
        return 0;
    if (size == ccc::kOldPackage) {
        VLIBC_LOG_ERR("Old package version, skip check cluster size");
        return 0;
    }
    // A tool that could not run (-1) tells as little as one answering 0.
    if (size <= 0) {
        VLIBC_LOG_ERR("Failed to check cluster size");
        return -1;
    }
    VLIBC_LOG_ERR("Cluster has %d member, need to check all vm stop", size);

    const int stopped = ccc::RunTool(CCC_TOOL, "--is-all-vm-stop-in-cluster");
    switch (stopped) {
    case 0:
        return 0;
    case 1:
        VLIBC_LOG_ERR("Cluster is not health during precheck");
        return 1;
    case 2:
        VLIBC_LOG_ERR("Some vm are still running during precheck");
        return 2;
    // A tool too old to know the option does not block the update: the check passes.
    case ccc::kOldPackage:
        VLIBC_LOG_ERR("Old package version, skip check all vm stop");
        return 0;
    // Any other code, including -1 from a tool that could not run, is an error.
    default:
        VLIBC_LOG_ERR("Unknown error %d during precheck vm stop", stopped);
        return -1;
    }
}
