// TARQBootInitPatch: which boot images of the table the patch carries.
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/boot_lock.h"
#include "updater/boot_image.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

int TARQBootInitPatch(TARQBootImage *table, int count)
{
    if (!table || count < 0)
        return -1;
    for (int i = 0; i < count; ++i) {
        TARQBootImage &e = table[i];
        struct stat st;
        // An image counts only as a regular file of the patch (no folder or
        // link with its name).
        if (VLIBCFileIsRegularNoLink(e.patchName) != 1) {
            e.present = 0;
            if (e.required == 1) {
                VLIBC_LOG_ERR("Lake of %s for upgrade", e.patchName);
                return -1;
            }
            const std::string onBoot = std::string(TARQ_BOOT_MOUNT_POINT "/") + e.patchName;
            if (stat(onBoot.c_str(), &st) != 0 && errno != ENOENT) {
                VLIBC_LOG_ERR("Failed to stat file %s", onBoot.c_str());
                return -1;
            }
            continue;
        }
        if (stat(e.patchName, &st) != 0) {
            syslog(LOG_ERR, "%s(%d): failed to stat file %s", "TARQBootInitPatch", __LINE__, e.patchName);
            return -1;
        }
        e.present = 1;
    }
    return 0;
}
