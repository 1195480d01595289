// VLIBCSzListAlloc: a new, empty, unsorted list in one block.
#include <cstdlib>

#include "szlist_internal.h"
#include "vlibc/error.h"

namespace vlibc::sz {
BlockAllocFn g_blockAlloc = std::malloc;
} // namespace vlibc::sz

using namespace vlibc::sz;

extern "C" SzList *VLIBCSzListAlloc(int size)
{
    const int32_t bytes = size < kMinBlock ? kMinBlock : size;
    auto *list = static_cast<SzList *>(AllocBlock(static_cast<std::size_t>(bytes)));
    if (list == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
        return nullptr;
    }
    list->size = bytes;
    list->count = 0;
    list->free = bytes - kListHeader;
    list->mode = 0;
    list->top = ListEnd(list);
    // The last byte is the shared empty text. The first text stored ends on
    // it, so its terminating zero keeps serving as the empty text.
    list->empty = ListEnd(list) - 1;
    *list->empty = '\0';
    return list;
}
