// Where a file's EA data lives, and keeping it in step with the file:
// TARQEAPath, TARQEAOpen, TARQEAIsHiddenDir, TARQEARemove, TARQEARename.
//
//   <folder>/<name>                      the file (or folder)
//   <folder>/@eaDir/<name>/              its EA folder
//   <folder>/@eaDir/<name>/TarqEAStream  one EA file (here the stream container)
//
// One folder per file (rather than "<name>@<EA name>" files side by side)
// makes remove and rename of all EA data one operation each, and keeps a file
// named "a@b" from ever matching the EA files of a file named "a".
#include "tarq/eastore.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/error.h"

namespace {

struct EaLocation {
    std::string eaDir;    // "<folder>/@eaDir"
    std::string fileDir;  // "<folder>/@eaDir/<name>"
};

bool ValidEaName(const char *eaName)
{
    if (!eaName || !*eaName || std::strchr(eaName, '/'))
        return false;
    if (!std::strcmp(eaName, ".") || !std::strcmp(eaName, ".."))
        return false;
    return std::strlen(eaName) <= NAME_MAX;
}

// Splits path into folder and last component, resolving "", "." and ".."
// endings to an absolute path first. Fails with errno set.
bool Locate(const char *path, EaLocation &loc)
{
    if (!path) {
        errno = EINVAL;
        return false;
    }
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    auto last = [&p]() { return p.substr(p.find_last_of('/') == std::string::npos ? 0 : p.find_last_of('/') + 1); };
    std::string base = last();
    if (p.empty() || base == "." || base == "..") {
        char *abs = realpath(p.empty() ? "." : p.c_str(), nullptr);
        if (!abs)
            return false;
        p = abs;
        std::free(abs);
        base = last();
    }
    if (base.empty() || p == "/") {   // the root folder has no parent to keep its EA data
        errno = EINVAL;
        return false;
    }
    const size_t slash = p.find_last_of('/');
    std::string folder;
    if (slash == std::string::npos)
        folder.clear();
    else if (slash == 0)
        folder = "/";
    else
        folder = p.substr(0, slash);
    loc.eaDir = folder.empty() ? std::string(TARQEA_HIDDEN_DIR)
                               : (folder == "/" ? "/" TARQEA_HIDDEN_DIR : folder + "/" TARQEA_HIDDEN_DIR);
    loc.fileDir = loc.eaDir + "/" + base;
    return true;
}

int Fail(int err, uint32_t code, const char *file, int line)
{
    VLIBCErrSet(code, file, line);
    errno = err;
    return -1;
}
#define FAIL(err, code) Fail((err), (code), __FILE_NAME__, __LINE__)

bool KindOk(int kind, bool allowAll)
{
    return kind == TARQEA_KIND_STREAM || (allowAll && kind == TARQEA_KIND_ALL);
}

bool OptionsOk(const TARQEA_OPTIONS *o)
{
    return o && (o->missingOk == 0 || o->missingOk == 1) && o->reserved == 0;
}

int MkdirIfMissing(const std::string &dir)
{
    if (mkdir(dir.c_str(), 0777) == 0)
        return 1;
    return errno == EEXIST ? 0 : -1;
}

} // namespace

extern "C" int TARQEAIsHiddenDir(const char *name)
{
    return name && std::strcmp(name, TARQEA_HIDDEN_DIR) == 0;
}

extern "C" int TARQEAPath(int kind, const char *path, const char *eaName, char *buf, size_t size, int flavour)
{
    if (!KindOk(kind, false) || !ValidEaName(eaName) || !buf || size == 0 ||
        (flavour != TARQEA_FLAVOUR_PLAIN && flavour != TARQEA_FLAVOUR_ADFS))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    EaLocation loc;
    if (!Locate(path, loc))
        return FAIL(errno, VLIBC_ERR_BAD_PARAM);
    const std::string full = loc.fileDir + "/" + eaName;
    if (full.size() + 1 > size)
        return FAIL(ENAMETOOLONG, VLIBC_ERR_BUF_SMALL);
    std::memcpy(buf, full.c_str(), full.size() + 1);
    return 0;
}

