// Hook: readies the virtualization cluster for a rollback.
#include "ha/ccc.h"
#include "updater/hooks.h"
#include "vlibc/log.h"

int32_t HookVirtualizationRollbackPrepare()
{
    if (!CCCIsRunning())
        return 0;
    const int ret = CCCPrepareRollback();
    if (ret != 0) {
        VLIBC_LOG_ERR("Failed to rollback upgrade prepare, ret: %d", ret);
        return -1;
    }
    return 0;
}
