/*
 * Internal declarations of the tarqvfs_stream module (see
 * tarqvfs_stream_module.cpp for the on-disk layout and the operation table).
 */
#ifndef VFS_TARQ_STREAM_H
#define VFS_TARQ_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "smbd/includes.h"
#include "tarq/adouble.h"
#include "tarq/eastore.h"
#include "vlibc/nodiscard.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_VFS

/* Stored names of the two AppleDouble-backed streams. */
#define TARQ_STREAM_AFPINFO  "AFP_AfpInfo"
#define TARQ_STREAM_RESOURCE "AFP_Resource"

/* Size of the AfpInfo record clients see, and of the Finder information in it. */
#define TARQ_AFPINFO_SIZE    60
#define TARQ_AFPINFO_FI_OFF  16
#define TARQ_FINDERINFO_SIZE 32

/* Fixed buffers: current folder, EA paths, output and listed stream names. */
#define TARQ_STREAM_PATH_MAX 4096

/* ad_open flag sets used by the module. */
#define TARQ_AD_OPEN_WRITE  (ADFLAGS_RF | ADFLAGS_HF | ADFLAGS_RDWR | ADFLAGS_CREATE) /* 0x506 */
#define TARQ_AD_OPEN_READ   (ADFLAGS_RF | ADFLAGS_HF | ADFLAGS_NOWRITE)               /* 0x10006 */
#define TARQ_AD_OPEN_UNLINK (ADFLAGS_RF | ADFLAGS_HF | ADFLAGS_RDWR)                  /* 0x106 */
#define TARQ_AD_OPEN_TIMES  (ADFLAGS_HF | ADFLAGS_RDWR)                               /* 0x104 */
#define TARQ_AD_CLOSE_ALL   (ADFLAGS_HF | ADFLAGS_RF)                                 /* 6 */

/* Named-streams capability bit. */
#define TARQ_FILE_NAMED_STREAMS 0x00040000u

/* The kind of a stream, decided by its stored name (case ignored). */
enum tarq_stream_kind {
    TARQ_STREAM_KIND_FINDERINFO,
    TARQ_STREAM_KIND_RESOURCE,
    TARQ_STREAM_KIND_CONTAINER,
};

/* What an open stream keeps in its file's slot from open to close: the
 * AppleDouble handle of an AFP stream, or the container cache of a container
 * stream (its descriptor is the open file's). */
struct tarq_stream_fsp {
    struct adouble *ad;
    TARQEAS_CACHE *eas;
};

/* The slot's record, or NULL. */
struct tarq_stream_fsp *tarqvfs_fsp_ext(struct vfs_handle_struct *handle, files_struct *fsp);

/* ---- names and storage mapping (tarqvfs_stream_names.cpp) ---- */

/* Share type code of the handle's connection (-1 without one). */
VLIBC_NODISCARD int tarqvfs_fstype(const struct vfs_handle_struct *handle);
/* EA-store flavour of a share type code: 1 (adfs) for 0 and 5, else 0. */
VLIBC_NODISCARD int tarqvfs_flavour(int fstype);
enum tarq_stream_kind tarqvfs_stream_kind(const char *stored_name);

/* Stored name of a stream name after its first ':' (out has outsize bytes). */
VLIBC_NODISCARD int TARQSmbStreamNameConvForStored(const char *in, char *out, size_t outsize);
/* Output name of a stored name into out (TARQ_STREAM_PATH_MAX bytes). */
VLIBC_NODISCARD int TARQSmbStreamNameConvForOutput(const char *stored, char *out);

/* true with *stored (on talloc_tos, the caller frees it) when the module
 * takes the name; false when the call goes to the next module. On false with
 * errno ENOMEM the operation must fail instead (*nomem set). */
VLIBC_NODISCARD bool tarqvfs_get_stream_name(const struct smb_filename *smb_fname, char **stored, bool *nomem);

/* Longest stream name, in UTF-16 code units as Windows counts them. */
#define TARQ_STREAM_NAME_MAX 255
/* true when a stored name fits TARQ_STREAM_NAME_MAX (a character above
 * U+FFFF counts twice, a byte that starts no valid character once). */
VLIBC_NODISCARD bool tarqvfs_stream_name_fits(const char *stored);

/* A name as it may appear in a log line (on talloc_tos): control characters
 * (below 0x20, and 0x7f) and the backslash become \xHH, so that a client's
 * name can neither end a line nor forge one. Every name from outside that a
 * message of the module carries goes through one of these. */
const char *tarqvfs_log_name(const char *name);
const char *tarqvfs_log_fname(const struct smb_filename *smb_fname);
const char *tarqvfs_log_fsp(const struct files_struct *fsp);

VLIBC_NODISCARD int tarqvfs_eaopen(const char *path, const char *ea_name, int flags);
VLIBC_NODISCARD int tarqvfs_eaopen_adfs(const char *path, const char *ea_name, int flags);
VLIBC_NODISCARD int tarqvfs_eapath(const char *path, const char *ea_name, char *buf);
VLIBC_NODISCARD int tarqvfs_eapath_adfs(const char *path, const char *ea_name, char *buf);
/* The flavour picked from the share type code. */
VLIBC_NODISCARD int tarqvfs_eaopen_share(int fstype, const char *path, const char *ea_name, int flags);

