// Shared pieces of the key/value and section file operations: a fast line
// reader, the reading rules (trimming, comments, headers, pairs) and the
// pair writer. Internal to lib/core.
#pragma once

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/types.h>

#include "vlibc/atomic_rewrite.h"
#include "vlibc/error.h"
#include "vlibc/fd.h"
#include "vlibc/szlist.h"
#include "vlibc/sys_seam.h"

namespace vlibc::detail {

// The descriptor owner and the retrying writer are the public ones
// (vlibc/fd.h); the file operations name them through this namespace.
using vlibc::Fd;
using vlibc::ReadSome;
using vlibc::WriteAll;

// Reads a file line by line through one large buffer: memchr finds the line
// ends, and a line is copied only when it spans two buffer fills. Lines are
// read whole, however long.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buf_(new char[kBufSize]) {}

    // 1 and the next line (without its line feed) in `line`, `hasLf` telling
    // whether it ended with one; 0 at the end; -1 on a read error (errno set).
    // `line` stays valid until the next call.
    int Next(std::string_view &line, bool &hasLf)
    {
        carry_.clear();
        for (;;) {
            if (start_ < end_) {
                const char *base = buf_.get() + start_;
                size_t avail = end_ - start_;
                const void *lf = std::memchr(base, '\n', avail);
                if (lf) {
                    size_t len = static_cast<size_t>(static_cast<const char *>(lf) - base);
                    start_ += len + 1;
                    hasLf = true;
                    if (carry_.empty()) {
                        raw_ = std::string_view(base, len + 1);
                    } else {
                        carry_.append(base, len + 1);
                        raw_ = carry_;
                    }
                    line = raw_.substr(0, raw_.size() - 1);
                    return 1;
                }
                carry_.append(base, avail);
                start_ = end_ = 0;
            }
            if (eof_)
                break;
            const ssize_t n = ReadSome(fd_, buf_.get(), kBufSize);
            if (n < 0)
                return -1;
            if (n == 0) {
                eof_ = true;
                continue;
            }
            start_ = 0;
            end_ = static_cast<size_t>(n);
        }
        if (carry_.empty())
            return 0;
        hasLf = false;
        line = raw_ = carry_;
        return 1;
    }

    // The last line as it stood in the file, line feed included when it had
    // one: copying a line unchanged is one write.
    std::string_view Raw() const { return raw_; }

private:
    static constexpr size_t kBufSize = 64 * 1024;
    int fd_;
    std::unique_ptr<char[]> buf_;
    size_t start_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    std::string carry_;
    std::string_view raw_;
};

// What a line handler of ForEachFileLine asks for next.
enum class LineStep { Next, Stop, Fail };

// The part of a path after its last '/'.
constexpr const char *BaseName(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/')
            base = p + 1;
    return base;
}

// The reading loop of the file readers: opens `path` and hands every line to
// onLine(line, hasLf) until it answers Stop or Fail (having set the record)
// or the file ends. Returns 0 when the lines were read, -1 with the record set
// (0x0900 open, 0x0A00 read) or after a Fail. The record names the calling
// unit and line, as if it had set it itself.
template <class F>
int ForEachFileLine(const char *path, F &&onLine, const char *unit = __builtin_FILE(), int at = __builtin_LINE())
{
    Fd fd(vlibcSys.open(path, O_RDONLY | O_CLOEXEC, 0));
    if (!fd.ok()) {
        VLIBCErrSet(VLIBC_ERR_OPEN, BaseName(unit), at);
        return -1;
    }
    LineReader reader(fd.get());
    std::string_view line;
    bool hasLf = false;
    int rc;
    while ((rc = reader.Next(line, hasLf)) > 0) {
        const LineStep step = onLine(line, hasLf);
        if (step == LineStep::Fail)
            return -1;
        if (step == LineStep::Stop)
            return 0;
    }
    if (rc < 0) {
        VLIBCErrSet(VLIBC_ERR_READ, BaseName(unit), at);
        return -1;
    }
    return 0;
}

