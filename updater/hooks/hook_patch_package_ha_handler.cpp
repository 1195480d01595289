// Hook: patches the handler of the high-availability package.
#include "ha/ha.h"
#include "ha_handler.h"
#include "ha_handler_scripts.h"
#include "hooks_internal.h"
#include "updater/hooks.h"
#include "vlibc/log.h"

int32_t HookPatchPackageHAHandler()
{
    if (!HAIsRunning() || !HAIsActiveNode() || !hooks::HAPackageInstalled())
        return 0;
    hooks::Peer peer;
    const int ready = hooks::PrepareHandlerCopy(hooks::kPackageHA, &peer);
    if (ready <= 0)
        return ready;
    // Lets the peer's web API answer the upgrade status query of the patch
    // check; the check still works, more slowly, without it.
    if (hooks::Run(hooks::kPackageHA.tarqha, {"--send-webapi-to-remote", "TARQ.Core.Upgrade", "status", "1"}) != 0)
        VLIBC_LOG_ERR("Failed to send remote webapi, continue");
    if (hooks::SedHandlerCopy(hooks::kSedPatchCheck) != 0 || hooks::SedHandlerCopy(hooks::kSedPassiveStart) != 0)
        return -1;
    return hooks::PushHandlerCopy(hooks::kPackageHA, peer);
}
