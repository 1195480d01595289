/*
 * The VFS module interface, version 34.
 *
 * A share (connection_struct) has a chain of modules: the modules named in
 * its configuration, in that order, followed by the bottom module that does
 * plain POSIX calls. Each module in the chain has a vfs_handle_struct whose
 * `next` is the module below it.
 *
 * A module fills the entries of a struct vfs_fn_pointers that it handles and
 * leaves the others NULL; a call reaches the first module at or below the
 * given handle whose entry is set (the bottom module sets all of them). A
 * module registers its table from its samba_init_module():
 *
 *     NTSTATUS samba_init_module(void)
 *     {
 *         return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, "name", &fns);
 *     }
 *
 * Inside an operation a module passes a call on with the smb_vfs_call_*
 * function of the same operation and handle->next (SMB_VFS_NEXT_* macros),
 * or to the whole chain of the connection, entering it at the first module
 * again, with the SMB_VFS_* macros.
 *
 * Paths: a base name is relative to the share's folder, which is the
 * process's working directory while a connection is active; "" and "." name
 * the share folder itself.
 *
 * Results follow POSIX: 0 or a count on success, -1 with errno on failure;
 * streaminfo returns an NTSTATUS.
 *
 * Sections: constants; records (stat, file names, times, streams, shares,
 * connections, open files, module handles); the operation table and
 * registration; calls into the chain (functions, SMB_VFS_NEXT_*, SMB_VFS_*);
 * file name records.
 */
#ifndef SMBD_VFS_H
#define SMBD_VFS_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <talloc.h>

#include "smbd/ntstatus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- constants ----------------------------------------------------------- */

#define SMB_VFS_INTERFACE_VERSION 34

/* Upper bound of modules in one chain, the bottom module included. */
#define SMB_VFS_MAX_MODULES 16

/* File system capability bits (fs_capabilities). */
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001
#define FILE_CASE_PRESERVED_NAMES  0x00000002
#define FILE_UNICODE_ON_DISK       0x00000004
#define FILE_PERSISTENT_ACLS       0x00000008
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040
#define FILE_NAMED_STREAMS         0x00040000

/* Time-stamp resolution that ntimes can set (fs_capabilities). */
enum timestamp_set_resolution { TIMESTAMP_SET_SECONDS = 0, TIMESTAMP_SET_MSEC, TIMESTAMP_SET_NT_OR_BETTER };

/* ---- records ------------------------------------------------------------- */

/* Stat record. The bottom module fills it from stat(2). */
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
    struct timespec st_ex_btime; /* birth time; the change time where unknown */
    blksize_t st_ex_blksize;
    blkcnt_t st_ex_blocks; /* in 512-byte units */
};
typedef struct stat_ex SMB_STRUCT_STAT;

/* File name record. base_name and stream_name are talloc children of the
 * record. stream_name is NULL for the file itself, else it begins with ":"
 * (":name:$DATA"; "::$DATA" is the file's own data stream). */
struct smb_filename {
    char *base_name;
    char *stream_name;
    SMB_STRUCT_STAT st;
};

/* Times for ntimes. A time whose tv_nsec is UTIME_OMIT, or the zero time
 * (0, 0), is left unchanged. create_time is not kept by the bottom module. */
struct smb_file_time {
    struct timespec atime;
    struct timespec mtime;
    struct timespec ctime;
    struct timespec create_time;
};

/* One entry of a stream listing. name is a talloc child of the list. */
struct stream_struct {
    off_t size;
    off_t alloc_size;
    char *name;
};

struct share_params {
    int service; /* the share's number, as lp_* functions take it */
};

struct vfs_handle_struct;

typedef struct connection_struct {
    struct share_params *params;
    char *connectpath;                     /* the share folder, absolute, no symlinks */
    struct vfs_handle_struct *vfs_handles; /* first module of the chain */
} connection_struct;

#define SNUM(conn) ((conn)->params->service)

struct fd_handle {
    int fd; /* -1 when none */
};

