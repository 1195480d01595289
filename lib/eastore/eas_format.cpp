// Encoding, decoding and validation of the stream container layout.
// Everything read from the file is distrusted: counts and lengths are checked
// against the bytes that remain and against the file size before use.
//
// Sections: decoding (names, slots, base index, journal records, layout
// checks); checksums and names; encoding (index, entries, journal records,
// slots); loading a container (LoadContainer).
#include "eas_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <unordered_map>

#include <zlib.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tarq::eas {
namespace {

void Put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (v >> (8 * i)) & 0xFF;
}
void Put64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = (v >> (8 * i)) & 0xFF;
}
uint32_t Get32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t Get64(const unsigned char *p) { return Get32(p) | uint64_t(Get32(p + 4)) << 32; }

// ---- decoding: names, slots, base index, journal records, layout checks -----

// The next character of s[i, n) for name matching: a well-formed UTF-8
// sequence gives its simple upper case (ICU u_toupper, no locale), appended
// to out as UTF-8; any other byte is appended as it is and consumes one byte.
// This is exactly the SMB server's upper-casing of names, which the stream
// module hashes into inode numbers: matching upper-cased bytes here keeps
// "same entry" and "same inode" the same relation.
void FoldNext(const unsigned char *s, size_t n, size_t &i, std::string &out)
{
    if (s[i] < 0x80) {
        const unsigned char c = s[i++];
        out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
        return;
    }
    // The decoder looks at no more than 4 bytes and never past the end.
    const int32_t len = static_cast<int32_t>(std::min<size_t>(4, n - i));
    int32_t j = 0;
    UChar32 c;
    U8_NEXT(s + i, j, len, c);
    if (c < 0) {
        out.push_back(static_cast<char>(s[i++]));
        return;
    }
    i += static_cast<size_t>(j);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t k = 0;
    U8_APPEND_UNSAFE(buf, k, u_toupper(c));
    out.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(k));
}

// Bounds-checked reader over the index blob.
struct Cursor {
    const unsigned char *p;
    size_t left;
    bool Take(size_t n, const unsigned char *&out)
    {
        if (n > left)
            return false;
        out = p;
        p += n;
        left -= n;
        return true;
    }
};

bool DecodeSlot(const unsigned char *raw, int slot, SlotHeader &h)
{
    if (std::memcmp(raw, kSlotMagic, sizeof kSlotMagic) != 0)
        return false;
    if (Get32(raw + 60) != Crc32(raw, 60))
        return false;
    const uint32_t version = Get32(raw + 8);
    const uint32_t flags = Get32(raw + 56);
    if (Get32(raw + 12) != uint32_t(slot))
        return false;
    if (version == kFormatVersionV1) {
        if (flags > 1)
            return false;
        h.indexRegion = uint32_t(slot); // each slot had its own region
    } else if (version == kFormatVersion) {
        // bit 0: inline index; bit 1: the index is in region 1 (never with bit 0)
        if (flags > 2)
            return false;
        h.indexRegion = flags >> 1;
    } else {
        return false;
    }
    h.version = version;
    h.generation = Get64(raw + 16);
    h.regionOff[0] = Get64(raw + 24);
    h.regionOff[1] = Get64(raw + 32);
    h.regionCap[0] = Get32(raw + 40);
    h.regionCap[1] = Get32(raw + 44);
    h.indexLen = Get32(raw + 48);
    h.indexCrc = Get32(raw + 52);
    h.inlineIndex = flags & 1;
    return true;
}

// One entry in the index's form at c: name, data length, extents.
bool ParseEntry(Cursor &c, Entry &e)
{
    const unsigned char *q;
    if (!c.Take(2, q))
        return false;
    const size_t nameLen = q[0] | q[1] << 8;
    if (nameLen == 0 || nameLen > kMaxName || !c.Take(nameLen, q))
        return false;
    if (std::memchr(q, 0, nameLen))
        return false;
    e.name.assign(reinterpret_cast<const char *>(q), nameLen);
    if (!c.Take(8, q))
        return false;
    e.length = Get32(q);
    const uint32_t nExt = Get32(q + 4);
    if (nExt > c.left / kExtentBytes)
        return false;
    e.extents.resize(nExt);
    uint64_t sum = 0;
    for (Extent &x : e.extents) {
        c.Take(kExtentBytes, q);
        x.len = Get32(q);
        x.phys = Get64(q + 4);
        if (x.len == 0)
            return false;
        sum += x.len;
    }
    return sum == e.length;
}

