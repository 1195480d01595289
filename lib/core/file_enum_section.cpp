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
    Fd fd(vlibcSys.open(path, O_RDONLY | O_CLOEXEC, 0));
    if (!fd.ok()) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    LineReader reader(fd.get());
    std::string_view line, name;
    bool hasLf = false;
    std::string copy;
    int rc;
    while ((rc = reader.Next(line, hasLf)) > 0) {
        if (!ParseHeader(line, name))
            continue;
        if (line.size() > kMaxHeaderLine) {
            VLIBC_SET_ERR(VLIBC_ERR_FORMAT);
            return -1;
        }
        copy.assign(name);
        if (VLIBCSzListPush(list, copy.c_str()) < 0)
            return -1;
    }
    if (rc < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_READ);
        return -1;
    }
    return (*list)->count;
}
