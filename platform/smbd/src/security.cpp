// become_root / unbecome_root: effective-id switching with a nesting count.
#include "smbd/security.h"

#include <cerrno>
#include <unistd.h>

#include "smbd/debug.h"
#include "smbd/util.h"

namespace {

// The server process is single-threaded per connection; ids are
// process-wide, so the nesting count is too.
int g_depth = 0;
// A host server's own switch (see smbd_set_root_switch), else none.
void (*g_host_become)(void) = nullptr;
void (*g_host_unbecome)(void) = nullptr;
bool g_host_switched = false;
uid_t g_saved_uid;
gid_t g_saved_gid;
bool g_switched = false;
bool g_refusal_logged = false;

bool may_become_root()
{
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) != 0)
        return false;
    return r == 0 || e == 0 || s == 0;
}

} // namespace

extern "C" {

void become_root(void)
{
    if (g_depth++ > 0)
        return;
    if (g_host_become != nullptr) {
        const int saved = errno;
        g_host_become();
        g_host_switched = true;
        errno = saved;
        return;
    }
    g_saved_uid = geteuid();
    g_saved_gid = getegid();
    g_switched = false;
    if (g_saved_uid == 0 && g_saved_gid == 0)
        return;
    int saved = errno;
    // The user id first: changing the group id needs root.
    if (may_become_root() && seteuid(0) == 0 && setegid(0) == 0) {
        g_switched = true;
    } else {
        // A partial switch is undone so that the request keeps exactly the
        // user's ids.
        if (geteuid() != g_saved_uid) {
            (void)setegid(g_saved_gid);
            (void)seteuid(g_saved_uid);
        }
        if (!g_refusal_logged) {
            DEBUGC(DBGC_SMBD, 1, ("become_root: cannot switch to root: %m\n"));
            g_refusal_logged = true;
        }
    }
    errno = saved;
}

void unbecome_root(void)
{
    if (g_depth <= 0)
        smb_panic("unbecome_root without become_root");
    if (--g_depth > 0)
        return;
    if (g_host_switched) {
        const int saved = errno;
        g_host_switched = false;
        g_host_unbecome();
        errno = saved;
        return;
    }
    if (!g_switched)
        return;
    int saved = errno;
    // The group id first, while we still are root.
    if (setegid(g_saved_gid) != 0 || seteuid(g_saved_uid) != 0)
        smb_panic("unbecome_root: cannot return to the user's ids");
    g_switched = false;
    errno = saved;
}

int smbd_root_depth(void) { return g_depth; }

void smbd_set_root_switch(void (*become)(void), void (*unbecome)(void))
{
    if (g_depth > 0)
        smb_panic("smbd_set_root_switch inside become_root");
    const bool both = become != nullptr && unbecome != nullptr;
    g_host_become = both ? become : nullptr;
    g_host_unbecome = both ? unbecome : nullptr;
}

int smbd_set_user_ids(uid_t uid, gid_t gid)
{
    if (g_depth > 0) {
        errno = EBUSY;
        return -1;
    }
    uid_t old_uid = geteuid();
    gid_t old_gid = getegid();
    // Back to root first so that any target ids are reachable.
    if (old_uid != 0 && seteuid(0) != 0)
        return -1;
    if (setegid(gid) != 0 || seteuid(uid) != 0) {
        int err = errno;
        (void)setegid(old_gid);
        (void)seteuid(old_uid);
        errno = err;
        return -1;
    }
    DEBUGC(DBGC_SMBD, 5, ("running as uid %d gid %d\n", static_cast<int>(uid), static_cast<int>(gid)));
    return 0;
}

} // extern "C"
