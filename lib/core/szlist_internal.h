// Shared helpers of the string list and string hash source units. Not part of
// the library surface: only lib/core and its own tests include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vlibc/szlist.h"

namespace vlibc::sz {

// Every container block is obtained here and released with free(). The
// pointer exists so a test can make one allocation fail and watch the
// growth paths keep the old container intact; production never changes it.
using BlockAllocFn = void *(*)(std::size_t);
extern BlockAllocFn g_blockAlloc;

inline void *AllocBlock(std::size_t bytes) { return g_blockAlloc(bytes); }

constexpr int32_t kMinBlock = 512;  // smallest list block / hash text area
constexpr int32_t kListHeader = 32; // size, count, free, mode, top, empty
constexpr int32_t kEntryBytes = 8;  // one entry pointer
constexpr int32_t kNewHashSlots = 31;

static_assert(offsetof(SzList, entries) == kListHeader, "list header layout");
static_assert(sizeof(void *) == kEntryBytes, "entry table holds 64-bit pointers");
static_assert(offsetof(SzHash, table) == 24, "hash header layout");
static_assert(sizeof(SzHashSlot) == 16, "hash slot layout");

inline char *ListEnd(SzList *list) { return reinterpret_cast<char *>(list) + list->size; }

// A genuine empty text must never sit on the block's last byte, or it could
// not be told from a filler entry (sorting drops fillers). Storing "" while
// nothing else is stored therefore skips that byte: one extra byte.
inline int32_t ListExtraForEmptyText(SzList *list, std::size_t len)
{
    return (len == 0 && list->top == ListEnd(list)) ? 1 : 0;
}

// Copies text (len bytes plus its zero) below top; the caller has checked
// that the space is free.
inline char *ListStoreText(SzList *list, const char *text, std::size_t len)
{
    list->top -= ListExtraForEmptyText(list, len);
    list->top -= len + 1;
    std::memcpy(list->top, text, len);
    list->top[len] = '\0';
    return list->top;
}

// First index whose text is not below `text` (byte comparison) in a sorted
// list: where an equal text goes in front of its twins, and where a lookup
// finds the first of them.
inline int32_t ListLowerBound(const SzList *list, const char *text)
{
    int32_t lo = 0, hi = list->count;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (std::strcmp(list->entries[mid], text) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Sum of the key's little-endian 4-byte groups, the tail padded with zero
// bytes, wrapping modulo 2^32. The byte order is fixed so that stored hashes
// place keys identically on every host.
inline uint32_t HashSum(const char *key)
{
    const auto *p = reinterpret_cast<const unsigned char *>(key);
    const std::size_t n = std::strlen(key);
    uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        sum += uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 3]) << 24;
    uint32_t tail = 0;
    for (unsigned shift = 0; i < n; ++i, shift += 8)
        tail |= uint32_t(p[i]) << shift;
    return sum + tail;
}

inline int32_t HashHome(const char *key, int32_t slots) { return int32_t(HashSum(key) % uint32_t(slots)); }

inline bool HashSlotEmpty(const SzHashSlot &s) { return s.key == nullptr && s.value == nullptr; }

// Linear probe from the key's home slot, wrapping once around the table.
// Returns the slot holding the key, else the empty slot that ended the
// probe, else -1 (a full table without the key).
inline int32_t HashLocate(const SzHash *hash, const char *key)
{
    const int32_t slots = hash->slots;
    int32_t i = HashHome(key, slots);
    for (int32_t step = 0; step < slots; ++step) {
        const SzHashSlot &s = hash->table[i];
        if (HashSlotEmpty(s))
            return i;
        if (s.key != nullptr && std::strcmp(s.key, key) == 0)
            return i;
        if (++i == slots)
            i = 0;
    }
    return -1;
}

inline char *HashTextArea(SzHash *hash) { return reinterpret_cast<char *>(&hash->table[hash->slots]); }

// A new zeroed hash block of `slots` slots and `size` bytes of text area;
// NULL with 0x0200 when it cannot be had.
SzHash *HashNew(int64_t slots, int64_t size);

// Ensures `need` more text bytes (and, for a new key, a free slot) fit,
// rebuilding the hash into a larger block when the table is crowded or the
// text area is short. 0, or -1 with 0x0200 and the hash unchanged.
int HashMakeRoom(SzHash **hash, int64_t need);

} // namespace vlibc::sz
