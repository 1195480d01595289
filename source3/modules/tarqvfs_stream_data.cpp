// Stream data operations: open, close, read and write (positional and plain),
// seek, truncate, flush and receive.
//
// Finder information and the resource fork are served from the AppleDouble
// handle that an open keeps in the file's slot; every other stream is an
// entry of the file's "TarqEAStream" container, locked per call so that each
// read or write of another server process sees a whole earlier write.
//
// Sections: helpers (the open file's slot, sessions, stored names, AFP
// info); open and close; reads and writes (positional and plain, seek);
// truncate, flush and receive.
#include "vfs_tarq_stream.h"

#include <cstring>
#include <initializer_list>

#include "vlibc/error.h"

// ---- helpers: the open file's slot, sessions, stored names, AFP info --------

namespace {

struct tarq_stream_fsp **ExtSlot(struct vfs_handle_struct *handle, files_struct *fsp)
{
    return reinterpret_cast<struct tarq_stream_fsp **>(VFS_FSP_SLOT(handle, fsp));
}

struct adouble *HeldAd(struct vfs_handle_struct *handle, files_struct *fsp)
{
    struct tarq_stream_fsp *ext = *ExtSlot(handle, fsp);
    return ext ? ext->ad : nullptr;
}

// A container session on the open stream: through its cache when it has one.
TARQEAS *OpenSession(struct vfs_handle_struct *handle, files_struct *fsp, int lock)
{
    struct tarq_stream_fsp *ext = *ExtSlot(handle, fsp);
    if (ext != nullptr && ext->eas != nullptr)
        return TARQEASOpenCached(ext->eas, lock);
    return TARQEASOpen(fsp->fh->fd, lock);
}

// Set while a stream open tries the store as the client's user: a refusal
// then is not logged, since the open tries again as root (tarqvfs_stream_open).
thread_local bool t_userTry = false;

// Whether an open's failure (errno as it failed) is worth a log line.
bool LogOpenFailure() { return !(t_userTry && (errno == EACCES || errno == EPERM)); }

// Frees the stored name on every return path of an operation.
struct StoredName {
    char *name = nullptr;
    ~StoredName() { TALLOC_FREE(name); }
};

int TARQSmbOpenAdouble(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname, files_struct *fsp,
                       int flags)
{
    struct tarq_stream_fsp **ppad = fsp ? ExtSlot(handle, fsp) : nullptr;
    SMB_VFS_ASSERT(smb_fname && ppad);

    const int fstype = tarqvfs_fstype(handle);
    auto *ext = talloc_zero(nullptr, struct tarq_stream_fsp);
    auto *ad = ext ? static_cast<struct adouble *>(talloc_zero_size(ext, sizeof(struct adouble))) : nullptr;
    if (ad == nullptr) {
        DEBUG(0, ("tarqvfs_stream: out of memory!\n\n"));
        TALLOC_FREE(ext);
        errno = ENOMEM;
        return -1;
    }
    TarqADInit(ad, 0, fstype);

    int adflags = (flags & O_ACCMODE) == O_RDONLY ? TARQ_AD_OPEN_READ : TARQ_AD_OPEN_WRITE;
    int rc = ad_open(ad, smb_fname->base_name, adflags, 0777);
    if (rc != 0 && (errno == ENODATA || errno == ENOENT)) {
        adflags = TARQ_AD_OPEN_WRITE;
        rc = ad_open(ad, smb_fname->base_name, adflags, 0777);
    }
    if (rc != 0) {
        const int saved = errno;
        if (LogOpenFailure())
            DEBUG(0, ("ad_open failed!\n\n"));
        TALLOC_FREE(ext);
        errno = saved;
        return -1;
    }
    // Written back within one locked step: a flush of the header as ad_open
    // read it would undo what another process changed since.
    if (tarqvfs_ad_writable(ad)) {
        TarqAdStep step(ad, smb_fname->base_name, true);
        if (step.ok())
            (void)ad_flush(ad);
    } else {
        (void)ad_flush(ad);
    }

    const int eaflags = adflags == TARQ_AD_OPEN_WRITE ? (O_CREAT | O_RDWR) : O_RDONLY;
    const int fd = tarqvfs_eaopen_share(fstype, smb_fname->base_name, TARQEA_NAME_RESOURCE, eaflags);
    if (fd < 0) {
        const int saved = errno;
        if (LogOpenFailure())
            DEBUG(0, ("tarqvfs_eaopen(EASTREAM, %s, RFORK, C+RW) failed, %m, " VLIBC_ERR_FMT "\n",
                      tarqvfs_log_name(smb_fname->base_name), VLIBC_ERR_ARGS));
        ad_close(ad, TARQ_AD_CLOSE_ALL);
        TALLOC_FREE(ext);
        errno = saved;
        return -1;
    }
    ext->ad = ad;
    *ppad = ext;
    return fd;
}

int TARQSmbOpenTarqStream(struct vfs_handle_struct *handle, const struct smb_filename *smb_fname, files_struct *fsp,
                          const char *sname, int flags, int fstype)
{
    const int eaflags = (flags & O_ACCMODE) == O_RDONLY ? O_RDONLY : (O_CREAT | O_RDWR);
    int fd = tarqvfs_eaopen_share(fstype, smb_fname->base_name, TARQEA_NAME_STREAM, eaflags);
    if (fd < 0 && errno == ENOENT)
        fd = tarqvfs_eaopen_share(fstype, smb_fname->base_name, TARQEA_NAME_STREAM, O_CREAT | O_RDWR);
    if (fd < 0) {
        if (LogOpenFailure()) {
            const int saved = errno;
            DEBUG(0, ("tarqvfs_eaopen(EASTREAM, %s, EASTREAM, C+RW) failed, %m, " VLIBC_ERR_FMT "\n",
                      tarqvfs_log_name(smb_fname->base_name), VLIBC_ERR_ARGS));
            errno = saved;
        }
        return fd;
    }
    // The container cache lives in the open file's slot until close, so
    // that each request re-reads the index only when another session
    // changed it. Without memory for it every request opens a plain session.
    struct tarq_stream_fsp *ext = nullptr;
    if (fsp != nullptr) {
        ext = talloc_zero(nullptr, struct tarq_stream_fsp);
        if (ext != nullptr && (ext->eas = TARQEASCacheNew(fd)) == nullptr)
            TALLOC_FREE(ext);
    }
    auto fail = [&](int saved) {
        if (ext != nullptr) {
            TARQEASCacheFree(ext->eas);
            TALLOC_FREE(ext);
        }
        close(fd);
        errno = saved;
        return -1;
    };
    auto session = [&](int lock) { return ext ? TARQEASOpenCached(ext->eas, lock) : TARQEASOpen(fd, lock); };
    if (flags & O_CREAT) {
        TARQEAS *h = session(TARQEAS_LOCK_WRITE);
        if (h == nullptr) {
            const int saved = errno;
            DEBUG(1, ("TARQEASOpen(%s, F_WRLCK) failed, %m " VLIBC_ERR_FMT "\n", tarqvfs_log_name(smb_fname->base_name),
                      VLIBC_ERR_ARGS));
            return fail(saved);
        }
        if (TARQEASWrite(h, sname, nullptr, 0, 0, TARQEAS_WRITE_CREATE) == -1) {
            DEBUG(0, ("TARQEASWrite(%s) failed, " VLIBC_ERR_FMT "\n", tarqvfs_log_fname(smb_fname), VLIBC_ERR_ARGS));
            TARQEASAbort(h);
        } else {
            // As with a failed create just above, the open itself goes on;
            // a failed commit leaves the container as it was.
            (void)TARQEASClose(h);
        }
    } else {
        TARQEAS *h = session(TARQEAS_LOCK_READ);
        if (h == nullptr) {
            const int saved = errno;
            DEBUG(1, ("TARQEASOpen(%s, F_RDLCK) failed, %m" VLIBC_ERR_FMT "\n", tarqvfs_log_name(smb_fname->base_name),
                      VLIBC_ERR_ARGS));
            return fail(saved);
        }
        const int idx = TARQEASSearch(h, sname);
        const int saved = errno;
        (void)TARQEASClose(h); // a read session: nothing to commit
        if (idx < 0)
            return fail(saved);
    }
    if (ext != nullptr)
        *ExtSlot(handle, fsp) = ext;
    return fd;
}

// The AfpInfo record around the 32 stored bytes of Finder information.
void BuildAfpInfo(unsigned char rec[TARQ_AFPINFO_SIZE], const char *finder_info)
{
    std::memset(rec, 0, TARQ_AFPINFO_SIZE);
    const unsigned char head[16] = {'A', 'F', 'P', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    std::memcpy(rec, head, sizeof head);
    std::memcpy(rec + TARQ_AFPINFO_FI_OFF, finder_info, TARQ_FINDERINFO_SIZE);
}

ssize_t TARQSmbReadAfpFinderInfo(struct adouble *ad, files_struct *fsp, void *data, size_t n, off_t offset)
{
    if (ad == nullptr || fsp->fsp_name == nullptr) {
        DEBUG(0, ("Bad Parameter\n"));
        return -1;
    }
    if (offset < 0) { // never index before the record
        errno = EINVAL;
        return -1;
    }
    if (offset > TARQ_AFPINFO_SIZE)
        return 0;
    TarqAdStep step(ad, fsp->fsp_name->base_name, false);
    if (!step.ok())
        return -1;
    const char *fi = ad_entry(ad, ADEID_FINDERI);
    if (fi == nullptr)
        return -1;
    unsigned char rec[TARQ_AFPINFO_SIZE];
    BuildAfpInfo(rec, fi);
    size_t count = static_cast<size_t>(TARQ_AFPINFO_SIZE - offset);
    if (n < count)
        count = n;
    if (count == 0)
        return 0;
    std::memcpy(data, rec + offset, count);
    return static_cast<ssize_t>(count);
}

ssize_t TARQSmbWriteAfpFinderInfo(struct adouble *ad, files_struct *fsp, const void *data, size_t n, off_t offset)
{
    if (ad == nullptr || fsp->fsp_name == nullptr) {
        DEBUG(0, ("Bad Parameter\n"));
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    const uint64_t off = static_cast<uint64_t>(offset);
    const uint64_t end = off + n;
    if (end < TARQ_AFPINFO_FI_OFF || off > 48)
        return static_cast<ssize_t>(n);
    const unsigned char *src = static_cast<const unsigned char *>(data);
    uint64_t target, count;
    if (off < TARQ_AFPINFO_FI_OFF) {
        src += TARQ_AFPINFO_FI_OFF - off;
        target = 0;
        count = end - TARQ_AFPINFO_FI_OFF;
    } else {
        target = off - TARQ_AFPINFO_FI_OFF;
        count = n;
    }
    if (target + count > TARQ_FINDERINFO_SIZE)
        count = TARQ_FINDERINFO_SIZE - target;

    TarqAdStep step(ad, fsp->fsp_name->base_name, true);
    if (!step.ok())
        return -1;
    const off_t entry_off = ad_getentryoff(ad, ADEID_FINDERI);
    if (entry_off == 0) {
        DEBUG(0, ("invalid finder info offset %zd\n", (ssize_t)0));
        return -1;
    }
    ad_setentrylen(ad, ADEID_FINDERI, TARQ_FINDERINFO_SIZE);
    if (count > 0)
        std::memcpy(ad->ad_data + entry_off + target, src, count);
    if (ad_flush(ad) < 0)
        return -1;
    return static_cast<ssize_t>(n);
}

// The store keeps offsets and lengths of entries in 32 bits; a request that
// reaches past that must fail rather than land at a wrapped offset.
bool FitsContainer(uint64_t off, uint64_t len) { return off <= TARQEAS_MAX_LENGTH && len <= TARQEAS_MAX_LENGTH - off; }

} // namespace

// ---- open and close ---------------------------------------------------------

struct tarq_stream_fsp *tarqvfs_fsp_ext(struct vfs_handle_struct *handle, files_struct *fsp)
{
    return *ExtSlot(handle, fsp);
}

namespace {

// A stream is never more open than its file, whenever it is opened: reading
// needs read access to the base file and writing needs write access, as the
// server's current user (effective ids, supplementary groups and ACLs, as
// the kernel judges an open), so a chmod of the file counts at once; the
// store's own files follow the file's mode only as of its last write to
// them. The file is asked by the name the server resolved, relative to the
// share: the store finds the file's EA data by that name right after, so a
// descriptor of the file would bind nothing more, and its open and close
// cost more than the rest of the check (see the design notes). 0, or -1
// with errno (EACCES).
int CheckBaseAccess(const struct smb_filename *smb_fname, int flags)
{
    const char *base = smb_fname->base_name[0] != '\0' ? smb_fname->base_name : ".";
    const int acc = flags & O_ACCMODE;
    const int want = acc == O_RDONLY ? R_OK : acc == O_WRONLY ? W_OK : R_OK | W_OK;
    return faccessat(AT_FDCWD, base, want, AT_EACCESS);
}

} // namespace

int tarqvfs_stream_open(struct vfs_handle_struct *handle, struct smb_filename *smb_fname, files_struct *fsp, int flags,
                        mode_t mode)
{
    StoredName sname;
    bool nomem = false;
    if (!tarqvfs_get_stream_name(smb_fname, &sname.name, &nomem)) {
        if (nomem)
            return -1;
        return SMB_VFS_NEXT_OPEN(handle, smb_fname, fsp, flags, mode);
    }
    // A name longer than a client may give is refused here, before anything
    // is made for it (the store would take it, the server's other paths not).
    if (!tarqvfs_stream_name_fits(sname.name)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (CheckBaseAccess(smb_fname, flags) != 0)
        return -1;
    const auto openStream = [&]() {
        switch (tarqvfs_stream_kind(sname.name)) {
        case TARQ_STREAM_KIND_FINDERINFO:
        case TARQ_STREAM_KIND_RESOURCE:
            return TARQSmbOpenAdouble(handle, smb_fname, fsp, flags);
        case TARQ_STREAM_KIND_CONTAINER:
            break;
        }
        return TARQSmbOpenTarqStream(handle, smb_fname, fsp, sname.name, flags, tarqvfs_fstype(handle));
    };
    t_userTry = true;
    int fd = openStream();
    t_userTry = false;
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        // With the file's access settled, what the user may not do in the
        // store is done as root: make "@eaDir" in a folder of another
        // owner, make the EA folder of a file they may write but do not own,
        // reach EA files whose modes lag behind the file's, set aside what
        // another user planted. The store hands what it makes to the file's
        // (or the folder's) owner, so it ends up as if that owner made it.
        become_root();
        fd = openStream();
        unbecome_root(); // keeps errno
    }
    return fd;
}

int tarqvfs_stream_close(struct vfs_handle_struct *handle, files_struct *fsp)
{
    SMB_VFS_ASSERT(fsp && fsp->fsp_name);
    struct tarq_stream_fsp **pext = ExtSlot(handle, fsp);
    if (*pext != nullptr) {
        if ((*pext)->ad != nullptr && ad_close((*pext)->ad, TARQ_AD_CLOSE_ALL) != 0)
            DEBUG(0, ("close [%s] ad failed\n", tarqvfs_log_fsp(fsp)));
        TARQEASCacheFree((*pext)->eas); // before the descriptor goes
        TALLOC_FREE(*pext);
        *pext = nullptr;
    }
    return SMB_VFS_NEXT_CLOSE(handle, fsp);
}

// ---- reads and writes -------------------------------------------------------

ssize_t tarqvfs_stream_pread(struct vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n, off_t offset)
{
    StoredName sname;
    bool nomem = false;
    if (!tarqvfs_get_stream_name(fsp->fsp_name, &sname.name, &nomem)) {
        if (nomem)
            return -1;
        return SMB_VFS_NEXT_PREAD(handle, fsp, data, n, offset);
    }
    // The whole buffer must read as zeros where the read put nothing. For a
    // container stream only the part past what was read is cleared, after the
    // read (the same result without writing every byte twice).
    const enum tarq_stream_kind kind = tarqvfs_stream_kind(sname.name);
    if (kind != TARQ_STREAM_KIND_CONTAINER)
        std::memset(data, 0, n);

    struct adouble *ad = HeldAd(handle, fsp);
    ssize_t rc = -1;
    switch (kind) {
    case TARQ_STREAM_KIND_RESOURCE:
        if (ad == nullptr || fsp->fsp_name == nullptr) {
            DEBUG(0, ("Bad Parameter\n"));
            rc = -1;
        } else if (TarqAdStep step(ad, fsp->fsp_name->base_name, false); !step.ok()) {
            rc = -1;
        } else {
            rc = ad_read(ad, ADEID_RFORK, offset, static_cast<char *>(data), n);
        }
        break;
    case TARQ_STREAM_KIND_FINDERINFO:
        rc = TARQSmbReadAfpFinderInfo(ad, fsp, data, n, offset);
        break;
    case TARQ_STREAM_KIND_CONTAINER:
        if (fsp->fh->fd < 0 || offset < 0) {
            std::memset(data, 0, n);
            errno = fsp->fh->fd < 0 ? EBADF : EINVAL;
            rc = -1;
            break;
        }
        if (struct tarq_stream_fsp *ext = *ExtSlot(handle, fsp); ext != nullptr && ext->eas != nullptr) {
            // One read session, without the lock while no writer commits.
            rc = TARQEASReadCached(ext->eas, sname.name, data, n, static_cast<uint64_t>(offset));
        } else if (TARQEAS *h = TARQEASOpen(fsp->fh->fd, TARQEAS_LOCK_READ); h == nullptr) {
            DEBUG(1, ("TARQEASOpen(F_RDLCK) failed %m\n"));
            rc = -1;
        } else {
            rc = TARQEASRead(h, sname.name, data, n, static_cast<uint64_t>(offset));
            const int saved = errno;
            (void)TARQEASClose(h); // a read session: nothing to commit
            errno = saved;
        }
        {
            const size_t done = rc > 0 ? static_cast<size_t>(rc) : 0;
            if (done < n)
                std::memset(static_cast<char *>(data) + done, 0, n - done);
        }
        break;
    }
    if (rc < 0)
        DEBUG(0, ("pread([%s], n=%llu, off=%llu) failed, " VLIBC_ERR_FMT "\n", tarqvfs_log_fsp(fsp),
                  (unsigned long long)n, (unsigned long long)offset, VLIBC_ERR_ARGS));
    return rc;
}

ssize_t tarqvfs_stream_pwrite(struct vfs_handle_struct *handle, files_struct *fsp, const void *data, size_t n,
                              off_t offset)
{
    StoredName sname;
    bool nomem = false;
    if (!tarqvfs_get_stream_name(fsp->fsp_name, &sname.name, &nomem)) {
        if (nomem)
            return -1;
        return SMB_VFS_NEXT_PWRITE(handle, fsp, data, n, offset);
    }
    struct adouble *ad = HeldAd(handle, fsp);
    ssize_t rc = -1;
    switch (tarqvfs_stream_kind(sname.name)) {
    case TARQ_STREAM_KIND_RESOURCE:
        if (ad == nullptr || fsp->fsp_name == nullptr) {
            DEBUG(0, ("Bad Parameter\n"));
            rc = -1;
        } else if (TarqAdStep step(ad, fsp->fsp_name->base_name, true); !step.ok()) {
            rc = -1;
        } else {
            rc = ad_write(ad, ADEID_RFORK, offset, 0, static_cast<const char *>(data), n);
            (void)ad_flush(ad);
        }
        break;
    case TARQ_STREAM_KIND_FINDERINFO:
        rc = TARQSmbWriteAfpFinderInfo(ad, fsp, data, n, offset);
        break;
    case TARQ_STREAM_KIND_CONTAINER:
        if (fsp->fh->fd < 0) {
            DEBUG(0, ("param error\n"));
            rc = -1;
            break;
        }
        if (offset < 0 || !FitsContainer(static_cast<uint64_t>(offset), n)) {
            errno = EFBIG;
            rc = -1;
            break;
        }
        if (TARQEAS *h = OpenSession(handle, fsp, TARQEAS_LOCK_WRITE); h == nullptr) {
            DEBUG(1, ("TARQEASOpen failed, %m " VLIBC_ERR_FMT "\n", VLIBC_ERR_ARGS));
            rc = -1;
        } else {
            rc = TARQEASWrite(h, sname.name, data, static_cast<uint32_t>(n), static_cast<uint32_t>(offset),
                              TARQEAS_WRITE_DATA);
            if (rc < 0) {
                TARQEASAbort(h); // a failed write leaves the stream as it was
            } else if (TARQEASClose(h) != 0) {
                rc = -1; // the write exists only once the session is committed
            }
        }
        break;
    }
    if (rc < 0)
        DEBUG(0, ("pwrite([%s], n=%llu, off=%llu) failed, " VLIBC_ERR_FMT "\n", tarqvfs_log_fsp(fsp),
                  (unsigned long long)n, (unsigned long long)offset, VLIBC_ERR_ARGS));
    return rc;
}

ssize_t tarqvfs_stream_read(struct vfs_handle_struct *handle, files_struct *fsp, void *data, size_t n)
{
    if (is_ntfs_stream_smb_fname(fsp->fsp_name))
        return SMB_VFS_PREAD(fsp, data, n, 0);
    return SMB_VFS_NEXT_READ(handle, fsp, data, n);
}

ssize_t tarqvfs_stream_write(struct vfs_handle_struct *handle, files_struct *fsp, const void *data, size_t n)
{
    if (is_ntfs_stream_smb_fname(fsp->fsp_name))
        return SMB_VFS_PWRITE(fsp, data, n, 0);
    return SMB_VFS_NEXT_WRITE(handle, fsp, data, n);
}

off_t tarqvfs_stream_lseek(struct vfs_handle_struct *handle, files_struct *fsp, off_t offset, int whence)
{
    if (is_ntfs_stream_smb_fname(fsp->fsp_name)) {
        DEBUG(0, ("lseek([%s]) is illegal\n", tarqvfs_log_fsp(fsp)));
        return -1;
    }
    return SMB_VFS_NEXT_LSEEK(handle, fsp, offset, whence);
}

// ---- truncate, flush, receive -----------------------------------------------

int tarqvfs_stream_ftruncate(struct vfs_handle_struct *handle, files_struct *fsp, off_t len)
{
    StoredName sname;
    bool nomem = false;
    if (!tarqvfs_get_stream_name(fsp->fsp_name, &sname.name, &nomem)) {
        if (nomem)
            return -1;
        return SMB_VFS_NEXT_FTRUNCATE(handle, fsp, len);
    }
    struct adouble *ad = HeldAd(handle, fsp);
    const enum tarq_stream_kind kind = tarqvfs_stream_kind(sname.name);
    if (ad != nullptr && kind == TARQ_STREAM_KIND_RESOURCE) {
        TarqAdStep step(ad, fsp->fsp_name->base_name, true);
        if (!step.ok())
            return -1;
        const int rc = ad_rtruncate(ad, fsp->fsp_name->base_name, len);
        (void)ad_flush(ad);
        return rc;
    }
    if (ad != nullptr && kind == TARQ_STREAM_KIND_FINDERINFO) {
        // Finder information has a fixed size: any truncation removes it.
        TarqAdStep step(ad, fsp->fsp_name->base_name, true);
        if (!step.ok())
            return -1;
        ad_setentrylen(ad, ADEID_FINDERI, 0);
        (void)ad_flush(ad);
        return 0;
    }
    if (fsp->fh->fd < 0) {
        DEBUG(0, ("EA ftruncate error [%s]\n", tarqvfs_log_fsp(fsp)));
        return -1;
    }
    if (len < 0 || static_cast<uint64_t>(len) > TARQEAS_MAX_LENGTH) {
        errno = len < 0 ? EINVAL : EFBIG;
        return -1;
    }
    TARQEAS *h = OpenSession(handle, fsp, TARQEAS_LOCK_WRITE);
    if (h == nullptr) {
        DEBUG(1, ("TARQEASOpen(%s) failed, %m " VLIBC_ERR_FMT "\n", tarqvfs_log_fsp(fsp), VLIBC_ERR_ARGS));
        return -1;
    }
    int rc = TARQEASTruncate(h, sname.name, static_cast<uint32_t>(len));
    if (rc == -1) {
        DEBUG(0, ("TARQEASTruncate([%s]) failed, " VLIBC_ERR_FMT "\n", tarqvfs_log_fsp(fsp), VLIBC_ERR_ARGS));
        TARQEASAbort(h);
    } else if (TARQEASClose(h) != 0) {
        rc = -1;
    }
    return rc;
}

int tarqvfs_stream_fsync(struct vfs_handle_struct *handle, files_struct *fsp)
{
    struct adouble *held = HeldAd(handle, fsp);
    if (held != nullptr) {
        if (tarqvfs_ad_writable(held)) {
            TarqAdStep step(held, fsp->fsp_name->base_name, true);
            if (step.ok())
                (void)ad_flush(held);
        } else {
            (void)ad_flush(held);
        }
        for (int fd : {ad_data_fileno(held), ad_reso_fileno(held), ad_meta_fileno(held)})
            if (fd >= 0)
                (void)fsync(fd);
    } else if (fsp->fsp_name != nullptr) {
        struct adouble ad;
        tarqvfs_ad_init(&ad, tarqvfs_fstype(handle));
        if (ad_open(&ad, fsp->fsp_name->base_name, TARQ_AD_OPEN_READ, 0777) == 0) {
            for (int fd : {ad_data_fileno(&ad), ad_reso_fileno(&ad), ad_meta_fileno(&ad)})
                if (fd >= 0)
                    (void)fsync(fd);
            ad_close(&ad, TARQ_AD_CLOSE_ALL);
        }
    }
    return SMB_VFS_NEXT_FSYNC(handle, fsp);
}

ssize_t tarqvfs_stream_recvfile(struct vfs_handle_struct *handle, int fromfd, files_struct *tofsp, off_t offset,
                                size_t count)
{
    if (!is_ntfs_stream_smb_fname(tofsp->fsp_name))
        return SMB_VFS_NEXT_RECVFILE(handle, fromfd, tofsp, offset, count);
    if (count == 0)
        return 0;
    char *buf = static_cast<char *>(talloc_size(talloc_tos(), count));
    bool ok = buf != nullptr;
    size_t got = 0;
    while (ok && got < count) {
        const ssize_t r = sys_read(fromfd, buf + got, count - got);
        if (r <= 0)
            ok = false;
        else
            got += static_cast<size_t>(r);
    }
    if (ok && SMB_VFS_PWRITE(tofsp, buf, count, offset) < 0)
        ok = false;
    if (!ok) {
        DEBUG(0, ("recvfile(fd=[%d] tofsp=[%s], off=[%llu], c=[%zd]) failed \n", fromfd, tarqvfs_log_fsp(tofsp),
                  (unsigned long long)offset, (ssize_t)count));
        TALLOC_FREE(buf);
        return -1;
    }
    TALLOC_FREE(buf);
    return static_cast<ssize_t>(count);
}
