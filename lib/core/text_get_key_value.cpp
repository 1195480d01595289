// VLIBCTextGetKeyValue: the first value of a key in a flat text held in
// memory, by the reading rules of the key/value files.
#include <string_view>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

extern "C" int VLIBCTextGetKeyValue(const char *text, size_t len, const char *key, const char **value, size_t *valueLen)
{
    if ((!text && len != 0) || !key || !value || !valueLen) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const std::string_view all(text ? text : "", len), wanted(key);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view v;
        if (MatchFlatPair(all.substr(pos, end - pos), wanted, v)) {
            *value = v.data();
            *valueLen = v.size();
            return 1;
        }
        pos = end + 1;
    }
    VLIBC_SET_ERR(VLIBC_ERR_NOT_FOUND);
    return 0;
}