// The base index at the start of data; `used` is where it ends.
bool ParseBase(const unsigned char *data, size_t n, Index &ix, size_t &used)
{
    Cursor c{data, n};
    const unsigned char *q;
    if (!c.Take(4, q))
        return false;
    const uint32_t count = Get32(q);
    if (count > 65535)
        return false;
    ix.entries.clear();
    ix.entries.reserve(std::min<size_t>(count, n / (kEntryOverhead + 1)));
    for (uint32_t i = 0; i < count; ++i) {
        Entry e;
        if (!ParseEntry(c, e))
            return false;
        ix.entries.push_back(std::move(e));
    }
    used = n - c.left;
    return true;
}

// Applies the journal records in data to ix, as the sessions that wrote
// them changed their index: a put replaces the entry of the same name where
// it stands or adds it at the end, a remove drops an entry that exists.
// Names stay unique as the store compares them (a base with two equal names
// is refused here too).
bool ApplyJournal(const unsigned char *data, size_t n, Index &ix)
{
    std::unordered_map<std::string, uint32_t> pos;
    pos.reserve(ix.entries.size());
    for (size_t i = 0; i < ix.entries.size(); ++i)
        if (!pos.emplace(FoldName(ix.entries[i].name.data(), ix.entries[i].name.size()), uint32_t(i)).second)
            return false;
    if (n == 0)
        return true;
    std::vector<char> dead(ix.entries.size(), 0);
    size_t live = ix.entries.size();
    Cursor c{data, n};
    const unsigned char *q;
    while (c.left) {
        c.Take(1, q);
        if (q[0] == kRecordPut) {
            Entry e;
            if (!ParseEntry(c, e))
                return false;
            std::string key = FoldName(e.name.data(), e.name.size());
            const auto it = pos.find(key);
            if (it != pos.end()) {
                ix.entries[it->second] = std::move(e);
            } else {
                if (live >= 65535)
                    return false;
                pos.emplace(std::move(key), uint32_t(ix.entries.size()));
                ix.entries.push_back(std::move(e));
                dead.push_back(0);
                ++live;
            }
        } else if (q[0] == kRecordRemove) {
            if (!c.Take(2, q))
                return false;
            const size_t nameLen = q[0] | q[1] << 8;
            if (nameLen == 0 || nameLen > kMaxName || !c.Take(nameLen, q))
                return false;
            const auto it = pos.find(FoldName(reinterpret_cast<const char *>(q), nameLen));
            if (it == pos.end())
                return false;
            dead[it->second] = 1;
            pos.erase(it);
            --live;
        } else {
            return false;
        }
    }
    if (live != ix.entries.size()) {
        size_t w = 0;
        for (size_t i = 0; i < ix.entries.size(); ++i)
            if (!dead[i]) {
                if (w != i)
                    ix.entries[w] = std::move(ix.entries[i]);
                ++w;
            }
        ix.entries.resize(w);
    }
    return true;
}

struct Range {
    uint64_t off, len;
};

// Every byte that the layout uses lies after the header block, inside the
// file, and belongs to one owner only: a writer that trusts the layout to
// find free space must never be told that used bytes are free.
bool LayoutFits(const SlotHeader &h, const Index &ix, uint64_t fileSize)
{
    std::vector<Range> used;
    for (int r = 0; r < 2; ++r) {
        // Regions are made at least kRegionMinCap long; an empty one would
        // let free space be handed out across it.
        if ((h.regionOff[r] == 0) != (h.regionCap[r] == 0) || (h.regionCap[r] && h.regionCap[r] < kRegionMinCap))
            return false;
        if (h.regionOff[r])
            used.push_back({h.regionOff[r], h.regionCap[r]});
    }
    for (const Entry &e : ix.entries)
        for (const Extent &x : e.extents)
            if (x.phys)
                used.push_back({x.phys, x.len});
    for (const Range &r : used)
        if (r.off < kHeaderBlock || r.off > fileSize || r.len > fileSize - r.off)
            return false;
    std::sort(used.begin(), used.end(), [](const Range &a, const Range &b) { return a.off < b.off; });
    for (size_t i = 1; i < used.size(); ++i)
        if (used[i - 1].off + used[i - 1].len > used[i].off)
            return false;
    return true;
}

bool AllZero(const unsigned char *p, size_t n)
{
    return std::all_of(p, p + n, [](unsigned char b) { return b == 0; });
}

} // namespace

// ---- checksums and names ----------------------------------------------------

