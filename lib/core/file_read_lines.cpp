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
    std::string whole, piece;
    return ForEachFileLine(path, [&](std::string_view line, bool hasLf) {
        whole.assign(line);
        if (hasLf)
            whole.push_back('\n');
        for (size_t off = 0; off < whole.size(); off += kMaxPiece) {
            piece.assign(whole, off, std::min(kMaxPiece, whole.size() - off));
            if (VLIBCSzListPush(list, piece.c_str()) < 0)
                return LineStep::Fail;
        }
        return LineStep::Next;
    });
}
