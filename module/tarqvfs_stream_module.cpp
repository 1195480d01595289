/*
 * tarqvfs_stream: named data streams for SMB clients, kept in the EA store
 * and in AppleDouble metadata instead of the file system.
 *
 * On disk, for a file "docs/a.txt" of the share:
 *
 *   docs/
 *     a.txt                      the file itself (its data stream "::$DATA")
 *     @eaDir/                    the EA store's hidden folder of "docs"
 *       a.txt/
 *         TarqEAStream           stream container: one entry per named stream
 *                                ":note:$DATA"        -> entry "note"
 *                                ":a<U+F022>b:$DATA"  -> entry "a:b"
 *         TarqResource           AppleDouble v2 data of a.txt
 *                                entry 9 (32 bytes)   -> ":AFP_AfpInfo:$DATA",
 *                                   shown as the 60-byte AfpInfo record
 *                                   (bytes 16..47 are the stored ones)
 *                                entry 2 (the rest)   -> ":AFP_Resource:$DATA"
 *
 * A stream name is never a path: it becomes the name of an entry inside the
 * "TarqEAStream" container (":" of the client's name after the type is cut,
 * U+F022 turned into ':'), or selects one of the two AppleDouble entries.
 * Paths on disk are built only from base names, which the server resolved.
 *
 * Which EA-store flavour a call uses follows the share's type code: 0 and 5
 * the adfs flavour, everything else the plain one. Shares of type 0, 5 and 18
 * do not announce named streams.
 *
 * Opening ":AFP_AfpInfo" or ":AFP_Resource" keeps an AppleDouble handle in
 * the open file's slot until close; the descriptor the server sees is that of
 * the "TarqResource" EA file. A container stream's descriptor is that of the
 * "TarqEAStream" EA file; each write or truncation of it holds the
 * container's write lock for that one call. The open stream keeps a
 * container cache (TARQEAS_CACHE) in the file's slot until close, so a
 * request re-reads the index only after another session committed, and a
 * read takes no lock at all unless a commit happened while it copied.
 *
 * Choices made here:
 *  - Container writes and truncations that would reach past 4294967295 bytes
 *    fail with EFBIG (the store keeps 32-bit offsets; they are never wrapped).
 *  - A write or truncation whose container session cannot be committed fails
 *    (the data is not there).
 *  - Renaming a stream that fails returns -1. A container change (rename,
 *    write, truncation, creation at open) that fails part-way is aborted
 *    (TARQEASAbort): none of its steps are kept.
 *  - Stream names match as the store matches entry names: by their
 *    upper-cased bytes, the same bytes stream_inode hashes, so two names are
 *    one stream exactly when they have one inode number.
 *  - Negative offsets on the Finder-information stream fail with EINVAL.
 *  - rmdir runs "/bin/rm -rf -- <folder>/@eaDir", and runs nothing when that
 *    path does not fit its 4096-byte buffer.
 */
#include "vfs_tarq_stream.h"

namespace {

const struct vfs_fn_pointers kTarqStreamFns = [] {
    struct vfs_fn_pointers fns = {};
    fns.fs_capabilities_fn = tarqvfs_stream_fs_capabilities;
    fns.rmdir_fn = tarqvfs_stream_rmdir;
    fns.open_fn = tarqvfs_stream_open;
    fns.close_fn = tarqvfs_stream_close;
    fns.read_fn = tarqvfs_stream_read;
    fns.pread_fn = tarqvfs_stream_pread;
    fns.write_fn = tarqvfs_stream_write;
    fns.pwrite_fn = tarqvfs_stream_pwrite;
    fns.lseek_fn = tarqvfs_stream_lseek;
    fns.recvfile_fn = tarqvfs_stream_recvfile;
    fns.rename_fn = tarqvfs_stream_rename;
    fns.fsync_fn = tarqvfs_stream_fsync;
    fns.stat_fn = tarqvfs_stream_stat;
    fns.fstat_fn = tarqvfs_stream_fstat;
    fns.lstat_fn = tarqvfs_stream_lstat;
    fns.unlink_fn = tarqvfs_stream_unlink;
    fns.ntimes_fn = tarqvfs_stream_ntimes;
    fns.ftruncate_fn = tarqvfs_stream_ftruncate;
    fns.streaminfo_fn = tarqvfs_stream_streaminfo;
    return fns;
}();

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS samba_init_module(void)
{
    const NTSTATUS status = smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "tarqvfs_stream", &kTarqStreamFns);
    if (status != 0)
        DEBUG(0, ("smb_register_vfs failed\n"));
    return status;
}
