// Arbitrary bytes through the UTF-8 case functions: no crash, no read past
// the terminator, and comparison and upper-casing agree (two texts compare
// equal exactly when their upper-cased forms are the same bytes).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "smbd/charset.h"
#include "smbd/talloc_stack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Two texts: the input split at its first zero byte (or in the middle).
    const auto *p = reinterpret_cast<const char *>(data);
    const void *z = memchr(p, 0, size);
    size_t cut = z ? static_cast<size_t>(static_cast<const char *>(z) - p) : size / 2;
    std::string a(p, cut);
    std::string b = cut < size ? std::string(p + cut + (z ? 1 : 0), size - cut - (z ? 1 : 0)) : "";
    a = a.c_str(); // up to the first zero byte, as C texts are
    b = b.c_str();

    TALLOC_CTX *frame = talloc_stackframe();
    char *ua = talloc_strdup_upper(frame, a.c_str());
    char *ub = talloc_strdup_upper(frame, b.c_str());
    if (ua == nullptr || ub == nullptr)
        abort();
    int cmp = strcasecmp_m(a.c_str(), b.c_str());
    if ((cmp == 0) != (strcmp(ua, ub) == 0))
        abort();
    if ((cmp > 0) != (strcasecmp_m(b.c_str(), a.c_str()) < 0))
        abort();
    // Upper-casing is idempotent and keeps case-insensitive equality.
    if (strcmp(talloc_strdup_upper(frame, ua), ua) != 0 || strcasecmp_m(ua, a.c_str()) != 0)
        abort();
    for (size_t n = 0; n <= a.size() + 1; ++n)
        (void)strncasecmp_m(a.c_str(), b.c_str(), n);
    for (int c = 0; c < 256; ++c) {
        const char *hit = strchr_m(a.c_str(), static_cast<char>(c));
        if (hit != nullptr && (hit < a.c_str() || hit > a.c_str() + a.size()))
            abort();
    }
    TALLOC_FREE(frame);
    return 0;
}
