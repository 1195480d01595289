/*
 * Small server utilities that modules use.
 */
#ifndef SMBD_UTIL_H
#define SMBD_UTIL_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "smbd/debug.h"
#include "smbd/vfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Logs "PANIC (pid <pid>): <why>" at level 0 (class DBGC_SMBD), whatever the
 * level in force, then aborts the process. */
void smb_panic(const char *why) __attribute__((noreturn));

/* read(2) that retries when interrupted by a signal. */
ssize_t sys_read(int fd, void *buf, size_t count);

/* Allocation size the share reports for val bytes: val rounded up to the
 * share's allocation roundup size (smbd/conn.h; 0 = no rounding). A NULL
 * connection rounds up to the default. */
uint64_t smb_roundup(connection_struct *conn, uint64_t val);

/* Unix time of ts, rounded to the nearest second (half a second and more
 * rounds up). */
time_t convert_timespec_to_time_t(struct timespec ts);

/* "omit" time for struct smb_file_time, and its test. */
struct timespec make_omit_timespec(void);
bool is_omit_timespec(const struct timespec *ts);

/*
 * Assertion in the server's form for a broken invariant:
 * logs "PANIC: assert failed at <file>(<line>): <expr>" at level 0 (class
 * DBGC_SMBD) and panics with "assert failed: <expr>".
 */
#define SMB_ASSERT(b)                                                                               \
    do {                                                                                            \
        if (!(b)) {                                                                                 \
            DEBUGC(DBGC_SMBD, 0, ("PANIC: assert failed at %s(%d): %s\n", __FILE__, __LINE__, #b)); \
            smb_panic("assert failed: " #b);                                                        \
        }                                                                                           \
    } while (0)

/*
 * The same for arguments of a VFS operation: logs "assert (<expr>) failed"
 * at level 0 in the caller's class (DBGC_CLASS) and panics with
 * "assert failed: <expr>".
 */
#define SMB_VFS_ASSERT(b)                           \
    do {                                            \
        if (!(b)) {                                 \
            DEBUG(0, ("assert (%s) failed\n", #b)); \
            smb_panic("assert failed: " #b);        \
        }                                           \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif
