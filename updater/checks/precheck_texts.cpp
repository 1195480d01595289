// Texts file, template rule and the small text helpers of the compatibility check.
#include <cstring>
#include <string>
#include <string_view>

#include "precheck_internal.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace updt::precheck {

namespace {

// Appends up to the buffer's end; returns false once the buffer is full.
struct Writer {
    char *out;
    std::size_t size;
    std::size_t len = 0;

    void Put(std::string_view text)
    {
        if (size == 0)
            return;
        const std::size_t room = size - 1 - len;
        const std::size_t n = text.size() < room ? text.size() : room;
        memcpy(out + len, text.data(), n);
        len += n;
        out[len] = '\0';
    }
};

} // namespace

void TextGet(const char *textsPath, const char *key, char *buf, std::size_t size)
{
    if (VLIBCFileGetKeyValue(textsPath, key, buf, static_cast<int>(size), 0) <= 0) {
        VLIBC_LOG_ERR("Failed to find key " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        buf[0] = '\0';
    }
}

void TemplateFill(char *out, std::size_t size, const char *templ, std::initializer_list<const char *> values)
{
    Writer w{out, size};
    if (size == 0)
        return;
    out[0] = '\0';
    auto next = values.begin();
    const std::string_view t(templ ? templ : "");
    std::size_t i = 0;
    while (i < t.size()) {
        const std::size_t pct = t.find('%', i);
        if (pct == std::string_view::npos) {
            w.Put(t.substr(i));
            break;
        }
        w.Put(t.substr(i, pct - i));
        const char conv = pct + 1 < t.size() ? t[pct + 1] : '\0';
        if (conv == 's' && next != values.end()) {
            w.Put(*next ? *next : "");
            ++next;
            i = pct + 2;
        } else if (conv == '%') {
            w.Put("%");
            i = pct + 2;
        } else {
            // Not ours to interpret (or no value left): shown as it stands.
            w.Put("%");
            i = pct + 1;
        }
    }
}

void Concat(char *out, std::size_t size, std::initializer_list<const char *> parts)
{
    Writer w{out, size};
    if (size == 0)
        return;
    out[0] = '\0';
    for (const char *p : parts)
        w.Put(p ? p : "");
}

int SplitToList(const char *text, char sep, SzList **list)
{
    int count = 0;
    std::string_view rest(text);
    std::string piece;
    while (!rest.empty()) {
        const std::size_t end = rest.find(sep);
        const std::string_view token = rest.substr(0, end);
        if (!token.empty()) {
            piece.assign(token);
            if (VLIBCSzListPush(list, piece.c_str()) < 0)
                return -1;
            ++count;
        }
        if (end == std::string_view::npos)
            break;
        // For example "1..2." split at '.' pushes 1 and 2 and returns 2, and text without sep
        // gives one piece; after a failed push, the pieces already pushed stay in the list.
        rest.remove_prefix(end + 1);
    }
    return count;
}

} // namespace updt::precheck