uint32_t Crc32(const void *data, size_t n)
{
    // zlib's CRC-32 is this CRC (IEEE polynomial, reflected, all-ones start
    // and end) and runs several bytes per step.
    uLong c = crc32(0L, Z_NULL, 0);
    const auto *p = static_cast<const Bytef *>(data);
    while (n) {
        const uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        c = crc32(c, p, chunk);
        p += chunk;
        n -= chunk;
    }
    return static_cast<uint32_t>(c);
}

uint32_t Crc32Extend(uint32_t crc, const void *data, size_t n)
{
    return static_cast<uint32_t>(crc32(crc, static_cast<const Bytef *>(data), static_cast<uInt>(n)));
}

uint32_t Crc32Patch(uint32_t crc, uint64_t len, uint64_t at, const unsigned char *oldBytes,
                    const unsigned char *newBytes, size_t n)
{
    // CRC is linear: for messages of one length, crc(A) ^ crc(B) is the CRC
    // of A ^ B without its start and end constants. A ^ B is zeros, the
    // difference D of the n changed bytes, then len - at - n zeros; leading
    // zeros add nothing, so the change is crc(D) ^ crc(n zeros) moved over
    // the bytes after it (crc32_combine with an empty second part does that
    // move in O(log len)).
    std::vector<unsigned char> diff(n), zeros(n, 0);
    for (size_t i = 0; i < n; ++i)
        diff[i] = oldBytes[i] ^ newBytes[i];
    const uLong d = crc32(0L, diff.data(), static_cast<uInt>(n)) ^ crc32(0L, zeros.data(), static_cast<uInt>(n));
    return crc ^ static_cast<uint32_t>(crc32_combine(d, 0, static_cast<z_off_t>(len - at - n)));
}

std::string FoldName(const char *name, size_t n)
{
    std::string out;
    out.reserve(n);
    const auto *p = reinterpret_cast<const unsigned char *>(name);
    size_t i = 0;
    while (i < n)
        FoldNext(p, n, i, out);
    return out;
}

bool NamesEqual(const std::string &a, const char *b)
{
    // Plain ASCII names (the common case) need no decoding.
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 0x80 || y >= 0x80)
            return FoldName(a.data(), a.size()) == FoldName(b, std::strlen(b));
        if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z'))
            return false;
    }
    return i == a.size() && b[i] == 0;
}

// ---- encoding: index, entries, journal records, slots -----------------------

uint64_t SerializedSize(const Index &ix)
{
    uint64_t n = 4;
    for (const Entry &e : ix.entries)
        n += kEntryOverhead + e.name.size() + kExtentBytes * e.extents.size();
    return n;
}

namespace {

// Writes one entry at p (room for it is there); returns the end.
unsigned char *PutEntry(unsigned char *p, const Entry &e)
{
    p[0] = e.name.size() & 0xFF;
    p[1] = static_cast<unsigned char>(e.name.size() >> 8);
    std::memcpy(p + 2, e.name.data(), e.name.size());
    p += 2 + e.name.size();
    Put32(p, e.length);
    Put32(p + 4, static_cast<uint32_t>(e.extents.size()));
    p += 8;
    for (const Extent &x : e.extents) {
        Put32(p, x.len);
        Put64(p + 4, x.phys);
        p += kExtentBytes;
    }
    return p;
}

} // namespace

bool SerializeIndex(const Index &ix, std::vector<unsigned char> &out)
{
    try {
        out.resize(SerializedSize(ix));
    } catch (const std::bad_alloc &) {
        return false;
    }
    unsigned char *p = out.data();
    Put32(p, static_cast<uint32_t>(ix.entries.size()));
    p += 4;
    for (const Entry &e : ix.entries)
        p = PutEntry(p, e);
    return true;
}

void SerializeEntry(const Entry &e, std::vector<unsigned char> &out)
{
    const size_t at = out.size();
    out.resize(at + kEntryOverhead + e.name.size() + kExtentBytes * e.extents.size());
    PutEntry(out.data() + at, e);
}

void SerializePutRecord(const Entry &e, std::vector<unsigned char> &out)
{
    out.push_back(kRecordPut);
    SerializeEntry(e, out);
}

void SerializeRemoveRecord(const std::string &name, std::vector<unsigned char> &out)
{
    const size_t at = out.size();
    out.resize(at + 3 + name.size());
    out[at] = kRecordRemove;
    out[at + 1] = name.size() & 0xFF;
    out[at + 2] = static_cast<unsigned char>(name.size() >> 8);
    std::memcpy(out.data() + at + 3, name.data(), name.size());
}

