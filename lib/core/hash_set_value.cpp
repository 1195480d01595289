// VLIBCSzHashSetValue: store or replace the value of a key.
//
// A value that is not longer than the one it replaces is overwritten in
// place; a longer one is appended at `top` and the old bytes stay unused
// until the hash is next rebuilt.
#include <cstring>

#include "szlist_internal.h"
#include "vlibc/error.h"

using namespace vlibc::sz;

extern "C" int VLIBCSzHashSetValue(SzHash **hashRef, const char *key, const char *value)
{
    if (hashRef == nullptr || *hashRef == nullptr || key == nullptr || value == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const std::size_t keyLen = std::strlen(key) + 1;
    const std::size_t valueLen = std::strlen(value) + 1;
    int32_t at = HashLocate(*hashRef, key);
    const bool present = at >= 0 && !HashSlotEmpty((*hashRef)->table[at]);

    if (present) {
        SzHashSlot &slot = (*hashRef)->table[at];
        if (valueLen <= std::strlen(slot.value) + 1) {
            std::memcpy(slot.value, value, valueLen);
            return at;
        }
        if (HashMakeRoom(hashRef, int64_t(valueLen)) != 0)
            return -1;
    } else if (HashMakeRoom(hashRef, int64_t(keyLen + valueLen)) != 0) {
        return -1;
    }

    // The block may have been rebuilt with other slots: look again.
    SzHash *hash = *hashRef;
    at = HashLocate(hash, key);
    SzHashSlot &slot = hash->table[at];
    if (present) {
        std::memcpy(hash->top, value, valueLen);
        slot.value = hash->top;
        hash->top += valueLen;
        hash->free -= static_cast<int32_t>(valueLen);
    } else {
        std::memcpy(hash->top, key, keyLen);
        std::memcpy(hash->top + keyLen, value, valueLen);
        slot = {hash->top, hash->top + keyLen};
        hash->top += keyLen + valueLen;
        hash->free -= static_cast<int32_t>(keyLen + valueLen);
        ++hash->count;
    }
    return at;
}
