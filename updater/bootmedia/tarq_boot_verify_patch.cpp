// TARQBootVerifyPatch: checks the boot partition against its checksum list.
#include <syslog.h>

#include "storage/cksum.h"
#include "updater/boot_image.h"

int TARQBootVerifyPatch(const char *dir)
{
    // A null or empty folder is refused by the check itself (0x3100).
    if (cksum_check_dir(dir) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", "TARQBootVerifyPatch", __LINE__);
        return -1;
    }
    return 0;
}
