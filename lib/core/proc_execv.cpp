// VLIBCExecv: run a program from an argument vector, either waiting for its
// exit status or detached.
#include "proc_internal.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <unistd.h>

extern "C" int VLIBCExecv(const char *path, char *const argv[], int wait)
{
    if (!path || !argv) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    vlibc::proc::ChildReapGuard reap;

    const int flags = wait ? VLIBC_FORK_NULL_STDIO : VLIBC_FORK_NULL_STDIO | VLIBC_FORK_DETACH;
    const pid_t pid = VLIBCProcFork(flags);
    if (pid == 0) {
        execv(path, argv);
        _exit(255);
    }
    if (pid < 0)
        return -1;
    if (!wait)
        return 0; // the intermediate child exited cleanly: the program is on its way

    int status = 0;
    if (vlibc::proc::WaitRetry(pid, &status) < 0)
        return -1;
    if (!WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
