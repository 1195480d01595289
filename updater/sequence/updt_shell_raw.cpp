// UPDTShellRaw: runs a fixed shell command line and returns its raw status.
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

#include "updater/boot.h"
#include "vlibc/proc.h"

int UPDTShellRaw(const char *cmd)
{
    if (!cmd)
        return -1;
    const pid_t pid = VLIBCProcFork(0);
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
