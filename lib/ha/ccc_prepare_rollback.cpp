// CCCPrepareRollback: readies the virtualization cluster for a rollback.
#include "ccc_internal.h"
#include "ha/ccc.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

extern "C" int CCCPrepareRollback(void)
{
    if (VLIBCFileIsRegular(CCC_TOOL) != 1) {
        VLIBC_LOG_ERR("Failed to exec %s, file not exist", CCC_TOOL);
        return -1;
    }
    const int result = ccc::RunTool(CCC_TOOL, "--nvx-upgrade-prepare-rollback");
    if (result < 0) {
        VLIBC_LOG_ERR("CCC upgrade prepare rollback failed");
        return -1;
    }
    // The tool reports its own outcome; the rollback is best effort.
    VLIBC_LOG_ERR("CCC upgrade prepare rollback result[%d]", result);
    return 0;
}