typedef struct files_struct {
    struct fd_handle *fh;
    connection_struct *conn;
    struct smb_filename *fsp_name;
    /* One pointer per module of the chain for the module's own data about
     * this open file (VFS_FSP_SLOT). The server never looks inside; it is
     * NULL when the file is opened, and the module clears it at close. */
    void *vfs_extension[SMB_VFS_MAX_MODULES];
} files_struct;

struct vfs_fn_pointers;

typedef struct vfs_handle_struct {
    struct vfs_handle_struct *next; /* module below; NULL for the bottom one */
    connection_struct *conn;
    const struct vfs_fn_pointers *fns;
    const char *param; /* module name */
    int slot;          /* index of this module's vfs_extension */
    void *data;        /* module's private data (SMB_VFS_HANDLE_*) */
    void (*free_data)(void **data);
} vfs_handle_struct;

/* Address of the calling module's slot in an open file record. */
#define VFS_FSP_SLOT(handle, fsp) (&(fsp)->vfs_extension[(handle)->slot])

#define SMB_VFS_HANDLE_SET_DATA(handle, datap, free_fn) \
    do {                                                \
        if ((handle)->free_data)                        \
            (handle)->free_data(&(handle)->data);       \
        (handle)->data = (void *)(datap);               \
        (handle)->free_data = (free_fn);                \
    } while (0)
#define SMB_VFS_HANDLE_GET_DATA(handle, datap, type) ((datap) = (type *)(handle)->data)

/* ---- the operation table and registration -------------------------------- */

/* The operation table. Order and signatures are part of interface
 * version 34; a NULL entry passes the call to the module below. */
struct vfs_fn_pointers {
    /* Disk operations */
    int (*connect_fn)(struct vfs_handle_struct *handle, const char *service, const char *user);
    void (*disconnect_fn)(struct vfs_handle_struct *handle);
    uint32_t (*fs_capabilities_fn)(struct vfs_handle_struct *handle, enum timestamp_set_resolution *p_ts_res);

    /* Directory operations */
    int (*mkdir_fn)(struct vfs_handle_struct *handle, const char *path, mode_t mode);
    int (*rmdir_fn)(struct vfs_handle_struct *handle, const char *path);

    /* File operations */
    int (*open_fn)(struct vfs_handle_struct *handle, struct smb_filename *smb_fname, files_struct *fsp, int flags,
                   mode_t mode);
    int (*close_fn)(struct vfs_handle_struct *handle, files_struct *fsp);
    ssize_t (*read_fn)(struct vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n);
    ssize_t (*pread_fn)(struct vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n, off_t offset);
    ssize_t (*write_fn)(struct vfs_handle_struct *handle, files_struct *fsp, const void *data, size_t n);
    ssize_t (*pwrite_fn)(struct vfs_handle_struct *handle, files_struct *fsp, const void *data, size_t n, off_t offset);
    off_t (*lseek_fn)(struct vfs_handle_struct *handle, files_struct *fsp, off_t offset, int whence);
    ssize_t (*recvfile_fn)(struct vfs_handle_struct *handle, int fromfd, files_struct *tofsp, off_t offset,
                           size_t count);
    int (*rename_fn)(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname_src,
                     const struct smb_filename *smb_fname_dst);
    int (*fsync_fn)(struct vfs_handle_struct *handle, files_struct *fsp);
    int (*stat_fn)(struct vfs_handle_struct *handle, struct smb_filename *smb_fname);
    int (*fstat_fn)(struct vfs_handle_struct *handle, files_struct *fsp, SMB_STRUCT_STAT *sbuf);
    int (*lstat_fn)(struct vfs_handle_struct *handle, struct smb_filename *smb_fname);
    int (*unlink_fn)(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname);
    int (*ntimes_fn)(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname, struct smb_file_time *ft);
    int (*ftruncate_fn)(struct vfs_handle_struct *handle, files_struct *fsp, off_t offset);
    // Version 14 of clang-format takes a macro type before "(*" for a call.
    // clang-format off
    NTSTATUS (*streaminfo_fn)(struct vfs_handle_struct *handle, struct files_struct *fsp,
                              const char *fname, TALLOC_CTX *mem_ctx, unsigned int *num_streams,
                              struct stream_struct **streams);
    // clang-format on
};

