// Shell quoting: single quotes are the one quoting form in which the shell
// expands nothing ($, `, \, newlines and globs are all literal), so the only
// character that needs care is the single quote itself.
#include "vlibc/shell_quote.h"

std::string VLIBCShellQuote(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string VLIBCShellFormat(std::string_view templ, std::initializer_list<std::string_view> args)
{
    std::string out;
    auto next = args.begin();
    for (size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] != '%') {
            out += templ[i];
            continue;
        }
        if (i + 1 >= templ.size())
            return {};
        const char spec = templ[++i];
        if (spec == '%') {
            out += '%';
        } else if (spec == 'q' && next != args.end()) {
            if (next->find('\0') != std::string_view::npos)
                return {};
            out += VLIBCShellQuote(*next++);
        } else {
            return {};
        }
    }
    if (next != args.end())
        return {};
    return out;
}
