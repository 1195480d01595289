// Number parsing shared by the readers of the unit lists and the record file.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace tarq::encfw {

// The whole text as a number of the base (leading blanks allowed, nothing
// after it); nullopt for empty, partial or out-of-range text.
inline std::optional<long long> ParseSigned(const char *text, int base)
{
    if (!text)
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, base);
    if (errno != 0 || end == text || *end != '\0')
        return std::nullopt;
    return v;
}

inline std::optional<uint64_t> ParseUnsigned(const char *text, int base)
{
    if (!text)
        return std::nullopt;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '-') // strtoull would wrap a negative text around
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(p, &end, base);
    if (errno != 0 || end == p || *end != '\0')
        return std::nullopt;
    return static_cast<uint64_t>(v);
}

inline std::optional<int> ParseInt(const char *text, int base)
{
    auto v = ParseSigned(text, base);
    if (!v || *v < INT32_MIN || *v > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(*v);
}

} // namespace tarq::encfw
