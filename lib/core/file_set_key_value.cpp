// VLIBCFileSetKeyValue: sets one key of a flat file through the atomic rewrite
// (a missing file is created in place).
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

namespace {

// Carries the caller's open source descriptor, the key, the value and the settled format through
// VLIBCAtomicRewrite's void pointer to CopyWithPair.
struct SetCtx {
    int srcFd;
    std::string_view key;
    const char *value;
    const char *format;
};

// Copies the source into the rewrite output. The first line whose trimmed key matches is written
// anew with the pair, and later lines with that key are dropped. When no line matched, the pair is
// added at the end.
int CopyWithPair(VLIBCAtomicFile *out, void *arg)
{
    auto *ctx = static_cast<SetCtx *>(arg);
    LineReader reader(ctx->srcFd);
    std::string_view line;
    bool hasLf = false;
    bool replaced = false;
    // Starts true so that an empty source gets its appended pair without a leading line feed.
    bool lastHadLf = true;
    std::string pair;
    int rc;
    while ((rc = reader.Next(line, hasLf)) > 0) {
        lastHadLf = hasLf;
        if (!IsComment(line)) {
            size_t eq = line.find('=');
            // Only the part before the first '=' is compared, after trimming blanks and one pair
            // of quotes, so `"name" = x` matches key name. Comment lines never match.
            if (eq != std::string_view::npos && TrimField(line.substr(0, eq)) == ctx->key) {
                if (replaced)
                    continue; // later lines of the same key go away
                replaced = true;
                // The key keeps its spelling (spaces, quotes) as it stood.
                pair.clear();
                AppendPair(pair, ctx->format, line.substr(0, eq), ctx->value);
                if (VLIBCAtomicFileWrite(out, pair.data(), pair.size()) != 0)
                    return -1;
                lastHadLf = true;
                continue;
            }
        }
        std::string_view raw = reader.Raw();
        if (VLIBCAtomicFileWrite(out, raw.data(), raw.size()) != 0)
            return -1;
    }
    if (rc < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_WRITE);
        return -1;
    }
    if (!replaced) {
        pair.clear();
        // Without this line feed, a last line lacking one would run into the appended pair: "a=1"
        // followed by "b=2\n" would read as "a=1b=2\n".
        if (!lastHadLf)
            pair.push_back('\n');
        AppendPair(pair, ctx->format, ctx->key, ctx->value);
        if (VLIBCAtomicFileWrite(out, pair.data(), pair.size()) != 0)
            return -1;
    }
    return 0;
}

} // namespace

extern "C" int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format)
{
    if (!path || !key || !value) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // UsePairFormat swaps a NULL format for "%s=%s\n" through its reference, so every AppendPair
    // below uses the settled format.
    if (!UsePairFormat(format))
        return -1;

    struct stat st {};
    if (vlibcSys.stat(path, &st) != 0) {
        if (errno != ENOENT) {
            VLIBC_SET_ERR(VLIBC_ERR_STAT);
            return -1;
        }
        std::string pair;
        AppendPair(pair, format, key, value);
        // A result of 1 (created) or -1 (failed) is returned as it stands. A result of 0 means the
        // file appeared after the stat, so the code goes on to the rewrite below.
        int rc = CreateNewFile(path, pair);
        if (rc != 0)
            return rc;
        // Created by someone else meanwhile: rewrite it like any other file.
    }

    Fd src(vlibcSys.open(path, O_RDONLY | O_CLOEXEC, 0));
    if (!src.ok()) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    if (vlibcSys.fstat(src.get(), &st) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_STAT);
        return -1;
    }
    // A directory can be opened read-only, so it is refused here before any rewrite starts.
    if (S_ISDIR(st.st_mode)) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    SetCtx ctx{src.get(), key, value, format};
    return VLIBCAtomicRewrite(path, CopyWithPair, &ctx, VLIBC_AR_MUST_EXIST, 0) == 1 ? 1 : -1;
}
