// VLIBCFileEnumSection: the names of all sections of a section file, in order.
#include <fcntl.h>
#include <string>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

namespace {
// Header lines are kept in a 1024-byte line buffer; a longer header cannot
// be held and ends the scan.
constexpr size_t kMaxHeaderLine = 1023;
} // namespace

extern "C" int VLIBCFileEnumSection(const char *path, SzList **list)
{
    if (!path || !list || !*list) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    std::string copy;
    const int rc = ForEachFileLine(path, [&](std::string_view line, bool) {
        std::string_view name;
        if (!ParseHeader(line, name))
            return LineStep::Next;
        if (line.size() > kMaxHeaderLine) {
            VLIBC_SET_ERR(VLIBC_ERR_FORMAT);
            return LineStep::Fail;
        }
        copy.assign(name);
        return VLIBCSzListPush(list, copy.c_str()) < 0 ? LineStep::Fail : LineStep::Next;
    });
    return rc < 0 ? -1 : (*list)->count;
}
