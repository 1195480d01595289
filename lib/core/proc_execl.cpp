// VLIBCExecl / VLIBCExec: run a program synchronously and return its exit
// status.
#include "proc_internal.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <cstdarg>
#include <new>
#include <vector>

#include <unistd.h>

namespace {

int RunAndWait(const char *path, int flags, char *const argv[])
{
    vlibc::proc::ChildReapGuard reap;

    const pid_t pid = VLIBCProcFork(flags);
    if (pid == 0) {
        // No search along PATH: callers name the program exactly.
        execv(path, argv);
        _exit(255);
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
    try {
        argv = vlibc::proc::ArgvFromList(path, ap);
    } catch (const std::bad_alloc &) {
        va_end(ap);
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
        return -1;
    }
    va_end(ap);
    return RunAndWait(path, flags, argv.data());
}

// Up to four arguments; the first null one ends the list, so callers pass
// only the words they have.
extern "C" int VLIBCExec(const char *path, const char *arg1, const char *arg2, const char *arg3,
                         const char *arg4)
{
    return VLIBCExecl(path, VLIBC_FORK_DEFAULT, arg1, arg2, arg3, arg4, static_cast<char *>(nullptr));
}
