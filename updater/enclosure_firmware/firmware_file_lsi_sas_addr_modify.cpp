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
#include "vlibc/fd.h"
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

} // namespace

extern "C" int TARQFirmwareFileLsiSasAddrModify(uint64_t oldAddr, uint64_t newAddr, const char *path)
{
    if (!path)
        return -1;
    unsigned char oldBytes[8], newBytes[8];
    StoredForm(oldAddr, oldBytes);
    StoredForm(newAddr, newBytes);
    const unsigned char diff = static_cast<unsigned char>(ByteSum(newBytes, 8) - ByteSum(oldBytes, 8));

    // The caller installs the image from this file afterwards and reports
    // its own failures; the close result is not part of this answer, so the
    // descriptor closes on scope exit.
    vlibc::Fd fd(open(path, O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        VLIBC_LOG_ERR("Failed to open file %s.\n", path);
        return -1;
    }
    unsigned char head[kSearchBytes];
    const ssize_t n = vlibc::ReadAll(fd.get(), head, sizeof head);
    if (n <= 0)
        return -1;
    const size_t got = static_cast<size_t>(n);
    // An occurrence at offset 0 has no room for its checksum byte. Writing
    // only the address would leave the image inconsistent, so the whole
    // image is refused before anything is changed.
    if (got >= 8 && memcmp(head, oldBytes, 8) == 0) {
        VLIBC_LOG_ERR("SAS address at offset 0 of %s has no checksum byte", path);
        return -1;
    }
    bool found = false;
    for (size_t off = 8; off + 8 <= got; off += 8) {
        if (memcmp(head + off, oldBytes, 8) != 0)
            continue;
        const off_t at = static_cast<off_t>(off);
        unsigned char cksum = 0;
        unsigned char back[8];
        if (!vlibc::PwriteAll(fd.get(), newBytes, 8, at) ||
            !vlibc::PreadAll(fd.get(), &cksum, 1, at - kChecksumBefore)) {
            VLIBC_LOG_ERR("Failed to write SAS address @ %d of %s: %m", static_cast<int>(off), path);
            return -1;
        }
        cksum = static_cast<unsigned char>(cksum + diff);
        if (!vlibc::PwriteAll(fd.get(), &cksum, 1, at - kChecksumBefore) || !vlibc::PreadAll(fd.get(), back, 8, at)) {
            VLIBC_LOG_ERR("Failed to write checksum @ %d of %s: %m", static_cast<int>(off - kChecksumBefore), path);
            return -1;
        }
        unsigned long long pattern = 0;
        for (int i = 7; i >= 0; --i)
            pattern = (pattern << 8) | back[i];
        VLIBC_LOG_ERR("pattern become %llx, cksum:%x @ %d\n", pattern, cksum, static_cast<int>(off));
        found = true;
    }
    return found ? 0 : -1;
}
