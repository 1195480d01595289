// Descriptor walks, bounded reads, line splitting and base64 shared by the
// parsers and the verifier.
#include <cstdio>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include "patchsig_internal.h"

namespace patchsig::detail {

// sodium_init returns 0 on the first start, 1 when libsodium is already started and -1 on failure,
// so only a negative result stops the caller. Unlike the other helpers, why may be null here.
bool SodiumReady(std::string *why)
{
    if (sodium_init() < 0) {
        if (why != nullptr)
            *why = "libsodium cannot start";
        return false;
    }
    return true;
}

// Opens name below dirFd one slash-separated part at a time. Each folder is opened with
// O_DIRECTORY and O_NOFOLLOW, so no part of the path may be a symbolic link. An empty part, as in
// "a//b", a leading or a trailing slash, fails as "missing". On success the caller owns the
// returned descriptor.
int OpenRegularAt(int dirFd, std::string_view name, std::string *why)
{
    if (name.empty()) {
        *why = "empty name";
        return -1;
    }
    Fd dir; // the folder being walked; dirFd itself is never closed here
    int at = dirFd;
    size_t pos = 0;
    for (;;) {
        const size_t slash = name.find('/', pos);
        const size_t len = slash == std::string_view::npos ? std::string_view::npos : slash - pos;
        // openat needs a NUL-terminated name, which a string_view slice is not.
        const std::string part(name.substr(pos, len));
        if (slash == std::string_view::npos) {
            // O_NONBLOCK lets opening a FIFO with no writer return at once instead of hanging; the
            // type check below then rejects it.
            Fd fd(openat(at, part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
            if (!fd.ok()) {
                *why = errno == ENOENT ? "missing" : errno == ELOOP ? "is a symbolic link" : strerror(errno);
                return -1;
            }
            struct stat st;
            if (fstat(fd.get(), &st) != 0) {
                *why = strerror(errno);
                return -1;
            }
            if (!S_ISREG(st.st_mode)) {
                *why = "not a regular file";
                return -1;
            }
            // Blocking mode is restored so later reads of the regular file behave normally.
            const int fl = fcntl(fd.get(), F_GETFL);
            if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
                *why = strerror(errno);
                return -1;
            }
            return fd.release();
        }
        Fd next(openat(at, part.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
        if (!next.ok()) {
            *why = errno == ENOENT                        ? "missing"
                   : (errno == ELOOP || errno == ENOTDIR) ? "a folder on the way is a link or not a folder"
                                                          : strerror(errno);
            return -1;
        }
        dir = std::move(next);
        at = dir.get();
        // For "a/b/c", "a" and "b" are opened as folders and "c" as the file.
        pos = slash + 1;
    }
}

int ReadSmallFileAt(int dirFd, std::string_view name, size_t maxBytes, std::string *out, std::string *why)
{
    Fd fd(OpenRegularAt(dirFd, name, why));
    if (!fd.ok())
        return -1;
    return ReadSmallFd(fd.get(), maxBytes, out, why);
}

// Reads to end of file in 16 KiB chunks and retries reads cut short by EINTR. A file of exactly
// maxBytes passes; with maxBytes 20000, 16384 + 3616 is not greater than 20000. On a read error,
// out keeps what was read so far.
int ReadSmallFd(int fd, size_t maxBytes, std::string *out, std::string *why)
{
    out->clear();
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *why = std::string("cannot read: ") + strerror(errno);
            return -1;
        }
        if (n == 0)
            return 0;
        // The size is tested before appending, so out never grows past maxBytes; on overflow it is
        // emptied.
        if (out->size() + static_cast<size_t>(n) > maxBytes) {
            *why = "larger than " + std::to_string(maxBytes) + " bytes";
            out->clear();
            return -1;
        }
        out->append(buf, static_cast<size_t>(n));
    }
}

// Any NUL rejects the whole text. Lines end at '\n' with one trailing '\r' dropped, and a last
// line without '\n' still counts. So "a\r\nb\n" gives "a" and "b", "a\n\n" gives "a" and "", and
// empty text gives no lines and true.
bool SplitLines(std::string_view text, std::vector<std::string_view> *lines)
{
    lines->clear();
    if (text.find('\0') != std::string_view::npos)
        return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        const size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines->push_back(line);
        pos = next;
    }
    return true;
}

bool DecodeBase64Exact(std::string_view b64, uint8_t *out, size_t len)
{
    // Padded standard base64 has exactly this length: anything else (missing
    // padding, spaces, extra characters) is not the text minisign writes.
    if (b64.size() != sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL) - 1)
        return false;
    size_t got = 0;
    // No characters are ignored, so a space or line break inside the text fails, and the decoded
    // length must fill out exactly.
    if (sodium_base642bin(out, len, b64.data(), b64.size(), nullptr, &got, nullptr, sodium_base64_VARIANT_ORIGINAL) !=
        0)
        return false;
    return got == len;
}

