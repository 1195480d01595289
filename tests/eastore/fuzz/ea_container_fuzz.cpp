// Feeds arbitrary bytes to the container reader as the content of an EA
// file. A container that opens must read back within bounds; a write session
// on it must leave every other entry as it was (so the free-space search
// never hands out bytes that the layout uses).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "tarq/eastore.h"

namespace {

constexpr uint64_t kCap = 1 << 16; // bytes read per entry

std::vector<std::string> Snapshot(TARQEAS *h)
{
    std::vector<std::string> out;
    for (uint16_t i = 0; i < h->entryCount; ++i) {
        std::string s(std::min<uint64_t>(h->entries[i].dataLen, kCap), '\0');
        const ssize_t n = TARQEASRead(h, h->entries[i].name, s.data(), s.size(), 0);
        if (n != ssize_t(s.size()))
            __builtin_trap();
        out.push_back(h->entries[i].name + std::string("=") + s);
    }
    return out;
}

uint32_t Crc(const uint8_t *p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}
uint32_t Get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void Put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Random bytes almost never carry right checksums; fixing them for slots
// with an inline index lets the fuzzer reach the layout checks behind them.
void FixChecksums(std::vector<uint8_t> &b)
{
    for (size_t slot = 0; slot + 64 <= b.size() && slot < 4096; slot += 2048) {
        uint8_t *h = b.data() + slot;
        if (std::memcmp(h, "TQEASCv1", 8) != 0)
            continue;
        const uint32_t len = Get32(h + 48);
        if (Get32(h + 56) == 1 && len <= 1984 && slot + 64 + len <= b.size())
            Put32(h + 52, Crc(h + 64, len));
        Put32(h + 60, Crc(h, 60));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    // An odd last byte asks for checksums to be fixed (the byte itself stays).
    std::vector<uint8_t> bytes(input, input + size);
    if (size && (input[size - 1] & 1))
        FixChecksums(bytes);
    const uint8_t *data = bytes.data();
    const int fd = memfd_create("ea_container_fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size && write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    TARQEAS *h = TARQEASOpen(fd, TARQEAS_LOCK_WRITE);
    if (!h) {
        close(fd);
        return 0;
    }
    const std::vector<std::string> before = Snapshot(h);
    if (TARQEASSearch(h, "\x01new") >= 0) { // the input already has our entry
        (void)TARQEASClose(h);
        close(fd);
        return 0;
    }
    const std::string fresh = "fuzz-written-entry";
    if (TARQEASWrite(h, "\x01new", fresh.data(), fresh.size(), 3, TARQEAS_WRITE_DATA) != ssize_t(fresh.size()))
        __builtin_trap();
    const bool committed = TARQEASClose(h) == 0;

    TARQEAS *r = TARQEASOpen(fd, TARQEAS_LOCK_READ);
    if (!r)
        __builtin_trap(); // a container that opened must still open after a write session
    std::vector<std::string> after = Snapshot(r);
    if (committed) {
        char buf[64] = {};
        if (TARQEASRead(r, "\x01new", buf, sizeof buf, 0) != 21 || std::memcmp(buf + 3, fresh.data(), fresh.size()))
            __builtin_trap();
        after.erase(after.begin() + TARQEASSearch(r, "\x01new"));
    }
    if (after != before)
        __builtin_trap();
    (void)TARQEASClose(r);
    close(fd);
    return 0;
}
