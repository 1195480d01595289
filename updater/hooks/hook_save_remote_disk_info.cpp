// Hook: keeps the peer node's disk description for the next boot.
#include "ha/ha.h"
#include "hooks_internal.h"
#include "updater/hooks.h"
#include "vlibc/log.h"

int32_t HookSaveRemoteDiskInfo()
{
    if (!HAIsRunning())
        return 0;
    // Keeping the peer's disk description is a convenience for the next
    // boot; its absence must not stop an update.
    if (hooks::Run("/bin/cp", {"/tmp/ha/info_hd.remote", "/var/lib/ha/info_hd.remote"}) != 0)
        VLIBC_LOG_ERR("Failed to copy /tmp/ha/info_hd.remote");
    return 0;
}
