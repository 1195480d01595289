// The POSIX cksum CRC, computed by folding 128-bit blocks with carry-less
// multiplication where the processor has it, else byte by byte.
#include "posix_crc.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarq::tools {
namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;

struct Tables {
    uint32_t t[8][256];
    constexpr Tables() : t{}
    {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = b << 24;
            for (int i = 0; i < 8; ++i)
                c = (c & 0x80000000u) ? (c << 1) ^ kPoly : (c << 1);
            t[0][b] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (uint32_t b = 0; b < 256; ++b)
                t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    }
};

constexpr Tables kTables;

inline uint32_t Load32BE(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

#if defined(__x86_64__)
// x^n mod P, computed once; the folding constants below are derived from it
// instead of being copied as magic numbers.
constexpr uint64_t XPowMod(unsigned n)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x100000000ull)
            r ^= 0x100000000ull | kPoly;
    }
    return r;
}

// Folding a 128-bit block X = H*x^64 + L forward by D bits gives
// H*(x^(D+64) mod P) + L*(x^D mod P), a 96-bit value congruent to X*x^D.
__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i LoadBE(const unsigned char *q, __m128i swap)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), swap);
}

__attribute__((target("pclmul,ssse3"))) uint32_t UpdateClmul(uint32_t crc, const unsigned char *p, size_t len)
{
    // The stream is big-endian bit order: reverse each 16-byte block so that
    // bit 127 of the register is the first bit of the block.
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i k512 = _mm_set_epi64x(XPowMod(576), XPowMod(512));
    const __m128i k128 = _mm_set_epi64x(XPowMod(192), XPowMod(128));

    __m128i x0 = LoadBE(p, swap), x1 = LoadBE(p + 16, swap), x2 = LoadBE(p + 32, swap), x3 = LoadBE(p + 48, swap);
    // A running register enters as if XORed into the first four message bytes.
    x0 = _mm_xor_si128(x0, _mm_set_epi32(int(crc), 0, 0, 0));
    p += 64;
    len -= 64;
    while (len >= 64) {
        x0 = _mm_xor_si128(Fold(x0, k512), LoadBE(p, swap));
        x1 = _mm_xor_si128(Fold(x1, k512), LoadBE(p + 16, swap));
        x2 = _mm_xor_si128(Fold(x2, k512), LoadBE(p + 32, swap));
        x3 = _mm_xor_si128(Fold(x3, k512), LoadBE(p + 48, swap));
        p += 64;
        len -= 64;
    }
    __m128i x = _mm_xor_si128(Fold(x0, k128), x1);
    x = _mm_xor_si128(Fold(x, k128), x2);
    x = _mm_xor_si128(Fold(x, k128), x3);
    while (len >= 16) {
        x = _mm_xor_si128(Fold(x, k128), LoadBE(p, swap));
        p += 16;
        len -= 16;
    }
    // The folded block is congruent to everything so far; its CRC with a zero
    // register is the running CRC.
    unsigned char block[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block), _mm_shuffle_epi8(x, swap));
    crc = PosixCrcUpdateTable(0, block, sizeof block);
    return PosixCrcUpdateTable(crc, p, len);
}

bool HaveClmul()
{
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return have;
}
#endif

} // namespace

uint32_t PosixCrcUpdateTable(uint32_t crc, const unsigned char *p, size_t len)
{
    const auto &t = kTables.t;
    while (len >= 8) {
        crc ^= Load32BE(p);
        crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xff] ^ t[5][(crc >> 8) & 0xff] ^ t[4][crc & 0xff] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        len -= 8;
    }
    while (len--)
        crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
    return crc;
}

uint32_t PosixCrcUpdate(uint32_t crc, const unsigned char *data, size_t len)
{
#if defined(__x86_64__)
    if (len >= 128 && HaveClmul())
        return UpdateClmul(crc, data, len);
#endif
    return PosixCrcUpdateTable(crc, data, len);
}

uint32_t PosixCrcFinish(uint32_t crc, uint64_t length)
{
    for (; length; length >>= 8)
        crc = (crc << 8) ^ kTables.t[0][(crc >> 24) ^ (length & 0xff)];
    return ~crc;
}

} // namespace tarq::tools
