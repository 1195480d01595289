// Reading the enclosure attributes in sysfs, each a small text file.
#include "enclosure_internal.h"
#include "vlibc/fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tarq::enclosure {

std::optional<std::string> ReadAttr(const std::string &path, size_t limit)
{
    const vlibc::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return std::nullopt;
    std::string text(limit, '\0');
    // At most limit bytes are kept; anything past them is dropped, not reported.
    const ssize_t n = vlibc::ReadSome(fd.get(), text.data(), limit);
    if (n < 0)
        return std::nullopt;
    // This shrinks the string to the bytes actually read, so no padding NULs remain.
    text.resize(static_cast<size_t>(n));
    // Only the first line is kept, so "0x1f\n" becomes "0x1f". An empty file gives an empty
    // string, not nullopt.
    if (size_t lf = text.find('\n'); lf != std::string::npos)
        text.resize(lf);
    return text;
}

std::optional<uint64_t> ReadHexAttr(const std::string &path)
{
    auto text = ReadAttr(path, 64);
    if (!text)
        return std::nullopt;
    std::string t = TrimRight(*text);
    // strtoull would accept a sign (turning "-1" into the largest value) or leading blanks, so
    // these are refused before parsing.
    if (t.empty() || t[0] == '-' || t[0] == '+' || t[0] == ' ')
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    // Base 16 takes an optional "0x" prefix. A value over 64 bits (ERANGE) or any trailing non-hex
    // character gives nullopt.
    unsigned long long v = strtoull(t.c_str(), &end, 16);
    if (errno != 0 || end == t.c_str() || *end != '\0')
        return std::nullopt;
    return static_cast<uint64_t>(v);
}

std::string TrimRight(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

std::string ModelName(const std::string &vendor, const std::string &product)
{
    std::string v = TrimRight(vendor).substr(0, 8);
    // For example, vendor "ABC" becomes "ABC     ", so ModelName("ABC", "X1") is "ABC     -X1".
    v.resize(8, ' ');
    return v + "-" + TrimRight(product);
}

void CopyCut(char *dest, size_t size, const std::string &text)
{
    if (size == 0)
        return;
    // The copy is cut to size - 1 so the terminator always fits.
    size_t n = std::min(size - 1, text.size());
    memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

} // namespace tarq::enclosure
