// Replaces the placeholder SAS address of a configuration image by the
// expander's own, keeping each field's checksum byte consistent.
//
// Image layout: an address is 8 bytes at an offset that is a multiple of 8,
// its high 32 bits then its low 32 bits, each little-endian; its checksum
// byte lies 7 bytes before it. Only the first 1024 bytes are searched.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "updater/enclosure_fw.h"
#include "vlibc/log.h"

namespace {

constexpr size_t kSearchBytes = 1024;
constexpr off_t kChecksumBefore = 7;

void StoredForm(uint64_t addr, unsigned char out[8])
{
    const uint32_t words[2] = {static_cast<uint32_t>(addr >> 32), static_cast<uint32_t>(addr)};
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 4; ++i)
            out[w * 4 + i] = static_cast<unsigned char>(words[w] >> (8 * i));
}

unsigned ByteSum(const unsigned char *bytes, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += bytes[i];
    return sum;
}

bool PreadAll(int fd, void *buf, size_t n, off_t at)
{
    ssize_t r;
    do {
        r = pread(fd, buf, n, at);
    } while (r < 0 && errno == EINTR);
    return r == static_cast<ssize_t>(n);
}

bool PwriteAll(int fd, const void *buf, size_t n, off_t at)
{
    ssize_t r;
    do {
        r = pwrite(fd, buf, n, at);
    } while (r < 0 && errno == EINTR);
    return r == static_cast<ssize_t>(n);
}

} // namespace

extern "C" int TARQFirmwareFileLsiSasAddrModify(uint64_t oldAddr, uint64_t newAddr, const char *path)
{
    if (!path)
        return -1;
    unsigned char oldBytes[8], newBytes[8];
    StoredForm(oldAddr, oldBytes);
    StoredForm(newAddr, newBytes);
    const unsigned char diff = static_cast<unsigned char>(ByteSum(newBytes, 8) - ByteSum(oldBytes, 8));

    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        VLIBC_LOG_ERR("Failed to open file %s.\n", path);
        return -1;
    }
    unsigned char head[kSearchBytes];
    ssize_t n;
    do {
        n = read(fd, head, sizeof head);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        close(fd);
        return -1;
    }
    const size_t got = static_cast<size_t>(n);
    // An occurrence at offset 0 has no room for its checksum byte. Writing
    // only the address would leave the image inconsistent, so the whole
    // image is refused before anything is changed.
    if (got >= 8 && memcmp(head, oldBytes, 8) == 0) {
        VLIBC_LOG_ERR("SAS address at offset 0 of %s has no checksum byte", path);
        close(fd);
        return -1;
    }
    bool found = false;
    for (size_t off = 8; off + 8 <= got; off += 8) {
        if (memcmp(head + off, oldBytes, 8) != 0)
            continue;
        const off_t at = static_cast<off_t>(off);
        unsigned char cksum = 0;
        unsigned char back[8];
        if (!PwriteAll(fd, newBytes, 8, at) || !PreadAll(fd, &cksum, 1, at - kChecksumBefore)) {
            VLIBC_LOG_ERR("Failed to write SAS address @ %d of %s: %m", static_cast<int>(off), path);
            close(fd);
            return -1;
        }
        cksum = static_cast<unsigned char>(cksum + diff);
        if (!PwriteAll(fd, &cksum, 1, at - kChecksumBefore) || !PreadAll(fd, back, 8, at)) {
            VLIBC_LOG_ERR("Failed to write checksum @ %d of %s: %m", static_cast<int>(off - kChecksumBefore), path);
            close(fd);
            return -1;
        }
        unsigned long long pattern = 0;
        for (int i = 7; i >= 0; --i)
            pattern = (pattern << 8) | back[i];
        VLIBC_LOG_ERR("pattern become %llx, cksum:%x @ %d\n", pattern, cksum, static_cast<int>(off));
        found = true;
    }
    close(fd);
    return found ? 0 : -1;
}
