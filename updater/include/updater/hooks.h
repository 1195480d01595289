// Version hooks: work done on the installed system right before an update
// starts ("-k pre") and right after it ends ("-k post").
//
// Each phase has a built-in table of HookEntry rows. A row runs when its
// `version` is 0 or not below the build number of the installed system
// (`buildnumber` of /etc.defaults/VERSION; missing means 0, so every
// versioned hook runs). Every action runs in a child process of its own, so a
// hook that corrupts its memory or exits cannot take the dispatcher with it.
//
// Failure policy: in the pre phase the first hard hook that fails ends the
// phase with its exit status (255 for an action's -1); soft failures are only
// logged. In the post phase every failure is logged and the result is 0.
// A hook that ends through a signal counts as failed with 128 + signal.
#pragma once

#include <cstdint>

enum UPDTHookPhase : int {
    UPDT_HOOK_PRE = 0,
    UPDT_HOOK_POST = 1,
};

enum : uint32_t {
    UPDT_HOOK_SOFT = 1, // a failure is only logged
    UPDT_HOOK_HARD = 2, // a failure stops the pre phase
};

using HookAction = int32_t (*)();

struct HookEntry {
    uint32_t version;  // 0: always; else the last installed build that needs the hook
    HookAction action; // null ends a table
    uint32_t type;     // UPDT_HOOK_HARD or UPDT_HOOK_SOFT
};

// The built-in tables, each ended by a row with a null action.
extern const HookEntry kUPDTPreHooks[];
extern const HookEntry kUPDTPostHooks[];

// Runs the table of `phase`. Pre: 0 or the failing hard hook's status.
// Post: always 0.
[[nodiscard]] int UPDTRunHooks(UPDTHookPhase phase);

// Runs one table with the given installed build number, with the policy of
// `phase`. UPDTRunHooks reads the build number and calls this.
[[nodiscard]] int UPDTRunHookTable(const HookEntry *table, UPDTHookPhase phase, uint32_t buildNumber);

// Runs one entry when it is selected for `buildNumber`. 0 when skipped or
// succeeded, else the hook's status (-1 when no child could be created).
[[nodiscard]] int UPDTRunHook(const HookEntry *entry, uint32_t buildNumber);

// Runs `action` in a child process and returns its exit code (0..255), or
// 128 + signal number when the child ended through a signal, or -1 when no
// child could be created or the wait failed.
[[nodiscard]] int UPDTRunIsolated(HookAction action);

// Pre-update actions (0 success or nothing to do, -1 failure) ...
[[nodiscard]] int32_t HookVirtualizationPrepare(); // 0, 56, 57 or 58
[[nodiscard]] int32_t HookPatchBuiltinHAHandler();
[[nodiscard]] int32_t HookPatchPackageHAHandler();
[[nodiscard]] int32_t HookSaveRemoteDiskInfo(); // never fails
[[nodiscard]] int32_t HookUpdatePKIVaultKey();
[[nodiscard]] int32_t HookSyncMitigationSetting();
// ... and the post-update action.
[[nodiscard]] int32_t HookVirtualizationRollbackPrepare();