extern "C" int TARQEAOpen(int kind, const char *path, const char *eaName, int flags, int flavour)
{
    if (!KindOk(kind, false) || !ValidEaName(eaName) ||
        (flavour != TARQEA_FLAVOUR_PLAIN && flavour != TARQEA_FLAVOUR_ADFS))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    EaLocation loc;
    if (!Locate(path, loc))
        return FAIL(errno, VLIBC_ERR_BAD_PARAM);
    const std::string full = loc.fileDir + "/" + eaName;
    const int acc = flags & O_ACCMODE;

    // An EA file that exists is opened as it is, with or without O_CREAT:
    // nothing is created, so one open is all it takes (the stream module
    // opens with O_CREAT for every write).
    {
        const int fd = open(full.c_str(), acc | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (!(flags & O_CREAT) || errno != ENOENT)
            return FAIL(errno, VLIBC_ERR_OPEN);
    }

    // EA data only for a file that exists; otherwise a stray create would
    // leave EA data that no file owns.
    struct stat owner;
    if (lstat(path && *path ? path : ".", &owner) != 0)
        return FAIL(errno, VLIBC_ERR_STAT);

    // Another process may remove an empty "@eaDir" between our two mkdirs
    // (a folder removal); try again a few times before giving up.
    int createdDir = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (MkdirIfMissing(loc.eaDir) < 0)
            return FAIL(errno, VLIBC_ERR_OPEN);
        createdDir = MkdirIfMissing(loc.fileDir);
        if (createdDir >= 0 || errno != ENOENT)
            break;
    }
    if (createdDir < 0)
        return FAIL(errno, VLIBC_ERR_OPEN);

    bool created = true;
    int fd = open(full.c_str(), acc | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open(full.c_str(), acc | O_CLOEXEC);
    }
    if (fd < 0)
        return FAIL(errno, VLIBC_ERR_OPEN);

    // The plain flavour hands new EA folders and files to the file's owner so
    // that the owner's later opens (under their own id) can use them. Only a
    // privileged process may do so; an ordinary one keeps its own id.
    // Failure is not fatal: the EA data stays usable by whoever created it.
    if (flavour == TARQEA_FLAVOUR_PLAIN) {
        const int saved = errno;
        if (createdDir == 1)
            (void)!lchown(loc.fileDir.c_str(), owner.st_uid, owner.st_gid);
        if (created)
            (void)!fchown(fd, owner.st_uid, owner.st_gid);
        errno = saved;
    }
    return fd;
}

extern "C" int TARQEARemove(const char *path, int kind, const TARQEA_OPTIONS *options)
{
    if (!KindOk(kind, true) || !OptionsOk(options))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    EaLocation loc;
    if (!Locate(path, loc))
        return FAIL(errno, VLIBC_ERR_BAD_PARAM);
    std::error_code ec;
    const auto removed = std::filesystem::remove_all(loc.fileDir, ec);
    if (ec)
        return FAIL(ec.value(), VLIBC_ERR_WRITE);
    if (removed == 0 && !options->missingOk)
        return FAIL(ENOENT, VLIBC_ERR_NOT_FOUND);
    return 0;
}

extern "C" int TARQEARename(const char *oldPath, const char *newPath, int kind, const TARQEA_OPTIONS *options)
{
    if (!KindOk(kind, true) || !OptionsOk(options))
        return FAIL(EINVAL, VLIBC_ERR_BAD_PARAM);
    EaLocation from, to;
    if (!Locate(oldPath, from) || !Locate(newPath, to))
        return FAIL(errno, VLIBC_ERR_BAD_PARAM);
    if (from.fileDir == to.fileDir)
        return 0;
    struct stat st;
    if (lstat(from.fileDir.c_str(), &st) != 0) {
        if (errno == ENOENT && options->missingOk)
            return 0;
        return FAIL(errno, VLIBC_ERR_STAT);
    }
    if (MkdirIfMissing(to.eaDir) < 0)
        return FAIL(errno, VLIBC_ERR_OPEN);
    // What the destination still holds belonged to the file that the rename
    // replaced; rename(2) would refuse a non-empty folder.
    std::error_code ec;
    std::filesystem::remove_all(to.fileDir, ec);
    if (ec)
        return FAIL(ec.value(), VLIBC_ERR_WRITE);
    if (rename(from.fileDir.c_str(), to.fileDir.c_str()) != 0)
        return FAIL(errno, VLIBC_ERR_RENAME);
    return 0;
}
