// VLIBCFileAddSection: appends a new section in place; a failed append is cut
// off again, so the file keeps its old length.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

// Appends in place (the file is only ever extended). A failed append is cut
// off again, so the file never ends in half a section.
extern "C" int VLIBCFileAddSection(const char *path, const char *section, const SzHash *hash, const char *format)
{
    if (!path || !section || !hash) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (!UsePairFormat(format))
        return -1;
    Fd fd(vlibcSys.open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.ok()) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    const std::string_view wanted(section);
    LineReader reader(fd.get());
    std::string_view line, name;
    bool hasLf = true;
    bool lastHadLf = true;
    off_t length = 0;
    int rc;
    while ((rc = reader.Next(line, hasLf)) > 0) {
        if (ParseHeader(line, name) && name == wanted)
            return 0;
        lastHadLf = hasLf;
        length += static_cast<off_t>(line.size()) + (hasLf ? 1 : 0);
    }
    if (rc < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_READ);
        return -1;
    }

    std::string text;
    if (!lastHadLf)
        text.push_back('\n');
    text.append("[").append(section).append("]\n");
    AppendHashPairs(text, format, hash);
    if (!WriteAll(fd.get(), text.data(), text.size()) || vlibcSys.fsync(fd.get()) != 0) {
        int saved = errno;
        VLIBC_SET_ERR(VLIBC_ERR_WRITE);
        if (ftruncate(fd.get(), length) == 0)
            vlibcSys.fsync(fd.get());
        errno = saved;
        return -1;
    }
    if (fd.Close() != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_WRITE);
        return -1;
    }
    return 1;
}
