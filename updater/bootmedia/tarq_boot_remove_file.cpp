// TARQBootRemoveFile: removes an obsolete file from the boot partition.
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/boot_lock.h"
#include "updater/boot.h"
#include "vlibc/log.h"
#include "vlibc/shell_quote.h"

int TARQBootRemoveFile(const char *name)
{
    // A null name is refused before anything is mounted, so this early return needs no unmount.
    if (!name)
        return -1;
    if (TARQBootMount() != 0) {
        VLIBC_LOG_ERR("Failed to mount boot partition");
        TARQBootUmount();
        return -1;
    }
    const std::string path = std::string(TARQ_BOOT_MOUNT_POINT "/") + name;
    // A file that is already absent counts as success: rm is skipped and 0 is returned.
    if (access(path.c_str(), F_OK) == 0) {
        // %q keeps the whole path one shell word, and "--" stops a name starting with "-" from
        // being read as an option.
        const int status = UPDTShellRaw(VLIBCShellFormat("/bin/rm -f -- %q", {path.c_str()}).c_str());
        if (status != 0) {
            // The log shows the exit code when rm exited normally, but the caller gets the raw
            // status.
            VLIBC_LOG_ERR("Failed to remove file:%s, Err[%d]", path.c_str(),
                          status > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : status);
            TARQBootUmount();
            return status;
        }
    }
    TARQBootUmount();
    return 0;
}