void EncodeSlot(const SlotHeader &h, int slot, unsigned char out[kSlotSize])
{
    std::memset(out, 0, kSlotSize);
    std::memcpy(out, kSlotMagic, sizeof kSlotMagic);
    Put32(out + 8, kFormatVersion);
    Put32(out + 12, static_cast<uint32_t>(slot));
    Put64(out + 16, h.generation);
    Put64(out + 24, h.regionOff[0]);
    Put64(out + 32, h.regionOff[1]);
    Put32(out + 40, h.regionCap[0]);
    Put32(out + 44, h.regionCap[1]);
    Put32(out + 48, h.indexLen);
    Put32(out + 52, h.indexCrc);
    Put32(out + 56, h.inlineIndex ? 1 : h.indexRegion << 1);
    Put32(out + 60, Crc32(out, 60));
}

uint64_t UsedEnd(const SlotHeader &h, const Index &ix)
{
    uint64_t end = kHeaderBlock;
    for (int r = 0; r < 2; ++r)
        if (h.regionOff[r])
            end = std::max(end, h.regionOff[r] + h.regionCap[r]);
    for (const Entry &e : ix.entries)
        for (const Extent &x : e.extents)
            if (x.phys)
                end = std::max(end, x.phys + x.len);
    return end;
}

// ---- loading a container ----------------------------------------------------

LoadResult LoadContainer(const ReadFn &read, uint64_t fileSize, SlotHeader &slot, int &active, Index &ix)
{
    active = -1;
    slot = SlotHeader{};
    ix.entries.clear();
    if (fileSize == 0)
        return LoadResult::Ok;

    unsigned char head[kHeaderBlock] = {};
    const size_t headLen = static_cast<size_t>(std::min<uint64_t>(fileSize, sizeof head));
    if (read(head, headLen, 0) != 0)
        return LoadResult::IoError;

    struct Candidate {
        int slot;
        SlotHeader h;
    };
    std::vector<Candidate> cands;
    bool anyWritten = false;
    for (int t = 0; t < 2; ++t) {
        const unsigned char *raw = head + t * kSlotStride;
        if (AllZero(raw, kSlotSize))
            continue;
        anyWritten = true;
        SlotHeader h;
        if (DecodeSlot(raw, t, h))
            cands.push_back({t, h});
    }
    std::sort(cands.begin(), cands.end(),
              [](const Candidate &a, const Candidate &b) { return a.h.generation > b.h.generation; });

    for (const Candidate &c : cands) {
        const SlotHeader &h = c.h;
        std::vector<unsigned char> blob;
        if (h.inlineIndex) {
            const uint64_t at = uint64_t(c.slot) * kSlotStride + kSlotSize;
            if (h.indexLen < 4 || h.indexLen > kInlineMax || at + h.indexLen > headLen)
                continue;
            blob.assign(head + at, head + at + h.indexLen);
        } else {
            const uint64_t off = h.regionOff[h.indexRegion];
            const uint32_t cap = h.regionCap[h.indexRegion];
            if (!off || h.indexLen > cap || h.indexLen < 4 || cap > kMaxIndexBytes)
                continue;
            if (off < kHeaderBlock || off > fileSize || h.indexLen > fileSize - off)
                continue;
            try {
                blob.resize(h.indexLen);
            } catch (const std::bad_alloc &) {
                continue;
            }
            if (read(blob.data(), blob.size(), off) != 0)
                return LoadResult::IoError;
        }
        if (Crc32(blob.data(), blob.size()) != h.indexCrc)
            continue;
        Index parsed;
        size_t baseLen = 0;
        try {
            // A version 1 index is a base index and nothing else.
            if (!ParseBase(blob.data(), blob.size(), parsed, baseLen) ||
                (h.version == kFormatVersionV1 && baseLen != blob.size()) ||
                !ApplyJournal(blob.data() + baseLen, blob.size() - baseLen, parsed) || !LayoutFits(h, parsed, fileSize))
                continue;
        } catch (const std::bad_alloc &) {
            continue;
        }
        slot = h;
        slot.baseLen = static_cast<uint32_t>(baseLen);
        active = c.slot;
        ix = std::move(parsed);
        return LoadResult::Ok;
    }
    // Never committed (a first writer died before its commit): empty.
    return anyWritten ? LoadResult::Bad : LoadResult::Ok;
}

} // namespace tarq::eas
