// Hook: patches the handler of the built-in high-availability service.
#include "ha/ha.h"
#include "ha_handler.h"
#include "ha_handler_scripts.h"
#include "hooks_internal.h"
#include "updater/hooks.h"
#include "vlibc/log.h"

int32_t HookPatchBuiltinHAHandler()
{
    if (!HAIsRunning() || !HAIsActiveNode() || hooks::HAPackageInstalled())
        return 0;
    hooks::Peer peer;
    const int ready = hooks::PrepareHandlerCopy(hooks::kBuiltinHA, &peer);
    // Returns 0 when the cluster is not healthy, so the hook is skipped without error; -1 from a
    // failed step is passed on.
    if (ready <= 0)
        return ready;
    // The working copy is changed before it is pushed, so the peer receives the copy with the new
    // UPDT_PRE branch.
    if (hooks::SedHandlerCopy(hooks::kSedPreUpdateWait) != 0 || hooks::PushHandlerCopy(hooks::kBuiltinHA, peer) != 0)
        return -1;
    const std::string node = "--node=" + peer.name;
    // The message is sent only after the push, so the peer's handler already has the branch that
    // answers it.
    if (hooks::Run("/bin/crm_node", {node.c_str(), "--mesg=UPDT_PRE"}) != 0) {
        VLIBC_LOG_ERR("Failed to send ais to remote");
        return -1;
    }
    return 0;
}
