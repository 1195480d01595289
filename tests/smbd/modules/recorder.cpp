// A pass-through test module that logs every call it sees as
// "REC <module>:<operation>" at level 0, class DBGC_VFS, so that a test can
// read the order in which a chain dispatched the calls from the debug log.
//
// Besides passing calls on it does what a real stream module does, so that
// the chain shows it works:
// - it keeps its name in its slot of every file it opens (VFS_FSP_SLOT) and
//   clears it at close;
// - rec_b serves a stream ":rec:$DATA" of 42 bytes in stat and streaminfo;
// - rec_b turns read into a pread of the whole chain at offset 0;
// - rec_b leaves unlink empty, so unlink goes from rec_a to the bottom.
#include <cstring>

#include "smbd/includes.h"

#undef DBGC_CLASS
#define DBGC_CLASS DBGC_VFS

#ifndef RECORDER_NAME
#error RECORDER_NAME must name the module
#endif

namespace {

constexpr bool kIsB = __builtin_strcmp(RECORDER_NAME, "rec_b") == 0;

void rec(const char *op) { DEBUG(0, ("REC %s:%s\n", RECORDER_NAME, op)); }

bool is_rec_stream(const struct smb_filename *f)
{
    return kIsB && f != nullptr && f->stream_name != nullptr && strcasecmp_m(f->stream_name, ":rec:$DATA") == 0;
}

int r_connect(vfs_handle_struct *h, const char *service, const char *user)
{
    rec("connect");
    return SMB_VFS_NEXT_CONNECT(h, service, user);
}

void r_disconnect(vfs_handle_struct *h)
{
    rec("disconnect");
    SMB_VFS_NEXT_DISCONNECT(h);
}

uint32_t r_caps(vfs_handle_struct *h, enum timestamp_set_resolution *res)
{
    rec("fs_capabilities");
    uint32_t caps = SMB_VFS_NEXT_FS_CAPABILITIES(h, res);
    return kIsB ? (caps | FILE_NAMED_STREAMS) : caps;
}

int r_open(vfs_handle_struct *h, struct smb_filename *f, files_struct *fsp, int flags, mode_t mode)
{
    rec("open");
    int fd = SMB_VFS_NEXT_OPEN(h, f, fsp, flags, mode);
    if (fd >= 0)
        *VFS_FSP_SLOT(h, fsp) = const_cast<char *>(RECORDER_NAME);
    return fd;
}

int r_close(vfs_handle_struct *h, files_struct *fsp)
{
    rec("close");
    *VFS_FSP_SLOT(h, fsp) = nullptr;
    return SMB_VFS_NEXT_CLOSE(h, fsp);
}

ssize_t r_read(vfs_handle_struct *h, files_struct *fsp, void *data, size_t n)
{
    rec("read");
    if (kIsB)
        return SMB_VFS_PREAD(fsp, data, n, 0);
    return SMB_VFS_NEXT_READ(h, fsp, data, n);
}

ssize_t r_pread(vfs_handle_struct *h, files_struct *fsp, void *data, size_t n, off_t off)
{
    rec("pread");
    return SMB_VFS_NEXT_PREAD(h, fsp, data, n, off);
}

int r_stat(vfs_handle_struct *h, struct smb_filename *f)
{
    rec("stat");
    if (!is_rec_stream(f))
        return SMB_VFS_NEXT_STAT(h, f);
    struct smb_filename *base = cp_smb_filename(talloc_tos(), f);
    if (base == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    TALLOC_FREE(base->stream_name);
    int r = SMB_VFS_NEXT_STAT(h, base);
    if (r == 0) {
        f->st = base->st;
        f->st.st_ex_size = 42;
    }
    TALLOC_FREE(base);
    return r;
}

int r_unlink(vfs_handle_struct *h, const struct smb_filename *f)
{
    rec("unlink");
    return SMB_VFS_NEXT_UNLINK(h, f);
}

NTSTATUS r_streaminfo(vfs_handle_struct *h, files_struct *fsp, const char *fname, TALLOC_CTX *mem_ctx,
                      unsigned int *num, struct stream_struct **streams)
{
    rec("streaminfo");
    if (kIsB) {
        auto *grown = talloc_realloc(mem_ctx, *streams, struct stream_struct, *num + 1);
        if (grown == nullptr)
            return NT_STATUS_NO_MEMORY;
        *streams = grown;
        grown[*num].name = talloc_strdup(grown, ":rec:$DATA");
        grown[*num].size = 42;
        grown[*num].alloc_size = static_cast<off_t>(smb_roundup(h->conn, 42));
        *num += 1;
    }
    return SMB_VFS_NEXT_STREAMINFO(h, fsp, fname, mem_ctx, num, streams);
}

struct vfs_fn_pointers make_fns()
{
    struct vfs_fn_pointers f = {};
    f.connect_fn = r_connect;
    f.disconnect_fn = r_disconnect;
    f.fs_capabilities_fn = r_caps;
    f.open_fn = r_open;
    f.close_fn = r_close;
    f.read_fn = r_read;
    f.pread_fn = r_pread;
    f.stat_fn = r_stat;
    if (!kIsB)
        f.unlink_fn = r_unlink;
    f.streaminfo_fn = r_streaminfo;
    return f;
}

const struct vfs_fn_pointers fns = make_fns();

} // namespace

extern "C" NTSTATUS samba_init_module(void) { return smb_register_vfs(SMB_VFS_INTERFACE_VERSION, RECORDER_NAME, &fns); }
