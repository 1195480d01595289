// VLIBCProcForkCloseIO: fork a child whose standard streams are "/dev/null".
#include "vlibc/log.h"
#include "vlibc/proc.h"

extern "C" pid_t VLIBCProcForkCloseIO(void)
{
    const pid_t pid = VLIBCProcFork(VLIBC_FORK_NULL_STDIO);
    if (pid < 0)
        VLIBC_LOG_ERR("fork error, errno=%m");
    return pid;
}
