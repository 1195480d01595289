/*
 * File-system information: the mounted data volumes and free space.
 */
#ifndef VLIBC_FS_H
#define VLIBC_FS_H

#include <stdint.h>

#include "vlibc/szlist.h"
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Appends, in /proc/mounts order, the mount point of every mounted file
 * system that is not of type aufs, whose mount point begins with "/volume"
 * and whose options begin with "rw". 0, or -1 with the record set
 * (0x0900 /proc/mounts unreadable, or the list could not grow).
 */
VLIBC_NODISCARD int VLIBCFSEnumRwVolumes(SzList **list);

/* Bytes available to unprivileged users on the file system of path
 * (block size x available blocks). 0, or -1 with 0x0D00 / 0x2700. */
VLIBC_NODISCARD int VLIBCFSFreeBytes(const char *path, uint64_t *bytes);

#ifdef __cplusplus
}
#endif

#endif
