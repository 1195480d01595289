// Stream containers: TARQEASOpen, TARQEASSearch, TARQEASRead, TARQEASWrite,
// TARQEASTruncate, TARQEASRemove, TARQEASClose. FORMAT.md describes the file.
//
// In short: a 4 KiB header block with two 64-byte slots, each pointing at its
// own index region; data extents anywhere after the header block. A write
// session never overwrites bytes that the newest committed slot uses: new
// data goes to free space (gaps of the committed layout, or the end), the new
// index goes to the region of the older slot, and the commit is one 64-byte
// write of that slot with a higher generation. Whatever moment a writer dies
// at, one slot with a valid index describes the content from before or after
// the session. No fsync: this protects against the death of a process, not
// against power loss, for which the caller fsyncs the descriptor.
#include "tarq/eastore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eas_format.h"
#include "vlibc/error.h"

using namespace tarq::eas;

namespace {

struct Gap {
    uint64_t off;
    uint64_t len;
};

} // namespace

// What a descriptor's last session learnt (see TARQEASCacheNew). The slot
// headers are read with pread, never through a mapping: the container is an
// ordinary file that any process may cut, and touching a mapped page past
// the end of a file kills the reader with SIGBUS, while a short pread is an
// error the caller sees.
struct TARQEAS_CACHE {
    int fd = -1;
    bool valid = false;              // the fields below describe the container
    unsigned char heads[2][kSlotSize] = {};   // both slot headers as last seen
    int active = -1;
    SlotHeader slot{};
    Index index;
    uint64_t fileSize = 0;
};

