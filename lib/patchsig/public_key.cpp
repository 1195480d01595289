// minisign public key files and the folder of trusted keys.
#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "patchsig_internal.h"

namespace patchsig {

using namespace detail;

int ParsePublicKey(std::string_view text, PublicKey *out, std::string *why)
{
    std::vector<std::string_view> lines;
    if (text.size() > kMaxKeyFileBytes || !SplitLines(text, &lines) || lines.size() != 2) {
        *why = "not a minisign public key: expected a comment line and a key line";
        return -1;
    }
    if (!StartsWith(lines[0], kUntrustedPrefix) || lines[0].size() > kMaxCommentBytes) {
        *why = "not a minisign public key: the first line must be an \"untrusted comment: \" line";
        return -1;
    }
    uint8_t raw[2 + 8 + 32];
    if (!DecodeBase64Exact(lines[1], raw, sizeof raw)) {
        *why = "not a minisign public key: the key line is not the base64 of a key";
        return -1;
    }
    if (raw[0] != 'E' || raw[1] != 'd') {
        *why = "not a minisign public key: unsupported signature algorithm";
        return -1;
    }
    std::copy(raw + 2, raw + 10, out->keyId.begin());
    std::copy(raw + 10, raw + 42, out->pk.begin());
    out->file.clear();
    return 0;
}

// Reads one key file through `dirFd` (AT_FDCWD for a path), named `shown` in reasons.
static int LoadKeyAt(int dirFd, std::string_view name, const std::string &shown, PublicKey *out, std::string *why)
{
    std::string text, reason;
    if (ReadSmallFileAt(dirFd, name, kMaxKeyFileBytes, &text, &reason) != 0 ||
        ParsePublicKey(text, out, &reason) != 0) {
        *why = shown + ": " + reason;
        return -1;
    }
    out->file = shown;
    return 0;
}

int LoadPublicKeyFile(const char *path, PublicKey *out, std::string *why)
{
    // A path given on a command line: its folders may be links (the user
    // chose them), the file itself is opened without following one.
    std::string p(path);
    const size_t slash = p.rfind('/');
    Fd dir;
    int at = AT_FDCWD;
    std::string base = p;
    if (slash != std::string::npos) {
        const std::string folder = slash == 0 ? "/" : p.substr(0, slash);
        dir = Fd(open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
        if (!dir.ok()) {
            *why = p + ": " + strerror(errno);
            return -1;
        }
        at = dir.get();
        base = p.substr(slash + 1);
    }
    if (base.empty() || base == "." || base == "..") {
        *why = p + ": not a key file name";
        return -1;
    }
    return LoadKeyAt(at, base, p, out, why);
}

// Reads one trusted key file through the key folder: the checks of who may
// change it are made on the descriptor that is then read.
static int LoadOwnedKeyAt(int dirFd, const std::string &name, const std::string &shown, uid_t owner, PublicKey *out,
                          std::string *why)
{
    std::string reason;
    Fd fd(OpenRegularAt(dirFd, name, &reason));
    struct stat st;
    if (fd.ok() && fstat(fd.get(), &st) != 0)
        reason = strerror(errno);
    else if (fd.ok() && st.st_uid != 0 && st.st_uid != owner)
        reason = "belongs to uid " + std::to_string(st.st_uid) +
                 (owner == 0 ? ", not to root" : ", neither to root nor to uid " + std::to_string(owner));
    else if (fd.ok() && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        reason = "may be written by group or others";
    if (!reason.empty()) {
        *why = shown + ": " + reason;
        return -1;
    }
    std::string text;
    if (ReadSmallFd(fd.get(), kMaxKeyFileBytes, &text, &reason) != 0 || ParsePublicKey(text, out, &reason) != 0) {
        *why = shown + ": " + reason;
        return -1;
    }
    out->file = shown;
    return 0;
}

int LoadTrustedKeys(const char *keyDir, std::vector<PublicKey> *keys, std::vector<std::string> *problems, uid_t owner)
{
    auto report = [&](std::string line) {
        if (problems != nullptr)
            problems->push_back(std::move(line));
    };
    std::string folder(keyDir);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    Fd dir(open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    if (!dir.ok()) {
        if (errno == ENOENT)
            return 0;
        report(folder + ": cannot open the key folder: " + strerror(errno));
        return -1;
    }
    // fdopendir takes its own descriptor so that `dir` stays ours for openat;
    // until it has taken the duplicate, the owner closes it on failure.
    vlibc::Fd dupFd(dup(dir.get()));
    DIR *d = dupFd.ok() ? fdopendir(dupFd.get()) : nullptr;
    if (d == nullptr) {
        report(folder + ": cannot read the key folder: " + strerror(errno));
        return -1;
    }
    (void)dupFd.release(); // the folder stream owns it now
    rewinddir(d);
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        const std::string_view n(e->d_name);
        if (n.empty() || n[0] == '.')
            continue;
        if (n.size() > 4 && n.substr(n.size() - 4) == ".pub")
            names.emplace_back(n);
        errno = 0;
    }
    const int readErr = errno;
    closedir(d);
    if (readErr != 0) {
        report(folder + ": cannot read the key folder: " + strerror(readErr));
        return -1;
    }
    std::sort(names.begin(), names.end());
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    int good = 0;
    for (const std::string &n : names) {
        PublicKey k;
        std::string why;
        if (LoadOwnedKeyAt(dir.get(), n, prefix + n, owner, &k, &why) != 0) {
            report(why);
            continue;
        }
        keys->push_back(std::move(k));
        good++;
    }
    return good;
}

} // namespace patchsig
