// Helpers shared by the key/value and section file operations.
#include "file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include "vlibc/error.h"

namespace vlibc::detail {

bool ValidPairFormat(const char *format)
{
    if (!format)
        return false;
    // 0: want first %s, 1: want '=', 2: want second %s, 3: want '\n', 4: done
    int stage = 0;
    int conversions = 0;
    for (const char *p = format; *p; ++p) {
        if (*p == '%') {
            if (p[1] == '%') {
                ++p;
                continue;
            }
            if (p[1] != 's')
                return false;
            ++p;
            if (++conversions > 2)
                return false;
            if (stage == 0 || stage == 2)
                ++stage;
            continue;
        }
        if ((*p == '=' && stage == 1) || (*p == '\n' && stage == 3))
            ++stage;
    }
    return stage == 4 && conversions == 2;
}

void AppendPair(std::string &out, const char *format, std::string_view key, std::string_view value)
{
    int arg = 0;
    for (const char *p = format; *p; ++p) {
        if (*p == '%' && p[1] == '%') {
            out.push_back('%');
            ++p;
        } else if (*p == '%' && p[1] == 's') {
            out.append(arg++ == 0 ? key : value);
            ++p;
        } else {
            out.push_back(*p);
        }
    }
}

void AppendHashPairs(std::string &out, const char *format, const SzHash *hash)
{
    if (!hash)
        return;
    for (int i = 0; i < hash->slots; ++i) {
        const SzHashSlot &slot = hash->table[i];
        if (slot.key)
            AppendPair(out, format, slot.key, slot.value ? slot.value : "");
    }
}

int CreateNewFile(const char *path, std::string_view content)
{
    // O_EXCL: if someone created the file since the caller looked, do not
    // overwrite it in place; the caller falls back to the atomic rewrite.
    Fd fd(vlibcSys.open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.ok()) {
        if (errno == EEXIST)
            return 0;
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    bool ok = WriteAll(fd.get(), content.data(), content.size()) && vlibcSys.fsync(fd.get()) == 0;
    if (ok)
        ok = fd.Close() == 0;
    if (!ok) {
        // The file did not exist before: leave no half-written one behind.
        int saved = errno;
        VLIBC_SET_ERR(VLIBC_ERR_WRITE);
        fd.Reset();
        vlibcSys.unlink(path);
        errno = saved;
        return -1;
    }
    return 1;
}

} // namespace vlibc::detail
