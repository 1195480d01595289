// The boot image backup record: writing and parsing its text.
#include "updater/boot_backup_record.h"

#include <charconv>
#include <set>

namespace updt {

namespace {

// Splits on each single space, so "a  b" yields "a", "", "b"; one trailing space adds no field,
// and an empty line yields none.
std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        const size_t end = line.find(' ', i);
        out.push_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        if (end == std::string_view::npos)
            break;
        i = end + 1;
    }
    return out;
}

bool ParseSize(std::string_view text, int64_t *size)
{
    // from_chars would accept a leading minus for int64_t; rejecting signs keeps every parsed size
    // non-negative.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *size);
    // Out-of-range values and trailing text such as "10x" both fail.
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

// Each entry becomes one line, e.g. {"a", kSaved, 10} gives "a saved 10"; the closing "end" line
// lets the parser tell a whole record from a cut one.
std::string BootBackupRecordFormat(const std::vector<BootBackupEntry> &entries)
{
    std::string text;
    for (const auto &e : entries) {
        text += e.name;
        switch (e.state) {
        case BootBackupEntry::State::kSaved:
            text += " saved " + std::to_string(e.size);
            break;
        case BootBackupEntry::State::kAbsent:
            text += " absent";
            break;
        case BootBackupEntry::State::kUnsaved:
            text += " unsaved";
            break;
        }
        text += '\n';
    }
    return text + "end\n";
}

bool BootBackupRecordParse(std::string_view text, std::vector<BootBackupEntry> *out)
{
    out->clear();
    // The views point into the caller's text, which outlives this loop.
    std::set<std::string_view> seen;
    bool ended = false;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos || ended)
            break; // an unterminated line, or anything after "end"
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        if (line == "end") {
            ended = true;
            continue;
        }
        const auto f = Fields(line);
        BootBackupEntry e;
        // A duplicate name or any malformed line stops the loop with `ended` still false, so the
        // whole parse fails.
        if (f.size() < 2 || f[0].empty() || !seen.insert(f[0]).second)
            break;
        e.name = std::string(f[0]);
        if (f[1] == "saved" && f.size() == 3 && ParseSize(f[2], &e.size))
            e.state = BootBackupEntry::State::kSaved;
        else if (f[1] == "absent" && f.size() == 2)
            e.state = BootBackupEntry::State::kAbsent;
        else if (f[1] == "unsaved" && f.size() == 2)
            e.state = BootBackupEntry::State::kUnsaved;
        else
            break;
        out->push_back(std::move(e));
    }
    // "a saved 10\nend\n" passes; dropping the final newline, or adding any line after "end",
    // fails and leaves `out` empty.
    if (!ended || !text.empty()) {
        out->clear();
        return false;
    }
    return true;
}

} // namespace updt