VLIBC_NODISCARD bool is_tarq_resourcefork_exist(const struct smb_filename *smb_fname);
uint64_t stream_inode(const SMB_STRUCT_STAT *sbuf, const char *sname);
/* Turns the base file's stat record into the stream's. */
void tarqvfs_stream_stat_record(SMB_STRUCT_STAT *st, const char *sname, off_t size);
VLIBC_NODISCARD bool tarqvfs_add_stream(TALLOC_CTX *mem_ctx, unsigned int *num_streams, struct stream_struct **streams,
                                        const char *name, off_t size, off_t alloc_size);
VLIBC_NODISCARD int tarqvfs_stat_base(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
                                      SMB_STRUCT_STAT *sbuf, bool follow_links);

/* Zero-filled AppleDouble handle prepared for the share (TarqADInit). */
void tarqvfs_ad_init(struct adouble *ad, int fstype);

#ifdef __cplusplus
/*
 * Set by a host for one stat of a stream (null otherwise): a successful stat
 * of a container stream copies the spelling its entry is stored under here
 * (TARQ_STREAM_PATH_MAX bytes), so that the host can tell a lookup in other
 * letter case without reading the container a second time.
 */
extern thread_local char *tarqvfs_stat_spelling;

/*
 * One step on a file's AppleDouble data as every other process sees it: the
 * metadata's lock (write lock for a change, read lock for a read) held from
 * the reread of the header to the end of the scope, so that a change made
 * by another server process between the reread and the flush cannot be
 * overwritten, and a read never sees half of one.
 */
class TarqAdStep {
public:
    TarqAdStep(struct adouble *ad, const char *path, bool write) : ad_(ad)
    {
        ok_ = TarqADLock(ad, write ? TARQ_AD_LOCK_WRITE : TARQ_AD_LOCK_READ) == 0 && ad_refresh(path, ad) == 0;
    }
    ~TarqAdStep() { TarqADUnlock(ad_); }
    TarqAdStep(const TarqAdStep &) = delete;
    TarqAdStep &operator=(const TarqAdStep &) = delete;
    bool ok() const { return ok_; }

private:
    struct adouble *ad_;
    bool ok_ = false;
};

/* True when the handle was opened for changes (not read-only). */
VLIBC_NODISCARD inline bool tarqvfs_ad_writable(const struct adouble *ad)
{
    return (ad->ad_open_flags & ADFLAGS_RDWR) && !(ad->ad_open_flags & ADFLAGS_NOWRITE);
}
#endif

/* ---- data operations (tarqvfs_stream_data.cpp) ---- */

VLIBC_NODISCARD int tarqvfs_stream_open(struct vfs_handle_struct *handle, struct smb_filename *smb_fname,
                                        files_struct *fsp, int flags, mode_t mode);
VLIBC_NODISCARD int tarqvfs_stream_close(struct vfs_handle_struct *handle, files_struct *fsp);
VLIBC_NODISCARD ssize_t tarqvfs_stream_pread(struct vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n,
                                             off_t offset);
VLIBC_NODISCARD ssize_t tarqvfs_stream_pwrite(struct vfs_handle_struct *handle, files_struct *fsp, const void *data,
                                              size_t n, off_t offset);
VLIBC_NODISCARD ssize_t tarqvfs_stream_read(struct vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n);
VLIBC_NODISCARD ssize_t tarqvfs_stream_write(struct vfs_handle_struct *handle, files_struct *fsp, const void *data,
                                             size_t n);
off_t tarqvfs_stream_lseek(struct vfs_handle_struct *handle, files_struct *fsp, off_t offset, int whence);
VLIBC_NODISCARD int tarqvfs_stream_ftruncate(struct vfs_handle_struct *handle, files_struct *fsp, off_t len);
VLIBC_NODISCARD int tarqvfs_stream_fsync(struct vfs_handle_struct *handle, files_struct *fsp);
VLIBC_NODISCARD ssize_t tarqvfs_stream_recvfile(struct vfs_handle_struct *handle, int fromfd, files_struct *tofsp,
                                                off_t offset, size_t count);

/* ---- metadata operations (tarqvfs_stream_meta.cpp) ---- */

uint32_t tarqvfs_stream_fs_capabilities(struct vfs_handle_struct *handle, enum timestamp_set_resolution *p_ts_res);
VLIBC_NODISCARD int tarqvfs_stream_stat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname);
VLIBC_NODISCARD int tarqvfs_stream_lstat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname);
VLIBC_NODISCARD int tarqvfs_stream_fstat(struct vfs_handle_struct *handle, files_struct *fsp, SMB_STRUCT_STAT *sbuf);
VLIBC_NODISCARD NTSTATUS tarqvfs_stream_streaminfo(struct vfs_handle_struct *handle, struct files_struct *fsp,
                                                   const char *fname, TALLOC_CTX *mem_ctx, unsigned int *pnum_streams,
                                                   struct stream_struct **pstreams);
VLIBC_NODISCARD int tarqvfs_stream_rename(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname_src,
                                          const struct smb_filename *smb_fname_dst);
VLIBC_NODISCARD int tarqvfs_stream_unlink(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname);
VLIBC_NODISCARD int tarqvfs_stream_rmdir(struct vfs_handle_struct *handle, const char *path);
VLIBC_NODISCARD int tarqvfs_stream_ntimes(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
                                          struct smb_file_time *ft);

#endif
