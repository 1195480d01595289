// VLIBCSzListSort: turn an unsorted list into a sorted one (mode 1), or just
// record mode 0. Filler entries are dropped before sorting: they are
// placeholders for positions, which a sorted list does not have.
#include <algorithm>
#include <cstring>

#include "szlist_internal.h"
#include "vlibc/error.h"

using namespace vlibc::sz;

extern "C" int VLIBCSzListSort(SzList *list, int mode)
{
    if (list == nullptr || (mode != 0 && mode != 1)) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (mode == 1 && list->mode != 1) {
        int32_t kept = 0;
        for (int32_t i = 0; i < list->count; ++i)
            if (list->entries[i] != list->empty)
                list->entries[kept++] = list->entries[i];
        list->free += (list->count - kept) * kEntryBytes;
        list->count = kept;
        std::stable_sort(list->entries, list->entries + kept,
                         [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    }
    list->mode = mode;
    return 0;
}
