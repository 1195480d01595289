// VLIBCSzHashCreate, VLIBCSzHashFree and the growth of a hash.
//
// Block: 24-byte header, the slot table, then the text area where each key
// is followed by its value (both zero-terminated), filled upwards from `top`.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "szlist_internal.h"
#include "vlibc/error.h"

namespace vlibc::sz {

SzHash *HashNew(int64_t slots, int64_t size)
{
    const int64_t bytes = int64_t(offsetof(SzHash, table)) + slots * int64_t(sizeof(SzHashSlot)) + size;
    if (slots <= 0 || slots > INT32_MAX || size > INT32_MAX) {
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
        return nullptr;
    }
    auto *hash = static_cast<SzHash *>(AllocBlock(static_cast<std::size_t>(bytes)));
    if (hash == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
        return nullptr;
    }
    hash->size = static_cast<int32_t>(size);
    hash->free = static_cast<int32_t>(size);
    hash->slots = static_cast<int32_t>(slots);
    hash->count = 0;
    std::memset(hash->table, 0, static_cast<std::size_t>(slots) * sizeof(SzHashSlot));
    hash->top = HashTextArea(hash);
    return hash;
}

int HashMakeRoom(SzHash **hashRef, int64_t need)
{
    SzHash *old = *hashRef;
    const int64_t emptySlots = old->slots - old->count;
    int64_t slots = old->slots;
    int64_t size = old->size;
    // Open addressing slows down sharply as the table fills: grow it while
    // at least a quarter of the slots is still empty.
    if (emptySlots * 4 < old->slots)
        slots = int64_t(old->slots) * 4 - 5;
    // Text area: room for the new text plus, at the current average, for
    // texts in every slot that is still empty.
    if (need >= old->free) {
        const int64_t average = old->count > 0 ? int64_t(double(old->size) / double(old->count)) : need;
        size = old->size + average * emptySlots + need;
    }
    if (slots == old->slots && size == old->size)
        return 0;

    SzHash *hash = HashNew(slots, size);
    if (hash == nullptr)
        return -1;
    for (int32_t i = 0; i < old->slots; ++i) {
        const SzHashSlot &s = old->table[i];
        if (HashSlotEmpty(s))
            continue;
        const int32_t at = HashLocate(hash, s.key);
        const std::size_t keyLen = std::strlen(s.key) + 1;
        const std::size_t valueLen = std::strlen(s.value) + 1;
        char *key = hash->top;
        std::memcpy(key, s.key, keyLen);
        std::memcpy(key + keyLen, s.value, valueLen);
        hash->table[at] = {key, key + keyLen};
        hash->top += keyLen + valueLen;
        hash->free -= static_cast<int32_t>(keyLen + valueLen);
        ++hash->count;
    }
    std::free(old);
    *hashRef = hash;
    return 0;
}

} // namespace vlibc::sz

using namespace vlibc::sz;

extern "C" SzHash *VLIBCSzHashCreate(int size) { return HashNew(kNewHashSlots, size < kMinBlock ? kMinBlock : size); }

extern "C" void VLIBCSzHashFree(SzHash *hash) { std::free(hash); }
