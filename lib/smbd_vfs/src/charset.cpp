// Case handling of UTF-8 names through ICU's simple case mapping (see
// smbd/charset.h for the rules, invalid bytes included).
#include "smbd/charset.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace {

// Value given to a byte that is not part of a well-formed sequence: above
// every code point, ordered by the byte.
constexpr int32_t kInvalidBase = 0x110000;

// Decodes the character at s[*i] (s NUL-terminated) and advances *i. A
// well-formed sequence gives its code point; anything else consumes exactly
// one byte and gives kInvalidBase + byte. The terminator is never consumed.
int32_t next_char(const char *s, size_t *i)
{
    const auto *p = reinterpret_cast<const uint8_t *>(s + *i);
    if (p[0] < 0x80) {
        if (p[0] != 0)
            ++*i;
        return p[0];
    }
    // A window of at most 4 bytes that stops at the terminator, so the
    // decoder never looks past the end of the text.
    int32_t len = 1;
    while (len < 4 && p[len] != 0)
        ++len;
    int32_t j = 0;
    UChar32 c;
    U8_NEXT(p, j, len, c);
    if (c < 0) {
        ++*i;
        return kInvalidBase + p[0];
    }
    *i += static_cast<size_t>(j);
    return c;
}

int32_t upper(int32_t c)
{
    if (c >= kInvalidBase)
        return c;
    return u_toupper(c);
}

} // namespace

namespace smbd {

std::vector<int32_t> upper_chars(const char *s, size_t n)
{
    std::vector<int32_t> out;
    const std::string copy(s, n); // next_char stops at a terminator
    size_t i = 0;
    while (i < copy.size() && copy[i] != 0)
        out.push_back(upper(next_char(copy.c_str(), &i)));
    return out;
}

} // namespace smbd

extern "C" {

int strncasecmp_m(const char *s1, const char *s2, size_t n)
{
    if (s1 == s2)
        return 0;
    if (s1 == nullptr)
        return -1;
    if (s2 == nullptr)
        return 1;
    size_t i = 0, j = 0;
    for (; n > 0; --n) {
        int32_t a = upper(next_char(s1, &i));
        int32_t b = upper(next_char(s2, &j));
        if (a != b)
            return a < b ? -1 : 1;
        if (a == 0)
            return 0;
    }
    return 0;
}

int strcasecmp_m(const char *s1, const char *s2) { return strncasecmp_m(s1, s2, SIZE_MAX); }

char *strchr_m(const char *s, char c)
{
    if (s == nullptr)
        return nullptr;
    auto uc = static_cast<unsigned char>(c);
    if (uc < 0x80)
        return const_cast<char *>(strchr(s, c));
    size_t i = 0;
    while (s[i] != 0) {
        size_t at = i;
        int32_t ch = next_char(s, &i);
        if (ch == kInvalidBase + uc)
            return const_cast<char *>(s + at);
    }
    return nullptr;
}

char *talloc_strdup_upper(TALLOC_CTX *ctx, const char *s)
{
    if (s == nullptr)
        return nullptr;
    std::string out;
    out.reserve(strlen(s));
    size_t i = 0;
    while (s[i] != 0) {
        size_t at = i;
        int32_t c = next_char(s, &i);
        if (c >= kInvalidBase) {
            out.push_back(s[at]);
            continue;
        }
        uint8_t buf[U8_MAX_LENGTH];
        int32_t len = 0;
        U8_APPEND_UNSAFE(buf, len, upper(c));
        out.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(len));
    }
    return talloc_strndup(ctx, out.data(), out.size());
}

char *strupper_talloc(TALLOC_CTX *ctx, const char *s) { return talloc_strdup_upper(ctx, s); }

} // extern "C"