/*
 * Registers a module's table under its name. Refuses (and logs at level 0)
 * an interface version other than SMB_VFS_INTERFACE_VERSION
 * (NT_STATUS_OBJECT_TYPE_MISMATCH), a missing name or table
 * (NT_STATUS_INVALID_PARAMETER) and a name already registered
 * (NT_STATUS_OBJECT_NAME_COLLISION). The table must outlive the process.
 */
NTSTATUS smb_register_vfs(int version, const char *name, const struct vfs_fn_pointers *fns);

/* Entry point every module library exports. */
NTSTATUS samba_init_module(void);

/* ---- calls into the chain ------------------------------------------------ */

/* Calls into the chain, starting at handle (see the top of this file). */
int smb_vfs_call_connect(struct vfs_handle_struct *handle, const char *service, const char *user);
void smb_vfs_call_disconnect(struct vfs_handle_struct *handle);
uint32_t smb_vfs_call_fs_capabilities(struct vfs_handle_struct *handle, enum timestamp_set_resolution *p_ts_res);
int smb_vfs_call_mkdir(struct vfs_handle_struct *handle, const char *path, mode_t mode);
int smb_vfs_call_rmdir(struct vfs_handle_struct *handle, const char *path);
int smb_vfs_call_open(struct vfs_handle_struct *handle, struct smb_filename *smb_fname, files_struct *fsp, int flags,
                      mode_t mode);
int smb_vfs_call_close(struct vfs_handle_struct *handle, files_struct *fsp);
ssize_t smb_vfs_call_read(struct vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n);
ssize_t smb_vfs_call_pread(struct vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n, off_t offset);
ssize_t smb_vfs_call_write(struct vfs_handle_struct *handle, files_struct *fsp, const void *data, size_t n);
ssize_t smb_vfs_call_pwrite(struct vfs_handle_struct *handle, files_struct *fsp, const void *data, size_t n,
                            off_t offset);
off_t smb_vfs_call_lseek(struct vfs_handle_struct *handle, files_struct *fsp, off_t offset, int whence);
ssize_t smb_vfs_call_recvfile(struct vfs_handle_struct *handle, int fromfd, files_struct *tofsp, off_t offset,
                              size_t count);
int smb_vfs_call_rename(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname_src,
                        const struct smb_filename *smb_fname_dst);
int smb_vfs_call_fsync(struct vfs_handle_struct *handle, files_struct *fsp);
int smb_vfs_call_stat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname);
int smb_vfs_call_fstat(struct vfs_handle_struct *handle, files_struct *fsp, SMB_STRUCT_STAT *sbuf);
int smb_vfs_call_lstat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname);
int smb_vfs_call_unlink(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname);
int smb_vfs_call_ntimes(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
                        struct smb_file_time *ft);
int smb_vfs_call_ftruncate(struct vfs_handle_struct *handle, files_struct *fsp, off_t offset);
NTSTATUS smb_vfs_call_streaminfo(struct vfs_handle_struct *handle, struct files_struct *fsp, const char *fname,
                                 TALLOC_CTX *mem_ctx, unsigned int *num_streams, struct stream_struct **streams);

/* The module below the calling one. */
#define SMB_VFS_NEXT_CONNECT(handle, service, user)    smb_vfs_call_connect((handle)->next, (service), (user))
#define SMB_VFS_NEXT_DISCONNECT(handle)                smb_vfs_call_disconnect((handle)->next)
#define SMB_VFS_NEXT_FS_CAPABILITIES(handle, p_ts_res) smb_vfs_call_fs_capabilities((handle)->next, (p_ts_res))
#define SMB_VFS_NEXT_MKDIR(handle, path, mode)         smb_vfs_call_mkdir((handle)->next, (path), (mode))
#define SMB_VFS_NEXT_RMDIR(handle, path)               smb_vfs_call_rmdir((handle)->next, (path))
#define SMB_VFS_NEXT_OPEN(handle, fname, fsp, flags, mode) \
    smb_vfs_call_open((handle)->next, (fname), (fsp), (flags), (mode))
