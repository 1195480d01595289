/*
 * Undoes the boot-partition install using the same image table that TARQBootBackupPatch saved
 * from. Each present entry is copied back from the backup folder on the data volume, or deleted
 * from the partition when no saved copy exists. A failed entry is logged and the walk goes on, so
 * one bad image does not stop the others from being restored. Any failure makes the result -1.
 */
#include <cerrno>
#include <string>
#include <unistd.h>

#include "storage/boot_lock.h"
#include "updater/boot.h"
#include "updater/boot_image.h"
#include "updater/settings.h"
#include "vlibc/log.h"
#include "vlibc/shell_quote.h"

int TARQBootRestorePatch(const TARQBootImage *table, int count)
{
    if (!table || count < 0)
        return -1;
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const TARQBootImage &e = table[i];
        if (e.present != 1) {
            VLIBC_LOG_ERR("Skip restoring [%s]", e.bootName);
            continue;
        }
        VLIBC_LOG_ERR("Restoring [%s]", e.bootName);
        const std::string saved = std::string(gUpdateSettings.volume) + "/" + kBootBackupDir + "/" + e.bootName;
        const std::string target = std::string(TARQ_BOOT_MOUNT_POINT "/") + e.bootName;
        int result;
        // Whether a backup file exists, not the entry's required flag, decides between copying it
        // back and deleting the target.
        if (access(saved.c_str(), F_OK) == 0) {
            result = UPDTShellRaw(VLIBCShellFormat("/bin/cp -f %q %q", {saved, target}).c_str());
            VLIBC_LOG_ERR("Copying file [%s] as [%s], result[%d]", saved.c_str(), target.c_str(), result);
        } else {
            // No saved copy: the partition did not hold the file before.
            // Already absent is the state to restore, not a failure.
            result = unlink(target.c_str());
            if (result != 0 && errno == ENOENT)
                result = 0;
            VLIBC_LOG_ERR("Removing file [%s], result[%d]", target.c_str(), result);
        }
        if (result != 0) {
            VLIBC_LOG_ERR("Restore [%s] fail, remove it from tarqboot", e.bootName);
            failed = true;
        }
    }
    return failed ? -1 : 0;
}
