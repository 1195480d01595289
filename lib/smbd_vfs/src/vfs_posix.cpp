// The bottom module: the server's default behaviour with plain POSIX calls
// relative to the working directory (the active share's folder). It knows
// no named streams: a name with a stream other than the file's own data
// stream ("::$DATA") does not exist here (ENOENT), which is what a module
// above it sees for a stream it does not handle itself.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "smbd/debug.h"
#include "smbd/talloc_stack.h"
#include "smbd/util.h"
#include "smbd/vfs.h"

#undef DBGC_CLASS
// DEBUG output from this file is logged under the VFS debug class.
#define DBGC_CLASS DBGC_VFS

namespace {

// True only for a name with a stream part other than the default data stream; a plain name and
// "::$DATA" both return false.
bool names_stream(const struct smb_filename *f)
{
    return is_ntfs_stream_smb_fname(f) && !is_ntfs_default_stream_smb_fname(f);
}

// A null or empty base name means the working directory itself, so an operation on the share root
// uses ".".
const char *path_of(const char *base) { return (base == nullptr || base[0] == '\0') ? "." : base; }

// There is no per-connection state to set up or tear down.
int posix_connect(vfs_handle_struct *, const char *, const char *) { return 0; }
void posix_disconnect(vfs_handle_struct *) {}

uint32_t posix_fs_capabilities(vfs_handle_struct *, enum timestamp_set_resolution *p_ts_res)
{
    // p_ts_res may be null; the flags are returned in either case.
    if (p_ts_res != nullptr)
        *p_ts_res = TIMESTAMP_SET_NT_OR_BETTER;
    return FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_SUPPORTS_SPARSE_FILES;
}

int posix_mkdir(vfs_handle_struct *, const char *path, mode_t mode) { return mkdir(path_of(path), mode); }

int posix_rmdir(vfs_handle_struct *, const char *path) { return rmdir(path_of(path)); }

int posix_open(vfs_handle_struct *, struct smb_filename *smb_fname, files_struct *, int flags, mode_t mode)
{
    if (names_stream(smb_fname)) {
        errno = ENOENT;
        return -1;
    }
    // O_CLOEXEC is added to the caller's flags so the descriptor is not inherited across exec.
    return open(path_of(smb_fname->base_name), flags | O_CLOEXEC, mode);
}

int posix_close(vfs_handle_struct *, files_struct *fsp)
{
    if (fsp->fh->fd < 0) {
        errno = EBADF;
        return -1;
    }
    int r = close(fsp->fh->fd);
    // The descriptor is set to -1 even when close fails, so a second close reports EBADF instead
    // of closing a number that may have been reused.
    fsp->fh->fd = -1;
    return r;
}

ssize_t posix_read(vfs_handle_struct *, files_struct *fsp, void *data, size_t n)
{
    return sys_read(fsp->fh->fd, data, n);
}

ssize_t posix_pread(vfs_handle_struct *, files_struct *fsp, void *data, size_t n, off_t offset)
{
    ssize_t r;
    // Only EINTR is retried; a short count is returned as it is, without looping for the rest.
    do {
        r = pread(fsp->fh->fd, data, n, offset);
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t posix_write(vfs_handle_struct *, files_struct *fsp, const void *data, size_t n)
{
    ssize_t r;
    do {
        r = write(fsp->fh->fd, data, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t posix_pwrite(vfs_handle_struct *, files_struct *fsp, const void *data, size_t n, off_t offset)
{
    ssize_t r;
    do {
        r = pwrite(fsp->fh->fd, data, n, offset);
    } while (r < 0 && errno == EINTR);
    return r;
}

off_t posix_lseek(vfs_handle_struct *, files_struct *fsp, off_t offset, int whence)
{
    return lseek(fsp->fh->fd, offset, whence);
}

// Reads count bytes from fromfd and writes them at offset of the open file,
// in pieces.
ssize_t posix_recvfile(vfs_handle_struct *, int fromfd, files_struct *tofsp, off_t offset, size_t count)
{
    // The buffer is 64 KiB on the stack. With count 100000, the first read asks for 65536 bytes
    // and the second for 34464.
    char buf[65536];
    size_t done = 0;
    while (done < count) {
        size_t want = count - done < sizeof buf ? count - done : sizeof buf;
        ssize_t r = sys_read(fromfd, buf, want);
        if (r < 0)
            return -1;
        if (r == 0) {
            errno = EPIPE; // the sender stopped before count bytes
            return -1;
        }
        size_t got = static_cast<size_t>(r), put = 0;
        while (put < got) {
            // The offset is the start plus everything already written. With done 65536 and put
            // 1000, the write goes to offset + 66536, so a partial pwrite resumes at the right
            // place without moving the file position.
            ssize_t w = pwrite(tofsp->fh->fd, buf + put, got - put, offset + static_cast<off_t>(done + put));
            if (w < 0 && errno == EINTR)
                continue;
            // A zero-byte write would repeat forever, so it is reported as EIO.
            if (w <= 0) {
                if (w == 0)
                    errno = EIO;
                return -1;
            }
            put += static_cast<size_t>(w);
        }
        done += got;
    }
    // The full count is returned only after every byte is written; any failure returns -1, even
    // when some data has already reached the file.
    return static_cast<ssize_t>(count);
}

int posix_rename(vfs_handle_struct *, const struct smb_filename *src, const struct smb_filename *dst)
{
    if (names_stream(src) || names_stream(dst)) {
        errno = ENOENT;
        return -1;
    }
    return rename(path_of(src->base_name), path_of(dst->base_name));
}

int posix_fsync(vfs_handle_struct *, files_struct *fsp) { return fsync(fsp->fh->fd); }

int stat_common(struct smb_filename *smb_fname, bool follow)
{
    if (names_stream(smb_fname)) {
        errno = ENOENT;
        return -1;
    }
    struct stat st;
    // follow selects stat or lstat, which is the only difference between posix_stat and
    // posix_lstat.
    int r = follow ? stat(path_of(smb_fname->base_name), &st) : lstat(path_of(smb_fname->base_name), &st);
    // smb_fname->st is converted only on success; on failure it is left untouched and errno comes
    // from the call.
    if (r == 0)
        init_stat_ex_from_stat(&smb_fname->st, &st);
    return r;
}

int posix_stat(vfs_handle_struct *, struct smb_filename *smb_fname) { return stat_common(smb_fname, true); }

int posix_lstat(vfs_handle_struct *, struct smb_filename *smb_fname) { return stat_common(smb_fname, false); }

int posix_fstat(vfs_handle_struct *, files_struct *fsp, SMB_STRUCT_STAT *sbuf)
{
    struct stat st;
    if (fstat(fsp->fh->fd, &st) != 0)
        return -1;
    init_stat_ex_from_stat(sbuf, &st);
    return 0;
}

int posix_unlink(vfs_handle_struct *, const struct smb_filename *smb_fname)
{
    if (names_stream(smb_fname)) {
        errno = ENOENT;
        return -1;
    }
    return unlink(path_of(smb_fname->base_name));
}

int posix_ntimes(vfs_handle_struct *, const struct smb_filename *smb_fname, struct smb_file_time *ft)
{
    if (names_stream(smb_fname)) {
        errno = ENOENT;
        return -1;
    }
    // Both times start as "omit"; only the ones that ft sets are replaced.
    struct timespec times[2] = {make_omit_timespec(), make_omit_timespec()};
    if (ft != nullptr) {
        if (!is_omit_timespec(&ft->atime))
            times[0] = ft->atime;
        if (!is_omit_timespec(&ft->mtime))
            times[1] = ft->mtime;
    }
    // When nothing is to change (including ft == null), the call returns 0 without making a system
    // call. Flags 0 means utimensat follows links.
    if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
        return 0;
    return utimensat(AT_FDCWD, path_of(smb_fname->base_name), times, 0);
}

int posix_ftruncate(vfs_handle_struct *, files_struct *fsp, off_t offset) { return ftruncate(fsp->fh->fd, offset); }

// Lists the file's own data stream; a folder has none.
NTSTATUS posix_streaminfo(vfs_handle_struct *handle, files_struct *fsp, const char *fname, TALLOC_CTX *mem_ctx,
                          unsigned int *num_streams, struct stream_struct **streams)
{
    struct stat st;
    int r;
    // The sources are tried in order: fname, then an open descriptor, then fsp's name. An fsp with
    // fd -1 falls through to its base name.
    if (fname != nullptr)
        r = stat(path_of(fname), &st);
    else if (fsp != nullptr && fsp->fh->fd >= 0)
        r = fstat(fsp->fh->fd, &st);
    else if (fsp != nullptr && fsp->fsp_name != nullptr)
        r = stat(path_of(fsp->fsp_name->base_name), &st);
    else
        return NT_STATUS_INVALID_PARAMETER;
    if (r != 0)
        return map_nt_error_from_unix(errno);
    // A folder adds no entry and leaves the caller's array and count unchanged.
    if (S_ISDIR(st.st_mode))
        return NT_STATUS_OK;

    // The caller's array is grown by one element, keeping any entries already in it.
    auto *grown = talloc_realloc(mem_ctx, *streams, struct stream_struct, *num_streams + 1);
    if (grown == nullptr)
        return NT_STATUS_NO_MEMORY;
    *streams = grown;
    struct stream_struct *e = &grown[*num_streams];
    // The name is allocated on the array, so it is freed along with the array.
    e->name = talloc_strdup(grown, "::$DATA");
    // On this failure *streams already points to the grown array, but the count is not raised, so
    // the extra slot is never counted.
    if (e->name == nullptr)
        return NT_STATUS_NO_MEMORY;
    e->size = st.st_size;
    // The allocation size is the file size rounded up by smb_roundup for this connection.
    e->alloc_size = static_cast<off_t>(smb_roundup(handle->conn, static_cast<uint64_t>(st.st_size)));
    *num_streams += 1;
    return NT_STATUS_OK;
}

} // namespace

namespace smbd {

// Every entry is filled, which is what guarantees that VFS_FIND stops here at the latest.
const vfs_fn_pointers posix_fns = {
    .connect_fn = posix_connect,
    .disconnect_fn = posix_disconnect,
    .fs_capabilities_fn = posix_fs_capabilities,
    .mkdir_fn = posix_mkdir,
    .rmdir_fn = posix_rmdir,
    .open_fn = posix_open,
    .close_fn = posix_close,
    .read_fn = posix_read,
    .pread_fn = posix_pread,
    .write_fn = posix_write,
    .pwrite_fn = posix_pwrite,
    .lseek_fn = posix_lseek,
    .recvfile_fn = posix_recvfile,
    .rename_fn = posix_rename,
    .fsync_fn = posix_fsync,
    .stat_fn = posix_stat,
    .fstat_fn = posix_fstat,
    .lstat_fn = posix_lstat,
    .unlink_fn = posix_unlink,
    .ntimes_fn = posix_ntimes,
    .ftruncate_fn = posix_ftruncate,
    .streaminfo_fn = posix_streaminfo,
};

} // namespace smbd