#define SMB_VFS_NEXT_CLOSE(handle, fsp)                 smb_vfs_call_close((handle)->next, (fsp))
#define SMB_VFS_NEXT_READ(handle, fsp, data, n)         smb_vfs_call_read((handle)->next, (fsp), (data), (n))
#define SMB_VFS_NEXT_PREAD(handle, fsp, data, n, off)   smb_vfs_call_pread((handle)->next, (fsp), (data), (n), (off))
#define SMB_VFS_NEXT_WRITE(handle, fsp, data, n)        smb_vfs_call_write((handle)->next, (fsp), (data), (n))
#define SMB_VFS_NEXT_PWRITE(handle, fsp, data, n, off)  smb_vfs_call_pwrite((handle)->next, (fsp), (data), (n), (off))
#define SMB_VFS_NEXT_LSEEK(handle, fsp, offset, whence) smb_vfs_call_lseek((handle)->next, (fsp), (offset), (whence))
#define SMB_VFS_NEXT_RECVFILE(handle, fromfd, tofsp, offset, count) \
    smb_vfs_call_recvfile((handle)->next, (fromfd), (tofsp), (offset), (count))
#define SMB_VFS_NEXT_RENAME(handle, old, new_name)  smb_vfs_call_rename((handle)->next, (old), (new_name))
#define SMB_VFS_NEXT_FSYNC(handle, fsp)             smb_vfs_call_fsync((handle)->next, (fsp))
#define SMB_VFS_NEXT_STAT(handle, fname)            smb_vfs_call_stat((handle)->next, (fname))
#define SMB_VFS_NEXT_FSTAT(handle, fsp, sbuf)       smb_vfs_call_fstat((handle)->next, (fsp), (sbuf))
#define SMB_VFS_NEXT_LSTAT(handle, fname)           smb_vfs_call_lstat((handle)->next, (fname))
#define SMB_VFS_NEXT_UNLINK(handle, fname)          smb_vfs_call_unlink((handle)->next, (fname))
#define SMB_VFS_NEXT_NTIMES(handle, fname, ft)      smb_vfs_call_ntimes((handle)->next, (fname), (ft))
#define SMB_VFS_NEXT_FTRUNCATE(handle, fsp, offset) smb_vfs_call_ftruncate((handle)->next, (fsp), (offset))
#define SMB_VFS_NEXT_STREAMINFO(handle, fsp, fname, mem_ctx, num_streams, streams) \
    smb_vfs_call_streaminfo((handle)->next, (fsp), (fname), (mem_ctx), (num_streams), (streams))

/* The whole chain of a connection, entered at its first module. */
#define SMB_VFS_CONNECT(conn, service, user)    smb_vfs_call_connect((conn)->vfs_handles, (service), (user))
#define SMB_VFS_DISCONNECT(conn)                smb_vfs_call_disconnect((conn)->vfs_handles)
#define SMB_VFS_FS_CAPABILITIES(conn, p_ts_res) smb_vfs_call_fs_capabilities((conn)->vfs_handles, (p_ts_res))
#define SMB_VFS_MKDIR(conn, path, mode)         smb_vfs_call_mkdir((conn)->vfs_handles, (path), (mode))
#define SMB_VFS_RMDIR(conn, path)               smb_vfs_call_rmdir((conn)->vfs_handles, (path))
#define SMB_VFS_OPEN(conn, fname, fsp, flags, mode) \
    smb_vfs_call_open((conn)->vfs_handles, (fname), (fsp), (flags), (mode))
