/*
 * tarqvfs_stream inside Debian 12's smbd (interface version 47).
 *
 * The stream module speaks version 34, the interface of the appliance's
 * server. This library carries the module, our server stand-in and the EA
 * store and AppleDouble libraries, linked in statically and hidden, and puts
 * two chains side by side:
 *
 *   smbd 4.17 chain                      stand-in chain (one per share)
 *   ---------------                      ------------------------------
 *   tarqvfs_stream (this table)  ----->  tarqvfs_stream (the module, v34)
 *        |                                    |  SMB_VFS_NEXT_*
 *        v                                    v
 *   next 4.17 module  <----------------  tarq417_next (the bridge, v34)
 *
 * A 4.17 call on a named stream (or one the module must see to keep the
 * streams of a file with it: rename, unlink and rmdir of files and folders,
 * the stream listing) becomes the module's v34 call on stand-in records;
 * what the module passes on to the next module reaches the bridge, which
 * makes it the 4.17 call of the next 4.17 module. Everything else is not
 * in this table and goes straight to the next module.
 *
 * An open stream has a stand-in open file record (Shadow) kept in the
 * 4.17 file's extension; the module's own per-file data lives in that
 * record's slot, as it does on the appliance.
 *
 * Names: the server hands streams over with share-relative base names and
 * its working folder is the share, as the module expects; a name relative
 * to a folder handle is joined to that folder's share-relative name.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "smbd/conn.h"
#include "smbd/includes.h"
#include "request417.h"
#include "smbd417_abi.h"
#include "vfs_tarq_stream.h"

namespace s4 = smbd417;

namespace {

constexpr const char *kModuleName = "tarqvfs_stream";
constexpr const char *kBridgeName = "tarq417_next";

/* ---------------------------------------------------------------------
 * Functions of the running server, found by name at load time.
 * ------------------------------------------------------------------- */
struct Server417 {
    s4::samba_version_string_t version = nullptr;
    s4::smb_register_vfs_t register_vfs = nullptr;
    s4::synthetic_smb_fname_t synthetic = nullptr;
    s4::vfs_add_fsp_extension_notype_t add_ext = nullptr;
    s4::vfs_fetch_fsp_extension_t fetch_ext = nullptr;
    s4::vfs_remove_fsp_extension_t remove_ext = nullptr;
    s4::tevent_req_create_t req_create = nullptr;
    s4::tevent_req_data_t req_data = nullptr;
    s4::tevent_req_done_t req_done = nullptr;
    s4::tevent_req_post_t req_post = nullptr;
    s4::tevent_req_received_t req_received = nullptr;
    bool (*dbgtext)(const char *fmt, ...) = nullptr;
};
Server417 g_srv;

// One log line through the server's log when it has one, else stderr.
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (g_srv.dbgtext != nullptr)
        g_srv.dbgtext("%s\n", line);
    else
        fprintf(stderr, "%s\n", line);
}

template <typename T>
bool Find(T &out, const char *name)
{
    out = reinterpret_cast<T>(dlsym(RTLD_DEFAULT, name));
    if (out == nullptr)
        Log("%s: the server has no %s; not loading", kModuleName, name);
    return out != nullptr;
}

/* ---------------------------------------------------------------------
 * The 4.17 chain.
 * ------------------------------------------------------------------- */

// The next module below h that fills the slot, as the server itself finds it.
template <typename M>
s4::vfs_handle_struct *Next(s4::vfs_handle_struct *h, M s4::vfs_fn_pointers::*slot)
{
    for (s4::vfs_handle_struct *n = h->next; n != nullptr; n = n->next)
        if (n->fns->*slot != nullptr)
            return n;
    return nullptr;
}
#define NEXT417(h, op, ...)                                            \
    ([&]() {                                                           \
        s4::vfs_handle_struct *n_ = Next(h, &s4::vfs_fn_pointers::op); \
        return n_->fns->op(n_ __VA_OPT__(, ) __VA_ARGS__);             \
    }())

bool IsNamedStream(const s4::smb_filename *name)
{
    return name != nullptr && tarq417::IsNamedStream(name->stream_name);
}

bool BadType(const s4::smb_filename *name)
{
    if (name == nullptr || !tarq417::HasBadType(name->stream_name))
        return false;
    errno = EINVAL; // the server answers "object name invalid"
    return true;
}

// Share-relative name of a name given relative to a folder handle.
std::string RelPath(const s4::files_struct *dirfsp, const char *name)
{
    const s4::smb_filename *dn = dirfsp != nullptr ? s4::fsp_name(dirfsp) : nullptr;
    const char *dir = dn != nullptr ? dn->base_name : nullptr;
    // The share's path is needed (and read) only for the share's own handle,
    // which carries it absolute.
    char cwd[TARQ_STREAM_PATH_MAX];
    const bool haveCwd = dir != nullptr && dir[0] == '/' && getcwd(cwd, sizeof cwd) != nullptr;
    return tarq417::RelPath(dir, name, haveCwd ? cwd : nullptr);
}

