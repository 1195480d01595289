// VLIBCSzListFind: index of an entry equal to the text, or -1.
#include <cstring>

#include "szlist_internal.h"
#include "vlibc/error.h"

using namespace vlibc::sz;

extern "C" int VLIBCSzListFind(const SzList *list, const char *text)
{
    if (list == nullptr || text == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // A sorted list is searched by lower bound; the entry at that position is the only possible
    // match, and a position equal to count means none.
    if (list->mode == 1) {
        const int32_t at = ListLowerBound(list, text);
        return (at < list->count && std::strcmp(list->entries[at], text) == 0) ? at : -1;
    }
    // A linear scan returns the lowest matching index when texts repeat.
    for (int32_t i = 0; i < list->count; ++i)
        if (std::strcmp(list->entries[i], text) == 0)
            return i;
    return -1;
}
