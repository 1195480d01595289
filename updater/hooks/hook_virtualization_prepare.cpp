// Hook: readies the virtualization cluster for the update.
#include "ha/ccc.h"
#include "ha/ha.h"
#include "updater/hooks.h"
#include "vlibc/log.h"

int32_t HookVirtualizationPrepare()
{
    if (!CCCIsRunning())
        return 0;
    // The active node prepares the cluster for both nodes.
    if (HAIsRunning() && !HAIsActiveNode()) {
        VLIBC_LOG_ERR("Passvie node for JHA, skip virtualization analyze");
        return 0;
    }
    return CCCUpgradePrepareResultCode(CCCUpgradePrepare());
}
