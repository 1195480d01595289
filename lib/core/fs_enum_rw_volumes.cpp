// VLIBCFSEnumRwVolumes: the data volumes mounted writable, from /proc/mounts.
#include <cstdio>
#include <cstring>
#include <mntent.h>

#include "vlibc/error.h"
#include "vlibc/fs.h"

extern "C" int VLIBCFSEnumRwVolumes(SzList **list)
{
    if (!list || !*list) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    FILE *fp = setmntent("/proc/mounts", "re");
    if (!fp) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    int result = 0;
    while (struct mntent *ent = getmntent(fp)) {
        // Keeps mounts whose directory starts with "/volume", whose options start with "rw" and
        // whose type is not aufs. For example, "/volume1" with "rw,relatime" is kept, while
        // "/volume1" with "ro" is skipped.
        if (!strcmp(ent->mnt_type, "aufs") || strncmp(ent->mnt_dir, "/volume", 7) != 0 ||
            strncmp(ent->mnt_opts, "rw", 2) != 0)
            continue;
        if (VLIBCSzListPush(list, ent->mnt_dir) < 0) {
            // A failed push stops the scan with -1. Entries already pushed stay in the list, and
            // endmntent still closes the table.
            result = -1;
            break;
        }
    }
    endmntent(fp);
    return result;
}
