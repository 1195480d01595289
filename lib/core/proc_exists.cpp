// VLIBCProcExists: does a process with this id exist?
#include "vlibc/proc.h"

#include <cerrno>
#include <csignal>

extern "C" int VLIBCProcExists(pid_t pid)
{
    // 0 and negative ids name process groups, not a process.
    if (pid <= 0)
        return 0;
    const int saved = errno;
    const bool exists = kill(pid, 0) == 0 || errno == EPERM;
    errno = saved;
    return exists ? 1 : 0;
}
