// The privileged section around the cluster's root-only reads. The cluster
// configuration and the incompatible-upgrade marker are root-only, and the
// compatibility check may run in a process that dropped its effective ids, so
// each read switches to root for as long as it takes and logs every switch to
// the authorization facility, where an audit looks for them.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include "ccc_internal.h"

namespace ccc {
IdCalls gIdCalls = {::geteuid, ::getegid, ::setresuid, ::setresgid};
} // namespace ccc

namespace {

#define AUTH_LOG(prio, fmt, ...) \
    syslog(LOG_AUTH | (prio), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// One effective-id change; false (after the error lines) when refused.
bool SetGid(gid_t gid, const char *section)
{
    if (ccc::gIdCalls.setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) == 0) {
        AUTH_LOG(LOG_INFO, "WARNING: set%s(%d, %d, %d)", "resgid", -1, static_cast<int>(gid), -1);
        return true;
    }
    const int err = errno;
    AUTH_LOG(LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", "resgid", -1, static_cast<int>(gid), -1, strerror(err));
    AUTH_LOG(LOG_ERR, "ERROR: %sCriticalSection", section);
    return false;
}

bool SetUid(uid_t uid, const char *section)
{
    if (ccc::gIdCalls.setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0) {
        AUTH_LOG(LOG_INFO, "WARNING: set%s(%d, %d, %d)", "resuid", -1, static_cast<int>(uid), -1);
        return true;
    }
    const int err = errno;
    AUTH_LOG(LOG_ERR, "ERROR: set%s(%d, %d, %d) [%s]", "resuid", -1, static_cast<int>(uid), -1, strerror(err));
    AUTH_LOG(LOG_ERR, "ERROR: %sCriticalSection", section);
    return false;
}

} // namespace

namespace ccc {

PrivilegedSection::PrivilegedSection() : euid_(gIdCalls.geteuid()), egid_(gIdCalls.getegid())
{
    const bool groupSwitched = gIdCalls.getegid() != 0 && SetGid(0, "ENTER");
    if (gIdCalls.geteuid() != 0 && !SetUid(0, "ENTER") && groupSwitched && !SetGid(egid_, "ENTER"))
        abort(); // group root behind the caller's user id, for good
}

PrivilegedSection::~PrivilegedSection()
{
    if (gIdCalls.geteuid() == euid_ && gIdCalls.getegid() == egid_)
        return;
    // Changing the group needs root, so regain it before restoring the group
    // and only then give up the user id. Without root again the group cannot
    // be put back either: end here rather than run on with it.
    if (gIdCalls.geteuid() != 0 && !SetUid(0, "LEAVE"))
        abort();
    if (gIdCalls.getegid() != egid_ && !SetGid(egid_, "LEAVE"))
        abort(); // dropping the user now would leave group root behind
    if (gIdCalls.geteuid() != euid_ && !SetUid(euid_, "LEAVE"))
        abort(); // root where the caller had given it up
}

} // namespace ccc
