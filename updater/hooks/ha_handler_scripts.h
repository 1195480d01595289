// The "sed" scripts that teach the peer's cluster message handler
// (handle_ais.sh) its part in an update. Each inserts one new `case` branch
// before an existing label, so the new branch for the same tag wins.
//
// What the handler gives a branch: "$1" is the received message file (an
// 8-byte tag followed by the payload) and "$2" the sending node's name.
// Values read from the message are quoted wherever they are used, and the
// process id must be all digits, so a crafted message can only fail the
// branch, never run a command.
#pragma once

namespace hooks {

// Package HA: answers a patch-check request of the active node.
extern const char *const kSedPatchCheck;
// Package HA: starts the passive node's part of the upgrade.
extern const char *const kSedPassiveStart;
// Built-in HA: waits for the patch and the standby state, then keeps the
// remote-busy flag cleared until the node is back online.
extern const char *const kSedPreUpdateWait;

} // namespace hooks
