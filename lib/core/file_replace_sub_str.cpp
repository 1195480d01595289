// VLIBCFileReplaceSubStr: replaces a text on every line of a file through the
// atomic rewrite; without a match the file keeps its inode.
#include <cstring>
#include <fcntl.h>
#include <string>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

namespace {

struct ReplaceCtx {
    int srcFd;
    std::string_view oldText;
    std::string_view newText;
    long count = 0;
};

int CopyReplacing(VLIBCAtomicFile *out, void *arg)
{
    auto *ctx = static_cast<ReplaceCtx *>(arg);
    LineReader reader(ctx->srcFd);
    std::string_view line;
    bool hasLf = false;
    int rc;
    while ((rc = reader.Next(line, hasLf)) > 0) {
        // The line with its line feed, so an old text ending in '\n' matches.
        std::string_view rest = reader.Raw();
        size_t pos;
        while ((pos = rest.find(ctx->oldText)) != std::string_view::npos) {
            if (VLIBCAtomicFileWrite(out, rest.data(), pos) != 0 ||
                VLIBCAtomicFileWrite(out, ctx->newText.data(), ctx->newText.size()) != 0)
                return -1;
            ++ctx->count;
            rest.remove_prefix(pos + ctx->oldText.size());
        }
        if (VLIBCAtomicFileWrite(out, rest.data(), rest.size()) != 0)
            return -1;
    }
    if (rc < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_READ);
        return -1;
    }
    return ctx->count > 0 ? 0 : 1; // nothing replaced: keep the file as it is
}

} // namespace

extern "C" int VLIBCFileReplaceSubStr(const char *path, const char *oldText, const char *newText)
{
    if (!path || !oldText || !*oldText || !newText) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    Fd src(vlibcSys.open(path, O_RDONLY | O_CLOEXEC, 0));
    if (!src.ok()) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    ReplaceCtx ctx{src.get(), oldText, newText};
    int rc = VLIBCAtomicRewrite(path, CopyReplacing, &ctx, VLIBC_AR_MUST_EXIST, 0);
    if (rc < 0)
        return -1;
    if (rc == 0) {
        VLIBC_SET_ERR(VLIBC_ERR_NOT_FOUND);
        return 0;
    }
    return ctx.count > INT32_MAX ? INT32_MAX : static_cast<int>(ctx.count);
}
