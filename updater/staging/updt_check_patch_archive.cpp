// UPDTCheckPatchArchive: the system archive (or another file of the patch)
// against its line in the patch's own "checksum.tarq", before staging trusts
// it. Staging writes a fresh list line for the staged archive, which the next
// boot believes; without this check a damaged archive would be staged with a
// line that matches the damage.
//
// The file is read once, through one descriptor: the POSIX cksum CRC, the
// byte count and the four sample bytes of the list's sample rule all come
// from the same pass, so the verdict is about the bytes of one open file.
#include "updater/staging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "posix_crc.h"
#include "storage/cksum.h"
#include "updater/settings.h"
#include "vlibc/log.h"
#include "vlibc/fd.h"

namespace {

constexpr size_t kChunk = 1 << 20;

struct ListLine {
    std::string crc, size, key, sum;
};

// The first line of the list whose name field is `name`. Lines are read as
// the list check reads them: at most 511 characters, blank-separated fields.
bool FindLine(const std::string &list, const char *name, ListLine *out)
{
    FILE *f = fopen(list.c_str(), "re");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        char crc[16] = "", size[16] = "", file[256] = "", key[16] = "", sum[16] = "";
        if (line[0] != '#' && sscanf(line, "%15s %15s %255s %15s %15s", crc, size, file, key, sum) == 5 &&
            std::strcmp(file, name) == 0) {
            *out = {crc, size, key, sum};
            found = true;
        }
    }
    fclose(f);
    return found;
}

bool ParseLong(const std::string &text, long long *value)
{
    char *end = nullptr;
    errno = 0;
    *value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

} // namespace

int UPDTCheckPatchArchive(const char *name)
{
    const std::string dir = gUpdateSettings.patchDir;
    const std::string path = dir + "/" + name;
    const std::string list = dir + "/" + TARQ_CKSUM_LIST;
    ListLine want;
    if (!FindLine(list, name, &want)) {
        VLIBC_LOG_ERR("%s has no line in %s", name, list.c_str());
        return -1;
    }
    long long key = 0, wantSum = 0;
    if (!ParseLong(want.key, &key) || !ParseLong(want.sum, &wantSum)) {
        VLIBC_LOG_ERR("bad line for %s in %s", name, list.c_str());
        return -1;
    }

    const vlibc::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        VLIBC_LOG_ERR("%s is not a readable regular file [%m]", path.c_str());
        return -1;
    }
    const long long size = st.st_size;

    // The sample rule for a regular file: an empty one has the fixed sum;
    // otherwise four bytes at (key - size), moved back when fewer follow.
    long long offset = key - size;
    long long sampleLen = 0;
    long long sum = 0;
    if (size == 0) {
        sum = 2767;
    } else if (offset >= 0) {
        if (offset + 3 >= size)
            offset = offset <= 3 ? (size < 4 ? 0 : size - 4) : offset - 4;
        sampleLen = size < 4 ? size : 4;
    }

    std::vector<unsigned char> buf(kChunk);
    uint32_t crc = 0;
    long long at = 0;
    bool readOk = true;
    for (;;) {
        const ssize_t n = vlibc::ReadSome(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            readOk = false;
            break;
        }
        if (n == 0)
            break;
        crc = tarq::tools::PosixCrcUpdate(crc, buf.data(), static_cast<size_t>(n));
        for (long long i = std::max(at, offset); i < at + n && i < offset + sampleLen; ++i)
            sum += buf[static_cast<size_t>(i - at)];
        at += n;
    }
    const int readErr = errno;
    if (!readOk) {
        VLIBC_LOG_ERR("failed to read %s: %s", path.c_str(), strerror(readErr));
        return -1;
    }

    const std::string gotCrc = std::to_string(tarq::tools::PosixCrcFinish(crc, static_cast<uint64_t>(at)));
    const std::string gotSize = std::to_string(at);
    const char *why = nullptr;
    if (at != size)
        why = "it changed while it was read";
    else if (gotSize != want.size)
        why = "size differs";
    else if (gotCrc != want.crc)
        why = "CRC differs";
    else if (offset < 0 || sum != wantSum)
        why = "sample differs";
    if (why) {
        VLIBC_LOG_ERR("%s does not match its line in %s: %s (%s %s, list %s %s)", path.c_str(), list.c_str(), why,
                      gotCrc.c_str(), gotSize.c_str(), want.crc.c_str(), want.size.c_str());
        return -1;
    }
    return 0;
}
