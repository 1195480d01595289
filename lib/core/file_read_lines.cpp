// VLIBCFileReadLines: every line of a file into a string list.
#include <algorithm>
#include <fcntl.h>
#include <string>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

namespace {
// Lines are handed out in pieces that fit a 1024-byte line buffer.
constexpr size_t kMaxPiece = 1023;
} // namespace

extern "C" int VLIBCFileReadLines(const char *path, SzList **list)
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
    std::string_view line;
    bool hasLf = false;
    std::string whole, piece;
    int rc;
    while ((rc = reader.Next(line, hasLf)) > 0) {
        whole.assign(line);
        if (hasLf)
            whole.push_back('\n');
        for (size_t off = 0; off < whole.size(); off += kMaxPiece) {
            piece.assign(whole, off, std::min(kMaxPiece, whole.size() - off));
            if (VLIBCSzListPush(list, piece.c_str()) < 0)
                return -1;
        }
    }
    if (rc < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_READ);
        return -1;
    }
    return 0;
}
