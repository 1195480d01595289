// VLIBCFileGetKeyValue: the value of one key of a flat file.
#include <cstring>
#include <fcntl.h>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

// Returns the value's length plus one for its terminating NUL, 0 when no line matches, or -1; for
// example, value "abc" returns 4, and a size of 3 fails with VLIBC_ERR_BUF_SMALL.
extern "C" int VLIBCFileGetKeyValue(const char *path, const char *key, char *value, int size, int flags)
{
    if (!path || !key || flags < 0 || (!value && size != 0)) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const std::string_view wanted(key);
    const bool lastWins = flags & VLIBC_KV_FLAG_LAST_MATCH;
    bool matched = false;
    bool fits = false;
    long result = 0;
    const int rc = ForEachFileLine(path, [&](std::string_view line, bool) {
        if (line.empty() || IsComment(line))
            return LineStep::Next;
        // An empty key skips the quick check, which would read wanted[0].
        if (!wanted.empty()) {
            // Cheap reject before splitting and trimming: a matching key
            // starts with the wanted key's first character or a quote.
            size_t i = 0;
            while (i < line.size() && IsTrimSpace(line[i]))
                ++i;
            if (i == line.size() || (line[i] != wanted[0] && line[i] != '"'))
                return LineStep::Next;
        }
        std::string_view v;
        if (!MatchFlatPair(line, wanted, v))
            return LineStep::Next;
        matched = true;
        result = static_cast<long>(v.size()) + 1;
        // Each match recomputes fits, so under VLIBC_KV_FLAG_LAST_MATCH the last matching line
        // decides whether the call succeeds.
        fits = result <= size;
        if (fits) {
            std::memcpy(value, v.data(), v.size());
            value[v.size()] = '\0';
        }
        // Without the flag, the first match ends the scan.
        return lastWins ? LineStep::Next : LineStep::Stop;
    });
    if (rc < 0)
        return -1;
    // A missing key is not a failure: 0 is returned, with the record set.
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
