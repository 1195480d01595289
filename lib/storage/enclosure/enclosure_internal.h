// Small sysfs helpers shared by the enclosure operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarq::enclosure {

// First line of a sysfs attribute (at most `limit` bytes read), without the
// line feed; nullopt when the file cannot be opened or read.
std::optional<std::string> ReadAttr(const std::string &path, size_t limit = 256);

// An attribute read as an unsigned hexadecimal number ("0x" allowed); nullopt
// when missing, empty or not wholly a number.
std::optional<uint64_t> ReadHexAttr(const std::string &path);

// Trailing blanks removed (SCSI identification fields are padded).
std::string TrimRight(std::string text);

// "<vendor>-<product>": the vendor padded or cut to eight characters so that
// the product always starts at the tenth character.
std::string ModelName(const std::string &vendor, const std::string &product);

// Copies text into a fixed buffer, cut to size - 1 characters.
void CopyCut(char *dest, size_t size, const std::string &text);

} // namespace tarq::enclosure
