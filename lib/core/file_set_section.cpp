// VLIBCFileSetSection: replaces (and may rename) the first section of a name
// through the atomic rewrite.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

namespace {

struct SectionCtx {
    int srcFd;
    std::string_view section;
    const char *newName;
    const SzHash *hash;
    const char *format;
    bool found = false;
};

// Copies the file, replacing the first section of that name by the new
// header and the hash's pairs. Comment lines inside the old section stay;
// its other lines go. Later sections of the same name are kept as they are:
// readers only ever see the first one.
int CopyReplacingSection(VLIBCAtomicFile *out, void *arg)
{
    auto *ctx = static_cast<SectionCtx *>(arg);
    LineReader reader(ctx->srcFd);
    std::string_view line, name;
    bool hasLf = false;
    bool inside = false;
    std::string block;
    int rc;
    while ((rc = reader.Next(line, hasLf)) > 0) {
        if (!line.empty() && line[0] == '[')
            inside = false;
        if (!ctx->found && ParseHeader(line, name) && name == ctx->section) {
            ctx->found = true;
            inside = true;
            block.assign("[").append(ctx->newName ? std::string_view(ctx->newName) : name).append("]\n");
            AppendHashPairs(block, ctx->format, ctx->hash);
            if (VLIBCAtomicFileWrite(out, block.data(), block.size()) != 0)
                return -1;
            continue;
        }
        if (inside && !IsComment(line))
            continue;
        std::string_view raw = reader.Raw();
        if (VLIBCAtomicFileWrite(out, raw.data(), raw.size()) != 0)
            return -1;
    }
    if (rc < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_READ);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int VLIBCFileSetSection(const char *path, const char *section, const char *newName, const SzHash *hash,
                                   const char *format)
{
    if (!path || !section) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (!UsePairFormat(format))
        return -1;
    Fd src(vlibcSys.open(path, O_RDONLY | O_CLOEXEC, 0));
    if (!src.ok()) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    struct stat st {};
    if (vlibcSys.fstat(src.get(), &st) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_STAT);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    SectionCtx ctx{src.get(), section, newName, hash, format};
    if (VLIBCAtomicRewrite(path, CopyReplacingSection, &ctx, VLIBC_AR_MUST_EXIST | VLIBC_AR_QUOTA_CODE, 0) != 1)
        return -1;
    if (!ctx.found) {
        VLIBC_SET_ERR(VLIBC_ERR_NOT_FOUND);
        return 0;
    }
    return 1;
}
