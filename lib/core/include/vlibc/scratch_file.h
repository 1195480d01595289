/*
 * Fixed-name files in a folder that others can write ("/tmp"): create or
 * claim one without ever writing through what another user put there.
 * Why and how it is used: docs/design-notes.md, "Fixed-name files in /tmp".
 *
 * Calling sequence
 *     int fd = VLIBCScratchFileOpen("/tmp/checksum.tarq.tmp", 0, 0644);
 *     if (fd < 0) ... the error record is set; nothing was written anywhere
 *     VLIBCExecOut("/bin/grep", flags, fd, "-i", "-e", name, "--", list, NULL);
 *     ... write(fd, ...) or hand fd to more children; close(fd)
 *
 * What happens
 *   1. The folder of `path` is opened component by component without
 *      following a symbolic link (refused: a link anywhere on the way). It must
 *      belong to us or to root, and a folder that others may write must carry
 *      the sticky bit (else another user could rename our file away).
 *   2. Only with VLIBC_SCRATCH_KEEP: an existing regular file at the name that
 *      is ours (owned by the effective user, one link) is opened as it is,
 *      content kept. This is for files rewritten in place under a lock that
 *      other processes hold on that very file (the progress file).
 *   3. Otherwise whatever is at the name (file, link, FIFO, socket, device,
 *      empty folder) is removed, and a new file is created with
 *      O_CREAT|O_EXCL|O_NOFOLLOW|O_NONBLOCK: creation never follows a link and
 *      never opens an existing object, so no FIFO can make it hang. When
 *      something reappears at the name between removal and creation, this is
 *      retried a few times, then refused (EEXIST).
 *   4. The open file must be a regular file owned by us with exactly one link;
 *      permission bits are set to `mode` exactly (the umask is not consulted).
 *
 * Result: a descriptor open for reading and writing (O_CLOEXEC, blocking mode,
 * offset 0), or -1 with the error record set (0x0D00 bad argument, 0x0900
 * anything else) and errno telling why: ELOOP/ENOTDIR a link on the way,
 * EPERM an unsafe folder or a file that is not ours, EEXIST the name kept
 * being re-planted. On failure no file was written through and nothing of
 * ours is left at the name.
 *
 * Once the call succeeded, nobody but us (and root) can remove or replace the
 * name in a sticky folder: later operations by name (a rename over it, a copy
 * from it) reach this same file for as long as we leave it there.
 */
#ifndef VLIBC_SCRATCH_FILE_H
#define VLIBC_SCRATCH_FILE_H

#include <sys/types.h>
#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keep and open an existing regular file of ours instead of replacing it. */
#define VLIBC_SCRATCH_KEEP 0x1

VLIBC_NODISCARD int VLIBCScratchFileOpen(const char *path, int flags, mode_t mode);

#ifdef __cplusplus
}
#endif

#endif
