// VLIBCSzListPush and VLIBCSzListInsert: copy a text into the block and put
// its entry at an index (for a sorted list, at its sorted place).
//
// When the block is short it is rebuilt into one of twice the size (doubled
// again as often as needed, still one allocation): header fields, live texts
// and entries are copied and fillers are pointed at the new empty text. The
// old block is released only once the new one is complete, so a failed
// allocation leaves the caller's list exactly as it was.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "szlist_internal.h"
#include "vlibc/error.h"

using namespace vlibc::sz;

namespace {

// Bytes the live texts take once copied into a fresh block: removed
// entries' texts are left behind, fillers share the empty text.
int64_t LiveTextBytes(const SzList *list)
{
    int64_t bytes = 0;
    bool first = true;
    for (int32_t i = 0; i < list->count; ++i) {
        const char *t = list->entries[i];
        if (t == list->empty)
            continue;
        const std::size_t len = std::strlen(t);
        bytes += static_cast<int64_t>(len) + 1 + ((first && len == 0) ? 1 : 0);
        first = false;
    }
    return bytes;
}

// Rebuilds *list into a block large enough for `need` more bytes. 0, or -1
// with 0x0200 and *list untouched.
int Grow(SzList **listRef, int64_t need)
{
    SzList *old = *listRef;
    const int64_t used = kListHeader + int64_t(old->count) * kEntryBytes + LiveTextBytes(old);
    int64_t size = old->size;
    do {
        size *= 2;
    } while (size - used < need && size <= INT32_MAX);
    if (size > INT32_MAX) {
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
        return -1;
    }
    auto *list = static_cast<SzList *>(AllocBlock(static_cast<std::size_t>(size)));
    if (list == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
        return -1;
    }
    list->size = static_cast<int32_t>(size);
    list->count = old->count;
    list->mode = old->mode;
    list->top = ListEnd(list);
    list->empty = ListEnd(list) - 1;
    *list->empty = '\0';
    for (int32_t i = 0; i < old->count; ++i) {
        const char *t = old->entries[i];
        list->entries[i] = (t == old->empty) ? list->empty : ListStoreText(list, t, std::strlen(t));
    }
    list->free = static_cast<int32_t>(list->top - reinterpret_cast<char *>(&list->entries[list->count]));
    std::free(old);
    *listRef = list;
    return 0;
}

} // namespace

extern "C" int VLIBCSzListInsert(SzList **listRef, int index, const char *text)
{
    if (listRef == nullptr || *listRef == nullptr || text == nullptr || index < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    SzList *list = *listRef;
    if (list->mode == 1)
        index = ListLowerBound(list, text);

    const std::size_t len = std::strlen(text);
    const int64_t fillers = index > list->count ? int64_t(index) - list->count : 0;
    int64_t need = static_cast<int64_t>(len) + 1 + kEntryBytes + fillers * kEntryBytes;
    if (list->free < need + ListExtraForEmptyText(list, len)) {
        if (Grow(listRef, need + (len == 0 ? 1 : 0)) != 0)
            return -1;
        list = *listRef;
    }
    need += ListExtraForEmptyText(list, len);

    char *copy = ListStoreText(list, text, len);
    for (int32_t i = list->count; i < index; ++i)
        list->entries[i] = list->empty;
    if (index < list->count)
        std::memmove(&list->entries[index + 1], &list->entries[index],
                     sizeof(char *) * static_cast<std::size_t>(list->count - index));
    list->entries[index] = copy;
    list->count = static_cast<int32_t>(list->count + fillers + 1);
    list->free = static_cast<int32_t>(list->free - need);
    return index;
}

extern "C" int VLIBCSzListPush(SzList **listRef, const char *text)
{
    if (listRef == nullptr || *listRef == nullptr) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    return VLIBCSzListInsert(listRef, (*listRef)->count, text);
}
