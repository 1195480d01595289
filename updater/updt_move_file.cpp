// UPDTMoveFile: move one file or directory, without a shell in between.
#include "updater/staging.h"

#include "vlibc/log.h"
#include "vlibc/proc.h"

int UPDTMoveFile(const char *source, const char *target)
{
    if (!source || !target)
        return -1;
    if (VLIBCExecl("/bin/mv", VLIBC_FORK_DEFAULT, "-f", "--", source, target, static_cast<char *>(nullptr)) != 0) {
        VLIBC_LOG_ERR("mv %s %s failed\n", source, target);
        return -1;
    }
    return 0;
}
