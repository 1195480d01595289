/*
 * The records and the operation table of the VFS interface of Debian 12's
 * smbd ("4.17.12-Debian", interface version 47), as far as the adapter reads
 * or fills them. Written from what the running server shows: the exported
 * function names of its base library, the order in which a module's table
 * slots are called for known client requests, and the bytes of records it
 * hands to a module (see docs/design-notes.md, "The stream module inside
 * Debian's smbd"). Nothing here is valid for any other build of the server,
 * so the adapter refuses to register unless the running server reports
 * SMBD417_VERSION_STRING.
 *
 * Records the adapter never allocates itself are opaque here; their fields
 * are reached through the offsets below. Records it does allocate
 * (smb_filename) come from the server's own constructor.
 */
#ifndef SMBD417_ABI_H
#define SMBD417_ABI_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

namespace smbd417 {

inline constexpr const char *kVersionString = "4.17.12-Debian";
inline constexpr int kInterfaceVersion = 47;
inline constexpr uint32_t kFileNamedStreams = 0x00040000u;

struct files_struct;      // opaque: see the offsets below
struct connection_struct; // opaque
struct tevent_context;    // opaque
struct tevent_req;        // opaque
struct vfs_fn_pointers;

/* The module chain: one record per module of a share, listed from the top. */
struct vfs_handle_struct {
    vfs_handle_struct *next;
    vfs_handle_struct *prev;
    const char *param;
    connection_struct *conn;
    const vfs_fn_pointers *fns;
    void *data;
    void (*free_data)(void **data);
};

/* The stat record (the first 144 bytes; the server keeps more after them,
 * which the adapter never writes). */
struct stat_ex {
    dev_t st_ex_dev;
    ino_t st_ex_ino;
    mode_t st_ex_mode;
    nlink_t st_ex_nlink;
    uid_t st_ex_uid;
    gid_t st_ex_gid;
    dev_t st_ex_rdev;
    off_t st_ex_size;
    struct timespec st_ex_atime;
    struct timespec st_ex_mtime;
    struct timespec st_ex_ctime;
    struct timespec st_ex_btime;
    blksize_t st_ex_blksize;
    blkcnt_t st_ex_blocks;
    uint32_t st_ex_flags;
    uint32_t st_ex_iflags;
};
static_assert(offsetof(stat_ex, st_ex_size) == 48);
static_assert(offsetof(stat_ex, st_ex_blksize) == 120);
static_assert(offsetof(stat_ex, st_ex_iflags) == 140);

/* A name as the server passes it: a share-relative path (or a name relative
 * to a folder handle), the stream part, flags and the stat record; more
 * fields follow, which only the server's constructor fills. */
struct smb_filename {
    char *base_name;
    char *stream_name;
    uint32_t flags;
    stat_ex st;
};
static_assert(offsetof(smb_filename, st) == 24);

/* Offsets inside files_struct. */
inline constexpr size_t kFspConnOffset = 32;
inline constexpr size_t kFspNameOffset = 208;

inline smb_filename *fsp_name(const files_struct *fsp)
{
    return *reinterpret_cast<smb_filename *const *>(reinterpret_cast<const char *>(fsp) + kFspNameOffset);
}

struct vfs_open_how {
    int flags;
    mode_t mode;
    uint64_t resolve;
};

struct smb_file_time {
    struct timespec atime;
    struct timespec mtime;
    struct timespec ctime;
    struct timespec create_time;
};

struct stream_struct {
    off_t size;
    off_t alloc_size;
    char *name;
};

struct vfs_aio_state {
    int error;
    uint64_t duration;
};

using NTSTATUS = uint32_t;

/*
 * The operation table. Slots 0..59 follow the order of the server's
 * smb_vfs_call_* functions, with lock (47) and getlock (51) where the
 * server calls them; the stream listing sits at slot 69. Slots the adapter
 * does not fill are untyped here; NULL passes a call to the next module.
 */
struct vfs_fn_pointers {
    int (*connect_fn)(vfs_handle_struct *h, const char *service, const char *user); // 0
    void (*disconnect_fn)(vfs_handle_struct *h);                                    // 1
    void *slot2_6[5];                                                               // 2..6
    uint32_t (*fs_capabilities_fn)(vfs_handle_struct *h, int *p_ts_res);            // 7
    void *slot8_17[10];                                                             // 8..17
    int (*openat_fn)(vfs_handle_struct *h, const files_struct *dirfsp, const smb_filename *name, files_struct *fsp,
                     const vfs_open_how *how);                // 18
    void *create_file_fn;                                     // 19
    int (*close_fn)(vfs_handle_struct *h, files_struct *fsp); // 20
    ssize_t (*pread_fn)(vfs_handle_struct *h, files_struct *fsp, void *data, size_t n,
                        off_t offset); // 21
    tevent_req *(*pread_send_fn)(vfs_handle_struct *h, void *mem_ctx, tevent_context *ev, files_struct *fsp, void *data,
                                 size_t n, off_t offset);            // 22
    ssize_t (*pread_recv_fn)(tevent_req *req, vfs_aio_state *state); // 23
    ssize_t (*pwrite_fn)(vfs_handle_struct *h, files_struct *fsp, const void *data, size_t n,
                         off_t offset); // 24
    tevent_req *(*pwrite_send_fn)(vfs_handle_struct *h, void *mem_ctx, tevent_context *ev, files_struct *fsp,
                                  const void *data, size_t n,
                                  off_t offset);                                          // 25
    ssize_t (*pwrite_recv_fn)(tevent_req *req, vfs_aio_state *state);                     // 26
    off_t (*lseek_fn)(vfs_handle_struct *h, files_struct *fsp, off_t offset, int whence); // 27
    ssize_t (*sendfile_fn)(vfs_handle_struct *h, int tofd, files_struct *fromfsp, const void *header, off_t offset,
                           size_t count); // 28
    ssize_t (*recvfile_fn)(vfs_handle_struct *h, int fromfd, files_struct *tofsp, off_t offset,
                           size_t count); // 29
    int (*renameat_fn)(vfs_handle_struct *h, files_struct *srcdir, const smb_filename *src, files_struct *dstdir,
                       const smb_filename *dst); // 30
    tevent_req *(*fsync_send_fn)(vfs_handle_struct *h, void *mem_ctx, tevent_context *ev,
                                 files_struct *fsp);                         // 31
    int (*fsync_recv_fn)(tevent_req *req, vfs_aio_state *state);             // 32
    int (*stat_fn)(vfs_handle_struct *h, smb_filename *name);                // 33
    int (*fstat_fn)(vfs_handle_struct *h, files_struct *fsp, stat_ex *sbuf); // 34
    int (*lstat_fn)(vfs_handle_struct *h, smb_filename *name);               // 35
    int (*fstatat_fn)(vfs_handle_struct *h, const files_struct *dirfsp, const smb_filename *name, stat_ex *sbuf,
                      int flags); // 36
    void *get_alloc_size_fn;      // 37
    int (*unlinkat_fn)(vfs_handle_struct *h, files_struct *dirfsp, const smb_filename *name,
                       int flags);                                                 // 38
    void *slot39_43[5];                                                            // 39..43
    int (*fntimes_fn)(vfs_handle_struct *h, files_struct *fsp, smb_file_time *ft); // 44
    int (*ftruncate_fn)(vfs_handle_struct *h, files_struct *fsp, off_t offset);    // 45
    int (*fallocate_fn)(vfs_handle_struct *h, files_struct *fsp, uint32_t mode, off_t offset,
                        off_t len); // 46
    bool (*lock_fn)(vfs_handle_struct *h, files_struct *fsp, int op, off_t offset, off_t count,
                    int type); // 47
    void *slot48_50[3];        // 48..50
    bool (*getlock_fn)(vfs_handle_struct *h, files_struct *fsp, off_t *poffset, off_t *pcount, int *ptype,
                       pid_t *ppid); // 51
    void *slot52_68[17];             // 52..68
    // Version 14 of clang-format takes a macro type before "(*" for a call.
    // clang-format off
    NTSTATUS (*fstreaminfo_fn)(vfs_handle_struct *h, files_struct *fsp, void *mem_ctx,
                               unsigned int *num_streams, stream_struct **streams); // 69
    // clang-format on
    /* The server's table is shorter than this; the rest stays NULL. */
    void *slot70_159[90];
};
static_assert(offsetof(vfs_fn_pointers, openat_fn) == 18 * sizeof(void *));
static_assert(offsetof(vfs_fn_pointers, renameat_fn) == 30 * sizeof(void *));
static_assert(offsetof(vfs_fn_pointers, stat_fn) == 33 * sizeof(void *));
static_assert(offsetof(vfs_fn_pointers, unlinkat_fn) == 38 * sizeof(void *));
static_assert(offsetof(vfs_fn_pointers, fntimes_fn) == 44 * sizeof(void *));
static_assert(offsetof(vfs_fn_pointers, lock_fn) == 47 * sizeof(void *));
static_assert(offsetof(vfs_fn_pointers, getlock_fn) == 51 * sizeof(void *));
static_assert(offsetof(vfs_fn_pointers, fstreaminfo_fn) == 69 * sizeof(void *));

/* Functions of the running server and of its event library, looked up by
 * name when the module is loaded (see Server417 in the adapter). */
using samba_version_string_t = const char *(*)();
using smb_register_vfs_t = NTSTATUS (*)(int version, const char *name, const vfs_fn_pointers *fns);
using synthetic_smb_fname_t = smb_filename *(*)(void *mem_ctx, const char *base_name, const char *stream_name,
                                                const stat_ex *psbuf, uint64_t twrp, uint32_t flags);
using vfs_add_fsp_extension_notype_t = void *(*)(vfs_handle_struct *h, files_struct *fsp, size_t size,
                                                 void (*destroy)(void *p));
using vfs_fetch_fsp_extension_t = void *(*)(vfs_handle_struct *h, const files_struct *fsp);
using vfs_remove_fsp_extension_t = void (*)(vfs_handle_struct *h, const files_struct *fsp);
using fsp_get_pathref_fd_t = int (*)(const files_struct *fsp);
using tevent_req_create_t = tevent_req *(*)(void *mem_ctx, void *pstate, size_t state_size, const char *type,
                                            const char *location);
using tevent_req_data_t = void *(*)(tevent_req *req);
using tevent_req_done_t = void (*)(tevent_req *req, const char *location);
using tevent_req_post_t = tevent_req *(*)(tevent_req *req, tevent_context *ev);
using tevent_req_received_t = void (*)(tevent_req *req);

} // namespace smbd417

#endif
