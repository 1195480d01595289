// VLIBCSzListDump2Str: the entries joined by a separator into a caller's
// buffer, which always ends up zero-terminated.
#include <cstring>

#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/szlist.h"

extern "C" int VLIBCSzListDump2Str(const SzList *list, const char *separator, char *buffer, int size)
{
    if (list == nullptr || separator == nullptr || buffer == nullptr || size <= 0) {
        VLIBC_LOG_ERR("Parameter error");
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // Clearing first leaves an empty zero-terminated text for an empty list or a failure on the
    // first entry; a later failure keeps the entries joined so far.
    buffer[0] = '\0';
    const std::size_t sepLen = std::strlen(separator);
    std::size_t total = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        const std::size_t len = std::strlen(list->entries[i]);
        const std::size_t add = len + (i > 0 ? sepLen : 0);
        // The test keeps one byte for the terminator: with size 8, "abc" then "de" joined by ", "
        // gives total 3 and add 4, and 7 < 8 fits "abc, de".
        if (total + add >= static_cast<std::size_t>(size)) {
            VLIBC_SET_ERR(VLIBC_ERR_DUMP_SMALL);
            return -1;
        }
        if (i > 0)
            std::memcpy(buffer + total, separator, sepLen);
        // This puts the text just after the separator, or at total for the first entry.
        std::memcpy(buffer + total + add - len, list->entries[i], len);
        total += add;
        buffer[total] = '\0';
    }
    return static_cast<int>(total);
}
