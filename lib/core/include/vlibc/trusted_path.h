/*
 * Fixed paths that root keeps in a folder every user may write ("/tmp"):
 * mount points ("/tmp/bootmnt"), folders of the cluster services ("/tmp/ha",
 * "/tmp/aha"), marker files (".ha.running", ".systemdr.running", ...) and the
 * answer files other root services leave there. Any user can create such a
 * name first, so what is found there is used only when it is what root made.
 * Why and where: docs/design-notes.md, "Paths root keeps in /tmp".
 *
 * The rule (one place for every such path)
 *   - every folder on the way is reached without following a link
 *     (openat with O_NOFOLLOW|O_DIRECTORY from "/"), belongs to root (or to
 *     the effective user of a process that is not root) and, when others may
 *     write it, carries the sticky bit (so nobody else can rename what is in
 *     it);
 *   - the object itself is not a link, is a folder (VLIBC_TRUSTED_DIR) or a
 *     regular file with one name (VLIBC_TRUSTED_FILE: a hard link to a
 *     root file elsewhere is not a marker), belongs to root (or to that
 *     effective user) and is writable by neither group nor others;
 *   - the checks are made on the descriptor that is returned, so what was
 *     checked is what is used. Since nothing on the way can be changed by
 *     another user, a name that passed also keeps naming the same object
 *     for later operations by name (a copy, a mount's later users).
 *
 * Calling sequence
 *     int fd = VLIBCTrustedOpen("/tmp/ha/ha_node_status", VLIBC_TRUSTED_FILE);
 *     if (fd < 0) ... absent (errno ENOENT) or refused (logged): count as absent
 *     VLIBCTrustedFdPath(fd, path, sizeof path);   "/proc/self/fd/<fd>"
 *     VLIBCFileGetKeyValue(path, ...); close(fd);
 *
 *     if (VLIBCTrustedPresent("/tmp/.systemdr.running")) ...   markers
 *
 *     int dfd = VLIBCTrustedDirMake("/tmp/bootmnt", 0755);     mount points
 *     mount(dev, "/proc/self/fd/<dfd>", ...)
 */
#ifndef VLIBC_TRUSTED_PATH_H
#define VLIBC_TRUSTED_PATH_H

#include <stddef.h>
#include <sys/types.h>
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VLIBC_TRUSTED_FILE 1
#define VLIBC_TRUSTED_DIR  2

/* Opens `path` when it passes the rule: a regular file for reading
 * (O_RDONLY|O_CLOEXEC) or a folder as an O_PATH|O_DIRECTORY descriptor.
 * -1 otherwise: errno ENOENT when nothing is at the name (nothing logged);
 * any other errno when something is there that fails the rule or cannot be
 * checked, which is logged as "<path> is not used: <why>". */
VLIBC_NODISCARD int VLIBCTrustedOpen(const char *path, int kind);

/* 1 when a marker file at `path` passes the rule, else 0 (a marker that is
 * there but fails the rule is logged and counts as absent). */
VLIBC_NODISCARD int VLIBCTrustedPresent(const char *path);

/* Makes sure `path` is a folder that passes the rule, for use as a mount
 * point: a sound one is kept as it is; nothing there, or anything failing
 * the rule (link, file, FIFO, another user's folder, a folder others may
 * write), is removed and a folder of `mode` made anew and checked again.
 * Only an empty folder is removed: a folder with content that fails the
 * rule is left alone and the call fails. Returns an O_PATH|O_DIRECTORY
 * descriptor, or -1 with a log line saying why. The parent folder must pass
 * the folder rule. */
VLIBC_NODISCARD int VLIBCTrustedDirMake(const char *path, mode_t mode);

/* "/proc/self/fd/<fd>" into `buf` (the name by which a path-taking call
 * reaches exactly the checked object). 0, or -1 when it does not fit. */
VLIBC_NODISCARD int VLIBCTrustedFdPath(int fd, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
