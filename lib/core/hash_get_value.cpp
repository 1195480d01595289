// VLIBCSzHashGetValue: the value stored under a key, pointing into the block.
#include "szlist_internal.h"
#include "vlibc/error.h"

using namespace vlibc::sz;

extern "C" const char *VLIBCSzHashGetValue(const SzHash *hash, const char *key)
{
    if (hash == nullptr || key == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    const int32_t at = HashLocate(hash, key);
    if (at < 0 || HashSlotEmpty(hash->table[at]))
        return nullptr;
    return hash->table[at].value;
}
