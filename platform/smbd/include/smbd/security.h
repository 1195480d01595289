/*
 * Privilege switching.
 *
 * The server process keeps real and saved ids of root and runs each request
 * with the connected user's effective ids. become_root() switches the
 * effective user and group ids to 0 for a privileged step; unbecome_root()
 * returns to the ids in force at the outermost become_root(). Calls nest:
 * only the outermost pair switches. unbecome_root() without a matching
 * become_root() is a server bug and panics.
 *
 * A process without the right to become root (its real and saved user ids
 * are not 0) keeps its ids; the calls still count nesting, and the first
 * refused switch is logged at level 1.
 */
#ifndef SMBD_SECURITY_H
#define SMBD_SECURITY_H

#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

void become_root(void);
void unbecome_root(void);
/* Nesting depth of become_root() (0 outside). */
int smbd_root_depth(void);

/* A host server that keeps its own security context (per-thread ids, a
 * context stack) hands over its own switch: the outermost become_root() and
 * unbecome_root() then call `become` and `unbecome` instead of changing ids
 * with seteuid(), which would change every thread's ids behind the host's
 * back. Both or neither (NULL, NULL: the stand-in's own switch again). Not
 * allowed inside become_root() (panics). */
void smbd_set_root_switch(void (*become)(void), void (*unbecome)(void));

/* Runs the following requests with these effective ids (the connected
 * user), keeping root as the saved id so that become_root() can return to
 * it. 0, or -1 with errno (then the ids are unchanged). Not allowed inside
 * become_root() (EBUSY). */
int smbd_set_user_ids(uid_t uid, gid_t gid);

#ifdef __cplusplus
}
#endif

#endif
