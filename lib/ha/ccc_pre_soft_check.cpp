// CCCPreSoftCheck: the virtualization cluster's advisory pre-check.
#include "ccc_internal.h"
#include "ha/ccc.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

extern "C" int CCCPreSoftCheck(void)
{
    int result = 0;
    if (ccc::IncompatibleGate("soft", &result))
        return result;
    const int size = ccc::RunTool(CCC_TOOL, "--cluster-size");
    if (size == 1)
        return 0;
    if (size == ccc::kOldPackage) {
        VLIBC_LOG_ERR("Old package version, skip softcheck cluster size");
        return -1;
    }
    // A tool that could not run answers nothing: not determinable.
    if (size < 0) {
        VLIBC_LOG_ERR("Failed to softcheck cluster size");
        return -1;
    }
    if (size == 0) {
        VLIBC_LOG_ERR("Failed to softcheck cluster size");
        return 1;
    }
    VLIBC_LOG_ERR("Cluster has %d member, need to softcheck", size);
    return 1;
}