#define SMB_VFS_CLOSE(fsp)                 smb_vfs_call_close((fsp)->conn->vfs_handles, (fsp))
#define SMB_VFS_READ(fsp, data, n)         smb_vfs_call_read((fsp)->conn->vfs_handles, (fsp), (data), (n))
#define SMB_VFS_PREAD(fsp, data, n, off)   smb_vfs_call_pread((fsp)->conn->vfs_handles, (fsp), (data), (n), (off))
#define SMB_VFS_WRITE(fsp, data, n)        smb_vfs_call_write((fsp)->conn->vfs_handles, (fsp), (data), (n))
#define SMB_VFS_PWRITE(fsp, data, n, off)  smb_vfs_call_pwrite((fsp)->conn->vfs_handles, (fsp), (data), (n), (off))
#define SMB_VFS_LSEEK(fsp, offset, whence) smb_vfs_call_lseek((fsp)->conn->vfs_handles, (fsp), (offset), (whence))
#define SMB_VFS_RECVFILE(fromfd, tofsp, offset, count) \
    smb_vfs_call_recvfile((tofsp)->conn->vfs_handles, (fromfd), (tofsp), (offset), (count))
#define SMB_VFS_RENAME(conn, old, new_name) smb_vfs_call_rename((conn)->vfs_handles, (old), (new_name))
#define SMB_VFS_FSYNC(fsp)                  smb_vfs_call_fsync((fsp)->conn->vfs_handles, (fsp))
#define SMB_VFS_STAT(conn, fname)           smb_vfs_call_stat((conn)->vfs_handles, (fname))
#define SMB_VFS_FSTAT(fsp, sbuf)            smb_vfs_call_fstat((fsp)->conn->vfs_handles, (fsp), (sbuf))
#define SMB_VFS_LSTAT(conn, fname)          smb_vfs_call_lstat((conn)->vfs_handles, (fname))
#define SMB_VFS_UNLINK(conn, fname)         smb_vfs_call_unlink((conn)->vfs_handles, (fname))
#define SMB_VFS_NTIMES(conn, fname, ft)     smb_vfs_call_ntimes((conn)->vfs_handles, (fname), (ft))
#define SMB_VFS_FTRUNCATE(fsp, offset)      smb_vfs_call_ftruncate((fsp)->conn->vfs_handles, (fsp), (offset))
#define SMB_VFS_STREAMINFO(conn, fsp, fname, mem_ctx, num_streams, streams) \
    smb_vfs_call_streaminfo((conn)->vfs_handles, (fsp), (fname), (mem_ctx), (num_streams), (streams))

/* ---- file name records -------------------------------------------------- */

/* File name records. */

/* A new record under mem_ctx with copies of the names (stream_name may be
 * NULL) and of *psbuf (zeroed when psbuf is NULL). NULL when out of memory. */
struct smb_filename *synthetic_smb_fname(TALLOC_CTX *mem_ctx, const char *base_name, const char *stream_name,
                                         const SMB_STRUCT_STAT *psbuf);
/* A deep copy under mem_ctx; NULL when out of memory. */
struct smb_filename *cp_smb_filename(TALLOC_CTX *mem_ctx, const struct smb_filename *in);
/* True when the record names a stream (any stream_name, the default one
 * included) and the server does not use POSIX path names. */
bool is_ntfs_stream_smb_fname(const struct smb_filename *smb_fname);
/* True when the record names the file's own data stream ("::$DATA", case
 * ignored) and the server does not use POSIX path names. */
bool is_ntfs_default_stream_smb_fname(const struct smb_filename *smb_fname);
/* Fills a stat record from stat(2) output. */
void init_stat_ex_from_stat(SMB_STRUCT_STAT *dst, const struct stat *src);

/* Printable names for log lines: "<base name>" or "<base name><stream
 * name>", allocated on talloc_tos(); "(null)" for a missing record, "(nomem)"
 * when out of memory. errno is preserved. */
const char *TARQSmbSzFileName(const struct smb_filename *smb_fname);
const char *TARQSmbSzFsp(const struct files_struct *fsp);

#ifdef __cplusplus
}
#endif

#endif
