// UPDTRunHook: runs one hook when the installed build needs it.
#include "updater/hooks.h"
#include "vlibc/log.h"

int UPDTRunHook(const HookEntry *entry, uint32_t buildNumber)
{
    if (entry->version != 0) {
        // `version` is the last build that still needs the hook.
        if (entry->version < buildNumber)
            return 0;
        VLIBC_LOG_ERR("execute hook action for version: %d", static_cast<int>(entry->version));
    }
    const int status = UPDTRunIsolated(entry->action);
    if (status != 0)
        VLIBC_LOG_ERR("failed to execute action: %d", static_cast<int>(entry->version));
    return status;
}
