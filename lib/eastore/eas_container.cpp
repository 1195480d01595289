// Stream containers: TARQEASOpen, TARQEASSearch, TARQEASRead, TARQEASWrite,
// TARQEASTruncate, TARQEASRemove, TARQEASClose. FORMAT.md describes the file.
//
// In short: a 4 KiB header block with two 64-byte slots and two index
// regions; data extents anywhere after the header block. A write session
// never overwrites bytes that the newest committed slot uses: new data goes
// to free space (gaps of the committed layout, or the end), the session's
// changes go as journal records right after the committed index (or, now and
// then, a whole new index goes to the other region), and the commit is one
// 64-byte write of the older slot with a higher generation. Whatever moment a writer dies
// at, one slot with a valid index describes the content from before or after
// the session. No fsync: this protects against the death of a process, not
// against power loss, for which the caller fsyncs the descriptor.
//
// Sections of this file, in order:
//   the in-memory model     Model (index, names, serialised blob, free space), TARQEAS_CACHE
//   parked models           indexes kept for the next cache on the same file
//   a session               State, locks, free space, allocation, journal records, loading
//   public entry points     TARQEASOpen ... TARQEASRemove
//   closing a session       commit choice, writes, debug self-check, cache, parking;
//                           TARQEASClose and TARQEASAbort
#include "tarq/eastore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eas_format.h"
#include "vlibc/error.h"
#include "vlibc/fd.h"

using namespace tarq::eas;

// ---- the in-memory model of a container and the cache that keeps it ---------
namespace {

struct Gap {
    uint64_t off;
    uint64_t len;
};

// The committed index with what finds things in it: entry positions by
// upper-cased name, the handle's view of the entries and the size of the
// serialised index. A cached session works on the cache's model in place
// (no copy per request); a session that does not commit marks the cache
// invalid, and the next one loads the container again.
struct Model {
    int active = -1;
    SlotHeader slot{};
    Index index;
    std::unordered_map<std::string, uint32_t> byName;
    std::vector<TARQEAS_ENTRY> view;
    uint64_t indexBytes = 4;
    // The index serialised, with its CRC, when blobValid: kept from commit to
    // commit, so that a session that only adds entries (creating streams)
    // appends their bytes and updates the CRC instead of serialising and
    // checksumming every entry again. Any other change drops it.
    std::vector<unsigned char> blob;
    std::vector<size_t> blobPos; // where each entry starts in blob
    uint32_t blobCrc = 0;
    bool blobValid = false;
    // Free space of the committed layout (address order) and the start of
    // the free space at the end of the file, when gapsValid: carried from
    // commit to commit (what the session left free, plus what it freed), so
    // that a write session does not sort every extent of every entry.
    std::vector<Gap> gaps;
    uint64_t tail = kHeaderBlock;
    bool gapsValid = false;

    void Rebuild()
    {
        blobValid = false;
        byName.clear();
        byName.reserve(index.entries.size());
        for (size_t i = 0; i < index.entries.size(); ++i)
            byName.emplace(FoldName(index.entries[i].name.data(), index.entries[i].name.size()), uint32_t(i));
        indexBytes = SerializedSize(index);
        RebuildView();
    }
    void RebuildView()
    {
        view.resize(index.entries.size());
        for (size_t i = 0; i < index.entries.size(); ++i)
            view[i] = {index.entries[i].name.c_str(), index.entries[i].length};
    }
    int Find(const char *name) const
    {
        const auto it = byName.find(FoldName(name, std::strlen(name)));
        return it == byName.end() ? -1 : static_cast<int>(it->second);
    }
};

} // namespace

// What a descriptor's last session learnt (see TARQEASCacheNew). The slot
// headers are read with pread, never through a mapping: the container is an
// ordinary file that any process may cut, and touching a mapped page past
// the end of a file kills the reader with SIGBUS, while a short pread is an
// error the caller sees.
struct TARQEAS_CACHE {
    int fd = -1;
    bool valid = false;                     // the fields below describe the container
    unsigned char heads[2][kSlotSize] = {}; // both slot headers as last seen
    Model model;
    uint64_t fileSize = 0;
    bool keyed = false;                                    // `key` names the file the model was loaded from
    std::tuple<uint64_t, uint64_t, int64_t, uint32_t> key; // device, inode, birth time
};

// ---- parked models of containers whose last cache was freed -----------------
namespace {

// Indexes of containers whose last cache was freed, kept for the next cache
// on the same file: a stream opened again (each open of a stream is a new
// descriptor) then takes the index over instead of loading and checking it
// again, which costs time in proportion to the number of entries. A parked
// index is taken (moved, never shared) and used only when both slot headers
// in the file still equal the ones it was parked with: every commit writes
// a generation never used before in that file, and the birth time in the key
// tells a new file on a reused inode number apart. Bounded in entries.
class ParkedIndexes {
public:
    using Key = decltype(TARQEAS_CACHE::key);
    struct Parked {
        unsigned char heads[2][kSlotSize];
        uint64_t fileSize;
        Model model;
    };

