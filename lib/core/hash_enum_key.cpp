// VLIBCSzHashEnumKey: count the keys and, when a list is given, append each
// key to it in slot order.
#include "szlist_internal.h"
#include "vlibc/error.h"

using namespace vlibc::sz;

extern "C" int VLIBCSzHashEnumKey(const SzHash *hash, SzList **list)
{
    if (hash == nullptr || (list != nullptr && *list == nullptr)) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (list == nullptr)
        return hash->count;
    int count = 0;
    for (int32_t i = 0; i < hash->slots; ++i) {
        const SzHashSlot &s = hash->table[i];
        if (HashSlotEmpty(s))
            continue;
        if (VLIBCSzListPush(list, s.key) < 0)
            return -1;
        ++count;
    }
    return count;
}
