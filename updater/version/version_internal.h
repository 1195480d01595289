// Shared helpers of the version record readers.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vlibc/file.h"

namespace updt {

// True when the key is present and its value fits the buffer with its zero.
template <size_t N>
bool ReadKey(const char *path, const char *key, char (&buf)[N])
{
    return VLIBCFileGetKeyValue(path, key, buf, static_cast<int>(N), 0) > 0;
}

// 1 present, 0 absent (buffer left empty), -1 reader error (buffer emptied).
template <size_t N>
int ReadOptionalKey(const char *path, const char *key, char (&buf)[N])
{
    const int r = VLIBCFileGetKeyValue(path, key, buf, static_cast<int>(N), 0);
    if (r <= 0)
        buf[0] = '\0';
    return r > 0 ? 1 : r;
}

// strtol rules: leading blanks and a sign accepted, stops at the first
// non-digit, no leading digits gives 0.
inline int32_t ParseInt(const char *text) { return static_cast<int32_t>(strtol(text, nullptr, 10)); }

inline int64_t ParseInt64(const char *text) { return static_cast<int64_t>(strtoll(text, nullptr, 10)); }

inline int32_t VersionNumber(int32_t major, int32_t minor) { return major * 100 + minor % 100; }

template <size_t N>
void CopyText(char (&dst)[N], const char *src)
{
    const size_t n = strnlen(src, N - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace updt
