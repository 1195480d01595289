// On-disk layout of stream containers (see FORMAT.md): encoding, decoding
// and validation, kept apart from locking and I/O so that the fuzz target
// and the tests reach the parser through the public interface only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarq::eas {

inline constexpr uint64_t kHeaderBlock = 4096; // slots live here; data starts after it
inline constexpr uint64_t kSlotStride = 2048;  // slot t at t * 2048
inline constexpr size_t kSlotSize = 64;
// An index this small travels inside its slot, so a commit is one write.
inline constexpr size_t kInlineMax = kSlotStride - kSlotSize;
inline constexpr uint64_t kRegionMinCap = 4096;
inline constexpr uint64_t kMaxIndexBytes = uint64_t(1) << 28;
inline constexpr size_t kMaxName = 1023;
inline constexpr uint64_t kEntryOverhead = 2 + 4 + 4; // name length, data length, extent count
inline constexpr uint64_t kExtentBytes = 4 + 8;
inline constexpr char kSlotMagic[8] = {'T', 'Q', 'E', 'A', 'S', 'C', 'v', '1'};
// Version 2 slots may name either region and their index may carry journal
// records after the base index; version 1 slots (earlier builds) are read as
// a base index in the slot's own region.
inline constexpr uint32_t kFormatVersion = 2;
inline constexpr uint32_t kFormatVersionV1 = 1;
// Journal records that follow the base index (see FORMAT.md).
inline constexpr unsigned char kRecordPut = 1;
inline constexpr unsigned char kRecordRemove = 2;
// Records are appended while they total at most the base index's size or
// this, whichever is larger; past that the next commit writes a new base.
inline constexpr uint64_t kJournalMin = 8192;

// A run of an entry's bytes: `len` bytes at file offset `phys`, or zeros
// when phys is 0 (a hole). An entry's extents cover it front to back.
struct Extent {
    uint32_t len;
    uint64_t phys;
};

struct Entry {
    std::string name;
    uint32_t length = 0;
    std::vector<Extent> extents;
};

struct Index {
    std::vector<Entry> entries; // stored order
};

struct SlotHeader {
    uint32_t version = kFormatVersion; // as read; always written as kFormatVersion
    uint64_t generation = 0;
    uint64_t regionOff[2] = {0, 0}; // index region of slot 0 and 1 (0 = none yet)
    uint32_t regionCap[2] = {0, 0};
    uint32_t indexLen = 0; // bytes of this slot's index in its region
    uint32_t indexCrc = 0;
    uint32_t inlineIndex = 0; // 1: the index follows the slot header in the slot
    uint32_t indexRegion = 0; // region holding the index (when not inline)
    // Not stored: bytes of the base index at the start of the index; the
    // rest (indexLen - baseLen) are journal records.
    uint32_t baseLen = 0;
};

enum class LoadResult { Ok, Bad, IoError };

// Reads n bytes at off into buf; 0, or -1 with errno.
using ReadFn = std::function<int(void *buf, size_t n, uint64_t off)>;

uint32_t Crc32(const void *data, size_t n);
// The CRC of a message continued by n more bytes.
uint32_t Crc32Extend(uint32_t crc, const void *data, size_t n);
// The CRC of a len-byte message whose n bytes at `at` changed from oldBytes
// to newBytes (O(n + log len)).
uint32_t Crc32Patch(uint32_t crc, uint64_t len, uint64_t at, const unsigned char *oldBytes,
                    const unsigned char *newBytes, size_t n);
// Appends the serialised form of one entry.
void SerializeEntry(const Entry &e, std::vector<unsigned char> &out);
// Appends a journal record: entry e as it now is, or the removal of a name.
void SerializePutRecord(const Entry &e, std::vector<unsigned char> &out);
void SerializeRemoveRecord(const std::string &name, std::vector<unsigned char> &out);
// Upper-cased bytes of a name (the SMB server's rule, see TARQEASSearch).
std::string FoldName(const char *name, size_t n);
bool NamesEqual(const std::string &a, const char *b);
uint64_t SerializedSize(const Index &ix);
bool SerializeIndex(const Index &ix, std::vector<unsigned char> &out);
void EncodeSlot(const SlotHeader &h, int slot, unsigned char out[kSlotSize]);
// Bytes just past everything the layout uses (at least the header block).
uint64_t UsedEnd(const SlotHeader &h, const Index &ix);

// Picks the newest slot whose header and index are intact and whose index
// fits the file; active = -1 for a container that was never committed.
LoadResult LoadContainer(const ReadFn &read, uint64_t fileSize, SlotHeader &slot, int &active, Index &ix);

} // namespace tarq::eas
