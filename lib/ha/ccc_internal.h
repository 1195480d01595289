// Shared pieces of the virtualization cluster operations.
#pragma once

#include <sys/types.h>

namespace ccc {

inline constexpr const char *kVersionFile = "/etc.defaults/VERSION";
inline constexpr const char *kPrepareSystem = "/usr/tarq/bin/tarqcccupgradeprepare";
inline constexpr const char *kPreparePackage = "/var/packages/Virtualization/target/bin/tarqcccupgradeprepare";

// Exit codes of the cluster tool that the checks tell apart.
inline constexpr int kOldPackage = 255; // the package predates the option

// Runs the regular file `path` with the given arguments (null-terminated
// list, up to three) and returns its exit status, or -1 when it could not be
// run. Standard streams of the tool go to /dev/null.
int RunTool(const char *path, const char *arg1 = nullptr, const char *arg2 = nullptr);

// True when the forced-incompatible marker is a regular file.
bool ForcedIncompatible();

// The start both pre-checks share, logged with `kind` ("hard" or "soft"):
// true when the check ends there with *result (0: already upgrading
// incompatibly, or the new version is compatible; -1: the version or the
// cluster tool cannot be had), false when the new version is incompatible
// and the cluster tool is there, so the caller's own checks follow.
bool IncompatibleGate(const char *kind, int *result);

// Root identity for the lifetime of the object: the effective group id, then
// the effective user id, become 0; the destructor puts the caller's ids back.
// Every switch is logged to the authorization facility. A refused switch is
// logged and the caller's read is still made (it then fails on its own if it
// needs root).
//
// A switch that cannot be undone ends the process (abort, after the log
// lines): going on with group root behind a restored user id, or as root
// where the caller had dropped it, is what no caller may ever see. A refused
// switch to user 0 gives the group back at once, so the read then runs with
// the caller's ids exactly.
//
// The id calls go through `gIdCalls`, so that tests can refuse each switch.
struct IdCalls {
    uid_t (*geteuid)();
    gid_t (*getegid)();
    int (*setresuid)(uid_t, uid_t, uid_t);
    int (*setresgid)(gid_t, gid_t, gid_t);
};
extern IdCalls gIdCalls;

class PrivilegedSection {
public:
    PrivilegedSection();
    ~PrivilegedSection();
    PrivilegedSection(const PrivilegedSection &) = delete;
    PrivilegedSection &operator=(const PrivilegedSection &) = delete;

private:
    unsigned euid_, egid_;
};

} // namespace ccc
