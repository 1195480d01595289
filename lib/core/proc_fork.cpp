// VLIBCProcFork: fork with flag bits that decide what the child keeps.
//
// The child may be the child of a multi-threaded parent, so everything done
// there is async-signal-safe: no allocation, no stdio, no locks. The clean
// environment is a static two-entry vector pointing at the inherited PATH
// entry rather than a clearenv()/setenv() pair, which would allocate.
#include "proc_internal.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vlibc::proc {

bool NullStdio()
{
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return false;
    for (int target = 0; target <= 2; ++target) {
        if (fd != target)
            dup2(fd, target);
    }
    if (fd > 2)
        close(fd); // in the forked child: only async-signal-safe calls, so no owner
    return true;
}

// Closes every descriptor from 3 up to the open-file limit. close_range()
// does it in one call; older kernels get the plain loop.
void CloseFrom3()
{
    struct rlimit rl {};
    unsigned int last = ~0U;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 0)
        last = static_cast<unsigned int>(rl.rlim_cur - 1);
    if (close_range(3, last, 0) == 0)
        return;
    if (last == ~0U)
        last = static_cast<unsigned int>(sysconf(_SC_OPEN_MAX) > 0 ? sysconf(_SC_OPEN_MAX) - 1 : 1023);
    for (unsigned int fd = 3; fd <= last; ++fd)
        close(static_cast<int>(fd)); // fork/exec plumbing: descriptors nobody here owns
}

} // namespace vlibc::proc

namespace {

char *g_cleanEnv[2];

void KeepOnlyPath()
{
    char *path = nullptr;
    for (char **e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "PATH=", 5) == 0) {
            path = *e;
            break;
        }
    }
    g_cleanEnv[0] = path;
    g_cleanEnv[1] = nullptr;
    environ = g_cleanEnv;
}

} // namespace

extern "C" pid_t VLIBCProcFork(int flags)
{
    // Buffered output would otherwise be written once by each process.
    fflush(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_FORK);
        return -1;
    }

    if (pid > 0) {
        if (!(flags & VLIBC_FORK_DETACH))
            return pid;
        int status = 0;
        if (vlibc::proc::WaitRetry(pid, &status) < 0)
            return errno == ECHILD ? 1 : -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
    }

    // Child.
    if (flags & VLIBC_FORK_RESET_NICE)
        setpriority(PRIO_PROCESS, 0, 0);
    if (flags & VLIBC_FORK_CLEAN_ENV)
        KeepOnlyPath();
    // 0x02/0x04 would close the lock files of the named-lock table; this
    // library has no such table, so there is nothing to release here.
    if (flags & VLIBC_FORK_NULL_STDIO)
        vlibc::proc::NullStdio();
    if (flags & VLIBC_FORK_CLOSE_FDS)
        vlibc::proc::CloseFrom3();
    if (flags & VLIBC_FORK_DETACH) {
        const pid_t grandchild = fork();
        if (grandchild < 0) {
            VLIBC_LOG_ERR("Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (grandchild > 0)
            _exit(0);
        usleep(1);
    }
    if (flags & VLIBC_FORK_SETSID)
        setsid();
    if (flags & VLIBC_FORK_CHDIR_ROOT) {
        if (chdir("/") != 0) {
            // "/" always exists; nothing sensible to do otherwise.
        }
    }
    return 0;
}