void StatTo34(const s4::stat_ex &in, SMB_STRUCT_STAT *out)
{
    *out = {};
    out->st_ex_dev = in.st_ex_dev;
    out->st_ex_ino = in.st_ex_ino;
    out->st_ex_mode = in.st_ex_mode;
    out->st_ex_nlink = in.st_ex_nlink;
    out->st_ex_uid = in.st_ex_uid;
    out->st_ex_gid = in.st_ex_gid;
    out->st_ex_rdev = in.st_ex_rdev;
    out->st_ex_size = in.st_ex_size;
    out->st_ex_atime = in.st_ex_atime;
    out->st_ex_mtime = in.st_ex_mtime;
    out->st_ex_ctime = in.st_ex_ctime;
    out->st_ex_btime = in.st_ex_btime;
    out->st_ex_blksize = in.st_ex_blksize;
    out->st_ex_blocks = in.st_ex_blocks;
}

// Writes the fields the module decides; the server's flags stay as they are.
void StatTo47(const SMB_STRUCT_STAT &in, s4::stat_ex *out)
{
    out->st_ex_dev = in.st_ex_dev;
    out->st_ex_ino = in.st_ex_ino;
    out->st_ex_mode = in.st_ex_mode;
    out->st_ex_nlink = in.st_ex_nlink;
    out->st_ex_uid = in.st_ex_uid;
    out->st_ex_gid = in.st_ex_gid;
    out->st_ex_rdev = in.st_ex_rdev;
    out->st_ex_size = in.st_ex_size;
    out->st_ex_atime = in.st_ex_atime;
    out->st_ex_mtime = in.st_ex_mtime;
    out->st_ex_ctime = in.st_ex_ctime;
    out->st_ex_btime = in.st_ex_btime;
    out->st_ex_blksize = in.st_ex_blksize;
    out->st_ex_blocks = in.st_ex_blocks;
}

/* ---------------------------------------------------------------------
 * The call in progress: what the bridge needs to turn the module's calls
 * to its next module into 4.17 calls.
 * ------------------------------------------------------------------- */
struct Call {
    s4::vfs_handle_struct *h = nullptr; // our handle in the 4.17 chain
    s4::files_struct *fsp = nullptr;    // the 4.17 file of the call
    // The 4.17 name operation being served; the module passes it on as it is.
    s4::files_struct *dirfsp = nullptr;
    const s4::smb_filename *name = nullptr;
    s4::files_struct *dstdirfsp = nullptr;
    const s4::smb_filename *dst = nullptr;
    int flags = 0;
    bool plain_close = false;  // the 4.17 file never got the descriptor
    bool have_base_st = false; // base_st holds the last stat of the base file
    s4::stat_ex base_st{};
};
thread_local Call *g_call = nullptr;

struct CallScope {
    Call call;
    Call *saved;
    TALLOC_CTX *frame;
    explicit CallScope(s4::vfs_handle_struct *h, s4::files_struct *fsp = nullptr)
        : saved(g_call), frame(talloc_stackframe())
    {
        call.h = h;
        call.fsp = fsp;
        g_call = &call;
    }
    ~CallScope()
    {
        const int e = errno;
        g_call = saved;
        TALLOC_FREE(frame);
        errno = e;
    }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
};

/* ---------------------------------------------------------------------
 * Stand-in connections (one per 4.17 connection of this process) and
 * stand-in open files.
 * ------------------------------------------------------------------- */
struct ConnEntry {
    const s4::connection_struct *key;
    connection_struct *conn;
};
std::vector<ConnEntry> g_conns;