    void Park(const Key &key, const unsigned char heads[2][kSlotSize], uint64_t fileSize, Model &&model)
    {
        const size_t n = model.index.entries.size() + 1;
        if (n > kMaxEntries)
            return;
        std::lock_guard<std::mutex> g(mu_);
        Drop(key);
        while (entries_ + n > kMaxEntries || parked_.size() >= kMaxParked)
            Drop(parked_.begin()->first);
        Parked &p = parked_[key];
        std::memcpy(p.heads, heads, sizeof p.heads);
        p.fileSize = fileSize;
        p.model = std::move(model);
        entries_ += n;
    }

    bool Take(const Key &key, Parked &out)
    {
        std::lock_guard<std::mutex> g(mu_);
        const auto it = parked_.find(key);
        if (it == parked_.end())
            return false;
        std::memcpy(out.heads, it->second.heads, sizeof out.heads);
        out.fileSize = it->second.fileSize;
        out.model = std::move(it->second.model);
        entries_ -= out.model.index.entries.size() + 1;
        parked_.erase(it);
        return true;
    }

private:
    static constexpr size_t kMaxEntries = 1u << 18;
    static constexpr size_t kMaxParked = 1024;
    void Drop(const Key &key)
    {
        const auto it = parked_.find(key);
        if (it == parked_.end())
            return;
        entries_ -= it->second.model.index.entries.size() + 1;
        parked_.erase(it);
    }
    std::mutex mu_;
    std::map<Key, Parked> parked_;
    size_t entries_ = 0;
};

ParkedIndexes &Parking()
{
    static ParkedIndexes *p = new ParkedIndexes; // never destroyed: caches may be freed at exit
    return *p;
}

} // namespace

