// VLIBCStrTrimSpace: trims a text by the reading rules of the key/value files.
#include <cstring>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

extern "C" int VLIBCStrTrimSpace(char *text, char *dest)
{
    if (!text) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    std::string_view t = TrimField(text);
    char *out = dest ? dest : text;
    // memmove: in place the result overlaps its source.
    std::memmove(out, t.data(), t.size());
    out[t.size()] = '\0';
    return static_cast<int>(t.size());
}
