// AppleDouble version 2 metadata in the "TarqResource" EA file.
//
//   0   magic 0x00051607        4  version 0x00020000   8  16 bytes filler
//   24  number of entries n     26 n descriptors {id, offset, length}, big-endian
//   ... entry data; the resource fork (id 2) is the last entry, so that it
//   can grow to the end of the file without moving anything.
//
// The header (everything before the resource fork) is read into the handle
// whole and written back whole by ad_flush, under a short OFD byte-range
// lock so that a reader in another process never sees half of a write. The
// resource fork is read and written in place; its length field is written
// at once so that a fork that grew is never shown shorter than it is.
//
// A short lock per call is not enough for a change: a caller that rereads
// the header, changes its copy and flushes it would write back whatever
// another process changed in between. TarqADLock holds the same lock across
// such a sequence; while a handle holds it, the per-call locks are skipped.
//
// Sections: locks and descriptors; the header (entries, layout, parsing,
// encoding); file access; public calls (init, locks, open, close, refresh,
// flush); public calls on entries, forks and dates.
#include "tarq/adouble.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarq/eastore.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/fd.h"

namespace {

constexpr uint32_t kHeaderFixed = 26; // magic, version, filler, count
constexpr uint32_t kDescBytes = 12;
constexpr uint32_t kDateDelta = 946684800; // 2000-01-01 00:00 UTC in Unix time
constexpr uint32_t kDateNever = 0x80000000u;

// ---- locks and descriptors --------------------------------------------------

int Fail(int err, uint32_t code, const char *file, int line)
{
    VLIBCErrSet(code, file, line);
    errno = err;
    return -1;
}
#define FAIL(err, code) Fail((err), (code), __FILE_NAME__, __LINE__)

uint32_t GetBE32(const unsigned char *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void PutBE32(unsigned char *p, uint32_t v)
{
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

int HeaderLock(int fd, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = AD_DATASZ_MAX;
    int rc;
    do {
        rc = fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

int HeaderFd(const adouble *ad);

// The per-call lock of a handle's header: nothing to do while the handle
// holds TarqADLock's lock of at least that strength. A write under a held
// read lock is refused: raising an OFD lock is not atomic, and dropping it
// for the write would end the caller's one step.
int CallLock(const adouble *ad, short type)
{
    if (ad->ad_held_lock == TARQ_AD_LOCK_WRITE)
        return 0;
    if (ad->ad_held_lock == TARQ_AD_LOCK_READ) {
        if (type == F_WRLCK) {
            errno = EDEADLK;
            return -1;
        }
        return 0;
    }
    return HeaderLock(HeaderFd(ad), type);
}

void CallUnlock(const adouble *ad)
{
    if (ad->ad_held_lock == 0)
        HeaderLock(HeaderFd(ad), F_UNLCK);
}

void CloseFd(ad_fd &f)
{
    vlibc::Fd(f.adf_fd).Reset(); // the handle keeps plain descriptors (a C struct)
    f.adf_fd = -1;
    f.adf_flags = 0;
}

// ---- the header: entries, layout, parsing, encoding -------------------------

int FindIdx(const adouble *ad, int eid)
{
    for (uint32_t i = 0; i < ad->ad_nentries; ++i)
        if (ad->ad_eid[i].ade_id == uint32_t(eid))
            return int(i);
    return -1;
}

// Bytes the header reserves for entry i: up to the next entry's data, or the
// resource fork, or the end of the header buffer.
uint32_t Room(const adouble *ad, int i, uint32_t limit)
{
    const ad_entry_desc &e = ad->ad_eid[i];
    uint32_t next = limit;
    for (uint32_t k = 0; k < ad->ad_nentries; ++k) {
        const ad_entry_desc &o = ad->ad_eid[k];
        if (int(k) == i)
            continue;
        if (o.ade_off >= e.ade_off && (o.ade_len > 0 || o.ade_id == ADEID_RFORK) && o.ade_off < next)
            next = o.ade_off;
    }
    return next > e.ade_off ? next - e.ade_off : 0;
}

uint32_t RoomLimit(const adouble *ad)
{
    const int r = FindIdx(ad, ADEID_RFORK);
    return r >= 0 ? ad->ad_eid[r].ade_off : AD_DATASZ_MAX;
}

// Checks a header (as held in `ad`) against the rules in README.md. fileSize
// is the size of the file it came from (UINT64_MAX when checking before a
// write, where only the layout matters).
bool LayoutOk(const adouble *ad, uint64_t fileSize)
{
    const uint32_t n = ad->ad_nentries;
    if (n > AD_ENTRIES_MAX)
        return false;
    const uint64_t tableEnd = kHeaderFixed + uint64_t(kDescBytes) * n;
    const int r = FindIdx(ad, ADEID_RFORK);
    const uint64_t limit = r >= 0 ? ad->ad_eid[r].ade_off : AD_DATASZ_MAX;
    if (limit > AD_DATASZ_MAX || tableEnd > limit)
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        const ad_entry_desc &e = ad->ad_eid[i];
        if (e.ade_id == 0 || e.ade_off < tableEnd || uint64_t(e.ade_off) + e.ade_len > fileSize)
            return false;
        for (uint32_t k = i + 1; k < n; ++k)
            if (ad->ad_eid[k].ade_id == e.ade_id)
                return false;
        if (int(i) == r)
            continue;
        if (uint64_t(e.ade_off) + e.ade_len > limit)
            return false;
        for (uint32_t k = 0; k < n; ++k) { // no two entries share a byte
            const ad_entry_desc &o = ad->ad_eid[k];
            if (k == i || int(k) == r || !e.ade_len || !o.ade_len)
                continue;
            if (e.ade_off < o.ade_off + o.ade_len && o.ade_off < e.ade_off + e.ade_len)
                return false;
        }
    }
    // Finder information is always addressable as 32 bytes (the header keeps
    // the room even while its length is 0), and never longer than its room.
    const int f = FindIdx(ad, ADEID_FINDERI);
    if (f >= 0) {
        const uint32_t room = Room(ad, f, uint32_t(limit));
        if (room < ADEDLEN_FINDERI || ad->ad_eid[f].ade_len > room)
            return false;
    }
    return true;
}

// Parses `len` bytes read from a file of fileSize bytes into ad. The handle
// is changed only when the header is valid.
bool Parse(adouble *ad, const unsigned char *buf, size_t len, uint64_t fileSize)
{
    if (len < kHeaderFixed || GetBE32(buf) != AD_APPLEDOUBLE_MAGIC || GetBE32(buf + 4) != AD_VERSION2)
        return false;
    const uint32_t n = uint32_t(buf[24]) << 8 | buf[25];
    if (n > AD_ENTRIES_MAX || kHeaderFixed + kDescBytes * n > len)
        return false;
    adouble tmp;
    tmp.ad_nentries = n;
    uint32_t hdrLen = kHeaderFixed + kDescBytes * n;
    int r = -1;
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char *d = buf + kHeaderFixed + kDescBytes * i;
        tmp.ad_eid[i] = {GetBE32(d), GetBE32(d + 4), GetBE32(d + 8)};
        if (tmp.ad_eid[i].ade_id == ADEID_RFORK && r < 0)
            r = int(i);
    }
    // A fork length past the end of the file (an older build could leave one
    // when a write raced a truncation) would otherwise lock the Finder
    // information away for good: the fork is what the file holds.
    uint32_t claimed = 0;
    if (r >= 0) {
        ad_entry_desc &e = tmp.ad_eid[r];
        if (e.ade_off <= fileSize && uint64_t(e.ade_off) + e.ade_len > fileSize) {
            claimed = e.ade_len;
            e.ade_len = uint32_t(fileSize - e.ade_off);
        }
    }
    if (!LayoutOk(&tmp, fileSize))
        return false;
    if (r >= 0)
        hdrLen = tmp.ad_eid[r].ade_off;
    else
        for (uint32_t i = 0; i < n; ++i)
            hdrLen = std::max(hdrLen, tmp.ad_eid[i].ade_off + tmp.ad_eid[i].ade_len);
    if (hdrLen > len) // the header lies within what was read (and within AD_DATASZ_MAX)
        return false;
    ad->ad_nentries = n;
    std::memcpy(ad->ad_eid, tmp.ad_eid, sizeof tmp.ad_eid);
    ad->ad_hdr_len = hdrLen;
    std::memset(ad->ad_data, 0, sizeof ad->ad_data);
    std::memcpy(ad->ad_data, buf, hdrLen);
    if (claimed) {
        // The cut length is what the handle holds "as read": any flush, also
        // through a read-only handle's check, writes or compares that.
        PutBE32(reinterpret_cast<unsigned char *>(ad->ad_data) + kHeaderFixed + kDescBytes * uint32_t(r) + 8,
                tmp.ad_eid[r].ade_len);
    }
    ad->ad_rlen_claimed = claimed;
    std::memcpy(ad->ad_read_copy, ad->ad_data, sizeof ad->ad_data);
    return true;
}

// Serialises the header of ad into out (ad_hdr_len bytes).
void Encode(const adouble *ad, unsigned char *out)
{
    std::memcpy(out, ad->ad_data, ad->ad_hdr_len);
    PutBE32(out, AD_APPLEDOUBLE_MAGIC);
    PutBE32(out + 4, AD_VERSION2);
    out[24] = (ad->ad_nentries >> 8) & 0xFF;
    out[25] = ad->ad_nentries & 0xFF;
    for (uint32_t i = 0; i < ad->ad_nentries; ++i) {
        unsigned char *d = out + kHeaderFixed + kDescBytes * i;
        PutBE32(d, ad->ad_eid[i].ade_id);
        PutBE32(d + 4, ad->ad_eid[i].ade_off);
        PutBE32(d + 8, ad->ad_eid[i].ade_len);
    }
}

// The header that ad_open writes into an empty "TarqResource" file.
size_t FreshHeader(unsigned char *out)
{
    constexpr uint32_t n = 3;
    constexpr uint32_t datesOff = kHeaderFixed + kDescBytes * n;  // 62
    constexpr uint32_t finderOff = datesOff + ADEDLEN_FILEDATESI; // 78
    constexpr uint32_t rsrcOff = finderOff + ADEDLEN_FINDERI;     // 110
    std::memset(out, 0, rsrcOff);
    PutBE32(out, AD_APPLEDOUBLE_MAGIC);
    PutBE32(out + 4, AD_VERSION2);
    out[25] = n;
    const uint32_t desc[n][3] = {{ADEID_FILEDATESI, datesOff, ADEDLEN_FILEDATESI},
                                 {ADEID_FINDERI, finderOff, ADEDLEN_FINDERI},
                                 {ADEID_RFORK, rsrcOff, 0}};
    for (uint32_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            PutBE32(out + kHeaderFixed + kDescBytes * i + 4 * k, desc[i][k]);
    const uint32_t now = uint32_t(time(nullptr)) - kDateDelta;
    PutBE32(out + datesOff + AD_DATE_CREATE, now);
    PutBE32(out + datesOff + AD_DATE_MODIFY, now);
    PutBE32(out + datesOff + AD_DATE_BACKUP, kDateNever);
    PutBE32(out + datesOff + AD_DATE_ACCESS, now);
    return rsrcOff;
}

// ---- file access: whole reads and writes, loading, the resource fork entry -

int PreadFull(int fd, unsigned char *buf, size_t n, off_t off, size_t &got)
{
    got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, buf + got, n - got, off + off_t(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += size_t(r);
    }
    return 0;
}

int HeaderFd(const adouble *ad)
{
    return ad->ad_meta_fork.adf_fd >= 0 ? ad->ad_meta_fork.adf_fd : ad->ad_resource_fork.adf_fd;
}

bool Writable(const adouble *ad)
{
    return HeaderFd(ad) >= 0 && (ad->ad_open_flags & ADFLAGS_RDWR) && !(ad->ad_open_flags & ADFLAGS_NOWRITE);
}

// Reads and parses the header from fd (lock already held). ENODATA for an
// empty file, EBADMSG for a malformed header.
int LoadHeader(adouble *ad, int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return FAIL(errno, VLIBC_ERR_STAT);
    if (st.st_size == 0)
        return FAIL(ENODATA, VLIBC_ERR_NOT_FOUND);
    unsigned char buf[AD_DATASZ_MAX];
    size_t got;
    if (PreadFull(fd, buf, std::min<uint64_t>(uint64_t(st.st_size), sizeof buf), 0, got) != 0)
        return FAIL(errno, VLIBC_ERR_READ);
    if (!Parse(ad, buf, got, uint64_t(st.st_size)))
        return FAIL(EBADMSG, VLIBC_ERR_FORMAT);
    if (ad->ad_rlen_claimed) {
        const int r = FindIdx(ad, ADEID_RFORK);
        VLIBC_LOG_ERR("AppleDouble metadata (device %ju, inode %ju) claims %u bytes of resource fork, "
                      "the file holds %u; using %u until the next change rewrites the header",
                      uintmax_t(st.st_dev), uintmax_t(st.st_ino), ad->ad_rlen_claimed, ad->ad_eid[r].ade_len,
                      ad->ad_eid[r].ade_len);
    }
    return 0;
}

// Writes the resource fork's length field straight to the file.
int StoreRsrcLen(adouble *ad, int r)
{
    unsigned char be[4];
    PutBE32(be, ad->ad_eid[r].ade_len);
    const off_t at = off_t(kHeaderFixed + kDescBytes * uint32_t(r) + 8);
    const int fd = HeaderFd(ad);
    if (CallLock(ad, F_WRLCK) != 0)
        return FAIL(errno, VLIBC_ERR_LOCK);
    const int rc = vlibc::PwriteAll(fd, be, 4, at) ? 0 : -1;
    const int err = errno;
    CallUnlock(ad);
    if (rc != 0)
        return FAIL(err, VLIBC_ERR_WRITE);
    std::memcpy(ad->ad_data + at, be, 4);
    std::memcpy(ad->ad_read_copy + at, be, 4);
    return 0;
}

// A header from elsewhere may lack a resource fork entry; add one after the
// other entries when the descriptor table has room for it.
int EnsureRsrcEntry(adouble *ad)
{
    int r = FindIdx(ad, ADEID_RFORK);
    if (r >= 0)
        return r;
    const uint32_t n = ad->ad_nentries;
    const uint32_t newTable = kHeaderFixed + kDescBytes * (n + 1);
    uint32_t minOff = UINT32_MAX;
    for (uint32_t i = 0; i < n; ++i)
        minOff = std::min(minOff, ad->ad_eid[i].ade_off);
    if (n >= AD_ENTRIES_MAX || (n && minOff < newTable))
        return FAIL(ENOSPC, VLIBC_ERR_FORMAT);
    adouble probe = *ad;
    probe.ad_eid[n] = {ADEID_RFORK, std::max(ad->ad_hdr_len, newTable), 0};
    probe.ad_nentries = n + 1;
    probe.ad_hdr_len = probe.ad_eid[n].ade_off;
    if (!LayoutOk(&probe, UINT64_MAX))
        return FAIL(ENOSPC, VLIBC_ERR_FORMAT);
    const adouble saved = *ad;
    *ad = probe;
    if (ad_flush(ad) != 0) {
        const int err = errno;
        *ad = saved;
        errno = err;
        return -1;
    }
    return int(n);
}

} // namespace

// ---- public calls: init, locks, open, close, refresh, flush -----------------

extern "C" int TarqADInit(struct adouble *ad, int options, int fstype)
{
    if (!ad || options != 0)
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    ad->ad_magic = AD_APPLEDOUBLE_MAGIC;
    ad->ad_version = AD_VERSION2;
    ad->ad_fstype = fstype;
    ad->ad_options = options;
    ad->ad_open_flags = 0;
    ad->ad_adfs = (fstype == 0 || fstype == 5) ? TARQEA_FLAVOUR_ADFS : TARQEA_FLAVOUR_PLAIN;
    ad->ad_data_fork = {-1, 0};
    ad->ad_resource_fork = {-1, 0};
    ad->ad_meta_fork = {-1, 0};
    ad->ad_nentries = 0;
    ad->ad_hdr_len = 0;
    ad->ad_held_lock = 0;
    ad->ad_rlen_claimed = 0;
    return 0;
}

extern "C" int TarqADLock(struct adouble *ad, int type)
{
    if (!ad || (type != TARQ_AD_LOCK_READ && type != TARQ_AD_LOCK_WRITE))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    if (HeaderFd(ad) < 0)
        return FAIL(EBADF, VLIBC_ERR_BAD_PARAM);
    if (ad->ad_held_lock != 0)
        return FAIL(EBUSY, VLIBC_ERR_LOCK);
    if (HeaderLock(HeaderFd(ad), type == TARQ_AD_LOCK_WRITE ? F_WRLCK : F_RDLCK) != 0)
        return FAIL(errno, VLIBC_ERR_LOCK);
    ad->ad_held_lock = type;
    return 0;
}

extern "C" int TarqADUnlock(struct adouble *ad)
{
    if (!ad || ad->ad_held_lock == 0)
        return 0;
    const int saved = errno;
    if (HeaderFd(ad) >= 0)
        HeaderLock(HeaderFd(ad), F_UNLCK);
    ad->ad_held_lock = 0;
    errno = saved;
    return 0;
}

extern "C" int ad_open(struct adouble *ad, const char *path, int flags, mode_t mode)
{
    if (!ad || ad->ad_magic != AD_APPLEDOUBLE_MAGIC || !path || !(flags & (ADFLAGS_DF | ADFLAGS_RF | ADFLAGS_HF)))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    if (ad_meta_fileno(ad) >= 0 || ad_reso_fileno(ad) >= 0 || ad_data_fileno(ad) >= 0)
        return FAIL(EBUSY, VLIBC_ERR_BAD_PARAM); // still open: close first
    const bool nowrite = flags & ADFLAGS_NOWRITE;
    const bool rw = (flags & ADFLAGS_RDWR) && !nowrite;
    const bool create = rw && (flags & ADFLAGS_CREATE);
    ad->ad_open_flags = flags;

    int fd = -1;
    auto fail = [&](int err, uint32_t code, int line) {
        vlibc::Fd(fd).Reset();
        CloseFd(ad->ad_data_fork);
        CloseFd(ad->ad_resource_fork);
        CloseFd(ad->ad_meta_fork);
        ad->ad_open_flags = 0;
        if (code) // 0: the failing call has recorded it already
            VLIBCErrSet(code, __FILE_NAME__, line);
        errno = err;
        return -1;
    };

    if (flags & (ADFLAGS_HF | ADFLAGS_RF)) {
        const int oflags = (rw ? O_RDWR : O_RDONLY) | (create ? O_CREAT : 0);
        fd = TARQEAOpen(TARQEA_KIND_STREAM, path, TARQEA_NAME_RESOURCE, oflags, ad->ad_adfs);
        if (fd < 0)
            return -1; // errno and record from the EA store (ENOENT when missing)
        if (HeaderLock(fd, create ? F_WRLCK : F_RDLCK) != 0)
            return fail(errno, VLIBC_ERR_LOCK, __LINE__);
        int rc = LoadHeader(ad, fd);
        if (rc != 0 && errno == ENODATA && create) {
            // Empty (new) file: write the fresh header while holding the write
            // lock, so that two creators cannot interleave.
            unsigned char fresh[AD_DATASZ_MAX];
            const size_t n = FreshHeader(fresh);
            if (!vlibc::PwriteAll(fd, fresh, n, 0)) {
                const int err = errno;
                HeaderLock(fd, F_UNLCK);
                return fail(err, VLIBC_ERR_WRITE, __LINE__);
            }
            rc = LoadHeader(ad, fd);
        }
        const int err = errno;
        HeaderLock(fd, F_UNLCK);
        if (rc != 0)
            return fail(err, 0, __LINE__);
        const int fdflags = rw ? O_RDWR : O_RDONLY;
        if (flags & ADFLAGS_HF)
            ad->ad_meta_fork = {fd, fdflags};
        if (flags & ADFLAGS_RF) {
            const int rfd = (flags & ADFLAGS_HF) ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : fd;
            if (rfd < 0)
                return fail(errno, VLIBC_ERR_OPEN, __LINE__);
            ad->ad_resource_fork = {rfd, fdflags};
        }
        fd = -1; // owned by the handle now
    }
    if (flags & ADFLAGS_DF) {
        const int dfd = open(path, (rw ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (dfd < 0)
            return fail(errno, VLIBC_ERR_OPEN, __LINE__);
        ad->ad_data_fork = {dfd, rw ? O_RDWR : O_RDONLY};
    }
    (void)mode;
    return 0;
}

extern "C" int ad_close(struct adouble *ad, int flags)
{
    if (!ad)
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    int rc = 0;
    auto shut = [&](ad_fd &f) {
        if (f.adf_fd >= 0 && vlibc::Fd(f.adf_fd).Close() != 0 && rc == 0)
            rc = FAIL(errno, VLIBC_ERR_CLOSE);
        f.adf_fd = -1;
        f.adf_flags = 0;
    };
    // The lock belongs to the open file description that both header
    // descriptors share; give it up before either goes.
    if (flags & (ADFLAGS_HF | ADFLAGS_RF))
        TarqADUnlock(ad);
    if (flags & ADFLAGS_DF)
        shut(ad->ad_data_fork);
    if (flags & ADFLAGS_RF)
        shut(ad->ad_resource_fork);
    if (flags & ADFLAGS_HF)
        shut(ad->ad_meta_fork);
    return rc;
}

extern "C" int ad_refresh(const char *path, struct adouble *ad)
{
    (void)path;
    if (!ad || HeaderFd(ad) < 0)
        return FAIL(EBADF, VLIBC_ERR_BAD_PARAM);
    const int fd = HeaderFd(ad);
    if (CallLock(ad, F_RDLCK) != 0)
        return FAIL(errno, VLIBC_ERR_LOCK);
    const int rc = LoadHeader(ad, fd);
    const int err = errno;
    CallUnlock(ad);
    errno = err;
    return rc;
}

extern "C" int ad_flush(struct adouble *ad)
{
    if (!ad || HeaderFd(ad) < 0)
        return FAIL(EBADF, VLIBC_ERR_BAD_PARAM);
    if (!LayoutOk(ad, UINT64_MAX))
        return FAIL(EINVAL, VLIBC_ERR_FORMAT);
    unsigned char out[AD_DATASZ_MAX];
    Encode(ad, out);
    if (!Writable(ad)) {
        // Nothing to write unless the caller changed the header; then the
        // change cannot be stored through this handle.
        if (std::memcmp(out, ad->ad_read_copy, ad->ad_hdr_len) == 0)
            return 0;
        return FAIL(EBADF, VLIBC_ERR_WRITE);
    }
    const int fd = HeaderFd(ad);
    if (CallLock(ad, F_WRLCK) != 0)
        return FAIL(errno, VLIBC_ERR_LOCK);
    const int rc = vlibc::PwriteAll(fd, out, ad->ad_hdr_len, 0) ? 0 : -1;
    const int err = errno;
    CallUnlock(ad);
    if (rc != 0)
        return FAIL(err, VLIBC_ERR_WRITE);
    std::memcpy(ad->ad_data, out, ad->ad_hdr_len);
    std::memcpy(ad->ad_read_copy, out, ad->ad_hdr_len);
    return 0;
}

// ---- public calls: entries, forks, dates ------------------------------------

extern "C" char *ad_entry(const struct adouble *ad, int eid)
{
    if (!ad || eid == ADEID_RFORK)
        return nullptr;
    const int i = FindIdx(ad, eid);
    if (i < 0 || ad->ad_eid[i].ade_off >= AD_DATASZ_MAX)
        return nullptr;
    return const_cast<char *>(ad->ad_data) + ad->ad_eid[i].ade_off;
}

extern "C" off_t ad_getentryoff(const struct adouble *ad, int eid)
{
    const int i = ad ? FindIdx(ad, eid) : -1;
    return i < 0 ? 0 : off_t(ad->ad_eid[i].ade_off);
}

extern "C" size_t ad_getentrylen(const struct adouble *ad, int eid)
{
    const int i = ad ? FindIdx(ad, eid) : -1;
    return i < 0 ? 0 : ad->ad_eid[i].ade_len;
}

extern "C" void ad_setentrylen(struct adouble *ad, int eid, size_t len)
{
    const int i = ad ? FindIdx(ad, eid) : -1;
    if (i < 0)
        return;
    if (eid == ADEID_FINDERI)
        len = std::min<size_t>(len, Room(ad, i, RoomLimit(ad)));
    ad->ad_eid[i].ade_len = uint32_t(std::min<size_t>(len, UINT32_MAX));
}

extern "C" off_t ad_size(const struct adouble *ad, int eid) { return off_t(ad_getentrylen(ad, eid)); }

extern "C" ssize_t ad_read(struct adouble *ad, int eid, off_t off, char *buf, size_t len)
{
    if (!ad || off < 0 || (!buf && len))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    const int i = FindIdx(ad, eid);
    if (i < 0)
        return eid == ADEID_RFORK ? 0 : FAIL(ENOENT, VLIBC_ERR_NOT_FOUND);
    const ad_entry_desc &e = ad->ad_eid[i];
    if (uint64_t(off) >= e.ade_len)
        return 0;
    const size_t n = std::min<uint64_t>(len, e.ade_len - uint64_t(off));
    if (eid != ADEID_RFORK) {
        std::memcpy(buf, ad->ad_data + e.ade_off + off, n);
        return ssize_t(n);
    }
    const int fd = ad_reso_fileno(ad) >= 0 ? ad_reso_fileno(ad) : ad_meta_fileno(ad);
    if (fd < 0)
        return FAIL(EBADF, VLIBC_ERR_BAD_PARAM);
    size_t got;
    if (PreadFull(fd, reinterpret_cast<unsigned char *>(buf), n, off_t(e.ade_off) + off, got) != 0)
        return FAIL(errno, VLIBC_ERR_READ);
    return ssize_t(got); // short only when another process cut the file meanwhile
}

extern "C" ssize_t ad_write(struct adouble *ad, int eid, off_t off, int end, const char *buf, size_t len)
{
    if (!ad || eid != ADEID_RFORK || (!buf && len))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    if (!Writable(ad))
        return FAIL(EBADF, VLIBC_ERR_BAD_PARAM);
    if (ad->ad_held_lock == TARQ_AD_LOCK_READ)
        return FAIL(EDEADLK, VLIBC_ERR_LOCK); // readers hold the fork still
    if (off < 0 && !end)
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    // No byte written, no length changed: as with write(2), a write of 0
    // bytes past the end does not make the fork longer (the length would
    // then point past the end of the file).
    if (len == 0)
        return 0;
    const int r = EnsureRsrcEntry(ad);
    if (r < 0)
        return -1;
    ad_entry_desc &e = ad->ad_eid[r];
    if (end)
        off += off_t(e.ade_len);
    if (off < 0)
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    const uint64_t newEnd = uint64_t(off) + len;
    if (uint64_t(e.ade_off) + newEnd > UINT32_MAX)
        return FAIL(EFBIG, VLIBC_ERR_BAD_PARAM);
    const int fd = ad_reso_fileno(ad) >= 0 ? ad_reso_fileno(ad) : ad_meta_fileno(ad);
    if (!vlibc::PwriteAll(fd, buf, len, off_t(e.ade_off) + off))
        return FAIL(errno, VLIBC_ERR_WRITE);
    if (newEnd > e.ade_len) {
        e.ade_len = uint32_t(newEnd);
        if (StoreRsrcLen(ad, r) != 0)
            return -1;
    }
    return ssize_t(len);
}

extern "C" int ad_rtruncate(struct adouble *ad, const char *path, off_t size)
{
    (void)path;
    if (!ad || size < 0)
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    if (!Writable(ad))
        return FAIL(EBADF, VLIBC_ERR_BAD_PARAM);
    if (ad->ad_held_lock == TARQ_AD_LOCK_READ)
        return FAIL(EDEADLK, VLIBC_ERR_LOCK);
    const int r = EnsureRsrcEntry(ad);
    if (r < 0)
        return -1;
    ad_entry_desc &e = ad->ad_eid[r];
    if (uint64_t(e.ade_off) + uint64_t(size) > UINT32_MAX)
        return FAIL(EFBIG, VLIBC_ERR_BAD_PARAM);
    // Length field first when cutting, file size first when growing: a
    // reader in between sees a fork of the old or the new length, never a
    // length that runs past the end of the file.
    const uint32_t old = e.ade_len;
    const int fd = HeaderFd(ad);
    if (uint64_t(size) < old) {
        e.ade_len = uint32_t(size);
        if (StoreRsrcLen(ad, r) != 0) {
            e.ade_len = old;
            return -1;
        }
        if (ftruncate(fd, off_t(e.ade_off) + size) != 0)
            return FAIL(errno, VLIBC_ERR_WRITE);
    } else {
        if (ftruncate(fd, off_t(e.ade_off) + size) != 0)
            return FAIL(errno, VLIBC_ERR_WRITE);
        e.ade_len = uint32_t(size);
        if (StoreRsrcLen(ad, r) != 0) {
            e.ade_len = old;
            return -1;
        }
    }
    return 0;
}

extern "C" int ad_setdate(struct adouble *ad, unsigned int dateoff, uint32_t date)
{
    const unsigned int which = dateoff & AD_DATE_MASK;
    if (!ad || which % 4 != 0 || (dateoff & ~unsigned(AD_DATE_MASK | AD_DATE_UNIX)))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    const int i = FindIdx(ad, ADEID_FILEDATESI);
    if (i < 0 || ad->ad_eid[i].ade_len < ADEDLEN_FILEDATESI)
        return FAIL(ENOENT, VLIBC_ERR_NOT_FOUND);
    if (dateoff & AD_DATE_UNIX)
        date -= kDateDelta;
    PutBE32(reinterpret_cast<unsigned char *>(ad->ad_data) + ad->ad_eid[i].ade_off + which, date);
    return 0;
}

extern "C" int ad_getdate(const struct adouble *ad, unsigned int dateoff, uint32_t *date)
{
    const unsigned int which = dateoff & AD_DATE_MASK;
    if (!ad || !date || which % 4 != 0 || (dateoff & ~unsigned(AD_DATE_MASK | AD_DATE_UNIX)))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    const int i = FindIdx(ad, ADEID_FILEDATESI);
    if (i < 0 || ad->ad_eid[i].ade_len < ADEDLEN_FILEDATESI)
        return FAIL(ENOENT, VLIBC_ERR_NOT_FOUND);
    *date = GetBE32(reinterpret_cast<const unsigned char *>(ad->ad_data) + ad->ad_eid[i].ade_off + which);
    if (dateoff & AD_DATE_UNIX)
        *date += kDateDelta;
    return 0;
}
