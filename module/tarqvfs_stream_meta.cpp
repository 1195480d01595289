// Stream metadata operations: stat, lstat, fstat, the stream listing,
// rename, unlink, folder removal, times and the capability bits.
//
// Sections: helpers (stat of streams, hiding, stream listings, renames in
// a container); capabilities and stat; listing, rename, unlink, folder
// removal and times.
#include "vfs_tarq_stream.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <dirent.h>
#include <sys/ioctl.h>

#include "vlibc/error.h"
#include "vlibc/fd.h"
#include "vlibc/proc.h"

// ---- helpers: stat of streams, hiding, listings, renames in a container -----

namespace {

struct StoredName {
    char *name = nullptr;
    ~StoredName() { TALLOC_FREE(name); }
};

// A file's stream container and a session on it. The descriptor closes with
// the object (keeping errno); the session is the caller's to close or abort.
struct ContainerSession {
    vlibc::Fd fd;         // empty: the container could not be opened (errno from the open)
    TARQEAS *h = nullptr; // null with fd held: no session (errno from TARQEASOpen)
};

// Opens the stream container of `path` (`flags` O_RDONLY or O_RDWR) and a
// session with `lock` (TARQEAS_LOCK_READ or TARQEAS_LOCK_WRITE).
ContainerSession OpenContainerSession(int fstype, const char *path, int flags, int lock)
{
    ContainerSession c;
    c.fd.Reset(tarqvfs_eaopen_share(fstype, path, TARQEA_NAME_STREAM, flags));
    if (c.fd.ok())
        c.h = TARQEASOpen(c.fd.get(), lock);
    return c;
}

// FAT attribute requests and the exFAT driver's hide request.
constexpr unsigned long kFatGetAttr = 0x80047210;
constexpr unsigned long kFatSetAttr = 0x40047211;
constexpr uint32_t kFatAttrHidden = 0x02;
constexpr int kExfatSetHidden = 0x203;

// Size of an AppleDouble-backed stream, or -1 (ENOENT) when it does not exist.
int TARQSmbStatAdouble(struct vfs_handle_struct *handle, struct smb_filename *smb_fname, enum tarq_stream_kind kind,
                       bool follow, SMB_STRUCT_STAT *st, off_t *size)
{
    if (!is_tarq_resourcefork_exist(smb_fname))
        return -1;
    SMB_VFS_ASSERT(smb_fname && st);
    if (tarqvfs_stat_base(handle, smb_fname, st, follow) != 0) {
        errno = ENOENT;
        return -1;
    }
    struct adouble ad;
    tarqvfs_ad_init(&ad, tarqvfs_fstype(handle));
    if (ad_open(&ad, smb_fname->base_name, TARQ_AD_OPEN_READ, 0777) != 0) {
        errno = ENOENT;
        return -1;
    }
    int rc = 0;
    if (kind == TARQ_STREAM_KIND_RESOURCE) {
        *size = ad_size(&ad, ADEID_RFORK);
        if (*size <= 0)
            rc = -1;
    } else {
        *size = TARQ_AFPINFO_SIZE;
        if (ad_getentrylen(&ad, ADEID_FINDERI) == 0)
            rc = -1;
    }
    ad_close(&ad, TARQ_AD_CLOSE_ALL);
    if (rc != 0)
        errno = ENOENT;
    return rc;
}

int TARQSmbStatTarqStream(struct vfs_handle_struct *handle, struct smb_filename *smb_fname, const char *sname,
                          int fstype, bool follow, SMB_STRUCT_STAT *st, off_t *size)
{
    SMB_VFS_ASSERT(st);
    SMB_VFS_ASSERT(smb_fname && smb_fname->stream_name);
    const ContainerSession c = OpenContainerSession(fstype, smb_fname->base_name, O_RDONLY, TARQEAS_LOCK_READ);
    if (!c.fd.ok()) {
        errno = ENOENT;
        return -1;
    }
    TARQEAS *h = c.h;
    if (h == nullptr) {
        const int saved = errno;
        DEBUG(1, ("TARQEASOpen([%s]) failed, %m " VLIBC_ERR_FMT "\n", tarqvfs_log_fname(smb_fname), VLIBC_ERR_ARGS));
        errno = saved;
        return -1;
    }
    const int idx = TARQEASSearch(h, sname);
    const off_t len = idx >= 0 ? static_cast<off_t>(h->entries[idx].dataLen) : 0;
    if (idx >= 0 && tarqvfs_stat_spelling != nullptr)
        snprintf(tarqvfs_stat_spelling, TARQ_STREAM_PATH_MAX, "%s", h->entries[idx].name);
    (void)TARQEASClose(h); // a read session: nothing to commit
    if (idx < 0) {
        errno = ENOENT;
        return -1;
    }
    *size = len;
    return tarqvfs_stat_base(handle, smb_fname, st, follow);
}

int tarqvfs_stream_stat_internal(struct vfs_handle_struct *handle, struct smb_filename *smb_fname, bool follow)
{
    StoredName sname;
    bool nomem = false;
    if (!tarqvfs_get_stream_name(smb_fname, &sname.name, &nomem)) {
        if (nomem)
            return -1;
        return follow ? SMB_VFS_NEXT_STAT(handle, smb_fname) : SMB_VFS_NEXT_LSTAT(handle, smb_fname);
    }
    if (!tarqvfs_stream_name_fits(sname.name)) {
        errno = ENAMETOOLONG; // as at open: no such stream can exist
        return -1;
    }
    SMB_STRUCT_STAT st;
    std::memset(&st, 0, sizeof st);
    off_t size = 0;
    const enum tarq_stream_kind kind = tarqvfs_stream_kind(sname.name);
    const int rc =
        kind == TARQ_STREAM_KIND_CONTAINER
            ? TARQSmbStatTarqStream(handle, smb_fname, sname.name, tarqvfs_fstype(handle), follow, &st, &size)
            : TARQSmbStatAdouble(handle, smb_fname, kind, follow, &st, &size);
    if (rc != 0) {
        DEBUG(3, ("stat warning %m " VLIBC_ERR_FMT "\n", VLIBC_ERR_ARGS));
        return -1;
    }
    tarqvfs_stream_stat_record(&st, sname.name, size);
    smb_fname->st = st;
    return 0;
}

// Files whose names start with "._" at the top of a FAT or exFAT share are
// AppleDouble files of Mac clients; they are hidden like the clients expect.
void HideDotUnderscore(struct vfs_handle_struct *handle, files_struct *fsp)
{
    const char *base = fsp->fsp_name->base_name;
    if (fsp->fh->fd < 0 || base == nullptr || strncmp(base, "._", 2) != 0)
        return;
    const int fstype = tarqvfs_fstype(handle);
    if (fstype == 0) {
        uint32_t attr = 0;
        if (ioctl(fsp->fh->fd, kFatGetAttr, &attr) != 0) {
            DEBUG(0, ("Get file %s FAT attributes failed\n", tarqvfs_log_name(base)));
            return;
        }
        if ((attr & kFatAttrHidden) == 0) {
            attr |= kFatAttrHidden;
            if (ioctl(fsp->fh->fd, kFatSetAttr, &attr) != 0)
                DEBUG(0, ("Set file %s FAT hidden attributes failed\n", tarqvfs_log_name(base)));
        }
    } else if (fstype == 18) {
        if (fcntl(fsp->fh->fd, kExfatSetHidden) != 0)
            DEBUG(0, ("Set file %s exFAT hidden attributes failed\n", tarqvfs_log_name(base)));
    }
}

void TARQSmbStreamInfoAdouble(struct vfs_handle_struct *handle, const char *path, TALLOC_CTX *mem_ctx,
                              unsigned int *pnum, struct stream_struct **ps)
{
    struct adouble ad;
    tarqvfs_ad_init(&ad, tarqvfs_fstype(handle));
    if (ad_open(&ad, path, TARQ_AD_OPEN_READ, 0777) != 0)
        return;
    const char *fi = ad_entry(&ad, ADEID_FINDERI);
    bool ok = true;
    if (fi != nullptr && ad_getentrylen(&ad, ADEID_FINDERI) > 0) {
        static const char zero[TARQ_FINDERINFO_SIZE] = {};
        if (std::memcmp(fi, zero, TARQ_FINDERINFO_SIZE) != 0)
            ok = tarqvfs_add_stream(mem_ctx, pnum, ps, ":AFP_AfpInfo:$DATA", TARQ_AFPINFO_SIZE,
                                    static_cast<off_t>(smb_roundup(handle->conn, TARQ_AFPINFO_SIZE)));
    }
    const off_t rlen = ad_size(&ad, ADEID_RFORK);
    if (ok && rlen > 0)
        (void)tarqvfs_add_stream(mem_ctx, pnum, ps, ":AFP_Resource:$DATA", rlen,
                                 static_cast<off_t>(smb_roundup(handle->conn, rlen)));
    ad_close(&ad, TARQ_AD_CLOSE_ALL);
}

void TARQSmbStreamInfoTarqStream(struct vfs_handle_struct *handle, const char *path, TALLOC_CTX *mem_ctx,
                                 unsigned int *pnum, struct stream_struct **ps)
{
    const ContainerSession c = OpenContainerSession(tarqvfs_fstype(handle), path, O_RDONLY, TARQEAS_LOCK_READ);
    if (!c.fd.ok())
        return;
    TARQEAS *h = c.h;
    if (h == nullptr) {
        DEBUG(1, ("TARQEASOpen(%s) failed, %m " VLIBC_ERR_FMT "\n", tarqvfs_log_name(path), VLIBC_ERR_ARGS));
        return;
    }
    char out[TARQ_STREAM_PATH_MAX];
    char listed[TARQ_STREAM_PATH_MAX];
    for (unsigned i = 0; i < h->entryCount; ++i) {
        const TARQEAS_ENTRY &e = h->entries[i];
        if (TARQSmbStreamNameConvForOutput(e.name, out) != 0) {
            DEBUG(1, ("convert stream name for output failed. [%s]:[%s]\n", tarqvfs_log_name(path),
                      tarqvfs_log_name(e.name)));
            continue;
        }
        // ":" + output + ":$DATA", cut at 4095 bytes like every listed name.
        const size_t olen = strnlen(out, sizeof out);
        size_t pos = 0;
        for (const auto &[part, len] : {std::pair<const char *, size_t>{":", 1}, {out, olen}, {":$DATA", 6}}) {
            const size_t take = std::min(len, sizeof listed - 1 - pos);
            std::memcpy(listed + pos, part, take);
            pos += take;
        }
        listed[pos] = '\0';
        if (!tarqvfs_add_stream(mem_ctx, pnum, ps, listed, static_cast<off_t>(e.dataLen),
                                static_cast<off_t>(smb_roundup(handle->conn, e.dataLen))))
            break;
    }
    (void)TARQEASClose(h); // a read session: nothing to commit
}

// Renames a container entry within one file, in one write session of the
// container: it is committed only when every step succeeded and dropped
// (TARQEASAbort) otherwise, so a failed rename leaves source and target as
// they were. The source is still removed last, so that the session never
// holds the data under neither name.
int TARQEASRename(const struct smb_filename *src, const struct smb_filename *dst, int fstype)
{
    StoredName old_s, new_s;
    bool nomem = false;
    if (!tarqvfs_get_stream_name(src, &old_s.name, &nomem) || !tarqvfs_get_stream_name(dst, &new_s.name, &nomem))
        return -1;
    if (!tarqvfs_stream_name_fits(new_s.name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const ContainerSession c = OpenContainerSession(fstype, src->base_name, O_RDWR, TARQEAS_LOCK_WRITE);
    if (!c.fd.ok())
        return -1;
    TARQEAS *h = c.h;
    if (h == nullptr) {
        const int saved = errno;
        DEBUG(1, ("Cannot open EAS on file %s\n", tarqvfs_log_name(src->base_name)));
        errno = saved;
        return -1;
    }
    int rc = -1;
    char *buf = nullptr;
    const int old_idx = TARQEASSearch(h, old_s.name);
    if (old_idx >= 0) {
        const uint32_t len = h->entries[old_idx].dataLen;
        const bool same_name = strcmp(h->entries[old_idx].name, new_s.name) == 0;
        const bool same_entry = TARQEASSearch(h, new_s.name) == old_idx;
        buf = static_cast<char *>(talloc_zero_size(nullptr, len > 0 ? len : 1));
        if (buf == nullptr) {
            errno = ENOMEM;
        } else if (TARQEASRead(h, old_s.name, buf, len, 0) != static_cast<ssize_t>(len)) {
            if (errno == 0)
                errno = EIO;
        } else if (same_name) {
            rc = 0; // nothing to change
        } else if (same_entry) {
            // Only the case of the name changes: the entry must be
            // re-created under its new spelling.
            if (TARQEASRemove(h, old_s.name) == 0 && TARQEASWrite(h, new_s.name, buf, len, 0, TARQEAS_WRITE_DATA) != -1)
                rc = 0;
        } else {
            if ((TARQEASSearch(h, new_s.name) < 0 || TARQEASRemove(h, new_s.name) == 0) &&
                TARQEASWrite(h, new_s.name, buf, len, 0, TARQEAS_WRITE_DATA) != -1 && TARQEASRemove(h, old_s.name) == 0)
                rc = 0;
        }
    }
    TALLOC_FREE(buf);
    if (rc != 0)
        TARQEASAbort(h);
    else if (TARQEASClose(h) != 0)
        rc = -1;
    return rc; // the container closes with `c`, keeping errno
}

int TARQSmbUnlinkAdouble(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
                         enum tarq_stream_kind kind)
{
    struct adouble ad;
    tarqvfs_ad_init(&ad, tarqvfs_fstype(handle));
    if (ad_open(&ad, smb_fname->base_name, TARQ_AD_OPEN_UNLINK, 0777) != 0)
        return -1;
    int rc = -1;
    if (ad_meta_fileno(&ad) < 0) {
        ad_close(&ad, TARQ_AD_CLOSE_ALL);
        return -1;
    }
    if (TarqAdStep step(&ad, smb_fname->base_name, true); step.ok()) {
        if (kind == TARQ_STREAM_KIND_FINDERINFO) {
            const off_t off = ad_getentryoff(&ad, ADEID_FINDERI);
            if (off == 0) {
                DEBUG(0, ("unlink finder info, invalid finfo_off = %zd\n", (ssize_t)0));
            } else {
                std::memset(ad.ad_data + off, 0, TARQ_FINDERINFO_SIZE);
                ad_setentrylen(&ad, ADEID_FINDERI, 0);
                // A header that was not written back still holds the stream.
                rc = ad_flush(&ad) < 0 ? -1 : 0;
            }
        } else {
            rc = ad_rtruncate(&ad, smb_fname->base_name, 0) == 0 ? 0 : -1;
        }
    }
    const int saved = errno;
    ad_close(&ad, TARQ_AD_CLOSE_ALL);
    errno = saved;
    return rc;
}

int TARQSmbUnlinkTarqStream(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname, const char *sname)
{
    SMB_VFS_ASSERT(smb_fname && smb_fname->stream_name);
    const ContainerSession c =
        OpenContainerSession(tarqvfs_fstype(handle), smb_fname->base_name, O_RDWR, TARQEAS_LOCK_WRITE);
    if (!c.fd.ok())
        return -1;
    TARQEAS *h = c.h;
    if (h == nullptr) {
        const int saved = errno;
        DEBUG(1,
              ("TARQEASOpen([%s], WR) failed, %m " VLIBC_ERR_FMT "\n", tarqvfs_log_fname(smb_fname), VLIBC_ERR_ARGS));
        errno = saved;
        return -1;
    }
    int rc = 0;
    if (TARQEASRemove(h, sname) < 0) {
        DEBUG(0, ("TARQEASRemove([%s]) failed, " VLIBC_ERR_FMT "\n", tarqvfs_log_fname(smb_fname), VLIBC_ERR_ARGS));
        rc = -1;
        TARQEASAbort(h);
    } else if (TARQEASClose(h) != 0) {
        rc = -1;
    }
    return rc; // the container closes with `c`, keeping errno
}

// A rename between a Finder-information or resource-fork stream and a stream
// of another kind cannot be a plain move: the two live in different stores
// with different shapes (a 60-byte record built around 32 stored bytes, the
// AppleDouble fork, a container entry). Carried out as a container rename it
// would put the data in a container entry that no open reaches and leave the
// old Finder information in place, so it is refused.
bool MixesKinds(const struct smb_filename *src, const struct smb_filename *dst)
{
    StoredName a, b;
    bool nomem = false;
    if (!tarqvfs_get_stream_name(src, &a.name, &nomem) || !tarqvfs_get_stream_name(dst, &b.name, &nomem))
        return false; // left to the container rename, which refuses names it does not take
    const enum tarq_stream_kind ka = tarqvfs_stream_kind(a.name), kb = tarqvfs_stream_kind(b.name);
    return ka != kb;
}

// True when the folder holds nothing but "." / ".." and the store's own
// hidden entries. A folder that cannot be read is left to the next module.
bool OnlyHiddenEntries(const char *path)
{
    DIR *d = opendir(path);
    if (d == nullptr)
        return false;
    bool only_hidden = true, any_hidden = false;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (TARQEAIsHiddenDir(e->d_name)) {
            any_hidden = true;
            continue;
        }
        only_hidden = false;
        break;
    }
    closedir(d);
    return only_hidden && any_hidden;
}

} // namespace

// ---- capabilities and stat --------------------------------------------------

uint32_t tarqvfs_stream_fs_capabilities(struct vfs_handle_struct *handle, enum timestamp_set_resolution *p_ts_res)
{
    uint32_t caps = SMB_VFS_NEXT_FS_CAPABILITIES(handle, p_ts_res);
    const int fstype = tarqvfs_fstype(handle);
    if (fstype != 0 && fstype != 5 && fstype != 18)
        caps |= TARQ_FILE_NAMED_STREAMS;
    return caps;
}

int tarqvfs_stream_stat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
    return tarqvfs_stream_stat_internal(handle, smb_fname, true);
}

