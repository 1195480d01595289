// Parser of the disk compatibility database. Strict on purpose: the only
// answer a damaged file may give is "no intact database", never a match.
#include <cstdlib>

#include "disk_compat_internal.h"

namespace tarq::storage {

namespace {

// The header must be the very first line and match exactly; blank lines and comments are only
// accepted after it.
constexpr std::string_view kHeader = "TARQ-DISK-COMPAT 1";
// Counted without the line feed: a longer line fails the whole file rather than being cut.
constexpr std::size_t kMaxLine = 1023;
// Nine digits keep a value below 1,000,000,000, so v * 10 + digit cannot overflow even a 32-bit
// long.
constexpr std::size_t kMaxBuildDigits = 9;

// Digits only: no sign, blank or prefix is accepted, e.g. "0042" gives 42, while "", "-1" and
// "1e3" fail.
bool ParseBuild(std::string_view text, long *out)
{
    if (text.empty() || text.size() > kMaxBuildDigits)
        return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

// A row is exactly four non-empty tab-separated fields: model, firmware, first build, then last
// build or "*".
bool ParseRow(std::string_view line, DiskCompatRow *row)
{
    std::string_view fields[4];
    for (int i = 0; i < 4; ++i) {
        const std::size_t tab = line.find('\t');
        // The first three fields must end in a tab and the fourth must not: "a\tb\tc" fails at i
        // == 2, and "a\tb\tc\td\te" fails at i == 3.
        if ((tab == std::string_view::npos) != (i == 3))
            return false;
        fields[i] = line.substr(0, tab);
        if (fields[i].empty())
            return false;
        if (i < 3)
            line.remove_prefix(tab + 1);
    }
    row->model.assign(fields[0]);
    row->firmware.assign(fields[1]);
    if (!ParseBuild(fields[2], &row->firstBuild))
        return false;
    if (fields[3] == "*")
        row->lastBuild = -1;
    else if (!ParseBuild(fields[3], &row->lastBuild) || row->lastBuild < row->firstBuild)
        return false;
    return true;
}

} // namespace

bool ParseDiskCompatDb(std::string_view text, std::vector<DiskCompatRow> *rows, std::string *why)
{
    // Any failure clears the rows again, so a caller never sees part of a damaged file.
    rows->clear();
    const auto fail = [&](std::string reason) {
        rows->clear();
        *why = std::move(reason);
        return false;
    };
    if (text.find('\0') != std::string_view::npos)
        return fail("zero byte");
    bool header = false, ended = false;
    std::size_t lineNo = 0;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        // Every line, including the last, must end in a line feed; empty text skips the loop and
        // fails as "empty file".
        if (lf == std::string_view::npos)
            return fail("last line not ended");
        const std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf + 1);
        ++lineNo;
        // Line numbers count from 1 and include the header, comments and blank lines.
        const std::string at = "line " + std::to_string(lineNo);
        if (line.size() > kMaxLine)
            return fail(at + " too long");
        // END must be the last line: anything after it, even a blank line or a second END, fails.
        if (ended)
            return fail(at + " after END");
        if (!header) {
            if (line != kHeader)
                return fail("unknown header");
            header = true;
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        // The count must equal the rows read so far, e.g. three rows then "END 3"; a bare "END"
        // without a space is parsed as a row and fails.
        if (line.substr(0, 4) == "END ") {
            long count = 0;
            if (!ParseBuild(line.substr(4), &count) || static_cast<std::size_t>(count) != rows->size())
                return fail(at + " END count differs from the rows");
            ended = true;
            continue;
        }
        DiskCompatRow row;
        if (!ParseRow(line, &row))
            return fail(at + " bad row");
        rows->push_back(std::move(row));
    }
    if (!header)
        return fail("empty file");
    if (!ended)
        return fail("no END line");
    return true;
}

bool DiskCompatRowsMatch(const std::vector<DiskCompatRow> &rows, std::string_view model, std::string_view firmware,
                         long build)
{
    for (const auto &r : rows) {
        // Firmware "*" matches any revision, but the model is always compared exactly; the first
        // covering row answers true.
        if (r.model != model || (r.firmware != "*" && r.firmware != firmware))
            continue;
        // A negative lastBuild is the "*" marker and leaves the range open upward.
        if (build >= r.firstBuild && (r.lastBuild < 0 || build <= r.lastBuild))
            return true;
    }
    return false;
}

} // namespace tarq::storage