inline bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trimming rule: strip space, tab, CR, LF at both ends, then one outer pair
// of double quotes when at least two characters remain. No escapes.
inline std::string_view TrimField(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsTrimSpace(s[b]))
        ++b;
    while (e > b && IsTrimSpace(s[e - 1]))
        --e;
    s = s.substr(b, e - b);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return s;
}

// Flat-file comment: ';' or '#' as the very first character.
inline bool IsComment(std::string_view line) { return !line.empty() && (line[0] == ';' || line[0] == '#'); }

// A flat-file line that pairs `wanted` with a value: not a comment, split at
// its first '=', trimmed key equal to `wanted`. The value is trimmed and ends
// at a zero byte (it goes back as a C string). Shared by the file reader and
// the reader of texts held in memory, so both apply one rule.
inline bool MatchFlatPair(std::string_view line, std::string_view wanted, std::string_view &value)
{
    if (line.empty() || IsComment(line))
        return false;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || TrimField(line.substr(0, eq)) != wanted)
        return false; // a line without '=' is a key without a value
    std::string_view v = line.substr(eq + 1);
    if (const size_t nul = v.find('\0'); nul != std::string_view::npos)
        v = v.substr(0, nul);
    value = TrimField(v);
    return true;
}

// Section header: first character '[', last non-whitespace character ']'.
// The name is everything between them, untrimmed.
inline bool ParseHeader(std::string_view line, std::string_view &name)
{
    if (line.empty() || line[0] != '[')
        return false;
    size_t e = line.size();
    while (e > 0 && IsTrimSpace(line[e - 1]))
        --e;
    if (e < 2 || line[e - 1] != ']')
        return false;
    name = line.substr(1, e - 2);
    return true;
}

// A field as the C string it becomes: cut at its first zero byte.
inline std::string_view CutAtZero(std::string_view s)
{
    const size_t z = s.find('\0');
    return z == std::string_view::npos ? s : s.substr(0, z);
}

// Splits a pair line at its first '='; false when there is none or the
// trimmed key is empty. Key and value are cut at a zero byte before they are
// trimmed: they are stored as C strings, and trimming first would keep blanks
// in front of the zero ("abc\t\0x" read as "abc\t") that the written form
// loses when read again ("abc").
inline bool SplitPair(std::string_view line, std::string_view &key, std::string_view &value)
{
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    key = TrimField(CutAtZero(line.substr(0, eq)));
    if (key.empty())
        return false;
    value = TrimField(CutAtZero(line.substr(eq + 1)));
    return true;
}

inline constexpr const char *kDefaultPairFormat = "%s=%s\n";

// A pair format holds exactly two "%s" with '=' between them and '\n' after
// the second, in that order; "%%" is a literal percent. Any other conversion
// is refused, so a format can never read arguments that are not there.
bool ValidPairFormat(const char *format);

// Settles the pair format of a writer: "%s=%s\n" for NULL. False with the
// record set (0x4000, naming the calling unit and line) when `format` is not
// a valid one.
inline bool UsePairFormat(const char *&format, const char *unit = __builtin_FILE(), int at = __builtin_LINE())
{
    if (!format)
        format = kDefaultPairFormat;
    if (ValidPairFormat(format))
        return true;
    VLIBCErrSet(VLIBC_ERR_FORMAT, BaseName(unit), at);
    return false;
}

// Appends format applied to key and value (format already validated).
void AppendPair(std::string &out, const char *format, std::string_view key, std::string_view value);

// Appends the pairs of hash in slot order (hash may be null: nothing).
void AppendHashPairs(std::string &out, const char *format, const SzHash *hash);

// Creates a file that does not exist yet (mode 0666 less the umask) holding
// content, flushed to disk. Returns 1 created, 0 when the file appeared in
// the meantime (nothing written), -1 with the record set (0x0900 create,
// 0x0B00 write/sync/close; a partly written new file is removed).
int CreateNewFile(const char *path, std::string_view content);

} // namespace vlibc::detail
