// UPDTExecute: run one shell command line and insist on exit status 0.
#include "updater/updt_exec.h"

#include "vlibc/log.h"
#include "vlibc/proc.h"

int UPDTExecute(const char *cmd)
{
    // Flags 0: like system(3), the command keeps our working directory,
    // environment and standard streams; update commands use relative paths
    // inside the patch directory.
    const int ret = cmd ? VLIBCExecl("/bin/sh", 0, "-c", cmd, static_cast<char *>(nullptr)) : -1;
    if (ret != 0) {
        VLIBC_LOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, cmd ? cmd : "", ret);
        return -1;
    }
    return 0;
}
