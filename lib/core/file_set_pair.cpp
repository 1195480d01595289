// VLIBCFileSetPair: makes a file hold exactly the pairs of a hash.
#include <string>
#include <sys/stat.h>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

// Replaces the whole file with the hash's pairs. An existing file goes
// through the atomic rewrite rather than truncate-and-write, so a full disk
// or a crash midway cannot leave it empty or half-written.
extern "C" int VLIBCFileSetPair(const char *path, const SzHash *hash, const char *format)
{
    if (!path || !hash) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (!UsePairFormat(format))
        return -1;
    std::string text;
    AppendHashPairs(text, format, hash);

    struct stat st {};
    if (vlibcSys.stat(path, &st) != 0) {
        if (errno != ENOENT) {
            VLIBC_SET_ERR(VLIBC_ERR_STAT);
            return -1;
        }
        int rc = CreateNewFile(path, text);
        if (rc != 0)
            return rc > 0 ? 0 : -1;
    }
    int rc = VLIBCAtomicRewriteWith(path, VLIBC_AR_MUST_EXIST, 0, [&](VLIBCAtomicFile *out) {
        return VLIBCAtomicFileWrite(out, text.data(), text.size()) == 0 ? 0 : -1;
    });
    return rc == 1 ? 0 : -1;
}
