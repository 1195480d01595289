// UPDTRunIsolated: runs one hook action in a child process (a hook that
// crashes ends the child, not the update) and returns its exit status.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "hooks_internal.h"
#include "updater/hooks.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

int UPDTRunIsolated(HookAction action)
{
    // No inheritance flags: the hook runs with our descriptors, environment
    // and working folder, exactly as if it were called in place.
    const pid_t pid = VLIBCProcFork(0);
    if (pid < 0) {
        VLIBC_LOG_ERR("fork failed");
        return -1;
    }
    if (pid == 0) {
        // _exit: the parent's exit handlers and stdio buffers stay the parent's.
        _exit(action() & 0xff);
    }
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        VLIBC_LOG_ERR("failed to wait for %s [%s]", hooks::ActionName(action), strerror(errno));
        return -1;
    }
    if (WIFSIGNALED(status)) {
        // A hook that crashed did not finish its work: reporting it as a
        // success would let an update run on a half-prepared system. Report
        // it the way shells do, 128 plus the signal number.
        const int sig = WTERMSIG(status);
        const char *abbrev = sigabbrev_np(sig);
        VLIBC_LOG_ERR("%s ended by signal %d (SIG%s)", hooks::ActionName(action), sig, abbrev ? abbrev : "?");
        return 128 + sig;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
