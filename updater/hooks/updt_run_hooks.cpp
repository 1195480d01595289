// UPDTRunHooks: the hook table of a phase, run in order.
#include <cstdlib>
#include <iterator>

#include "hooks_internal.h"
#include "updater/hooks.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

// Rows run top to bottom, and the null-action row must stay last because UPDTRunHookTable stops
// only there. With installed build 24000 the 25000 row runs but the 23722 row is skipped.
const HookEntry kUPDTPreHooks[] = {
    {0, HookVirtualizationPrepare, UPDT_HOOK_HARD},
    {0, HookPatchBuiltinHAHandler, UPDT_HOOK_HARD},
    {0, HookPatchPackageHAHandler, UPDT_HOOK_HARD},
    {0, HookSaveRemoteDiskInfo, UPDT_HOOK_HARD},
    {23722, HookUpdatePKIVaultKey, UPDT_HOOK_SOFT},
    {25000, HookSyncMitigationSetting, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

const HookEntry kUPDTPostHooks[] = {
    {0, HookVirtualizationRollbackPrepare, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

namespace hooks {

// Linear search in its own list; an action added to a hook table but not here is logged as "hook".
const char *ActionName(HookAction action)
{
    static const struct {
        HookAction action;
        const char *name;
    } kNames[] = {
        {HookVirtualizationPrepare, "HookVirtualizationPrepare"},
        {HookPatchBuiltinHAHandler, "HookPatchBuiltinHAHandler"},
        {HookPatchPackageHAHandler, "HookPatchPackageHAHandler"},
        {HookSaveRemoteDiskInfo, "HookSaveRemoteDiskInfo"},
        {HookUpdatePKIVaultKey, "HookUpdatePKIVaultKey"},
        {HookSyncMitigationSetting, "HookSyncMitigationSetting"},
        {HookVirtualizationRollbackPrepare, "HookVirtualizationRollbackPrepare"},
    };
    for (const auto &n : kNames)
        if (n.action == action)
            return n.name;
    return "hook";
}

} // namespace hooks

int UPDTRunHookTable(const HookEntry *table, UPDTHookPhase phase, uint32_t buildNumber)
{
    // A table without a null-action row would be read past its end.
    for (const HookEntry *e = table; e->action != nullptr; ++e) {
        const int status = UPDTRunHook(e, buildNumber);
        if (status == 0)
            continue;
        // In the post phase each failure is logged and the loop goes on to the next row; a soft
        // pre-phase failure falls through silently, since UPDTRunHook already logged it.
        if (phase == UPDT_HOOK_POST) {
            VLIBC_LOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(e->version), status);
        } else if (e->type == UPDT_HOOK_HARD) {
            // A hard pre-hook failure returns at once, so the rows after it never run.
            VLIBC_LOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", status);
            return status;
        }
    }
    return 0;
}

int UPDTRunHooks(UPDTHookPhase phase)
{
    static constexpr const char *kVersion = "/etc.defaults/VERSION";
    // strtoul turns a non-numeric value into 0, which, like a missing key, runs every versioned
    // hook.
    char build[16] = "";
    uint32_t buildNumber = 0;
    // A missing build number reads as 0, so every versioned hook runs: doing
    // the work on a system that did not need it is harmless, skipping it is not.
    if (VLIBCFileGetKeyValue(kVersion, "buildnumber", build, sizeof build, 0) < 0)
        VLIBC_LOG_ERR("Failed to get buildnum from %s", kVersion);
    else
        buildNumber = static_cast<uint32_t>(strtoul(build, nullptr, 10));
    // Any phase other than UPDT_HOOK_POST takes the pre table.
    return UPDTRunHookTable(phase == UPDT_HOOK_POST ? kUPDTPostHooks : kUPDTPreHooks, phase, buildNumber);
}
