// The sandbox's "/dev/log". Datagrams look like "<PRI>Mmm dd hh:mm:ss ident[pid]: text"
// (the C library and logger both send this form to the local socket). Each
// is kept as one line of the log file outside the appliance root:
//
//   <severity> TAB <facility> TAB <ident> TAB <text>
//
// with line feeds and tabs inside the text written as "\n" and "\t".
#include "internal.h"

#include <cctype>
#include <cstdlib>

namespace tarq::sandbox::detail {

LogLine ParseSyslogDatagram(const std::string &d)
{
    LogLine line;
    size_t pos = 0;
    if (d.size() > 2 && d[0] == '<') {
        size_t close = d.find('>');
        if (close != std::string::npos && close > 1 && close < 5) {
            int pri = atoi(d.substr(1, close - 1).c_str());
            line.severity = pri & 7;
            line.facility = pri >> 3;
            pos = close + 1;
        }
    }
    // "Mmm dd hh:mm:ss " timestamp.
    if (d.size() >= pos + 16 && isalpha(static_cast<unsigned char>(d[pos])) && d[pos + 3] == ' ' && d[pos + 9] == ':' &&
        d[pos + 12] == ':' && d[pos + 15] == ' ')
        pos += 16;
    // ident: one word ending in ": ".
    size_t colon = d.find(": ", pos);
    size_t space = d.find(' ', pos);
    if (colon != std::string::npos && (space == std::string::npos || space > colon)) {
        line.ident = d.substr(pos, colon - pos);
        pos = colon + 2;
    }
    line.text = d.substr(pos);
    while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\0'))
        line.text.pop_back();
    return line;
}

std::string FormatLogLine(const LogLine &line)
{
    std::string text;
    for (char c : line.text) {
        if (c == '\n')
            text += "\\n";
        else if (c == '\t')
            text += "\\t";
        else
            text += c;
    }
    return std::to_string(line.severity) + "\t" + std::to_string(line.facility) + "\t" + line.ident + "\t" + text +
           "\n";
}

bool ParseLogFileLine(const std::string &text, LogLine *line)
{
    size_t a = text.find('\t');
    size_t b = a == std::string::npos ? a : text.find('\t', a + 1);
    size_t c = b == std::string::npos ? b : text.find('\t', b + 1);
    if (c == std::string::npos)
        return false;
    line->severity = atoi(text.substr(0, a).c_str());
    line->facility = atoi(text.substr(a + 1, b - a - 1).c_str());
    line->ident = text.substr(b + 1, c - b - 1);
    line->text = text.substr(c + 1);
    return true;
}

} // namespace tarq::sandbox::detail
