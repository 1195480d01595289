// VLIBCFileGetSectionValue: the value of one key in one section.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

// Same reading as VLIBCFileGetSection (first section of that name, a later
// duplicate key wins) without building a hash for one value.
extern "C" int VLIBCFileGetSectionValue(const char *path, const char *section, const char *key, char *value, int size)
{
    if (!path || !section || !key || !value || size <= 0) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const std::string_view wantedSection(section), wantedKey(key);
    bool inside = false;
    int pairs = 0;
    bool found = false;
    std::string match;
    const int rc = ForEachFileLine(path, [&](std::string_view line, bool) {
        std::string_view name, k, v;
        if (!inside) {
            inside = ParseHeader(line, name) && name == wantedSection;
            return LineStep::Next;
        }
        if (!line.empty() && line[0] == '[')
            return LineStep::Stop;
        if (!SplitPair(line, k, v))
            return LineStep::Next;
        ++pairs;
        if (k == wantedKey) {
            found = true;
            match.assign(v);
        }
        return LineStep::Next;
    });
    if (rc < 0)
        return -1;
    if (pairs == 0) {
        VLIBC_SET_ERR(VLIBC_ERR_SECTION);
        return -1;
    }
    if (!found) {
        VLIBC_SET_ERR(VLIBC_ERR_NOT_FOUND);
        return -1;
    }
    // The value is a C string (cut at a zero byte) and is cut to the buffer.
    size_t n = std::min(std::strlen(match.c_str()), static_cast<size_t>(size) - 1);
    std::memcpy(value, match.data(), n);
    value[n] = '\0';
    return 0;
}
