// UPDTSyncRootFs: flush the file system that holds "/" before the final
// report, so the journal and the staged files survive a power cut.
#include "updater/staging.h"

#include <fcntl.h>
#include <unistd.h>

#include "vlibc/log.h"
#include "vlibc/fd.h"

int UPDTSyncRootFs()
{
    const vlibc::Fd fd(open("/", O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        VLIBC_LOG_ERR("Open failed: %m");
        return -1;
    }
    if (syncfs(fd.get()) != 0) {
        VLIBC_LOG_ERR("Failed syncfs: %m");
        return -1;
    }
    return 0;
}
