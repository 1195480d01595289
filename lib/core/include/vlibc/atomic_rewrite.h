/*
 * Atomic rewrite of a file: readers see either the old or the new content,
 * never a mixture, and a failure leaves the target exactly as it was.
 *
 * Calling sequence
 *     static int Fill(VLIBCAtomicFile *out, void *ctx)
 *     {
 *         ... VLIBCAtomicFileWrite(out, bytes, len) as often as needed ...
 *         return 0;    // commit: replace the target with what was written
 *         return 1;    // discard: nothing to change, the target stays as it is
 *         return -1;   // failure: the error record is already set
 *     }
 *     int rc = VLIBCAtomicRewrite("/etc/foo.conf", Fill, &ctx, flags, 0644);
 *
 * What happens, in order
 *   0. a symbolic link is resolved     the rewrite goes through to the link's
 *                                       target, as an in-place change would:
 *                                       the link stays, the file it names gets
 *                                       the content (a dangling link: that file
 *                                       is created). Refused with 0x2700: a loop
 *                                       (ELOOP), and another user's link in a
 *                                       sticky folder others may write, such as
 *                                       "/tmp" (EACCES, the kernel's
 *                                       protected_symlinks rule). Below, "target"
 *                                       is the resolved file.
 *   1. stat(target)                     failure: 0x2700; a directory: 0x0900
 *      (a missing target is fine unless VLIBC_AR_MUST_EXIST is given)
 *   1b. abandoned temporary files       of earlier, killed rewrites of this
 *                                       target are removed (see below)
 *   2. mkstemp("<target>.XXXXXX")       in the target's folder, locked with
 *                                       flock until after step 8; failure: 0x0900
 *   3. fill(out, ctx)                   writes are buffered; a failed write is
 *                                       0x0B00 (0x2400 for EDQUOT with
 *                                       VLIBC_AR_QUOTA_CODE) and sticks: later
 *                                       writes fail too, and the rewrite fails
 *                                       even if fill ignores it and returns 0
 *   4. flush the buffer                 0x0B00 / 0x2400 as above
 *   5. fchown + fchmod                  the target's owner, group and permission
 *                                       bits (createMode for a new target);
 *                                       0x0B00. Done before fsync so the sync
 *                                       also makes the ownership durable.
 *   6. fsync(temporary)                 0x0B00 / 0x2400 as above
 *   7. close(temporary)                 0x0B00 / 0x2400 as above
 *   8. rename(temporary, target)        0x2800
 *   9. fsync(folder)                    makes the rename itself durable. The new
 *                                       content is already in place at this
 *                                       point, so a failure here is logged and
 *                                       does not turn the result into a failure.
 *
 * Error contract
 *   Result 1: the target now holds exactly what fill wrote.
 *   Result 0: fill returned 1; the target is untouched.
 *   Result -1: the error record names the step that failed (codes above, or
 *   whatever fill recorded), errno is the errno of that step, the target is
 *   untouched and the temporary file is gone. errno is saved before the
 *   cleanup (close, unlink) and restored after it.
 *
 *   A process killed between steps 2 and 8 leaves "<target>.XXXXXX" behind.
 *   Such a leftover never affects the target (every rewrite picks a fresh
 *   unique name). The next rewrite of the same target removes it once it is
 *   surely abandoned: a regular file of ours with one link, named as mkstemp
 *   names it, not locked by a live rewriter, unchanged for 5 seconds.
 *
 * The fill callback must not throw and must not close or rename anything
 * itself. It may read other files (typically the target) while it writes.
 * None of this takes a lock: two concurrent rewriters of one file lose one
 * writer's change, but the file is always one whole version.
 */
#ifndef VLIBC_ATOMIC_REWRITE_H
#define VLIBC_ATOMIC_REWRITE_H

#include <stddef.h>
#include <sys/types.h>

#include "vlibc/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The temporary file being filled. Opaque. */
typedef struct VLIBCAtomicFile VLIBCAtomicFile;

/* The target must exist: a missing target is refused with 0x2700. */
#define VLIBC_AR_MUST_EXIST 0x1
/* A write, sync or close that fails with EDQUOT records 0x2400 instead of 0x0B00. */
#define VLIBC_AR_QUOTA_CODE 0x2

typedef int (*VLIBCAtomicFillFn)(VLIBCAtomicFile *out, void *ctx);

/*
 * Replaces target with the content produced by fill (see above).
 * createMode: permission bits of the file when the target does not exist yet
 * (applied exactly, the umask is not consulted).
 * Returns 1 replaced, 0 discarded by fill, -1 failure (target untouched).
 */
VLIBC_NODISCARD int VLIBCAtomicRewrite(const char *target, VLIBCAtomicFillFn fill, void *ctx, int flags,
                                       mode_t createMode);

/* Appends len bytes to the temporary file. 0, or -1 with the record set. */
VLIBC_NODISCARD int VLIBCAtomicFileWrite(VLIBCAtomicFile *out, const void *data, size_t len);

/* Appends a zero-terminated text. 0, or -1 with the record set. */
VLIBC_NODISCARD int VLIBCAtomicFileWriteStr(VLIBCAtomicFile *out, const char *text);

#ifdef __cplusplus
}

#include <type_traits>

/*
 * C++ convenience: the content comes from any callable taking the file,
 * e.g. VLIBCAtomicRewriteWith(path, 0, 0644, [&](VLIBCAtomicFile *f) { ...; return 0; });
 */
template <class F>
[[nodiscard]] inline int VLIBCAtomicRewriteWith(const char *target, int flags, mode_t createMode, F &&fill)
{
    using Fn = std::remove_reference_t<F>;
    return VLIBCAtomicRewrite(
        target, [](VLIBCAtomicFile *out, void *ctx) { return (*static_cast<Fn *>(ctx))(out); },
        const_cast<void *>(static_cast<const void *>(&fill)), flags, createMode);
}
#endif

#endif