// ---- a session: state, locks, free space, allocation, journal, loading ------
namespace {

struct State {
    TARQEAS_CACHE *cache = nullptr; // the session's cache, or none
    uint64_t openSize = 0;          // file size when the session began
    int fd = -1;
    int lock = TARQEAS_LOCK_READ;
    bool dirty = false;
    bool broken = false; // a change ran out of memory half-way: never commit
    Model own;           // the model of a session without a cache
    Model *m = &own;     // the session's model (the cache's, when cached)
    // m->active: slot of the committed layout, -1 for an empty container;
    // m->slot: the active slot (regions, generation).
    SlotHeader &slot() { return m->slot; }
    Index &index() { return m->index; }
    std::vector<Gap> gaps;        // free space of the committed layout, address order
    uint64_t tail = kHeaderBlock; // first byte past everything in use or allocated
    std::vector<Gap> freed;       // bytes the session's changes stopped using
    uint64_t fileSize = 0;        // size of the file as this handle made it
    // Both slot headers as the session found them; nobody else changes them
    // while the session holds its lock.
    unsigned char heads[2][kSlotSize] = {};
    // The file's identity (device, inode, birth time), under which a session
    // without a cache parks its model at close for the next one.
    bool keyed = false;
    std::tuple<uint64_t, uint64_t, int64_t, uint32_t> key;
    // The session's changes as journal records, in the order they were made
    // (see FORMAT.md); a commit appends them after the committed index when
    // they fit, so that its cost follows the change and not the index.
    std::vector<unsigned char> journal;
    size_t lastPutAt = SIZE_MAX; // where the last record starts, when it is a put
    size_t lastPutEntry = 0;     // of this entry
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
    struct flock fl {};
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

void PublishView(TARQEAS *h)
{
    std::vector<TARQEAS_ENTRY> &v = S(h).m->view;
    h->entryCount = static_cast<uint16_t>(v.size());
    h->entries = v.empty() ? nullptr : v.data();
}

// After entry i changed its length (or was added at the end): the view
// follows with O(1) work unless the entries' storage moved.
void EntryChanged(TARQEAS *h, size_t i)
{
    Model &m = *S(h).m;
    const Entry &e = m.index.entries[i];
    if (i < m.view.size() && m.view[i].name == e.name.c_str())
        m.view[i].dataLen = e.length;
    else if (i == m.view.size() && (i == 0 || m.view[i - 1].name == m.index.entries[i - 1].name.c_str()))
        m.view.push_back({e.name.c_str(), e.length});
    else
        m.RebuildView();
    PublishView(h);
}

bool ValidName(const char *name)
{
    if (!name)
        return false;
    const size_t n = strnlen(name, kMaxName + 1);
    return n >= 1 && n <= kMaxName;
}

// Free space of a layout: everything between the header block and the end
// of the file that neither slot's region nor any extent uses.
void FreeSpace(const SlotHeader &slot, const Index &index, uint64_t fileSize, std::vector<Gap> &gaps, uint64_t &tail)
{
    std::vector<Gap> used;
    for (int r = 0; r < 2; ++r)
        if (slot.regionOff[r])
            used.push_back({slot.regionOff[r], slot.regionCap[r]});
    for (const Entry &e : index.entries)
        for (const Extent &x : e.extents)
            if (x.phys)
                used.push_back({x.phys, x.len});
    std::sort(used.begin(), used.end(), [](const Gap &a, const Gap &b) { return a.off < b.off; });
    gaps.clear();
    uint64_t pos = kHeaderBlock;
    for (const Gap &u : used) {
        if (u.off > pos)
            gaps.push_back({pos, u.off - pos});
        pos = std::max(pos, u.off + u.len);
    }
    if (fileSize > pos)
        gaps.push_back({pos, fileSize - pos});
    tail = std::max(pos, fileSize);
    // The last gap reaches the end of the file: allocate from the tail instead
    // so that the file does not keep a hole at its end.
    if (!gaps.empty() && gaps.back().off + gaps.back().len == tail) {
        tail = gaps.back().off;
        gaps.pop_back();
    }
}

// The session's view of free space: the committed layout's, carried in the
// model since the last commit, or worked out from every extent.
void ComputeGaps(State &s, uint64_t fileSize)
{
    if (s.m->gapsValid) {
        s.gaps = s.m->gaps;
        s.tail = s.m->tail;
        return;
    }
    FreeSpace(s.slot(), s.index(), fileSize, s.gaps, s.tail);
}

// Free space of the layout a commit is about to make: what the session left
// free, plus what its changes stopped using (all of it used or allocated
// before, so the pieces do not overlap). The run that reaches the end of the
// file becomes the tail, whose start is the end of everything in use.
bool NextFreeSpace(const State &s, std::vector<Gap> &gaps, uint64_t &tail)
{
    try {
        std::vector<Gap> all;
        all.reserve(s.gaps.size() + s.freed.size());
        all = s.gaps;
        all.insert(all.end(), s.freed.begin(), s.freed.end());
        std::sort(all.begin(), all.end(), [](const Gap &a, const Gap &b) { return a.off < b.off; });
        gaps.clear();
        for (const Gap &g : all) {
            if (g.len == 0)
                continue;
            if (!gaps.empty() && gaps.back().off + gaps.back().len == g.off)
                gaps.back().len += g.len;
            else
                gaps.push_back(g);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    tail = s.tail;
    while (!gaps.empty() && gaps.back().off + gaps.back().len == tail) {
        tail = gaps.back().off;
        gaps.pop_back();
    }
    return true;
}

// Where a fresh run of n bytes for logical offset `logical` may start: at
// an offset congruent to it modulo the largest power of two up to n, capped
// at 64 KiB (none below 4 KiB). Writes of the page cache's size then land on
// the page cache's own boundaries: a 64 KiB request that straddles two large
// folios costs the kernel half again as much to copy in or out.
uint64_t AlignFor(uint64_t n)
{
    if (n < 4096)
        return 1;
    uint64_t a = 4096;
    while (a < 65536 && a * 2 <= n)
        a *= 2;
    return a;
}

// The first offset at or after `from` congruent to logical modulo a.
uint64_t AlignedFrom(uint64_t from, uint64_t logical, uint64_t a)
{
    const uint64_t want = logical % a;
    const uint64_t have = from % a;
    return from + (want >= have ? want - have : a - have + want);
}

// Space for n bytes: first the gap that continues `hint` (so that a stream
// written front to back stays one extent), then the first gap that holds all
// of it at an aligned start (see AlignFor), else the end of the file. What an
// aligned start skips stays free space.
uint64_t Allocate(State &s, uint64_t n, uint64_t hint, uint64_t logical = 0)
{
    if (hint) {
        if (hint == s.tail) {
            s.tail += n;
            return hint;
        }
        for (size_t i = 0; i < s.gaps.size(); ++i)
            if (s.gaps[i].off == hint && s.gaps[i].len >= n) {
                s.gaps[i].off += n;
                s.gaps[i].len -= n;
                if (s.gaps[i].len == 0)
                    s.gaps.erase(s.gaps.begin() + static_cast<long>(i));
                return hint;
            }
    }
    uint64_t a = AlignFor(n);
    try {
        s.gaps.reserve(s.gaps.size() + 1); // an aligned start may split a gap in two
    } catch (const std::bad_alloc &) {
        a = 1; // no room to note the skipped bytes: no alignment, no split
    }
    for (size_t i = 0; i < s.gaps.size(); ++i) {
        const Gap g = s.gaps[i];
        const uint64_t at = AlignedFrom(g.off, logical, a);
        if (at + n > g.off + g.len)
            continue;
        const Gap before{g.off, at - g.off}, after{at + n, g.off + g.len - at - n};
        if (before.len && after.len) {
            s.gaps[i] = before;
            s.gaps.insert(s.gaps.begin() + static_cast<long>(i) + 1, after);
        } else if (before.len) {
            s.gaps[i] = before;
        } else if (after.len) {
            s.gaps[i] = after;
        } else {
            s.gaps.erase(s.gaps.begin() + static_cast<long>(i));
        }
        return at;
    }
    const uint64_t at = AlignedFrom(s.tail, logical, a);
    if (at > s.tail)
        s.gaps.push_back({s.tail, at - s.tail});
    s.tail = at + n;
    return at;
}

// Space allocated for a write that failed is free again for the commit's
// account of free space. -1 with errno err.
int FailedAllocation(State &s, const Gap &g, int err)
{
    try {
        s.freed.push_back(g);
    } catch (const std::bad_alloc &) {
        s.broken = true; // the account would be wrong: never commit
    }
    return FAIL(err, VLIBC_ERR_WRITE);
}

int TargetSlot(const State &s) { return s.m->active < 0 ? 0 : 1 - s.m->active; }

// The region that a commit writing a whole new index uses: the one the
// committed index is not in (either, when it is inline or there is none).
int CompactRegion(const State &s)
{
    if (s.m->active < 0 || s.m->slot.inlineIndex)
        return 0;
    return 1 - static_cast<int>(s.m->slot.indexRegion);
}

// Makes sure the region that a whole new index would go to can hold one of
// `need` bytes, so that the commit itself never has to grow the file (and
// cannot fail for want of space), whether it appends journal records or
// writes the whole index.
int EnsureRegion(State &s, uint64_t need)
{
    if (need <= kInlineMax)
        return 0;
    const int t = CompactRegion(s);
    if (s.slot().regionOff[t] && s.slot().regionCap[t] >= need)
        return 0;
    uint64_t cap = kRegionMinCap;
    while (cap < need * 2)
        cap *= 2;
    if (cap > kMaxIndexBytes)
        cap = std::max<uint64_t>(need, kMaxIndexBytes);
    if (need > kMaxIndexBytes)
        return FAIL(ENOSPC, VLIBC_ERR_WRITE);
    const Gap old{s.slot().regionOff[t], s.slot().regionCap[t]};
    try {
        s.freed.reserve(s.freed.size() + 2); // the pushes below cannot fail
    } catch (const std::bad_alloc &) {
        return FAIL(ENOMEM, VLIBC_ERR_NOMEM);
    }
    const uint64_t off = Allocate(s, cap, 0);
    std::vector<char> zeros(cap, 0);
    s.fileSize = std::max(s.fileSize, off + cap); // cut off again by an abort
    if (!vlibc::PwriteAll(s.fd, zeros.data(), zeros.size(), off))
        return FailedAllocation(s, {off, cap}, errno);
    // The old region of this slot belongs to the older generation only; it
    // becomes free space with the commit that stops pointing at it.
    if (old.off)
        s.freed.push_back(old);
    s.slot().regionOff[t] = off;
    s.slot().regionCap[t] = static_cast<uint32_t>(cap);
    // The session's model no longer matches the committed slot: it must be
    // committed, or dropped (an aborted session invalidates the cache).
    s.dirty = true;
    return 0;
}

// Replaces logical bytes [off, off + n) of e with `repl` (data extents or a
// hole), padding with a hole when off lies past the end. The data bytes it
// replaces go to `freed`.
void Splice(Entry &e, uint64_t off, uint64_t n, const Extent &repl, std::vector<Gap> &freed)
{
    std::vector<Extent> out;
    out.reserve(e.extents.size() + 3);
    uint64_t pos = 0;
    for (const Extent &x : e.extents) { // what lies before off, and what is replaced
        const uint64_t xs = pos, xe = pos + x.len;
        pos = xe;
        if (xs < off)
            out.push_back({static_cast<uint32_t>(std::min(xe, off) - xs), x.phys});
        const uint64_t from = std::max(xs, off), to = std::min(xe, off + n);
        if (x.phys && from < to)
            freed.push_back({x.phys + (from - xs), to - from});
    }
    if (off > e.length)
        out.push_back({static_cast<uint32_t>(off - e.length), 0});
    if (n)
        out.push_back(repl);
    pos = 0;
    for (const Extent &x : e.extents) { // what lies after off + n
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

// Cuts or extends e to len bytes; data bytes cut off go to `freed`.
void Resize(Entry &e, uint32_t len, std::vector<Gap> &freed)
{
    if (len >= e.length) {
        Splice(e, len, 0, Extent{0, 0}, freed);
        e.length = len;
        return;
    }
    std::vector<Extent> out;
    uint64_t pos = 0;
    for (const Extent &x : e.extents) {
        const uint64_t keep = pos >= len ? 0 : std::min<uint64_t>(x.len, len - pos);
        if (keep)
            out.push_back({static_cast<uint32_t>(keep), x.phys});
        if (x.phys && keep < x.len)
            freed.push_back({x.phys + keep, x.len - keep});
        pos += x.len;
    }
    e.extents.swap(out);
    e.length = len;
}

int FindEntry(const State &s, const char *name) { return s.m->Find(name); }

// Journal record for entry i as it now is. A put that follows a put of the
// same entry replaces it (a session writing one stream many times leaves one
// record). Throws std::bad_alloc.
void LogPut(State &s, size_t i)
{
    if (s.lastPutAt != SIZE_MAX && s.lastPutEntry == i)
        s.journal.resize(s.lastPutAt);
    const size_t at = s.journal.size();
    SerializePutRecord(s.index().entries[i], s.journal);
    s.lastPutAt = at;
    s.lastPutEntry = i;
}

// Journal record for the removal of entry `name` (entries after it move up,
// so a later put of any entry starts a record of its own). Throws
// std::bad_alloc.
void LogRemove(State &s, const std::string &name)
{
    SerializeRemoveRecord(name, s.journal);
    s.lastPutAt = SIZE_MAX;
}

// The last entry of m was just added: its bytes go at the end of the kept
// serialised index, the count at its front goes up by one, and the CRC
// follows both changes (see Crc32Patch) without reading the rest.
void AppendToBlob(Model &m)
{
    if (!m.blobValid)
        return;
    m.blobValid = false; // until it is whole again (an allocation may fail)
    const uint32_t count = static_cast<uint32_t>(m.index.entries.size());
    const unsigned char newCount[4] = {static_cast<unsigned char>(count), static_cast<unsigned char>(count >> 8),
                                       static_cast<unsigned char>(count >> 16),
                                       static_cast<unsigned char>(count >> 24)};
    m.blobCrc = Crc32Patch(m.blobCrc, m.blob.size(), 0, m.blob.data(), newCount, 4);
    std::memcpy(m.blob.data(), newCount, 4);
    const size_t at = m.blob.size();
    m.blobPos.push_back(at);
    SerializeEntry(m.index.entries.back(), m.blob);
    m.blobCrc = Crc32Extend(m.blobCrc, m.blob.data() + at, m.blob.size() - at);
    m.blobValid = true;
}

// Entry i of m changed in place (its length or extents). When its
// serialised form kept its size (a stream written front to back keeps one
// extent per run), the kept index is patched where it lies and the CRC
// follows; otherwise the next commit serialises the whole index again.
void EntryBytesChanged(Model &m, size_t i)
{
    if (!m.blobValid)
        return;
    m.blobValid = false; // until patched (an allocation may fail)
    std::vector<unsigned char> fresh;
    SerializeEntry(m.index.entries[i], fresh);
    const size_t at = m.blobPos[i];
    const size_t end = i + 1 < m.blobPos.size() ? m.blobPos[i + 1] : m.blob.size();
    if (end - at != fresh.size())
        return;
    m.blobCrc = Crc32Patch(m.blobCrc, m.blob.size(), at, m.blob.data() + at, fresh.data(), fresh.size());
    std::memcpy(m.blob.data() + at, fresh.data(), fresh.size());
    m.blobValid = true;
}

// The serialised index of m and its CRC, from the kept copy when it is
// whole. False when there is no memory for it.
bool IndexBlob(Model &m)
{
    if (!m.blobValid) {
        if (!SerializeIndex(m.index, m.blob))
            return false;
        try {
            m.blobPos.resize(m.index.entries.size());
        } catch (const std::bad_alloc &) {
            return false;
        }
        size_t pos = 4;
        for (size_t i = 0; i < m.index.entries.size(); ++i) {
            const Entry &e = m.index.entries[i];
            m.blobPos[i] = pos;
            pos += kEntryOverhead + e.name.size() + kExtentBytes * e.extents.size();
        }
        m.blobCrc = Crc32(m.blob.data(), m.blob.size());
        m.blobValid = true;
    }
#ifndef NDEBUG
    // Debug builds (the sanitizer test runs) prove the kept copy against a
    // fresh serialisation at every commit.
    std::vector<unsigned char> fresh;
    if (SerializeIndex(m.index, fresh) && (fresh != m.blob || Crc32(fresh.data(), fresh.size()) != m.blobCrc))
        abort();
#endif
    return true;
}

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
        else if (!vlibc::PreadAll(fd, dst, to - from, x.phys + (from - xs)))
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
int ReadHeads(int fd, unsigned char out[2][kSlotSize])
{
    unsigned char buf[kSlotStride + kSlotSize] = {};
    ssize_t r;
    do {
        r = pread(fd, buf, sizeof buf, 0);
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
        if (ReadHeads(c->fd, heads) != 0)
            return LoadResult::IoError;
        if (std::memcmp(heads, c->heads, sizeof heads) == 0) {
            std::memcpy(s.heads, heads, sizeof heads);
            s.m = &c->model;
            s.fileSize = s.openSize = c->fileSize;
            return LoadResult::Ok;
        }
    }
    struct statx st;
    if (statx(s.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return LoadResult::IoError;
    const uint64_t fileSize = st.stx_size;
    s.keyed = (st.stx_mask & STATX_BTIME) != 0;
    s.key = {uint64_t(st.stx_dev_major) << 32 | st.stx_dev_minor, st.stx_ino, st.stx_btime.tv_sec,
             st.stx_btime.tv_nsec};
    if (c) {
        c->valid = false;
        s.m = &c->model; // loaded in place; valid again only when it all worked
        c->model.gapsValid = false;
        c->keyed = s.keyed;
        c->key = s.key;
    }
    // A model parked by an earlier cache or session on this file, taken over
    // while both slot headers in the file are still the parked ones.
    ParkedIndexes::Parked p;
    if (s.keyed && Parking().Take(s.key, p)) {
        if (ReadHeads(s.fd, heads) != 0)
            return LoadResult::IoError;
        // The size too: a file cut or rewritten by hand behind the store's
        // back is loaded and checked again.
        if (std::memcmp(heads, p.heads, sizeof heads) == 0 && p.fileSize == fileSize) {
            *s.m = std::move(p.model);
            std::memcpy(s.heads, heads, sizeof heads);
            s.fileSize = s.openSize = fileSize;
            if (c) {
                std::memcpy(c->heads, heads, sizeof heads);
                c->fileSize = fileSize;
                c->valid = true;
            }
            return LoadResult::Ok;
        }
    }
    const int fd = s.fd;
    // The slot headers come with the header block that the load reads first
    // (an empty file has none: zeros, as ReadHeads would see).
    unsigned char first[kSlotStride + kSlotSize] = {};
    bool gotHeads = fileSize == 0;
    LoadResult lr = LoadContainer(
        [fd, &first, &gotHeads](void *buf, size_t n, uint64_t off) {
            const int rc = vlibc::PreadAll(fd, buf, n, off) ? 0 : -1;
            if (rc == 0 && off == 0 && !gotHeads) {
                std::memcpy(first, buf, std::min(n, sizeof first));
                gotHeads = true;
            }
            return rc;
        },
        fileSize, s.m->slot, s.m->active, s.m->index);
    if (lr != LoadResult::Ok)
        return lr;
    s.m->Rebuild();
    s.m->gapsValid = false;
    s.fileSize = s.openSize = fileSize;
    std::memcpy(s.heads[0], first, kSlotSize);
    std::memcpy(s.heads[1], first + kSlotStride, kSlotSize);
    if (c && (gotHeads || ReadHeads(c->fd, s.heads) == 0)) {
        std::memcpy(c->heads, s.heads, sizeof s.heads);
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
    PublishView(h);
    return h;
}

} // namespace

// ---- public entry points: open, search, read, write, truncate, remove ------
extern "C" TARQEAS *TARQEASOpen(int fd, int lock) { return OpenSession(fd, nullptr, lock); }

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
    if (c->valid && c->keyed) {
        try {
            Parking().Park(c->key, c->heads, c->fileSize, std::move(c->model));
        } catch (const std::bad_alloc &) {
            // not kept; the next cache loads the container
        }
    }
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
        const int i = c->model.Find(name);
        if (i >= 0) {
            unsigned char after[2][kSlotSize];
            const int saved = errno;
            const ssize_t n = ReadEntry(c->fd, c->model.index.entries[static_cast<size_t>(i)], buf, len, off);
            const int readErr = errno;
            if (ReadHeads(c->fd, after) == 0 && std::memcmp(after, c->heads, sizeof after) == 0) {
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
    (void)TARQEASClose(h); // a read session: nothing to commit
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
    const ssize_t n = ReadEntry(s.fd, s.index().entries[static_cast<size_t>(i)], buf, len, off);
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
    if (i < 0 && s.index().entries.size() >= TARQEAS_MAX_ENTRIES)
        return FAIL(ENOSPC, VLIBC_ERR_WRITE);

    const uint64_t nameLen = std::strlen(name);
    if (EnsureRegion(s, s.m->indexBytes + kEntryOverhead + nameLen + 3 * kExtentBytes) != 0)
        return -1;

    Entry fresh;
    Entry &e = i >= 0 ? s.index().entries[static_cast<size_t>(i)] : fresh;
    if (i < 0)
        fresh.name.assign(name, nameLen);
    Extent repl{len, 0};
    // Nothing of the model changes before the data is written: a failed
    // write leaves the session's index as it was.
    if (len) {
        const uint64_t hint = ContinuationHint(e, off);
        repl.phys = Allocate(s, len, hint, off);
        // Counted before the write: a write that fails part-way may still
        // have grown the file, and an abort cuts that off again.
        s.fileSize = std::max<uint64_t>(s.fileSize, repl.phys + len);
        if (!vlibc::PwriteAll(s.fd, data, len, repl.phys))
            return FailedAllocation(s, {repl.phys, len}, errno);
    }
    size_t at = static_cast<size_t>(i);
    s.dirty = true;
    try {
        const uint64_t before = i >= 0 ? kExtentBytes * e.extents.size() : 0;
        if (len)
            Splice(e, off, len, repl, s.freed);
        // Zero bytes (also past the end) change no length, as with pwrite(2).
        if (i < 0) {
            std::string key = FoldName(name, nameLen);
            at = s.index().entries.size();
            s.m->indexBytes += kEntryOverhead + nameLen + kExtentBytes * fresh.extents.size();
            s.index().entries.push_back(std::move(fresh));
            s.m->byName.emplace(std::move(key), uint32_t(at));
            AppendToBlob(*s.m);
        } else {
            s.m->indexBytes += kExtentBytes * e.extents.size() - before;
            EntryBytesChanged(*s.m, at);
        }
        LogPut(s, at);
        EntryChanged(h, at);
    } catch (const std::bad_alloc &) {
        s.broken = true;
        return FAIL(ENOMEM, VLIBC_ERR_NOMEM);
    }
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
    if (s.index().entries[static_cast<size_t>(i)].length == len)
        return 0;
    if (EnsureRegion(s, s.m->indexBytes + 2 * kExtentBytes) != 0)
        return -1;
    Entry &e = s.index().entries[static_cast<size_t>(i)];
    const uint64_t before = kExtentBytes * e.extents.size();
    s.dirty = true;
    try {
        Resize(e, len, s.freed);
        EntryBytesChanged(*s.m, static_cast<size_t>(i));
        LogPut(s, static_cast<size_t>(i));
    } catch (const std::bad_alloc &) {
        s.broken = true;
        return FAIL(ENOMEM, VLIBC_ERR_NOMEM);
    }
    s.m->indexBytes += kExtentBytes * e.extents.size() - before;
    EntryChanged(h, static_cast<size_t>(i));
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
    if (EnsureRegion(s, s.m->indexBytes) != 0)
        return -1;
    const Entry &e = s.index().entries[static_cast<size_t>(i)];
    try {
        for (const Extent &x : e.extents)
            if (x.phys)
                s.freed.push_back({x.phys, x.len});
        LogRemove(s, e.name);
    } catch (const std::bad_alloc &) {
        s.broken = true;
        return FAIL(ENOMEM, VLIBC_ERR_NOMEM);
    }
    s.m->indexBytes -= kEntryOverhead + e.name.size() + kExtentBytes * e.extents.size();
    s.dirty = true;
    s.m->blobValid = false;
    s.index().entries.erase(s.index().entries.begin() + i);
    try {
        s.m->Rebuild(); // positions after i moved
    } catch (const std::bad_alloc &) {
        s.broken = true;
        return FAIL(ENOMEM, VLIBC_ERR_NOMEM);
    }
    PublishView(h);
    return 0;
}

// ---- closing a session: commit choice, writes, adoption, parking ------------

namespace {

// Where a dirty session's index goes, and the slot header that will point at
// it.
struct CommitPlan {
    int target = 0;      // the slot to write: the one the committed content does not use
    SlotHeader next{};   // its new content
    bool append = false; // the session's journal records follow the committed index
    bool ok = false;     // the index bytes could be produced
};

// The commit choice. Append the session's records after the committed index
// when it is in a region with room for them and the records there stay no
// larger than the base index (or kJournalMin): a commit then costs what the
// session changed. Otherwise the whole index goes inline or to the other
// region.
CommitPlan ChooseCommit(State &s)
{
    CommitPlan p;
    p.target = TargetSlot(s);
    const SlotHeader &cur = s.slot();
    p.next = cur;
    p.next.generation = cur.generation + 1;
    p.next.version = kFormatVersion;
    const std::vector<unsigned char> &journal = s.journal;
    const uint64_t fullLen = s.m->indexBytes;
    const uint64_t journalLen = uint64_t(cur.indexLen) - cur.baseLen;
    p.append = !s.broken && fullLen > kInlineMax && s.m->active >= 0 && !cur.inlineIndex &&
               uint64_t(cur.indexLen) + journal.size() <= cur.regionCap[cur.indexRegion] &&
               journalLen + journal.size() <= std::max<uint64_t>(cur.baseLen, kJournalMin);
    p.ok = !s.broken && (p.append || IndexBlob(*s.m));
    const std::vector<unsigned char> &blob = s.m->blob;
    p.next.inlineIndex = p.ok && !p.append && blob.size() <= kInlineMax;
    if (!p.append && !p.next.inlineIndex)
        p.next.indexRegion = static_cast<uint32_t>(CompactRegion(s));
    return p;
}

// The writes of a planned commit; `raw` receives the encoded slot. Returns 0,
// or -1 with errno from the failed write.
int WriteCommit(State &s, CommitPlan &p, unsigned char (&raw)[kSlotStride])
{
    const SlotHeader &cur = s.slot();
    const std::vector<unsigned char> &journal = s.journal;
    const std::vector<unsigned char> &blob = s.m->blob;
    SlotHeader &next = p.next;
    if (p.append) {
        next.indexLen = static_cast<uint32_t>(cur.indexLen + journal.size());
        next.indexCrc = Crc32Extend(cur.indexCrc, journal.data(), journal.size());
    } else {
        next.indexLen = next.baseLen = static_cast<uint32_t>(blob.size());
        next.indexCrc = s.m->blobCrc;
        if (next.inlineIndex)
            next.indexRegion = 0;
    }
    EncodeSlot(next, p.target, raw);
    const uint64_t at = uint64_t(p.target) * kSlotStride;
    bool written = true;
    // Index bytes first, then the slot that points at them: until the
    // slot write lands, the other slot still describes the old
    // content. Appended records go past the bytes that slot uses.
    if (p.append && !journal.empty())
        written =
            vlibc::PwriteAll(s.fd, journal.data(), journal.size(), next.regionOff[next.indexRegion] + cur.indexLen);
    else if (!p.append && !next.inlineIndex)
        written = vlibc::PwriteAll(s.fd, blob.data(), blob.size(), next.regionOff[next.indexRegion]);
    const size_t slotBytes = next.inlineIndex ? kSlotSize + blob.size() : kSlotSize;
    if (written && next.inlineIndex) {
        // Slot and index in one write inside one 4 KiB page.
        std::memcpy(raw + kSlotSize, blob.data(), blob.size());
        written = vlibc::PwriteAll(s.fd, raw, slotBytes, at);
    } else if (written) {
        written = vlibc::PwriteAll(s.fd, raw, slotBytes, at);
    }
    // The first commit into a short file makes it longer: the size
    // the next session starts from (and an abort cuts back to) must
    // include the slot, or that cut would take the slot with it.
    if (written)
        s.fileSize = std::max<uint64_t>(s.fileSize, at + slotBytes);
    return written ? 0 : -1;
}

#ifndef NDEBUG
// Debug builds (the sanitizer test runs) prove the carried free space
// against one worked out from every extent, and the committed index against
// what a fresh reader makes of the file (base index plus journal records).
// A difference aborts.
void DebugCheckCommit(State &s, int t, uint64_t end)
{
    Model &m = *s.m;
    if (m.gapsValid) {
        std::vector<Gap> full;
        uint64_t fullTail = 0;
        FreeSpace(m.slot, m.index, s.fileSize, full, fullTail);
        bool same = full.size() == m.gaps.size() && fullTail == m.tail && end == UsedEnd(m.slot, m.index);
        for (size_t k = 0; same && k < full.size(); ++k)
            same = full[k].off == m.gaps[k].off && full[k].len == m.gaps[k].len;
        if (!same)
            abort();
    }
    SlotHeader readSlot;
    int readActive = -1;
    Index readIndex;
    const int fd = s.fd;
    struct stat st;
    const LoadResult lr = fstat(fd, &st) != 0
                              ? LoadResult::IoError
                              : LoadContainer([fd](void *buf, size_t n,
                                                   uint64_t off) { return vlibc::PreadAll(fd, buf, n, off) ? 0 : -1; },
                                              uint64_t(st.st_size), readSlot, readActive, readIndex);
    bool same = lr == LoadResult::Ok && readActive == t && readIndex.entries.size() == m.index.entries.size() &&
                readSlot.baseLen == m.slot.baseLen && readSlot.indexLen == m.slot.indexLen;
    for (size_t k = 0; same && k < readIndex.entries.size(); ++k) {
        const Entry &x = readIndex.entries[k], &y = m.index.entries[k];
        same = x.name == y.name && x.length == y.length && x.extents.size() == y.extents.size();
        for (size_t j = 0; same && j < x.extents.size(); ++j)
            same = x.extents[j].len == y.extents[j].len && x.extents[j].phys == y.extents[j].phys;
    }
    if (!same)
        abort();
}
#endif

// A landed commit becomes the session's state: the new slot is the active
// one, the end of the file the new layout does not use is given back, and
// the cache (or the session's own heads) hold the slot headers as the file
// now has them.
void AdoptCommit(State &s, const CommitPlan &p, const unsigned char (&raw)[kSlotStride])
{
    const int t = p.target;
    s.slot() = p.next;
    s.m->active = t;
    // Give back the end of the file that the new layout does not use.
    // The older slot may point there, but it is never read again
    // while the new slot is intact.
    Model &m = *s.m;
    m.gapsValid = NextFreeSpace(s, m.gaps, m.tail);
    const uint64_t end = m.gapsValid ? m.tail : UsedEnd(s.slot(), s.index());
    if (s.fileSize > end && ftruncate(s.fd, static_cast<off_t>(end)) == 0)
        s.fileSize = end;
#ifndef NDEBUG
    DebugCheckCommit(s, t, end);
#endif
    if (TARQEAS_CACHE *c = s.cache) {
        // The slot just written and the other one as the session
        // found it: what ReadHeads would read now.
        std::memcpy(c->heads, s.heads, sizeof c->heads);
        std::memcpy(c->heads[t], raw, kSlotSize);
        c->fileSize = s.fileSize;
        c->valid = true; // the session changed c->model in place
    } else {
        std::memcpy(s.heads[t], raw, kSlotSize);
    }
}

// Commits a dirty session: choice, writes, adoption. Returns 0, or -1 with
// errno and the record set (the container keeps its committed content).
int CommitSession(State &s)
{
    if (s.cache)
        s.cache->valid = false; // until the commit below is known to have landed
    CommitPlan p = ChooseCommit(s);
    if (p.next.generation == 0) {
        // Only a forged slot can be this far on; a wrapped counter would
        // lose to the old slot and drop the session silently.
        return FAIL(EOVERFLOW, VLIBC_ERR_FORMAT);
    }
    if (!p.ok || (!p.append && !p.next.inlineIndex && s.m->blob.size() > s.slot().regionCap[p.next.indexRegion]))
        return FAIL(ENOSPC, VLIBC_ERR_WRITE);
    unsigned char raw[kSlotStride];
    if (WriteCommit(s, p, raw) != 0)
        return FAIL(errno, VLIBC_ERR_WRITE);
    AdoptCommit(s, p, raw);
    return 0;
}

// A session without a cache leaves its model (as committed, or as loaded)
// for the next session or cache on the same file, which takes it over
// while the file's slot headers are still these. errno is kept.
void ParkModel(State &s)
{
    const int saved = errno;
    try {
        Parking().Park(s.key, s.heads, s.fileSize, std::move(s.own));
    } catch (const std::bad_alloc &) {
        // not kept; the next session loads the container
    }
    errno = saved;
}

} // namespace

extern "C" int TARQEASClose(TARQEAS *h)
{
    if (!h)
        return 0;
    State *s = static_cast<State *>(h->priv);
    int rc = 0, err = 0;
    if (s->dirty) {
        rc = CommitSession(*s);
        err = errno;
    }
    Lock(s->fd, F_UNLCK);
    if (!s->cache && s->keyed && rc == 0 && !s->broken)
        ParkModel(*s);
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
    // Nothing of the session is referenced by a committed slot: dropping
    // the new index is enough. Space it appended goes back (also after a
    // write that failed part-way); space it wrote inside the file's gaps
    // stays free space.
    if (s->dirty && s->cache)
        s->cache->valid = false;
    if (s->fileSize > s->openSize)
        (void)!ftruncate(s->fd, static_cast<off_t>(s->openSize));
    Lock(s->fd, F_UNLCK);
    delete s;
    delete h;
    errno = saved;
    return 0;
}