int tarqvfs_stream_lstat(struct vfs_handle_struct *handle, struct smb_filename *smb_fname)
{
    if (is_ntfs_stream_smb_fname(smb_fname))
        return tarqvfs_stream_stat_internal(handle, smb_fname, false);
    return SMB_VFS_NEXT_LSTAT(handle, smb_fname);
}

int tarqvfs_stream_fstat(struct vfs_handle_struct *handle, files_struct *fsp, SMB_STRUCT_STAT *sbuf)
{
    SMB_VFS_ASSERT(fsp && fsp->fsp_name);
    if (fsp->fsp_name->stream_name == nullptr) {
        const int rc = SMB_VFS_NEXT_FSTAT(handle, fsp, sbuf);
        const int saved = errno;
        HideDotUnderscore(handle, fsp);
        errno = saved;
        return rc;
    }
    StoredName sname;
    bool nomem = false;
    if (!tarqvfs_get_stream_name(fsp->fsp_name, &sname.name, &nomem))
        return -1;

    struct smb_filename *base = cp_smb_filename(talloc_tos(), fsp->fsp_name);
    if (base == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    TALLOC_FREE(base->stream_name);
    const int rc = lp_posix_pathnames() ? SMB_VFS_LSTAT(fsp->conn, base) : SMB_VFS_STAT(fsp->conn, base);
    if (rc < 0) {
        const int saved = errno;
        TALLOC_FREE(base);
        errno = saved;
        return rc;
    }
    SMB_STRUCT_STAT st = base->st;
    TALLOC_FREE(base);
    st.st_ex_mode |= 0777;
    off_t size = st.st_ex_size;

    struct tarq_stream_fsp *ext = tarqvfs_fsp_ext(handle, fsp);
    struct adouble *ad = ext ? ext->ad : nullptr;
    const enum tarq_stream_kind kind = tarqvfs_stream_kind(sname.name);
    if (ad != nullptr && kind == TARQ_STREAM_KIND_FINDERINFO) {
        TarqAdStep step(ad, fsp->fsp_name->base_name, false);
        size = ad_getentrylen(ad, ADEID_FINDERI) > 0 ? TARQ_AFPINFO_SIZE : 0;
    } else if (ad != nullptr && kind == TARQ_STREAM_KIND_RESOURCE) {
        TarqAdStep step(ad, fsp->fsp_name->base_name, false);
        const off_t r = ad_size(ad, ADEID_RFORK);
        size = r < 0 ? 0 : r;
    } else if (fsp->fh->fd < 0) {
        DEBUG(0, ("call stream_fstat(%s) without open?\n", tarqvfs_log_fsp(fsp)));
    } else {
        TARQEAS *h = ext && ext->eas ? TARQEASOpenCached(ext->eas, TARQEAS_LOCK_READ)
                                     : TARQEASOpen(fsp->fh->fd, TARQEAS_LOCK_READ);
        if (h == nullptr) {
            DEBUG(1, ("TARQEASOpen(%s) failed, %m " VLIBC_ERR_FMT "\n", tarqvfs_log_fsp(fsp), VLIBC_ERR_ARGS));
            return -1;
        }
        const int idx = TARQEASSearch(h, sname.name);
        size = idx >= 0 ? static_cast<off_t>(h->entries[idx].dataLen) : 0;
        (void)TARQEASClose(h); // a read session: nothing to commit
    }
    tarqvfs_stream_stat_record(&st, sname.name, size);
    *sbuf = st;
    return rc;
}

// ---- listing, rename, unlink, rmdir, times ----------------------------------

NTSTATUS tarqvfs_stream_streaminfo(struct vfs_handle_struct *handle, struct files_struct *fsp, const char *fname,
                                   TALLOC_CTX *mem_ctx, unsigned int *pnum_streams, struct stream_struct **pstreams)
{
    SMB_VFS_ASSERT(handle && mem_ctx);
    SMB_VFS_ASSERT((fsp && 0 <= fsp->fh->fd && fsp->fsp_name) || fname);
    SMB_VFS_ASSERT(pnum_streams && pstreams);
    const char *path = fname != nullptr ? fname : fsp->fsp_name->base_name;
    TARQSmbStreamInfoAdouble(handle, path, mem_ctx, pnum_streams, pstreams);
    TARQSmbStreamInfoTarqStream(handle, path, mem_ctx, pnum_streams, pstreams);
    return SMB_VFS_NEXT_STREAMINFO(handle, fsp, fname, mem_ctx, pnum_streams, pstreams);
}

int tarqvfs_stream_rename(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname_src,
                          const struct smb_filename *smb_fname_dst)
{
    if (is_ntfs_stream_smb_fname(smb_fname_src) && is_ntfs_stream_smb_fname(smb_fname_dst)) {
        if (strcmp(smb_fname_src->base_name, smb_fname_dst->base_name) != 0)
            return -1;
        if (MixesKinds(smb_fname_src, smb_fname_dst)) {
            DEBUG(0, ("rename %s(%s => %s) refused: Finder information and the resource fork "
                      "are not container streams\n",
                      tarqvfs_log_name(smb_fname_src->base_name), tarqvfs_log_name(smb_fname_src->stream_name),
                      tarqvfs_log_name(smb_fname_dst->stream_name)));
            errno = EINVAL;
            return -1;
        }
        if (TARQEASRename(smb_fname_src, smb_fname_dst, tarqvfs_fstype(handle)) != 0) {
            const int saved = errno;
            DEBUG(0, ("TARQREARename %s(%s => %s) failed\n", tarqvfs_log_name(smb_fname_src->base_name),
                      tarqvfs_log_name(smb_fname_src->stream_name), tarqvfs_log_name(smb_fname_dst->stream_name)));
            // The client must learn that its stream still has the old name.
            errno = saved;
            return -1;
        }
        return 0;
    }

    char *src_full = realpath(smb_fname_src->base_name, nullptr);
    int rc = SMB_VFS_NEXT_RENAME(handle, smb_fname_src, smb_fname_dst);
    if (rc != 0) {
        const int saved = errno;
        free(src_full);
        errno = saved;
        return rc;
    }
    char *dst_full = realpath(smb_fname_dst->base_name, nullptr);
    static const TARQEA_OPTIONS opts = {1, 0};
    if (src_full == nullptr || dst_full == nullptr || TARQEARename(src_full, dst_full, TARQEA_KIND_ALL, &opts) < 0) {
        const int saved = errno;
        DEBUG(0, ("TARQEARename(%s, %s)(realpath: %s, %s) failed, " VLIBC_ERR_FMT "\n",
                  tarqvfs_log_name(smb_fname_src->base_name), tarqvfs_log_name(smb_fname_dst->base_name),
                  tarqvfs_log_name(src_full), tarqvfs_log_name(dst_full), VLIBC_ERR_ARGS));
        errno = saved;
        rc = -1;
    }
    free(src_full);
    free(dst_full);
    return rc;
}

int tarqvfs_stream_unlink(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname)
{
    StoredName sname;
    bool nomem = false;
    if (!tarqvfs_get_stream_name(smb_fname, &sname.name, &nomem)) {
        if (nomem)
            return -1;
        const int rc = SMB_VFS_NEXT_UNLINK(handle, smb_fname);
        // The streams go with the file: left behind, they would show up on
        // the next file created under this name, which may be anyone's.
        if (rc == 0 && smb_fname->stream_name == nullptr) {
            static const TARQEA_OPTIONS opts = {1, 0};
            if (TARQEARemove(smb_fname->base_name, TARQEA_KIND_ALL, &opts) < 0)
                DEBUG(0, ("TARQEARemove(%s) failed, " VLIBC_ERR_FMT "\n", tarqvfs_log_name(smb_fname->base_name),
                          VLIBC_ERR_ARGS));
        }
        return rc;
    }
    const enum tarq_stream_kind kind = tarqvfs_stream_kind(sname.name);
    if (kind != TARQ_STREAM_KIND_CONTAINER)
        return TARQSmbUnlinkAdouble(handle, smb_fname, kind);
    return TARQSmbUnlinkTarqStream(handle, smb_fname, sname.name);
}

int tarqvfs_stream_rmdir(struct vfs_handle_struct *handle, const char *path)
{
    SMB_VFS_ASSERT(path);
    if (OnlyHiddenEntries(path)) {
        char eadir[TARQ_STREAM_PATH_MAX];
        const int n = snprintf(eadir, sizeof eadir, "%s/" TARQEA_HIDDEN_DIR, path);
        // A cut path would name some other folder: remove nothing then.
        if (n < 0 || static_cast<size_t>(n) >= sizeof eadir) {
            DEBUG(0, ("remove [%s/@eaDir] failed\n", tarqvfs_log_name(path)));
        } else {
            // "--" so that a folder whose name starts with '-' stays an operand.
            char *const argv[] = {const_cast<char *>("/bin/rm"), const_cast<char *>("-rf"), const_cast<char *>("--"),
                                  eadir, nullptr};
            if (VLIBCExecv("/bin/rm", argv, 1) != 0)
                DEBUG(0, ("remove [%s/@eaDir] failed\n", tarqvfs_log_name(path)));
        }
    }
    const int rc = SMB_VFS_NEXT_RMDIR(handle, path);
    if (rc < 0)
        return rc;
    static const TARQEA_OPTIONS opts = {1, 0};
    if (TARQEARemove(path, TARQEA_KIND_ALL, &opts) < 0) {
        become_root();
        if (TARQEARemove(path, TARQEA_KIND_ALL, &opts) < 0)
            DEBUG(0, ("TARQEARemove(%s) failed, " VLIBC_ERR_FMT "\n", tarqvfs_log_name(path), VLIBC_ERR_ARGS));
        unbecome_root();
    }
    return rc;
}

int tarqvfs_stream_ntimes(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname,
                          struct smb_file_time *ft)
{
    if (!is_ntfs_stream_smb_fname(smb_fname))
        return SMB_VFS_NEXT_NTIMES(handle, smb_fname, ft);
    DEBUG(3, ("WARN: call ntimes on stream\n"));

    const int fstype = tarqvfs_fstype(handle);
    char eapath[TARQ_STREAM_PATH_MAX] = "";
    const int prc = tarqvfs_flavour(fstype) == TARQEA_FLAVOUR_ADFS
                        ? tarqvfs_eapath_adfs(smb_fname->base_name, TARQEA_NAME_RESOURCE, eapath)
                        : tarqvfs_eapath(smb_fname->base_name, TARQEA_NAME_RESOURCE, eapath);
    if (prc < 0 || eapath[0] == '\0') {
        DEBUG(0, ("tarqvfs_eapath(EASTREAM, %s, %s) failed, " VLIBC_ERR_FMT "\n",
                  tarqvfs_log_name(smb_fname->base_name), TARQEA_NAME_RESOURCE, VLIBC_ERR_ARGS));
        return -1;
    }

    // The part of the stream name between its first ':' and the next one.
    const char *part = smb_fname->stream_name + 1;
    const char *colon = strchr_m(part, ':');
    const size_t part_len = colon ? static_cast<size_t>(colon - part) : strlen(part);
    std::string p(part, part_len);
    const size_t nchars = [&] {
        size_t c = 0;
        for (unsigned char ch : p)
            c += (ch & 0xC0) != 0x80;
        return c;
    }();
    bool afp = false;
    for (const char *cand : {"AFP_AfpInfo", ":AFP_AfpInfo:$DATA", "AFP_Resource", ":AFP_Resource:$DATA"})
        if (strncasecmp_m(p.c_str(), cand, nchars) == 0) {
            afp = true;
            break;
        }
    if (afp) {
        struct adouble ad;
        tarqvfs_ad_init(&ad, fstype);
        if (ad_open(&ad, smb_fname->base_name, TARQ_AD_OPEN_TIMES, 0777) != 0) {
            DEBUG(0, ("ad_open failed\n"));
            return -1;
        }
        if (ad_meta_fileno(&ad) < 0) {
            DEBUG(0, ("ad_meta_fileno failed\n"));
            ad_close(&ad, ADFLAGS_HF);
            return -1;
        }
        {
            // The date is one field of the header: written back within one
            // locked step so that no other process's change is undone.
            TarqAdStep step(&ad, smb_fname->base_name, true);
            const time_t t = convert_timespec_to_time_t(ft->mtime);
            if (!step.ok() || ad_setdate(&ad, AD_DATE_MODIFY | AD_DATE_UNIX, static_cast<uint32_t>(t)) != 0) {
                DEBUG(0, ("ad_setdate failed\n"));
                ad_close(&ad, ADFLAGS_HF);
                return -1;
            }
            (void)ad_flush(&ad);
        }
        ad_close(&ad, ADFLAGS_HF);
    }

    struct smb_filename *copy = cp_smb_filename(talloc_tos(), smb_fname);
    if (copy == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    TALLOC_FREE(copy->base_name);
    TALLOC_FREE(copy->stream_name);
    copy->base_name = talloc_strdup(copy, eapath);
    if (copy->base_name == nullptr) {
        TALLOC_FREE(copy);
        errno = ENOMEM;
        return -1;
    }
    const int rc = SMB_VFS_NEXT_NTIMES(handle, copy, ft);
    const int saved = errno;
    TALLOC_FREE(copy);
    errno = saved;
    return rc;
}
