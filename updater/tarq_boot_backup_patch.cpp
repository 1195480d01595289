#include <string>

#include "storage/boot_lock.h"
#include "updater/boot.h"
#include "updater/boot_image.h"
#include "updater/settings.h"
#include "vlibc/log.h"
#include "vlibc/shell_quote.h"

int TARQBootBackupPatch(const TARQBootImage *table, int count)
{
    if (!table || count < 0)
        return -1;
    const char *volume = gUpdateSettings.volume;
    const std::string mk = VLIBCShellFormat("/bin/mkdir -p %q/%q", {volume, kBootBackupDir});
    if (UPDTShellRaw(mk.c_str()) != 0) {
        VLIBC_LOG_ERR("fail to create %s.", kBootBackupDir);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const TARQBootImage &e = table[i];
        if (e.present != 1)
            continue;
        const std::string cp =
            VLIBCShellFormat("cp -f %q/%q %q/%q", {TARQ_BOOT_MOUNT_POINT, e.bootName, volume, kBootBackupDir});
        // A file the partition does not hold yet has no saved copy; the
        // restore deletes it. Only required images must be saved.
        if (UPDTShellRaw(cp.c_str()) != 0 && e.required == 1) {
            VLIBC_LOG_ERR("fail to backup images. %s", cp.c_str());
            break;
        }
    }
    return 0;
}
