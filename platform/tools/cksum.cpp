// cksum: prints the POSIX CRC, the byte count and the name of each file, as
// GNU cksum does by default. "-o 3" selects that same algorithm (the only one
// offered); other algorithms are refused rather than answered wrongly.
#include "posix_crc.h"
#include "vlibc/fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kBufSize = 256 * 1024;

int Usage(const char *why)
{
    fprintf(stderr, "cksum: %s\nusage: cksum [-o 3] [file...]\n", why);
    return 1;
}

// Returns 0, or -1 with errno set.
int Sum(int fd, unsigned char *buf, uint32_t *crcOut, uint64_t *lenOut)
{
    uint32_t crc = 0;
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = vlibc::ReadSome(fd, buf, kBufSize);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        crc = tarq::tools::PosixCrcUpdate(crc, buf, size_t(n));
        total += uint64_t(n);
    }
    *crcOut = tarq::tools::PosixCrcFinish(crc, total);
    *lenOut = total;
    return 0;
}

} // namespace

// The tool is started once per file by the folder check, so its start cost
// counts: it is linked statically, allocates nothing, and its read buffer
// sits in zero-fill memory, so a small file touches one page of it instead
// of the whole buffer being cleared at every start.
static unsigned char g_buf[kBufSize];

int main(int argc, char **argv)
{
    // Options may stand anywhere before "--". The names are gathered at the
    // front of argv (never ahead of the reading position), so the whole
    // command line is checked before any output.
    char **files = argv;
    int count = 0;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        char *a = argv[i];
        if (options && strcmp(a, "--") == 0) {
            options = false;
        } else if (options && strncmp(a, "-o", 2) == 0) {
            const char *v = a[2] ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
            if (!v)
                return Usage("option -o needs an argument");
            if (strcmp(v, "3") != 0)
                return Usage("only algorithm 3 (POSIX CRC) is supported");
        } else if (options && a[0] == '-' && a[1] != '\0') {
            return Usage("unknown option");
        } else {
            files[count++] = a;
        }
    }

    // Without operands GNU reads standard input and prints no name.
    static char dash[] = "-";
    const bool bareStdin = count == 0;
    if (bareStdin)
        files[count++] = dash; // argv[0] is always there to take it
    int status = 0;
    for (int k = 0; k < count; ++k) {
        const char *name = files[k];
        bool isStdin = strcmp(name, "-") == 0;
        const vlibc::Fd file(isStdin ? -1 : open(name, O_RDONLY | O_CLOEXEC));
        const int fd = isStdin ? STDIN_FILENO : file.get();
        if (fd < 0) {
            fprintf(stderr, "cksum: %s: %s\n", name, strerror(errno));
            status = 1;
            continue;
        }
        if (!isStdin)
            posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        uint32_t crc;
        uint64_t len;
        const int rc = Sum(fd, g_buf, &crc, &len);
        const int saved = errno;
        if (rc != 0) {
            fprintf(stderr, "cksum: %s: %s\n", name, strerror(saved));
            status = 1;
            continue;
        }
        // GNU prints the name only for named operands (not for bare stdin).
        if (bareStdin)
            printf("%u %llu\n", crc, (unsigned long long)len);
        else
            printf("%u %llu %s\n", crc, (unsigned long long)len, name);
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "cksum: write error: %s\n", strerror(errno));
        return 1;
    }
    return status;
}
