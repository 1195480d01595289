// The vault key file parser on arbitrary text: it never reads outside the
// text, a key it returns is spelled in the text with its name, and a key file
// line written in the documented form always decodes to its bytes, whatever
// text follows it.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "vault_internal.h"

namespace {

void Fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

std::string Hex(const unsigned char *bytes, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (const char *name : {"legacy_key", "current_key"}) {
        unsigned char key[vault::kKeyLen];
        if (!vault::DecodeKeyText(text, name, key))
            continue;
        const std::string lower = Lower(text);
        if (lower.find(name) == std::string::npos || lower.find('=') == std::string::npos)
            Fail("a key without its name and an equals sign in the text");
        if (lower.find(Hex(key, sizeof key)) == std::string::npos)
            Fail("a key whose digits are not in the text");
    }
    // The first 32 bytes as a well-formed line, the rest of the input after it.
    if (size >= vault::kKeyLen) {
        const std::string file =
            "current_key=" + Hex(data, vault::kKeyLen) + "\n" + std::string(text.substr(vault::kKeyLen));
        unsigned char key[vault::kKeyLen];
        if (!vault::DecodeKeyText(file, "current_key", key))
            Fail("a well-formed key line not decoded");
        if (std::memcmp(key, data, vault::kKeyLen) != 0)
            Fail("a well-formed key line decoded to other bytes");
    }
    return 0;
}
