/*
 * Process execution: fork with inheritance flags, synchronous execution,
 * pipe streams, and small process helpers.
 *
 * Fork flags are applied in the child in this order:
 * 0x80, 0x08, 0x02|0x04 (lock release), 0x01, 0x04 (close fds), 0x40, 0x20, 0x10.
 */
#ifndef VLIBC_PROC_H
#define VLIBC_PROC_H

#include <stdio.h>
#include <sys/types.h>
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VLIBC_FORK_NULL_STDIO = 0x01,    /* stdin/stdout/stderr on /dev/null */
    VLIBC_FORK_RELEASE_LOCKS = 0x02, /* close the lock table's lock files */
    VLIBC_FORK_CLOSE_FDS = 0x04,     /* close descriptors 3 .. RLIMIT_NOFILE (and release locks) */
    VLIBC_FORK_CLEAN_ENV = 0x08,     /* clear environment, keep only PATH */
    VLIBC_FORK_CHDIR_ROOT = 0x10,    /* chdir("/") */
    VLIBC_FORK_SETSID = 0x20,        /* new session, no controlling terminal */
    VLIBC_FORK_DETACH = 0x40,        /* double fork; parent waits for the intermediate child */
    VLIBC_FORK_RESET_NICE = 0x80,    /* nice value back to 0 */
};

#define VLIBC_FORK_DEFAULT 0xBB /* VLIBCExecl's default */

/*
 * fork(2), then the flags applied in the child. Returns in the parent the
 * child's id (with VLIBC_FORK_DETACH: 1 when the intermediate child exited
 * with status 0 or could no longer be waited for, else -1); in the child 0;
 * -1 with the record 0x9700 when the fork failed.
 */
pid_t VLIBCProcFork(int flags);
/*
 * Runs path with the arguments that follow flags (texts ended by a NULL
 * pointer; argv[0] is path) and waits. Returns the exit status (0 to 255), or
 * -1 with the record 0x2A00 when it could not be started or waited for, or
 * ended by a signal. Test `!= 0` for "did not succeed".
 */
VLIBC_NODISCARD int VLIBCExecl(const char *path, int flags, ...);
/*
 * VLIBCExecl with the child's standard output on outFd instead of a shell
 * redirect (see vlibc/scratch_file.h for files in "/tmp"). The other fork
 * flags apply as usual; outFd replaces what VLIBC_FORK_NULL_STDIO put on
 * stdout, and stays open in the caller, its offset moved by what the child
 * wrote. Result as VLIBCExecl; -1 (0x0D00) when outFd is not open.
 */
VLIBC_NODISCARD int VLIBCExecOut(const char *path, int flags, int outFd, ...);
/* VLIBCExecl with flags VLIBC_FORK_DEFAULT and up to four arguments (NULL
 * ones are passed as empty texts). Result as VLIBCExecl. */
VLIBC_NODISCARD int VLIBCExec(const char *path, const char *arg1, const char *arg2, const char *arg3, const char *arg4);
/*
 * argv is a complete execv vector (argv[0] included), NULL-terminated. With
 * wait: result as VLIBCExecl. Without: the program runs detached; 0 once it
 * is on its way, -1 when it could not be started.
 */
VLIBC_NODISCARD int VLIBCExecv(const char *path, char *const argv[], int wait);
/*
 * Starts path with argv (argv[0] included) connected by a pipe: mode "r"
 * reads its standard output, "w" writes its standard input. Returns the
 * stream, or NULL on failure. Close it with VLIBCPclose, never fclose.
 */
VLIBC_NODISCARD FILE *VLIBCPopen(const char *path, const char *mode, char *const argv[]);
/* VLIBCPopen with the vector built from the arguments after mode (ended by a
 * NULL pointer; argv[0] is path). */
VLIBC_NODISCARD FILE *VLIBCPopenl(const char *path, const char *mode, ...);
/* Closes the stream and waits for its child. Returns the raw wait status
 * (use WIFEXITED/WEXITSTATUS), or -1 on failure. */
VLIBC_NODISCARD int VLIBCPclose(FILE *stream);
/* fork(2) with the child's standard streams on "/dev/null". Returns as
 * fork: the child's id in the parent, 0 in the child, -1 (logged) on failure. */
pid_t VLIBCProcForkCloseIO(void);
/* 1 when a process of that name runs, else 0. */
VLIBC_NODISCARD int VLIBCProcIsAlive(const char *name);
/* Stores the ids of processes called `name` in ids (at most size). Returns
 * the number stored; with ids NULL, 1 at the first match (0 when none);
 * -1 on error. */
VLIBC_NODISCARD int VLIBCProcPs(const char *name, pid_t *ids, int size);
/* read(2) / write(2), retried up to three times when interrupted. Returns
 * the count of the last call (short counts are not retried: loop, or use
 * vlibc/fd.h). errno is left as the caller had it. */
VLIBC_NODISCARD ssize_t VLIBCProcRead(int fd, void *buffer, size_t length);
VLIBC_NODISCARD ssize_t VLIBCProcWrite(int fd, const void *buffer, size_t length);
/* Writes score (-1000 to 1000) to "/proc/self/oom_score_adj". 0 or -1. */
VLIBC_NODISCARD int VLIBCProcSetOomScore(int score);
/* Sends signo to the id read from the pid file ("%u\n"). Returns 0, or -1
 * (0x0900 no id could be read, 0x8100 the signal could not be sent). */
VLIBC_NODISCARD int VLIBCProcSignalByPidFile(const char *path, int signo);
/* 1 when a process with this id exists (also when we may not signal it),
 * else 0 (ids <= 0 name groups, not processes: 0). */
VLIBC_NODISCARD int VLIBCProcExists(pid_t pid);

#ifdef __cplusplus
}
#endif

#endif
