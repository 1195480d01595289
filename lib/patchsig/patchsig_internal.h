// Shared pieces of the patch signature library: descriptor ownership, bounded
// reads through a folder descriptor, the line splitter and base64 of the
// minisign text formats. Internal to lib/patchsig.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "patchsig/patchsig.h"

struct evp_md_ctx_st; // libcrypto's EVP_MD_CTX

namespace patchsig::detail {

// Owns one descriptor; closing keeps errno.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            Reset();
            fd_ = o.release();
        }
        return *this;
    }
    ~Fd() { Reset(); }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset()
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// sodium_init once; false when libsodium cannot start (no entropy source).
bool SodiumReady(std::string *why);

// One SHA-256 computation through libcrypto's EVP digests (see sha256.cpp
// for how libcrypto is started).
class Sha256Ctx {
public:
    Sha256Ctx() = default;
    Sha256Ctx(const Sha256Ctx &) = delete;
    Sha256Ctx &operator=(const Sha256Ctx &) = delete;
    ~Sha256Ctx();
    // Starts a computation. false with *why when libcrypto cannot start or
    // gives no SHA-256.
    bool Init(std::string *why);
    // Adds bytes; false with *why on a libcrypto failure.
    bool Update(const uint8_t *bytes, size_t n, std::string *why);
    bool Final(Sha256 *out, std::string *why);

private:
    ::evp_md_ctx_st *ctx_ = nullptr;
};

// Opens `name` (one or more components separated by "/") below dirFd without
// following any link: folders with O_DIRECTORY|O_NOFOLLOW, the last component
// with O_NOFOLLOW|O_NONBLOCK (a FIFO cannot make us wait), then requires a
// regular file. Result: the descriptor (O_RDONLY|O_CLOEXEC, blocking), or -1
// with *why "<reason>" (no name in it; callers prefix it).
int OpenRegularAt(int dirFd, std::string_view name, std::string *why);

// Reads the whole regular file `name` below dirFd, refusing more than
// `maxBytes`. Result: 0 and *out, or -1 with *why "<reason>" ("missing" when
// it does not exist).
int ReadSmallFileAt(int dirFd, std::string_view name, size_t maxBytes, std::string *out, std::string *why);

// Reads the rest of the open file `fd` as ReadSmallFileAt does (same limit and
// reasons); the descriptor stays open.
int ReadSmallFd(int fd, size_t maxBytes, std::string *out, std::string *why);

// Splits a minisign text file into its lines. Lines end in "\n" (one "\r"
// before it is dropped); the last line may lack its "\n". A line holding NUL
// is refused. Result: true and *lines, or false.
bool SplitLines(std::string_view text, std::vector<std::string_view> *lines);

// Decodes standard base64 with padding, which must decode to exactly `len`
// bytes. Result: true and out filled.
bool DecodeBase64Exact(std::string_view b64, uint8_t *out, size_t len);
std::string EncodeBase64(std::span<const uint8_t> bin);

inline uint64_t Le64Load(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

inline void Le64Store(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

inline bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

inline constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
inline constexpr std::string_view kTrustedPrefix = "trusted comment: ";

} // namespace patchsig::detail
