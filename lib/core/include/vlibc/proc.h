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

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VLIBC_FORK_NULL_STDIO  = 0x01, /* stdin/stdout/stderr on /dev/null */
    VLIBC_FORK_RELEASE_LOCKS = 0x02, /* close the lock table's lock files */
    VLIBC_FORK_CLOSE_FDS   = 0x04, /* close descriptors 3 .. RLIMIT_NOFILE (and release locks) */
    VLIBC_FORK_CLEAN_ENV   = 0x08, /* clear environment, keep only PATH */
    VLIBC_FORK_CHDIR_ROOT  = 0x10, /* chdir("/") */
    VLIBC_FORK_SETSID      = 0x20, /* new session, no controlling terminal */
    VLIBC_FORK_DETACH      = 0x40, /* double fork; parent waits for the intermediate child */
    VLIBC_FORK_RESET_NICE  = 0x80, /* nice value back to 0 */
};

#define VLIBC_FORK_DEFAULT 0xBB /* VLIBCExecl's default */

pid_t VLIBCProcFork(int flags);
/* Arguments after flags are texts ended by a NULL pointer. */
int VLIBCExecl(const char *path, int flags, ...);
/*
 * VLIBCExecl with the child's standard output on outFd instead of a shell
 * redirect (see vlibc/scratch_file.h for files in "/tmp"). The other fork
 * flags apply as usual; outFd replaces what VLIBC_FORK_NULL_STDIO put on
 * stdout, and stays open in the caller, its offset moved by what the child
 * wrote. Result as VLIBCExecl; -1 (0x0D00) when outFd is not open.
 */
int VLIBCExecOut(const char *path, int flags, int outFd, ...);
int VLIBCExec(const char *path, const char *arg1, const char *arg2, const char *arg3, const char *arg4);
/* argv is a complete execv vector (argv[0] included), NULL-terminated. */
int VLIBCExecv(const char *path, char *const argv[], int wait);
FILE *VLIBCPopen(const char *path, const char *mode, char *const argv[]);
FILE *VLIBCPopenl(const char *path, const char *mode, ...);
int VLIBCPclose(FILE *stream);
pid_t VLIBCProcForkCloseIO(void);
int VLIBCProcIsAlive(const char *name);
int VLIBCProcPs(const char *name, pid_t *ids, int size);
ssize_t VLIBCProcRead(int fd, void *buffer, size_t length);
ssize_t VLIBCProcWrite(int fd, const void *buffer, size_t length);
int VLIBCProcSetOomScore(int score);
int VLIBCProcSignalByPidFile(const char *path, int signo);
int VLIBCProcExists(pid_t pid);

#ifdef __cplusplus
}
#endif

#endif