namespace {

struct State {
    TARQEAS_CACHE *cache = nullptr;   // the session's cache, or none
    uint64_t openSize = 0;            // file size when the session began
    int fd = -1;
    int lock = TARQEAS_LOCK_READ;
    bool dirty = false;
    int active = -1;            // slot of the committed layout, -1 for an empty container
    SlotHeader slot{};          // the active slot (regions, generation)
    Index index;
    std::vector<TARQEAS_ENTRY> view;
    std::vector<Gap> gaps;      // free space of the committed layout, address order
    uint64_t tail = kHeaderBlock;   // first byte past everything in use or allocated
    uint64_t fileSize = 0;          // size of the file as this handle made it
    // Both slot headers as the session found them (cached sessions only);
    // nobody else changes them while the session holds its lock.
    unsigned char heads[2][kSlotSize] = {};
};

State &S(const TARQEAS *h) { return *static_cast<State *>(h->priv); }

int Fail(int err, uint32_t code, const char *file, int line)
{
    VLIBCErrSet(code, file, line);
    errno = err;
    return -1;
}
#define FAIL(err, code) Fail((err), (code), __FILE_NAME__, __LINE__)

int Lock(int fd, short type)
{
    struct flock fl{};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int rc;
    do {
        rc = fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

void RefreshView(TARQEAS *h)
{
    State &s = S(h);
    s.view.resize(s.index.entries.size());
    for (size_t i = 0; i < s.index.entries.size(); ++i)
        s.view[i] = {s.index.entries[i].name.c_str(), s.index.entries[i].length};
    h->entryCount = static_cast<uint16_t>(s.view.size());
    h->entries = s.view.empty() ? nullptr : s.view.data();
}

bool ValidName(const char *name)
{
    if (!name)
        return false;
    const size_t n = strnlen(name, kMaxName + 1);
    return n >= 1 && n <= kMaxName;
}

// Free space of the committed layout: everything between the header block
// and the end of the file that neither slot's region nor any extent uses.
void ComputeGaps(State &s, uint64_t fileSize)
{
    std::vector<Gap> used;
    for (int r = 0; r < 2; ++r)
        if (s.slot.regionOff[r])
            used.push_back({s.slot.regionOff[r], s.slot.regionCap[r]});
    for (const Entry &e : s.index.entries)
        for (const Extent &x : e.extents)
            if (x.phys)
                used.push_back({x.phys, x.len});
    std::sort(used.begin(), used.end(), [](const Gap &a, const Gap &b) { return a.off < b.off; });
    s.gaps.clear();
    uint64_t pos = kHeaderBlock;
    for (const Gap &u : used) {
        if (u.off > pos)
            s.gaps.push_back({pos, u.off - pos});
        pos = std::max(pos, u.off + u.len);
    }
    if (fileSize > pos)
        s.gaps.push_back({pos, fileSize - pos});
    s.tail = std::max(pos, fileSize);
    // The last gap reaches the end of the file: allocate from the tail instead
    // so that the file does not keep a hole at its end.
    if (!s.gaps.empty() && s.gaps.back().off + s.gaps.back().len == s.tail) {
        s.tail = s.gaps.back().off;
        s.gaps.pop_back();
    }
}

// Space for n bytes: first the gap that continues `hint` (so that a stream
// written front to back stays one extent), then the first gap that holds all
// of it, else the end of the file.
uint64_t Allocate(State &s, uint64_t n, uint64_t hint)
{
    auto take = [&](size_t i) {
        const uint64_t off = s.gaps[i].off;
        s.gaps[i].off += n;
        s.gaps[i].len -= n;
        if (s.gaps[i].len == 0)
            s.gaps.erase(s.gaps.begin() + static_cast<long>(i));
        return off;
    };
    if (hint) {
        if (hint == s.tail) {
            s.tail += n;
            return hint;
        }
        for (size_t i = 0; i < s.gaps.size(); ++i)
            if (s.gaps[i].off == hint && s.gaps[i].len >= n)
                return take(i);
    }
    for (size_t i = 0; i < s.gaps.size(); ++i)
        if (s.gaps[i].len >= n)
            return take(i);
    const uint64_t off = s.tail;
    s.tail += n;
    return off;
}

int PwriteAll(int fd, const void *buf, size_t n, uint64_t off)
{
    const char *p = static_cast<const char *>(buf);
    while (n) {
        const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= static_cast<size_t>(w);
        off += static_cast<uint64_t>(w);
    }
    return 0;
}

int PreadAll(int fd, void *buf, size_t n, uint64_t off)
{
    char *p = static_cast<char *>(buf);
    while (n) {
        const ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0) {   // the file shrank under us: not our container any more
            errno = EIO;
            return -1;
        }
        p += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return 0;
}

int TargetSlot(const State &s) { return s.active < 0 ? 0 : 1 - s.active; }

// Makes sure the region of the slot that the next commit writes can hold an
// index of `need` bytes, so that the commit itself never has to grow the
// file (and cannot fail for want of space).
int EnsureRegion(State &s, uint64_t need)
{
    if (need <= kInlineMax)
        return 0;
    const int t = TargetSlot(s);
    if (s.slot.regionOff[t] && s.slot.regionCap[t] >= need)
        return 0;
    uint64_t cap = kRegionMinCap;
    while (cap < need * 2)
        cap *= 2;
    if (cap > kMaxIndexBytes)
        cap = std::max<uint64_t>(need, kMaxIndexBytes);
    if (need > kMaxIndexBytes)
        return FAIL(ENOSPC, VLIBC_ERR_WRITE);
    const uint64_t off = Allocate(s, cap, 0);
    std::vector<char> zeros(cap, 0);
    if (PwriteAll(s.fd, zeros.data(), zeros.size(), off) != 0)
        return FAIL(errno, VLIBC_ERR_WRITE);
    s.fileSize = std::max(s.fileSize, off + cap);
    // The old region of this slot is not used by the committed layout's
    // reader (it belongs to the older generation) but stays reserved in the
    // gap list until the next session, which is harmless.
    s.slot.regionOff[t] = off;
    s.slot.regionCap[t] = static_cast<uint32_t>(cap);
    return 0;
}

// Replaces logical bytes [off, off + n) of e with `repl` (data extents or a
// hole), padding with a hole when off lies past the end.
void Splice(Entry &e, uint64_t off, uint64_t n, const Extent &repl)
{
    std::vector<Extent> out;
    out.reserve(e.extents.size() + 3);
    uint64_t pos = 0;
    for (const Extent &x : e.extents) {   // what lies before off
        const uint64_t xs = pos, xe = pos + x.len;
        pos = xe;
        if (xs < off)
            out.push_back({static_cast<uint32_t>(std::min(xe, off) - xs), x.phys});
    }
    if (off > e.length)
        out.push_back({static_cast<uint32_t>(off - e.length), 0});
    if (n)
        out.push_back(repl);
    pos = 0;
    for (const Extent &x : e.extents) {   // what lies after off + n
        const uint64_t xs = pos, xe = pos + x.len;
        pos = xe;
        if (xe > off + n) {
            const uint64_t from = std::max(xs, off + n);
            out.push_back({static_cast<uint32_t>(xe - from), x.phys ? x.phys + (from - xs) : 0});
        }
    }
    // Join neighbours: holes with holes, data with physically following data.
    std::vector<Extent> merged;
    merged.reserve(out.size());
    for (const Extent &x : out) {
        if (x.len == 0)
            continue;
        if (!merged.empty()) {
            Extent &b = merged.back();
            const bool join = (b.phys == 0 && x.phys == 0) || (b.phys && x.phys && b.phys + b.len == x.phys);
            if (join && uint64_t(b.len) + x.len <= UINT32_MAX) {
                b.len += x.len;
                continue;
            }
        }
        merged.push_back(x);
    }
    e.extents.swap(merged);
    e.length = static_cast<uint32_t>(std::max<uint64_t>(e.length, off + n));
}

// Cuts or extends e to len bytes.
void Resize(Entry &e, uint32_t len)
{
    if (len >= e.length) {
        Splice(e, len, 0, Extent{0, 0});
        e.length = len;
        return;
    }
    std::vector<Extent> out;
    uint64_t pos = 0;
    for (const Extent &x : e.extents) {
        if (pos >= len)
            break;
        const uint64_t keep = std::min<uint64_t>(x.len, len - pos);
        out.push_back({static_cast<uint32_t>(keep), x.phys});
        pos += x.len;
    }
    e.extents.swap(out);
    e.length = len;
}

int FindEntry(const Index &ix, const char *name)
{
    for (size_t i = 0; i < ix.entries.size(); ++i)
        if (NamesEqual(ix.entries[i].name, name))
            return static_cast<int>(i);
    return -1;
}

int FindEntry(const State &s, const char *name) { return FindEntry(s.index, name); }

// Copies up to len bytes from offset off of e: the count, or -1 with errno.
ssize_t ReadEntry(int fd, const Entry &e, void *buf, uint64_t len, uint64_t off)
{
    if (off >= e.length)
        return 0;
    const uint64_t n = std::min<uint64_t>(len, e.length - off);
    char *out = static_cast<char *>(buf);
    uint64_t pos = 0;
    for (const Extent &x : e.extents) {
        const uint64_t xs = pos, xe = pos + x.len;
        pos = xe;
        if (xe <= off)
            continue;
        if (xs >= off + n)
            break;
        const uint64_t from = std::max(xs, off), to = std::min(xe, off + n);
        char *dst = out + (from - off);
        if (!x.phys)
            std::memset(dst, 0, to - from);
        else if (PreadAll(fd, dst, to - from, x.phys + (from - xs)) != 0)
            return -1;
    }
    return static_cast<ssize_t>(n);
}

// Physical byte just past the data that precedes logical offset off, or 0.
uint64_t ContinuationHint(const Entry &e, uint64_t off)
{
    uint64_t pos = 0;
    for (const Extent &x : e.extents) {
        pos += x.len;
        if (pos == off)
            return x.phys ? x.phys + x.len : 0;
        if (pos > off)
            return 0;
    }
    return 0;
}

int CheckWritable(const TARQEAS *h, const char *name)
{
    if (!h || !ValidName(name))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    if (S(h).lock != TARQEAS_LOCK_WRITE)
        return FAIL(EBADF, VLIBC_ERR_BAD_PARAM);
    return 0;
}

// Both slot headers with one pread of the first 2112 bytes (what a shorter
// file lacks reads as zeros, "never written"). 0, or -1 with errno.
int ReadHeads(TARQEAS_CACHE &c, unsigned char out[2][kSlotSize])
{
    unsigned char buf[kSlotStride + kSlotSize] = {};
    ssize_t r;
    do {
        r = pread(c.fd, buf, sizeof buf, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    std::memcpy(out[0], buf, kSlotSize);
    std::memcpy(out[1], buf + kSlotStride, kSlotSize);
    return 0;
}

// Loads the committed container into s (the lock is held). With a cache
// whose slot headers are unchanged, the index it holds is taken over without
// reading anything else.
LoadResult LoadState(State &s)
{
    TARQEAS_CACHE *c = s.cache;
    unsigned char heads[2][kSlotSize];
    if (c && c->valid) {
        if (ReadHeads(*c, heads) != 0)
            return LoadResult::IoError;
        if (std::memcmp(heads, c->heads, sizeof heads) == 0) {
            std::memcpy(s.heads, heads, sizeof heads);
            s.active = c->active;
            s.slot = c->slot;
            s.index = c->index;
            s.fileSize = s.openSize = c->fileSize;
            return LoadResult::Ok;
        }
    }
    struct stat st;
    if (fstat(s.fd, &st) != 0)
        return LoadResult::IoError;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (c)
        c->valid = false;
    const int fd = s.fd;
    // The slot headers come with the header block that the load reads first
    // (an empty file has none: zeros, as ReadHeads would see).
    unsigned char first[kSlotStride + kSlotSize] = {};
    bool gotHeads = fileSize == 0;
    LoadResult lr = LoadContainer(
        [fd, &first, &gotHeads](void *buf, size_t n, uint64_t off) {
            const int rc = PreadAll(fd, buf, n, off);
            if (rc == 0 && off == 0 && !gotHeads) {
                std::memcpy(first, buf, std::min(n, sizeof first));
                gotHeads = true;
            }
            return rc;
        },
        fileSize, s.slot, s.active, s.index);
    if (lr != LoadResult::Ok)
        return lr;
    s.fileSize = s.openSize = fileSize;
    std::memcpy(s.heads[0], first, kSlotSize);
    std::memcpy(s.heads[1], first + kSlotStride, kSlotSize);
    if (c && (gotHeads || ReadHeads(*c, s.heads) == 0)) {
        std::memcpy(c->heads, s.heads, sizeof s.heads);
        c->active = s.active;
        c->slot = s.slot;
        c->index = s.index;
        c->fileSize = fileSize;
        c->valid = true;
    }
    return LoadResult::Ok;
}

TARQEAS *OpenSession(int fd, TARQEAS_CACHE *cache, int lock)
{
    if (fd < 0 || (lock != TARQEAS_LOCK_READ && lock != TARQEAS_LOCK_WRITE)) {
        FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    if (Lock(fd, lock == TARQEAS_LOCK_WRITE ? F_WRLCK : F_RDLCK) != 0) {
        FAIL(errno, VLIBC_ERR_LOCK);
        return nullptr;
    }
    auto *state = new (std::nothrow) State;
    auto *h = new (std::nothrow) TARQEAS{};
    if (!state || !h) {
        delete state;
        delete h;
        Lock(fd, F_UNLCK);
        FAIL(ENOMEM, VLIBC_ERR_NOMEM);
        return nullptr;
    }
    state->fd = fd;
    state->lock = lock;
    state->cache = cache;
    h->priv = state;

    auto bail = [&](int err, uint32_t code, int line) -> TARQEAS * {
        delete state;
        delete h;
        Lock(fd, F_UNLCK);
        VLIBCErrSet(code, __FILE_NAME__, line);
        errno = err;
        return nullptr;
    };

    LoadResult lr;
    try {
        lr = LoadState(*state);
    } catch (const std::bad_alloc &) {
        return bail(ENOMEM, VLIBC_ERR_NOMEM, __LINE__);
    }
    if (lr == LoadResult::IoError)
        return bail(errno, VLIBC_ERR_READ, __LINE__);
    if (lr == LoadResult::Bad)
        return bail(EBADMSG, VLIBC_ERR_FORMAT, __LINE__);
    if (lock == TARQEAS_LOCK_WRITE)
        ComputeGaps(*state, state->fileSize);
    RefreshView(h);
    return h;
}

} // namespace

extern "C" TARQEAS *TARQEASOpen(int fd, int lock)
{
    return OpenSession(fd, nullptr, lock);
}

extern "C" TARQEAS_CACHE *TARQEASCacheNew(int fd)
{
    if (fd < 0) {
        FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    auto *c = new (std::nothrow) TARQEAS_CACHE;
    if (!c) {
        FAIL(ENOMEM, VLIBC_ERR_NOMEM);
        return nullptr;
    }
    c->fd = fd;
    return c;
}

extern "C" void TARQEASCacheFree(TARQEAS_CACHE *c)
{
    if (!c)
        return;
    const int saved = errno;
    delete c;
    errno = saved;
}

extern "C" TARQEAS *TARQEASOpenCached(TARQEAS_CACHE *c, int lock)
{
    if (!c) {
        FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    return OpenSession(c->fd, c, lock);
}

extern "C" ssize_t TARQEASReadCached(TARQEAS_CACHE *c, const char *name, void *buf, uint64_t len, uint64_t off)
{
    if (!c || !ValidName(name) || (!buf && len))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    // Without the lock: the data is what the cached index says as long as no
    // session was committed since the cache took its copy of the slot
    // headers. Writers never touch bytes the newest committed slot uses, and
    // the space is reused only by a session that begins after the next
    // commit; every commit writes a slot with a generation never seen before,
    // so slot headers still equal to the cached copy after the data copy
    // prove that no commit came in between and the copy is whole.
    if (c->valid) {
        const int i = FindEntry(c->index, name);
        if (i >= 0) {
            unsigned char after[2][kSlotSize];
            const int saved = errno;
            const ssize_t n = ReadEntry(c->fd, c->index.entries[static_cast<size_t>(i)], buf, len, off);
            const int readErr = errno;
            if (ReadHeads(*c, after) == 0 && std::memcmp(after, c->heads, sizeof after) == 0) {
                if (n < 0)
                    return FAIL(readErr, VLIBC_ERR_READ);
                errno = saved;
                return n;
            }
            errno = saved;
        }
    }
    TARQEAS *h = TARQEASOpenCached(c, TARQEAS_LOCK_READ);
    if (!h)
        return -1;
    const ssize_t n = TARQEASRead(h, name, buf, len, off);
    const int saved = errno;
    TARQEASClose(h);
    errno = saved;
    return n;
}

extern "C" int TARQEASSearch(const TARQEAS *h, const char *name)
{
    if (!h || !ValidName(name))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    const int i = FindEntry(S(h), name);
    if (i < 0)
        return FAIL(ENOENT, VLIBC_ERR_NOT_FOUND);
    return i;
}

extern "C" ssize_t TARQEASRead(TARQEAS *h, const char *name, void *buf, uint64_t len, uint64_t off)
{
    if (!h || !ValidName(name) || (!buf && len))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    State &s = S(h);
    const int i = FindEntry(s, name);
    if (i < 0)
        return FAIL(ENOENT, VLIBC_ERR_NOT_FOUND);
    const ssize_t n = ReadEntry(s.fd, s.index.entries[static_cast<size_t>(i)], buf, len, off);
    if (n < 0)
        return FAIL(errno, VLIBC_ERR_READ);
    return n;
}

extern "C" ssize_t TARQEASWrite(TARQEAS *h, const char *name, const void *data, uint32_t len, uint32_t off, int mode)
{
    if (CheckWritable(h, name) != 0)
        return -1;
    if ((mode != TARQEAS_WRITE_CREATE && mode != TARQEAS_WRITE_DATA) || (!data && len))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    if (uint64_t(off) + len > TARQEAS_MAX_LENGTH)
        return FAIL(EFBIG, VLIBC_ERR_BAD_PARAM);
    State &s = S(h);
    int i = FindEntry(s, name);
    if (i >= 0 && mode == TARQEAS_WRITE_CREATE)
        return 0;
    if (i < 0 && s.index.entries.size() >= TARQEAS_MAX_ENTRIES)
        return FAIL(ENOSPC, VLIBC_ERR_WRITE);

    const uint64_t nameLen = std::strlen(name);
    if (EnsureRegion(s, SerializedSize(s.index) + kEntryOverhead + nameLen + 3 * kExtentBytes) != 0)
        return -1;

    Entry fresh;
    Entry &e = i >= 0 ? s.index.entries[static_cast<size_t>(i)] : fresh;
    if (i < 0)
        fresh.name.assign(name, nameLen);
    Extent repl{len, 0};
    if (len) {
        const uint64_t hint = ContinuationHint(e, off);
        repl.phys = Allocate(s, len, hint);
        if (PwriteAll(s.fd, data, len, repl.phys) != 0)
            return FAIL(errno, VLIBC_ERR_WRITE);
        s.fileSize = std::max<uint64_t>(s.fileSize, repl.phys + len);
        Splice(e, off, len, repl);
    }
    // Zero bytes (also past the end) change no length, as with pwrite(2).
    if (i < 0) {
        try {
            s.index.entries.push_back(std::move(fresh));
        } catch (const std::bad_alloc &) {
            return FAIL(ENOMEM, VLIBC_ERR_NOMEM);
        }
    }
    s.dirty = true;
    RefreshView(h);
    return mode == TARQEAS_WRITE_CREATE && len == 0 ? 0 : static_cast<ssize_t>(len);
}

extern "C" int TARQEASTruncate(TARQEAS *h, const char *name, uint32_t len)
{
    if (CheckWritable(h, name) != 0)
        return -1;
    State &s = S(h);
    const int i = FindEntry(s, name);
    if (i < 0)
        return FAIL(ENOENT, VLIBC_ERR_NOT_FOUND);
    // Setting the length it already has changes nothing: no index to save
    // (clients set the end of file to its current size often).
    if (s.index.entries[static_cast<size_t>(i)].length == len)
        return 0;
    if (EnsureRegion(s, SerializedSize(s.index) + 2 * kExtentBytes) != 0)
        return -1;
    Resize(s.index.entries[static_cast<size_t>(i)], len);
    s.dirty = true;
    RefreshView(h);
    return 0;
}

extern "C" int TARQEASRemove(TARQEAS *h, const char *name)
{
    if (CheckWritable(h, name) != 0)
        return -1;
    State &s = S(h);
    const int i = FindEntry(s, name);
    if (i < 0)
        return FAIL(ENOENT, VLIBC_ERR_NOT_FOUND);
    if (EnsureRegion(s, SerializedSize(s.index)) != 0)
        return -1;
    s.index.entries.erase(s.index.entries.begin() + i);
    s.dirty = true;
    RefreshView(h);
    return 0;
}

extern "C" int TARQEASClose(TARQEAS *h)
{
    if (!h)
        return 0;
    State *s = static_cast<State *>(h->priv);
    TARQEAS_CACHE *c = s->cache;
    int rc = 0, err = 0;
    if (s->dirty) {
        if (c)
            c->valid = false;   // until the commit below is known to have landed
        const int t = TargetSlot(*s);
        std::vector<unsigned char> blob;
        SlotHeader next = s->slot;
        next.generation = s->slot.generation + 1;
        const bool ok = SerializeIndex(s->index, blob);
        next.inlineIndex = ok && blob.size() <= kInlineMax;
        if (next.generation == 0) {
            // Only a forged slot can be this far on; a wrapped counter would
            // lose to the old slot and drop the session silently.
            rc = FAIL(EOVERFLOW, VLIBC_ERR_FORMAT);
        } else if (!ok || (!next.inlineIndex && blob.size() > s->slot.regionCap[t])) {
            rc = FAIL(ENOSPC, VLIBC_ERR_WRITE);
        } else {
            next.indexLen = static_cast<uint32_t>(blob.size());
            next.indexCrc = Crc32(blob.data(), blob.size());
            unsigned char raw[kSlotStride];
            EncodeSlot(next, t, raw);
            const uint64_t at = uint64_t(t) * kSlotStride;
            int wrc = 0;
            if (!next.inlineIndex) {
                // Index first, then the slot that points at it: until the
                // slot write lands, the other slot still describes the old
                // content.
                wrc = PwriteAll(s->fd, blob.data(), blob.size(), next.regionOff[t]);
            }
            if (wrc == 0 && next.inlineIndex) {
                // Slot and index in one write inside one 4 KiB page.
                std::memcpy(raw + kSlotSize, blob.data(), blob.size());
                wrc = PwriteAll(s->fd, raw, kSlotSize + blob.size(), at);
            } else if (wrc == 0) {
                wrc = PwriteAll(s->fd, raw, kSlotSize, at);
            }
            if (wrc != 0) {
                rc = FAIL(errno, VLIBC_ERR_WRITE);
            } else {
                s->slot = next;
                s->active = t;
                // Give back the end of the file that the new layout does not use.
                // The older slot may point there, but it is never read again
                // while the new slot is intact.
                const uint64_t end = UsedEnd(s->slot, s->index);
                if (s->fileSize > end && ftruncate(s->fd, static_cast<off_t>(end)) == 0)
                    s->fileSize = end;
                if (c) {
                    // The slot just written and the other one as the session
                    // found it: what ReadHeads would read now.
                    std::memcpy(c->heads, s->heads, sizeof c->heads);
                    std::memcpy(c->heads[t], raw, kSlotSize);
                    c->active = s->active;
                    c->slot = s->slot;
                    c->index.entries.swap(s->index.entries);
                    c->fileSize = s->fileSize;
                    c->valid = true;
                }
            }
        }
        err = errno;
    }
    Lock(s->fd, F_UNLCK);
    delete s;
    delete h;
    if (rc != 0)
        errno = err;
    return rc;
}

extern "C" int TARQEASAbort(TARQEAS *h)
{
    if (!h)
        return 0;
    const int saved = errno;
    State *s = static_cast<State *>(h->priv);
    if (s->dirty) {
        // Nothing of the session is referenced by a committed slot: dropping
        // the new index is enough. Space it appended goes back; space it
        // wrote inside the file's gaps stays free space.
        if (s->cache)
            s->cache->valid = false;
        if (s->fileSize > s->openSize)
            (void)!ftruncate(s->fd, static_cast<off_t>(s->openSize));
    }
    Lock(s->fd, F_UNLCK);
    delete s;
    delete h;
    errno = saved;
    return 0;
}
