// VLIBCSzListRemove: drop one entry. Only its table slot is given back; its
// text stays in the block (and valid for the caller) until the list changes.
#include <cstring>

#include "szlist_internal.h"
#include "vlibc/error.h"

using namespace vlibc::sz;

extern "C" const char *VLIBCSzListRemove(SzList *list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    const char *text = list->entries[index];
    std::memmove(&list->entries[index], &list->entries[index + 1],
                 sizeof(char *) * static_cast<std::size_t>(list->count - index - 1));
    --list->count;
    list->free += kEntryBytes;
    return text;
}
