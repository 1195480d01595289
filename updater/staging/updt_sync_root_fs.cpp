// UPDTSyncRootFs: flush the file system that holds "/" before the final
// report, so the journal and the staged files survive a power cut.
#include "updater/staging.h"

#include <fcntl.h>
#include <unistd.h>

#include "vlibc/log.h"

int UPDTSyncRootFs()
{
    const int fd = open("/", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VLIBC_LOG_ERR("Open failed: %m");
        return -1;
    }
    int ret = 0;
    if (syncfs(fd) != 0) {
        VLIBC_LOG_ERR("Failed syncfs: %m");
        ret = -1;
    }
    close(fd);
    return ret;
}