std::string EncodeBase64(std::span<const uint8_t> bin)
{
    // The encoded length counts a terminating NUL. For 42 bytes that is 56 characters plus 1.
    std::string s(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(s.data(), s.size(), bin.data(), bin.size(), sodium_base64_VARIANT_ORIGINAL);
    s.pop_back(); // the terminating NUL
    return s;
}

} // namespace patchsig::detail

namespace patchsig {

int ReadFileAt(int dirFd, std::string_view name, size_t maxBytes, std::string *out, std::string *why)
{
    std::string reason;
    if (detail::ReadSmallFileAt(dirFd, name, maxBytes, out, &reason) != 0) {
        *why = std::string(name) + ": " + reason;
        return -1;
    }
    return 0;
}

// Writes data to a hidden "." + name + "." + 12 hex digits file in the same folder, then renames
// it over name. A temporary name is tried again only when it already exists, at most 16 times.
int ReplaceFileAt(int dirFd, const char *name, std::string_view data, unsigned mode, std::string *why)
{
    using detail::Fd;
    if (!detail::SodiumReady(why))
        return -1;
    // The core library's rewrite helper works on paths; this one works below
    // a folder descriptor, so that callers stay on the folder they opened.
    std::string tmp;
    Fd fd;
    for (int attempt = 0; attempt < 16 && !fd.ok(); attempt++) {
        uint8_t rnd[6];
        randombytes_buf(rnd, sizeof rnd);
        char hex[13];
        for (size_t i = 0; i < sizeof rnd; i++)
            snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
        tmp = std::string(".") + name + "." + hex;
        fd = Fd(openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.ok() && errno != EEXIST)
            break;
    }
    if (!fd.ok()) {
        *why = std::string(name) + ": cannot create a temporary file: " + strerror(errno);
        return -1;
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 is reported as no space rather than looping forever.
        if (n <= 0) {
            *why = std::string(name) + ": cannot write: " + (n < 0 ? strerror(errno) : "no space");
            unlinkat(dirFd, tmp.c_str(), 0);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // Mode and content are on disk before the rename, so name is replaced only by a complete file.
    // If the folder sync below fails, the file is already replaced even though -1 is returned.
    if (fchmod(fd.get(), static_cast<mode_t>(mode)) != 0 || fsync(fd.get()) != 0 || close(fd.release()) != 0 ||
        renameat(dirFd, tmp.c_str(), dirFd, name) != 0) {
        *why = std::string(name) + ": cannot write: " + strerror(errno);
        unlinkat(dirFd, tmp.c_str(), 0);
        return -1;
    }
    if (fsync(dirFd) != 0) {
        *why = std::string(name) + ": written, but the folder cannot be synced: " + strerror(errno);
        return -1;
    }
    return 0;
}

// The 8 bytes are read as a little-endian number and printed as 16 uppercase hex digits, so bytes
// 01 00 00 00 00 00 00 00 print as "0000000000000001".
std::string KeyIdHex(const KeyId &id)
{
    char buf[17];
    snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(detail::Le64Load(id.data())));
    return buf;
}

} // namespace patchsig