// The stand-in connection of h's share, opened on first use: by then the
// server's working folder is the share.
connection_struct *ConnFor(s4::vfs_handle_struct *h)
{
    for (const ConnEntry &e : g_conns)
        if (e.key == h->conn) {
            if (smbd_conn_current() != e.conn)
                (void)smbd_conn_activate(e.conn);
            return e.conn;
        }
    char cwd[TARQ_STREAM_PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return nullptr;
    struct smbd_share_config cfg;
    smbd_share_config_init(&cfg);
    cfg.name = "share";
    cfg.path = cwd;
    cfg.modules = "tarqvfs_stream tarq417_next";
    connection_struct *conn = nullptr;
    char err[256] = "";
    if (smbd_conn_open(nullptr, &cfg, &conn, err, sizeof err) != 0) {
        const int e = errno;
        Log("%s: cannot serve %s: %s", kModuleName, cwd, err);
        errno = e;
        return nullptr;
    }
    g_conns.push_back({h->conn, conn});
    return conn;
}

struct Shadow {
    files_struct fsp; // what the module sees
    struct fd_handle fh;
    s4::files_struct *real;
};

Shadow *ShadowOf(s4::vfs_handle_struct *h, const s4::files_struct *fsp)
{
    if (fsp == nullptr)
        return nullptr;
    auto **slot = static_cast<Shadow **>(g_srv.fetch_ext(h, fsp));
    return slot != nullptr ? *slot : nullptr;
}

void DestroyShadowSlot(void *p)
{
    auto **slot = static_cast<Shadow **>(p);
    if (*slot != nullptr) {
        // Freed without a close through the chain: free what the module kept.
        struct tarq_stream_fsp *ext = static_cast<struct tarq_stream_fsp *>((*slot)->fsp.vfs_extension[0]);
        if (ext != nullptr) {
            if (ext->ad != nullptr)
                ad_close(ext->ad, TARQ_AD_CLOSE_ALL);
            TARQEASCacheFree(ext->eas);
            talloc_free(ext);
        }
        talloc_free(*slot);
        *slot = nullptr;
    }
}

// A stand-in name record for a 4.17 name relative to dirfsp.
struct smb_filename *Name34(TALLOC_CTX *ctx, const s4::files_struct *dirfsp, const s4::smb_filename *n)
{
    const std::string rel = RelPath(dirfsp, n->base_name);
    return synthetic_smb_fname(ctx, rel.c_str(), n->stream_name, nullptr);
}

/* ---------------------------------------------------------------------
 * The bridge: the module's next module, served by the next 4.17 module.
 * ------------------------------------------------------------------- */
s4::files_struct *RealOf(files_struct *fsp)
{
    return reinterpret_cast<Shadow *>(fsp)->real; // fsp is the first member
}

int BridgeConnect(vfs_handle_struct *, const char *, const char *) { return 0; }
void BridgeDisconnect(vfs_handle_struct *) {}

uint32_t BridgeFsCapabilities(vfs_handle_struct *, enum timestamp_set_resolution *res)
{
    if (g_call == nullptr || g_call->h == nullptr)
        return 0;
    return NEXT417(g_call->h, fs_capabilities_fn, reinterpret_cast<int *>(res));
}

int BridgeStatCommon(const struct smb_filename *fname, bool follow)
{
    if (g_call == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    s4::smb_filename *n = g_srv.synthetic(nullptr, fname->base_name, nullptr, nullptr, 0, 0);
    if (n == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const int rc = follow ? NEXT417(g_call->h, stat_fn, n) : NEXT417(g_call->h, lstat_fn, n);
    const int e = errno;
    if (rc == 0) {
        StatTo34(n->st, const_cast<SMB_STRUCT_STAT *>(&fname->st));
        g_call->base_st = n->st;
        g_call->have_base_st = true;
    }
    talloc_free(n);
    errno = e;
    return rc;
}

int BridgeStat(vfs_handle_struct *, struct smb_filename *fname) { return BridgeStatCommon(fname, true); }
int BridgeLstat(vfs_handle_struct *, struct smb_filename *fname) { return BridgeStatCommon(fname, false); }

int BridgeFstat(vfs_handle_struct *, files_struct *fsp, SMB_STRUCT_STAT *sbuf)
{
    s4::stat_ex st{};
    const int rc = NEXT417(g_call->h, fstat_fn, RealOf(fsp), &st);
    if (rc == 0)
        StatTo34(st, sbuf);
    return rc;
}

int BridgeOpen(vfs_handle_struct *, struct smb_filename *, files_struct *, int, mode_t)
{
    errno = ENOENT; // only named streams reach the module, and it keeps them
    return -1;
}

int BridgeClose(vfs_handle_struct *, files_struct *fsp)
{
    if (g_call->plain_close) {
        const int rc = fsp->fh->fd >= 0 ? close(fsp->fh->fd) : 0;
        fsp->fh->fd = -1;
        return rc;
    }
    return NEXT417(g_call->h, close_fn, RealOf(fsp));
}

int BridgeFsync(vfs_handle_struct *, files_struct *fsp) { return fsp->fh->fd >= 0 ? fsync(fsp->fh->fd) : 0; }

int BridgeRename(vfs_handle_struct *, const struct smb_filename *, const struct smb_filename *)
{
    if (g_call == nullptr || g_call->name == nullptr || g_call->dst == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return NEXT417(g_call->h, renameat_fn, g_call->dirfsp, g_call->name, g_call->dstdirfsp, g_call->dst);
}

int BridgeUnlinkat()
{
    if (g_call == nullptr || g_call->name == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return NEXT417(g_call->h, unlinkat_fn, g_call->dirfsp, g_call->name, g_call->flags);
}
int BridgeUnlink(vfs_handle_struct *, const struct smb_filename *) { return BridgeUnlinkat(); }
int BridgeRmdir(vfs_handle_struct *, const char *) { return BridgeUnlinkat(); }

int BridgeNtimes(vfs_handle_struct *, const struct smb_filename *fname, struct smb_file_time *ft)
{
    // The module sets the times of the base file here. The 4.17 interface
    // has only the handle form, and the open file of the call is the stream's.
    auto ts = [](const struct timespec &t) {
        if (t.tv_nsec == UTIME_OMIT || (t.tv_sec == 0 && t.tv_nsec == 0))
            return timespec{0, UTIME_OMIT};
        return t;
    };
    const struct timespec times[2] = {ts(ft->atime), ts(ft->mtime)};
    return utimensat(AT_FDCWD, fname->base_name, times, 0);
}

NTSTATUS BridgeStreaminfo(vfs_handle_struct *, files_struct *, const char *, TALLOC_CTX *mem_ctx, unsigned int *num,
                          struct stream_struct **streams)
{
    return NEXT417(g_call->h, fstreaminfo_fn, g_call->fsp, mem_ctx, num,
                   reinterpret_cast<s4::stream_struct **>(streams));
}

ssize_t BridgeNoData(vfs_handle_struct *, files_struct *, void *, size_t)
{
    errno = ENOSYS;
    return -1;
}
ssize_t BridgeNoPdata(vfs_handle_struct *, files_struct *, void *, size_t, off_t)
{
    errno = ENOSYS;
    return -1;
}
ssize_t BridgeNoWdata(vfs_handle_struct *, files_struct *, const void *, size_t)
{
    errno = ENOSYS;
    return -1;
}
ssize_t BridgeNoPWdata(vfs_handle_struct *, files_struct *, const void *, size_t, off_t)
{
    errno = ENOSYS;
    return -1;
}
off_t BridgeNoLseek(vfs_handle_struct *, files_struct *, off_t, int)
{
    errno = ENOSYS;
    return -1;
}
ssize_t BridgeNoRecvfile(vfs_handle_struct *, int, files_struct *, off_t, size_t)
{
    errno = ENOSYS;
    return -1;
}
int BridgeNoFtruncate(vfs_handle_struct *, files_struct *, off_t)
{
    errno = ENOSYS;
    return -1;
}
int BridgeNoMkdir(vfs_handle_struct *, const char *, mode_t)
{
    errno = ENOSYS;
    return -1;
}

const struct vfs_fn_pointers kBridgeFns = [] {
    struct vfs_fn_pointers f = {};
    f.connect_fn = BridgeConnect;
    f.disconnect_fn = BridgeDisconnect;
    f.fs_capabilities_fn = BridgeFsCapabilities;
    f.mkdir_fn = BridgeNoMkdir;
    f.rmdir_fn = BridgeRmdir;
    f.open_fn = BridgeOpen;
    f.close_fn = BridgeClose;
    f.read_fn = BridgeNoData;
    f.pread_fn = BridgeNoPdata;
    f.write_fn = BridgeNoWdata;
    f.pwrite_fn = BridgeNoPWdata;
    f.lseek_fn = BridgeNoLseek;
    f.recvfile_fn = BridgeNoRecvfile;
    f.rename_fn = BridgeRename;
    f.fsync_fn = BridgeFsync;
    f.stat_fn = BridgeStat;
    f.fstat_fn = BridgeFstat;
    f.lstat_fn = BridgeLstat;
    f.unlink_fn = BridgeUnlink;
    f.ntimes_fn = BridgeNtimes;
    f.ftruncate_fn = BridgeNoFtruncate;
    f.streaminfo_fn = BridgeStreaminfo;
    return f;
}();

const struct vfs_fn_pointers kModuleFns = [] {
    struct vfs_fn_pointers f = {};
    f.fs_capabilities_fn = tarqvfs_stream_fs_capabilities;
    f.rmdir_fn = tarqvfs_stream_rmdir;
    f.open_fn = tarqvfs_stream_open;
    f.close_fn = tarqvfs_stream_close;
    f.read_fn = tarqvfs_stream_read;
    f.pread_fn = tarqvfs_stream_pread;
    f.write_fn = tarqvfs_stream_write;
    f.pwrite_fn = tarqvfs_stream_pwrite;
    f.lseek_fn = tarqvfs_stream_lseek;
    f.recvfile_fn = tarqvfs_stream_recvfile;
    f.rename_fn = tarqvfs_stream_rename;
    f.fsync_fn = tarqvfs_stream_fsync;
    f.stat_fn = tarqvfs_stream_stat;
    f.fstat_fn = tarqvfs_stream_fstat;
    f.lstat_fn = tarqvfs_stream_lstat;
    f.unlink_fn = tarqvfs_stream_unlink;
    f.ntimes_fn = tarqvfs_stream_ntimes;
    f.ftruncate_fn = tarqvfs_stream_ftruncate;
    f.streaminfo_fn = tarqvfs_stream_streaminfo;
    return f;
}();

/* ---------------------------------------------------------------------
 * The 4.17 table.
 * ------------------------------------------------------------------- */

int Connect(s4::vfs_handle_struct *h, const char *service, const char *user)
{
    return NEXT417(h, connect_fn, service, user);
}

void Disconnect(s4::vfs_handle_struct *h)
{
    for (auto it = g_conns.begin(); it != g_conns.end(); ++it)
        if (it->key == h->conn) {
            smbd_conn_close(it->conn);
            g_conns.erase(it);
            break;
        }
    NEXT417(h, disconnect_fn);
}

uint32_t FsCapabilities(s4::vfs_handle_struct *h, int *p_ts_res)
{
    // Called before the server enters the share: the module decides from
    // the share's type code, which no connection-less call has, so it is
    // asked through a chain without a share (the module's default).
    CallScope scope(h);
    vfs_handle_struct bridge = {};
    bridge.fns = &kBridgeFns;
    bridge.slot = 1;
    vfs_handle_struct mod = {};
    mod.next = &bridge;
    mod.fns = &kModuleFns;
    return smb_vfs_call_fs_capabilities(&mod, reinterpret_cast<enum timestamp_set_resolution *>(p_ts_res));
}

// Runs a stat of the module for a stream name and writes the result into
// the 4.17 record: the base file's record, with the module's fields.
int StreamStat(s4::vfs_handle_struct *h, const s4::files_struct *dirfsp, const s4::smb_filename *name, s4::stat_ex *out,
               bool follow)
{
    CallScope scope(h);
    connection_struct *conn = ConnFor(h);
    if (conn == nullptr)
        return -1;
    struct smb_filename *n = Name34(scope.frame, dirfsp, name);
    if (n == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    const int rc = follow ? SMB_VFS_STAT(conn, n) : SMB_VFS_LSTAT(conn, n);
    if (rc == 0) {
        if (scope.call.have_base_st)
            *out = scope.call.base_st;
        StatTo47(n->st, out);
    }
    return rc;
}

int Stat(s4::vfs_handle_struct *h, s4::smb_filename *name)
{
    if (BadType(name))
        return -1;
    if (!IsNamedStream(name))
        return NEXT417(h, stat_fn, name);
    return StreamStat(h, nullptr, name, &name->st, true);
}

int Lstat(s4::vfs_handle_struct *h, s4::smb_filename *name)
{
    if (BadType(name))
        return -1;
    if (!IsNamedStream(name))
        return NEXT417(h, lstat_fn, name);
    return StreamStat(h, nullptr, name, &name->st, false);
}

int Fstatat(s4::vfs_handle_struct *h, const s4::files_struct *dirfsp, const s4::smb_filename *name, s4::stat_ex *sbuf,
            int flags)
{
    if (BadType(name))
        return -1;
    if (!IsNamedStream(name))
        return NEXT417(h, fstatat_fn, dirfsp, name, sbuf, flags);
    return StreamStat(h, dirfsp, name, sbuf, (flags & AT_SYMLINK_NOFOLLOW) == 0);
}

// The module's stat of a stream for a lookup: 0 only when the stream exists
// and `name` spells it as it is stored (ENOENT otherwise). The spelling of a
// container entry comes from the stat's own reading of the container.
int LookupStat(connection_struct *conn, struct smb_filename *name)
{
    char spelled[TARQ_STREAM_PATH_MAX] = "";
    tarqvfs_stat_spelling = spelled;
    const int rc = SMB_VFS_STAT(conn, name);
    tarqvfs_stat_spelling = nullptr;
    if (rc != 0)
        return rc;
    char *requested = nullptr;
    bool nomem = false;
    if (!tarqvfs_get_stream_name(name, &requested, &nomem))
        return 0; // not a stream the module takes: nothing to compare
    const char *stored = spelled;
    switch (tarqvfs_stream_kind(requested)) {
    case TARQ_STREAM_KIND_FINDERINFO:
        stored = TARQ_STREAM_AFPINFO;
        break;
    case TARQ_STREAM_KIND_RESOURCE:
        stored = TARQ_STREAM_RESOURCE;
        break;
    case TARQ_STREAM_KIND_CONTAINER:
        break;
    }
    const bool same = tarq417::SameSpelling(requested, stored);
    TALLOC_FREE(requested);
    if (same)
        return 0;
    errno = ENOENT;
    return -1;
}

int Openat(s4::vfs_handle_struct *h, const s4::files_struct *dirfsp, const s4::smb_filename *name,
           s4::files_struct *fsp, const s4::vfs_open_how *how)
{
    if (BadType(name))
        return -1;
    if (!IsNamedStream(name))
        return NEXT417(h, openat_fn, dirfsp, name, fsp, how);
    CallScope scope(h, fsp);
    connection_struct *conn = ConnFor(h);
    if (conn == nullptr)
        return -1;
    auto *sh = talloc_zero(nullptr, Shadow);
    if (sh == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    sh->fh.fd = -1;
    sh->fsp.fh = &sh->fh;
    sh->fsp.conn = conn;
    // The open file's own name is the share-relative one; the name passed
    // with the folder handle may be relative to a folder.
    const s4::smb_filename *full = s4::fsp_name(fsp);
    sh->fsp.fsp_name = full != nullptr && full->base_name != nullptr
                           ? synthetic_smb_fname(sh, full->base_name, name->stream_name, nullptr)
                           : Name34(sh, dirfsp, name);
    sh->real = fsp;
    if (sh->fsp.fsp_name == nullptr) {
        talloc_free(sh);
        errno = ENOMEM;
        return -1;
    }
    // The server opens a stream on every lookup of its name. Without O_CREAT
    // a missing stream must stay missing, so ask before the module, whose
    // open makes the containers it reads from.
    // A stream asked for in other letter case is "not found" here, as with
    // the server's stock streams module: the server then finds the stored
    // spelling in the stream listing, opens that, and reports it to the
    // client (the normalized name), not the client's spelling.
    if ((how->flags & O_CREAT) == 0) {
        struct smb_filename *probe = cp_smb_filename(scope.frame, sh->fsp.fsp_name);
        if (probe == nullptr || LookupStat(conn, probe) != 0) {
            const int e = probe == nullptr ? ENOMEM : errno;
            talloc_free(sh);
            errno = e;
            return -1;
        }
    }
    const int fd = SMB_VFS_OPEN(conn, sh->fsp.fsp_name, &sh->fsp, how->flags, how->mode);
    if (fd < 0) {
        const int e = errno;
        talloc_free(sh);
        errno = e;
        return -1;
    }
    sh->fh.fd = fd;
    auto **slot = static_cast<Shadow **>(g_srv.add_ext(h, fsp, sizeof(Shadow *), DestroyShadowSlot));
    if (slot == nullptr) {
        scope.call.plain_close = true;
        (void)SMB_VFS_CLOSE(&sh->fsp);
        talloc_free(sh);
        errno = ENOMEM;
        return -1;
    }
    *slot = sh;
    // An overwriting open empties the stream.
    if ((how->flags & O_TRUNC) != 0 && (how->flags & O_ACCMODE) != O_RDONLY && SMB_VFS_FTRUNCATE(&sh->fsp, 0) != 0) {
        const int e = errno;
        scope.call.plain_close = true;
        (void)SMB_VFS_CLOSE(&sh->fsp);
        g_srv.remove_ext(h, fsp);
        errno = e;
        return -1;
    }
    return fd;
}

int Close(s4::vfs_handle_struct *h, s4::files_struct *fsp)
{
    Shadow *sh = ShadowOf(h, fsp);
    if (sh == nullptr)
        return NEXT417(h, close_fn, fsp);
    CallScope scope(h, fsp);
    const int rc = SMB_VFS_CLOSE(&sh->fsp);
    const int e = errno;
    g_srv.remove_ext(h, fsp); // frees sh through DestroyShadowSlot
    errno = e;
    return rc;
}

ssize_t Pread(s4::vfs_handle_struct *h, s4::files_struct *fsp, void *data, size_t n, off_t off)
{
    Shadow *sh = ShadowOf(h, fsp);
    if (sh == nullptr)
        return NEXT417(h, pread_fn, fsp, data, n, off);
    CallScope scope(h, fsp);
    return SMB_VFS_PREAD(&sh->fsp, data, n, off);
}

ssize_t Pwrite(s4::vfs_handle_struct *h, s4::files_struct *fsp, const void *data, size_t n, off_t off)
{
    Shadow *sh = ShadowOf(h, fsp);
    if (sh == nullptr)
        return NEXT417(h, pwrite_fn, fsp, data, n, off);
    CallScope scope(h, fsp);
    return SMB_VFS_PWRITE(&sh->fsp, data, n, off);
}

/* Asynchronous forms: a stream's request is served at once and handed back
 * already finished; another file's goes to the next module, and its answer
 * is collected from that module's receive function. */
struct Done {
    ssize_t ret;
    int err;
};
using RecvSsize = ssize_t (*)(s4::tevent_req *, s4::vfs_aio_state *);
using RecvInt = int (*)(s4::tevent_req *, s4::vfs_aio_state *);
std::unordered_map<s4::tevent_req *, RecvSsize> g_fwd_pread, g_fwd_pwrite;
std::unordered_map<s4::tevent_req *, RecvInt> g_fwd_fsync;

s4::tevent_req *Finished(void *mem_ctx, s4::tevent_context *ev, ssize_t ret, int err)
{
    Done *st = nullptr;
    s4::tevent_req *req = g_srv.req_create(mem_ctx, &st, sizeof(Done), "Done", __func__);
    if (req == nullptr)
        return nullptr;
    g_fwd_pread.erase(req);
    g_fwd_pwrite.erase(req);
    g_fwd_fsync.erase(req);
    st->ret = ret;
    st->err = err;
    g_srv.req_done(req, __func__);
    return g_srv.req_post(req, ev);
}

ssize_t FinishedRecv(s4::tevent_req *req, s4::vfs_aio_state *state)
{
    const Done *st = static_cast<const Done *>(g_srv.req_data(req));
    const ssize_t ret = st->ret;
    state->error = ret < 0 ? st->err : 0;
    state->duration = 0;
    g_srv.req_received(req);
    return ret;
}

s4::tevent_req *PreadSend(s4::vfs_handle_struct *h, void *mem_ctx, s4::tevent_context *ev, s4::files_struct *fsp,
                          void *data, size_t n, off_t off)
{
    Shadow *sh = ShadowOf(h, fsp);
    if (sh == nullptr) {
        s4::vfs_handle_struct *nx = Next(h, &s4::vfs_fn_pointers::pread_send_fn);
        s4::tevent_req *req = nx->fns->pread_send_fn(nx, mem_ctx, ev, fsp, data, n, off);
        if (req != nullptr)
            g_fwd_pread[req] = nx->fns->pread_recv_fn;
        return req;
    }
    ssize_t ret;
    int err;
    {
        CallScope scope(h, fsp);
        ret = SMB_VFS_PREAD(&sh->fsp, data, n, off);
        err = errno;
    }
    return Finished(mem_ctx, ev, ret, err);
}

// The answer of a request: the next module's own receive function when the
// request was passed on to it, else the result we finished it with.
template <class R>
R ForwardedOrFinished(std::unordered_map<s4::tevent_req *, R (*)(s4::tevent_req *, s4::vfs_aio_state *)> &fwd,
                      s4::tevent_req *req, s4::vfs_aio_state *state)
{
    if (auto it = fwd.find(req); it != fwd.end()) {
        const auto recv = it->second;
        fwd.erase(it);
        return recv(req, state);
    }
    return static_cast<R>(FinishedRecv(req, state));
}

ssize_t PreadRecv(s4::tevent_req *req, s4::vfs_aio_state *state)
{
    return ForwardedOrFinished(g_fwd_pread, req, state);
}

s4::tevent_req *PwriteSend(s4::vfs_handle_struct *h, void *mem_ctx, s4::tevent_context *ev, s4::files_struct *fsp,
                           const void *data, size_t n, off_t off)
{
    Shadow *sh = ShadowOf(h, fsp);
    if (sh == nullptr) {
        s4::vfs_handle_struct *nx = Next(h, &s4::vfs_fn_pointers::pwrite_send_fn);
        s4::tevent_req *req = nx->fns->pwrite_send_fn(nx, mem_ctx, ev, fsp, data, n, off);
        if (req != nullptr)
            g_fwd_pwrite[req] = nx->fns->pwrite_recv_fn;
        return req;
    }
    ssize_t ret;
    int err;
    {
        CallScope scope(h, fsp);
        ret = SMB_VFS_PWRITE(&sh->fsp, data, n, off);
        err = errno;
    }
    return Finished(mem_ctx, ev, ret, err);
}

ssize_t PwriteRecv(s4::tevent_req *req, s4::vfs_aio_state *state)
{
    return ForwardedOrFinished(g_fwd_pwrite, req, state);
}

s4::tevent_req *FsyncSend(s4::vfs_handle_struct *h, void *mem_ctx, s4::tevent_context *ev, s4::files_struct *fsp)
{
    Shadow *sh = ShadowOf(h, fsp);
    if (sh == nullptr) {
        s4::vfs_handle_struct *nx = Next(h, &s4::vfs_fn_pointers::fsync_send_fn);
        s4::tevent_req *req = nx->fns->fsync_send_fn(nx, mem_ctx, ev, fsp);
        if (req != nullptr)
            g_fwd_fsync[req] = nx->fns->fsync_recv_fn;
        return req;
    }
    int ret;
    int err;
    {
        CallScope scope(h, fsp);
        ret = SMB_VFS_FSYNC(&sh->fsp);
        err = errno;
    }
    return Finished(mem_ctx, ev, ret, err);
}

int FsyncRecv(s4::tevent_req *req, s4::vfs_aio_state *state) { return ForwardedOrFinished(g_fwd_fsync, req, state); }

off_t Lseek(s4::vfs_handle_struct *h, s4::files_struct *fsp, off_t off, int whence)
{
    Shadow *sh = ShadowOf(h, fsp);
    if (sh == nullptr)
        return NEXT417(h, lseek_fn, fsp, off, whence);
    CallScope scope(h, fsp);
    return SMB_VFS_LSEEK(&sh->fsp, off, whence);
}

ssize_t Sendfile(s4::vfs_handle_struct *h, int tofd, s4::files_struct *fsp, const void *header, off_t off, size_t count)
{
    if (ShadowOf(h, fsp) == nullptr)
        return NEXT417(h, sendfile_fn, tofd, fsp, header, off, count);
    errno = ENOSYS; // the server then reads through pread
    return -1;
}

ssize_t Recvfile(s4::vfs_handle_struct *h, int fromfd, s4::files_struct *fsp, off_t off, size_t count)
{
    Shadow *sh = ShadowOf(h, fsp);
    if (sh == nullptr)
        return NEXT417(h, recvfile_fn, fromfd, fsp, off, count);
    CallScope scope(h, fsp);
    return SMB_VFS_RECVFILE(fromfd, &sh->fsp, off, count);
}

int Fstat(s4::vfs_handle_struct *h, s4::files_struct *fsp, s4::stat_ex *sbuf)
{
    Shadow *sh = ShadowOf(h, fsp);
    if (sh == nullptr)
        return NEXT417(h, fstat_fn, fsp, sbuf);
    CallScope scope(h, fsp);
    SMB_STRUCT_STAT st{};
    const int rc = SMB_VFS_FSTAT(&sh->fsp, &st);
    if (rc == 0) {
        if (scope.call.have_base_st)
            *sbuf = scope.call.base_st;
        StatTo47(st, sbuf);
    }
    return rc;
}

int Ftruncate(s4::vfs_handle_struct *h, s4::files_struct *fsp, off_t len)
{
    Shadow *sh = ShadowOf(h, fsp);
    if (sh == nullptr)
        return NEXT417(h, ftruncate_fn, fsp, len);
    CallScope scope(h, fsp);
    return SMB_VFS_FTRUNCATE(&sh->fsp, len);
}

int Fallocate(s4::vfs_handle_struct *h, s4::files_struct *fsp, uint32_t mode, off_t off, off_t len)
{
    if (ShadowOf(h, fsp) == nullptr)
        return NEXT417(h, fallocate_fn, fsp, mode, off, len);
    errno = EOPNOTSUPP; // streams are not preallocated
    return -1;
}

int Fntimes(s4::vfs_handle_struct *h, s4::files_struct *fsp, s4::smb_file_time *ft)
{
    Shadow *sh = ShadowOf(h, fsp);
    if (sh == nullptr)
        return NEXT417(h, fntimes_fn, fsp, ft);
    CallScope scope(h, fsp);
    struct smb_file_time t = {ft->atime, ft->mtime, ft->ctime, ft->create_time};
    return SMB_VFS_NTIMES(sh->fsp.conn, sh->fsp.fsp_name, &t);
}

// Byte-range locks of a stream stay with the server's own lock database:
// the descriptor is shared by every stream of the file, so a lock taken on
// it would stand between streams that never overlap.
bool Lock(s4::vfs_handle_struct *h, s4::files_struct *fsp, int op, off_t off, off_t count, int type)
{
    if (ShadowOf(h, fsp) == nullptr)
        return NEXT417(h, lock_fn, fsp, op, off, count, type);
    return true;
}

bool Getlock(s4::vfs_handle_struct *h, s4::files_struct *fsp, off_t *poff, off_t *pcount, int *ptype, pid_t *ppid)
{
    if (ShadowOf(h, fsp) == nullptr)
        return NEXT417(h, getlock_fn, fsp, poff, pcount, ptype, ppid);
    return false; // no lock of another process on this stream's descriptor
}

int Renameat(s4::vfs_handle_struct *h, s4::files_struct *srcdir, const s4::smb_filename *src, s4::files_struct *dstdir,
             const s4::smb_filename *dst)
{
    CallScope scope(h);
    connection_struct *conn = ConnFor(h);
    if (conn == nullptr)
        return -1;
    struct smb_filename *s = Name34(scope.frame, srcdir, src);
    struct smb_filename *d = Name34(scope.frame, dstdir, dst);
    if (s == nullptr || d == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    scope.call.dirfsp = srcdir;
    scope.call.name = src;
    scope.call.dstdirfsp = dstdir;
    scope.call.dst = dst;
    return SMB_VFS_RENAME(conn, s, d);
}

int Unlinkat(s4::vfs_handle_struct *h, s4::files_struct *dirfsp, const s4::smb_filename *name, int flags)
{
    CallScope scope(h);
    connection_struct *conn = ConnFor(h);
    if (conn == nullptr)
        return -1;
    struct smb_filename *n = Name34(scope.frame, dirfsp, name);
    if (n == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    scope.call.dirfsp = dirfsp;
    scope.call.name = name;
    scope.call.flags = flags;
    if ((flags & AT_REMOVEDIR) != 0)
        return SMB_VFS_RMDIR(conn, n->base_name);
    return SMB_VFS_UNLINK(conn, n);
}

s4::NTSTATUS Fstreaminfo(s4::vfs_handle_struct *h, s4::files_struct *fsp, void *mem_ctx, unsigned int *num,
                         s4::stream_struct **streams)
{
    const s4::smb_filename *name = fsp != nullptr ? s4::fsp_name(fsp) : nullptr;
    if (name == nullptr || name->base_name == nullptr || ShadowOf(h, fsp) != nullptr)
        return NEXT417(h, fstreaminfo_fn, fsp, mem_ctx, num, streams);
    CallScope scope(h, fsp);
    connection_struct *conn = ConnFor(h);
    if (conn == nullptr)
        return NT_STATUS_NO_MEMORY;
    return SMB_VFS_STREAMINFO(conn, nullptr, name->base_name, mem_ctx, num,
                              reinterpret_cast<struct stream_struct **>(streams));
}

const s4::vfs_fn_pointers kFns417 = [] {
    s4::vfs_fn_pointers f = {};
    f.connect_fn = Connect;
    f.disconnect_fn = Disconnect;
    f.fs_capabilities_fn = FsCapabilities;
    f.openat_fn = Openat;
    f.close_fn = Close;
    f.pread_fn = Pread;
    f.pread_send_fn = PreadSend;
    f.pread_recv_fn = PreadRecv;
    f.pwrite_fn = Pwrite;
    f.pwrite_send_fn = PwriteSend;
    f.pwrite_recv_fn = PwriteRecv;
    f.lseek_fn = Lseek;
    f.sendfile_fn = Sendfile;
    f.recvfile_fn = Recvfile;
    f.renameat_fn = Renameat;
    f.fsync_send_fn = FsyncSend;
    f.fsync_recv_fn = FsyncRecv;
    f.stat_fn = Stat;
    f.fstat_fn = Fstat;
    f.lstat_fn = Lstat;
    f.fstatat_fn = Fstatat;
    f.unlinkat_fn = Unlinkat;
    f.fntimes_fn = Fntimes;
    f.ftruncate_fn = Ftruncate;
    f.fallocate_fn = Fallocate;
    f.lock_fn = Lock;
    f.getlock_fn = Getlock;
    f.fstreaminfo_fn = Fstreaminfo;
    return f;
}();

} // namespace

extern "C" __attribute__((visibility("default"))) s4::NTSTATUS samba_init_module(void)
{
    g_srv.dbgtext = reinterpret_cast<bool (*)(const char *, ...)>(dlsym(RTLD_DEFAULT, "dbgtext"));
    if (!Find(g_srv.version, "samba_version_string"))
        return NT_STATUS_OBJECT_TYPE_MISMATCH;
    const char *running = g_srv.version();
    if (running == nullptr || strcmp(running, s4::kVersionString) != 0) {
        Log("%s: written for server version \"%s\", this server is \"%s\"; not loading", kModuleName,
            s4::kVersionString, running ? running : "(unknown)");
        return NT_STATUS_OBJECT_TYPE_MISMATCH;
    }
    const bool all =
        Find(g_srv.register_vfs, "smb_register_vfs") && Find(g_srv.synthetic, "synthetic_smb_fname") &&
        Find(g_srv.add_ext, "vfs_add_fsp_extension_notype") && Find(g_srv.fetch_ext, "vfs_fetch_fsp_extension") &&
        Find(g_srv.remove_ext, "vfs_remove_fsp_extension") && Find(g_srv.req_create, "_tevent_req_create") &&
        Find(g_srv.req_data, "_tevent_req_data") && Find(g_srv.req_done, "_tevent_req_done") &&
        Find(g_srv.req_post, "tevent_req_post") && Find(g_srv.req_received, "tevent_req_received");
    if (!all)
        return NT_STATUS_OBJECT_TYPE_MISMATCH;
    // The module's privileged steps (the stream store, reached as root once
    // the file's access is checked) go through the server's own switch: it
    // keeps per-thread ids and a context stack that seteuid() would bypass.
    void (*become)(void) = nullptr;
    void (*unbecome)(void) = nullptr;
    if (!Find(become, "become_root") || !Find(unbecome, "unbecome_root"))
        return NT_STATUS_OBJECT_TYPE_MISMATCH;
    smbd_set_root_switch(become, unbecome);
    // The module and the bridge join the stand-in's registry, from which
    // each share's stand-in chain is built.
    NTSTATUS st = smb_register_vfs(SMB_VFS_INTERFACE_VERSION, kModuleName, &kModuleFns);
    if (st == 0)
        st = smb_register_vfs(SMB_VFS_INTERFACE_VERSION, kBridgeName, &kBridgeFns);
    if (st != 0 && st != NT_STATUS_OBJECT_NAME_COLLISION) {
        Log("%s: stand-in registration failed (0x%08x)", kModuleName, st);
        return st;
    }
    return g_srv.register_vfs(s4::kInterfaceVersion, kModuleName, &kFns417);
}
