// VLIBCExecl / VLIBCExecOut / VLIBCExec: run a program synchronously and
// return its exit status.
#include "proc_internal.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <cstdarg>
#include <new>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

extern char **environ;

namespace {

// Which fork flags posix_spawn can carry out exactly as the fork routine
// would. Detaching needs a second fork, and spawn cannot change the nice
// value; when it is already 0, resetting it changes nothing.
bool SpawnCanDo(int flags)
{
    if (flags & VLIBC_FORK_DETACH)
        return false;
    if (flags & VLIBC_FORK_RESET_NICE) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, 0);
        if (nice != 0 || errno != 0)
            return false;
    }
    return true;
}

// Starts the program with posix_spawn, which glibc implements with a
// vfork-style clone: no copy of the caller's page tables and no
// copy-on-write faults afterwards. The child gets the same treatment as
// from VLIBCProcFork. Returns the child's id, 0 when the program could not
// be started (the fork path's child would have exited with 255), -1 when no
// process could be created.
pid_t Spawn(const char *path, int flags, char *const argv[], int outFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    char *cleanEnv[2] = {nullptr, nullptr};
    char **envp = environ;
    if (flags & VLIBC_FORK_CLEAN_ENV) {
        for (char **e = environ; e && *e; ++e) {
            if (std::strncmp(*e, "PATH=", 5) == 0) {
                cleanEnv[0] = *e;
                break;
            }
        }
        envp = cleanEnv;
    }
    // The same order as the fork routine: standard streams, descriptors,
    // session, working directory.
    int rc = 0;
    if (flags & VLIBC_FORK_NULL_STDIO) {
        rc = rc ? rc : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, 0, 1);
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, 0, 2);
    }
    if (outFd >= 0)
        rc = rc ? rc : posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (flags & VLIBC_FORK_CLOSE_FDS)
        rc = rc ? rc : posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (flags & VLIBC_FORK_SETSID)
        rc = rc ? rc : posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (flags & VLIBC_FORK_CHDIR_ROOT)
        rc = rc ? rc : posix_spawn_file_actions_addchdir_np(&actions, "/");

    pid_t pid = -1;
    if (rc == 0) {
        fflush(nullptr); // keep output in order, as the fork routine does
        rc = posix_spawn(&pid, path, &actions, &attr, argv, envp);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == 0)
        return pid;
    if (rc == EAGAIN || rc == ENOMEM) {
        VLIBC_SET_ERR(VLIBC_ERR_FORK);
        return -1;
    }
    return 0;
}

// Runs the program; outFd, when not -1, becomes its standard output after
// the null-stdio step. The caller has made sure outFd is above 2, so that
// step cannot overwrite it.
int RunAndWait(const char *path, int flags, char *const argv[], int outFd)
{
    vlibc::proc::ChildReapGuard reap;

    pid_t pid;
    if (SpawnCanDo(flags)) {
        pid = Spawn(path, flags, argv, outFd);
        if (pid == 0)
            return 255; // not started: what the child of the fork path reports
    } else {
        // Descriptors are closed only after outFd has been put in place.
        pid = VLIBCProcFork(outFd >= 0 ? flags & ~VLIBC_FORK_CLOSE_FDS : flags);
        if (pid == 0) {
            if (outFd >= 0) {
                if (dup2(outFd, 1) < 0)
                    _exit(255);
                if (flags & VLIBC_FORK_CLOSE_FDS)
                    vlibc::proc::CloseFrom3();
            }
            // No search along PATH: callers name the program exactly.
            execv(path, argv);
            _exit(255);
        }
    }

    int result;
    if (pid < 0) {
        result = -1;
    } else if (flags & VLIBC_FORK_DETACH) {
        // The parent only ever sees the intermediate child, which the fork
        // routine has already waited for; the program runs on its own.
        result = 0;
    } else {
        int status = 0;
        if (vlibc::proc::WaitRetry(pid, &status) < 0)
            result = errno == ECHILD ? 0 : -1;
        else if (WIFEXITED(status))
            result = WEXITSTATUS(status);
        else
            result = -1;
    }
    if (result == -1)
        VLIBC_SET_ERR(VLIBC_ERR_EXEC);
    return result;
}

} // namespace

extern "C" int VLIBCExecl(const char *path, int flags, ...)
{
    if (!path) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    std::vector<char *> argv;
    va_list ap;
    va_start(ap, flags);
    const bool collected = vlibc::proc::ArgvFromList(path, ap, &argv);
    va_end(ap);
    if (!collected) {
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
        return -1;
    }
    return RunAndWait(path, flags, argv.data(), -1);
}

extern "C" int VLIBCExecOut(const char *path, int flags, int outFd, ...)
{
    if (!path || outFd < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    std::vector<char *> argv;
    va_list ap;
    va_start(ap, outFd);
    const bool collected = vlibc::proc::ArgvFromList(path, ap, &argv);
    va_end(ap);
    if (!collected) {
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
        return -1;
    }
    // A copy above the standard streams: the null-stdio step must not close
    // or replace the descriptor before it becomes the child's output.
    const int high = fcntl(outFd, F_DUPFD_CLOEXEC, 3);
    if (high < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const int result = RunAndWait(path, flags, argv.data(), high);
    const int saved = errno;
    close(high); // fork/exec plumbing: the child's copy, made for this call only
    errno = saved;
    return result;
}

// Up to four arguments; the first null one ends the list, so callers pass
// only the words they have.
extern "C" int VLIBCExec(const char *path, const char *arg1, const char *arg2, const char *arg3, const char *arg4)
{
    return VLIBCExecl(path, VLIBC_FORK_DEFAULT, arg1, arg2, arg3, arg4, static_cast<char *>(nullptr));
}
