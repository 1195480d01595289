/*
 * Boot partitions and their system-wide lock.
 *
 * Both boot partitions mount on the one point "/tmp/bootmnt", so at most one
 * is mounted at a time. The lock has two parts taken and released together:
 * a System V semaphore (key 0x09335808, one semaphore, 1 = free, every
 * operation with SEM_UNDO so a dead holder gives it back) and the kernel's
 * boot-media writer count "/proc/sys/kernel/tarq_install_flag" ("1" raises,
 * "0" lowers).
 *
 * Calling sequence: every TARQBootMount/TARQFactoryMount is paired with its
 * unmount on every path; the lock is held from the mount until the unmount.
 * The lock is not re-entrant: never mount one partition while the other is
 * mounted. An unmount without a held lock only unmounts.
 */
#ifndef TARQ_STORAGE_BOOT_LOCK_H
#define TARQ_STORAGE_BOOT_LOCK_H

#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARQ_BOOT_SEM_KEY     0x09335808
#define TARQ_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define TARQ_INSTALL_FLAG     "/proc/sys/kernel/tarq_install_flag"

/* 1 and *semId set, or 0. */
int TARQBootSemGet(int *semId);
/* 1 held, 0 failed (nothing held). Waits at most 60 s for another holder;
 * then logs "boot lock still held by process <pid> after 60 s, giving up". */
int TARQBootLock(void);
/* 1 released, 0 when the writer count could not be lowered (the semaphore is
 * given back in either case). */
int TARQBootUnlock(void);
/* Makes the mount point a folder of root's (VLIBCTrustedDirMake: anything
 * else planted at the name is replaced, or the call fails), then mounts ext2,
 * else vfat (EBUSY: no second try) onto that folder. 0 or -1. */
VLIBC_NODISCARD int TARQBootDevMount(const char *device, const char *mountPoint);
/* op 1: lock and mount at /tmp/bootmnt (-1 and nothing held on failure; also
 * -1 when the lock wait ran out: no mount without the lock while another
 * process holds it); other ops: unmount /tmp/bootmnt when a boot partition is
 * what is mounted there, and release the lock if this process holds it.
 * A null device means the boot partition (partition 2). */
int TARQBootMountOp(const char *device, int op);
/* TARQBootMountOp on the factory partition (partition 1) and the boot
 * partition (partition 2): mount 0 or -1 (nothing held on failure), unmount
 * 0 or -1. A mount's result must be checked: only a successful one holds the
 * lock that its unmount gives back. */
VLIBC_NODISCARD int TARQFactoryMount(void);
int TARQFactoryUmount(void);
VLIBC_NODISCARD int TARQBootMount(void);
int TARQBootUmount(void);
/* Inverted sense: 1 once mounted, 0 after five failed attempts. When one
 * attempt's wait for the lock ran out on a holder, the later attempts of
 * this call do not wait for that same process again: finding it still
 * holding the lock, they fail at once, logging "boot lock still held by
 * process <pid>, which outlasted an earlier wait of this mount: not waiting
 * again". Another holder is waited for as usual. */
VLIBC_NODISCARD int TARQBootMountRetry(void);
/* 1 at the first successful unmount (always at once), 0 otherwise. */
int TARQBootUmountRetry(void);

/* "/dev/tarqboot1" and "/dev/tarqboot2", or "/dev/sda1" and "/dev/sda2" when
 * the model key `ali_nvx` is exactly "yes" (read once per process). */
const char *TARQFactoryDevice(void);
const char *TARQBootDevice(void);
int TARQIsAliNvx(void);

/* The system partition device: "/dev/md0" on RAID models, else "/dev/sda1"
 * ("/dev/sda5" with `ali_nvx`); SAS models without RAID fail. 0 or -1. */
int disk_sys_device_path_get(char *buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
