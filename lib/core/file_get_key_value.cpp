// VLIBCFileGetKeyValue: the value of one key of a flat file.
#include <cstring>
#include <fcntl.h>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

extern "C" int VLIBCFileGetKeyValue(const char *path, const char *key, char *value, int size, int flags)
{
    if (!path || !key || flags < 0 || (!value && size != 0)) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    Fd fd(vlibcSys.open(path, O_RDONLY | O_CLOEXEC, 0));
    if (!fd.ok()) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    const std::string_view wanted(key);
    const bool lastWins = flags & VLIBC_KV_FLAG_LAST_MATCH;
    LineReader reader(fd.get());
    std::string_view line;
    bool hasLf = false;
    bool matched = false;
    bool fits = false;
    long result = 0;
    int rc;
    while ((rc = reader.Next(line, hasLf)) > 0) {
        if (line.empty() || IsComment(line))
            continue;
        if (!wanted.empty()) {
            // Cheap reject before splitting and trimming: a matching key
            // starts with the wanted key's first character or a quote.
            size_t i = 0;
            while (i < line.size() && IsTrimSpace(line[i]))
                ++i;
            if (i == line.size() || (line[i] != wanted[0] && line[i] != '"'))
                continue;
        }
        std::string_view v;
        if (!MatchFlatPair(line, wanted, v))
            continue;
        matched = true;
        result = static_cast<long>(v.size()) + 1;
        fits = result <= size;
        if (fits) {
            std::memcpy(value, v.data(), v.size());
            value[v.size()] = '\0';
        }
        if (!lastWins)
            break;
    }
    if (rc < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_READ);
        return -1;
    }
    if (!matched) {
        VLIBC_SET_ERR(VLIBC_ERR_NOT_FOUND);
        return 0;
    }
    if (!fits) {
        VLIBC_SET_ERR(VLIBC_ERR_BUF_SMALL);
        return -1;
    }
    return static_cast<int>(result);
}
