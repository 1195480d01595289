// Shared pieces of the high-availability client: paths and log prefixes.
#pragma once

#include <syslog.h>

namespace ha {

inline constexpr const char *kRunningMarker = "/tmp/.ha.running";
inline constexpr const char *kNotRunningMarker = "/tmp/.ha.not.running";
inline constexpr const char *kDefaultsConf = "/etc.defaults/tarqinfo.conf";
inline constexpr const char *kConf = "/etc/tarqinfo.conf";
inline constexpr const char *kVersionFile = "/etc.defaults/VERSION";
inline constexpr const char *kRoleActive = "/tmp/ha_role_active";
inline constexpr const char *kCorosyncPid = "/var/run/corosync.pid";
inline constexpr const char *kPacemakerPid = "/var/run/pacemaker.pid";
inline constexpr const char *kNodeStatus = "/tmp/ha/ha_node_status";
inline constexpr const char *kHaConf = "/usr/tarq/etc/packages/HighAvailability/ha.conf";
inline constexpr const char *kNodeAKey = "node_a_hostname";
inline constexpr const char *kNodeBKey = "node_b_hostname";
inline constexpr const char *kAhaStatus = "/tmp/aha/aha_status";
inline constexpr const char *kAhaRoleKey = "local_role";
inline constexpr const char *kBiosFlag = "/tmp/aha/bios_upgrade";
inline constexpr const char *kBiosLock = "/tmp/aha/.aha.lock.upgrade.bios";
inline constexpr const char *kDualGlibc = "/dual_glibc";

// True when a marker file at `path` is one root made (vlibc/trusted_path.h:
// regular, root's, writable only by root, reached without links), so that no
// other user can forge a marker in "/tmp" and change what the update does.
bool MarkerPresent(const char *path);
// Makes sure a marker file of ours exists at `path` (in "/tmp": never through
// a link, FIFO or another user's file planted at the name; a sound marker of
// ours is left as it is). False with the error record set when it cannot.
bool TouchMarker(const char *path);
// True when the key's value equals "yes" ignoring case.
bool KeyIsYes(const char *path, const char *key);

} // namespace ha

#define HA_LOG(level, prio, fmt, ...) \
    syslog((prio), "[HA-%s] %s:%d: " fmt, level, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// The dual-controller lines name the public operation they belong to, not
// the helper that happens to log: an operator reading "(LocalStart)" cannot
// tell a start from an end. Helpers therefore take the operation's name and
// pass it as `op`; the operations themselves pass __func__.
#define AHA_LOG(level, prio, op, fmt, ...) \
    syslog((prio), "[AHA-%s] %s:%d(%s): " fmt, level, __FILE_NAME__, __LINE__, op __VA_OPT__(, ) __VA_ARGS__)
#define AHA_ERR(op, fmt, ...) AHA_LOG("ERROR", LOG_ERR, op, fmt __VA_OPT__(, ) __VA_ARGS__)
