// VLIBCSzListGet: the text of one entry, pointing into the block.
#include "vlibc/error.h"
#include "vlibc/szlist.h"

extern "C" const char *VLIBCSzListGet(const SzList *list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return nullptr;
    }
    return list->entries[index];
}
