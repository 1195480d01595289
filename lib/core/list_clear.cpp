// VLIBCSzListClear: forget every entry and text; the block keeps its size.
#include "szlist_internal.h"
#include "vlibc/error.h"

using namespace vlibc::sz;

extern "C" void VLIBCSzListClear(SzList *list)
{
    if (list == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return;
    }
    list->count = 0;
    list->free = list->size - kListHeader;
    list->top = ListEnd(list);
    *list->empty = '\0';
}
