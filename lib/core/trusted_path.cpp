// The rule for fixed paths root keeps in "/tmp" (vlibc/trusted_path.h): open
// without links from "/", check the owner and mode of every folder on the way
// and of the object on the descriptor that is then used.
#include "vlibc/trusted_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/fd.h"
#include "vlibc/log.h"

namespace {

using vlibc::Fd;

// Root, or the effective user of a process that runs as someone else (tests,
// tools run by hand): the one other party whose objects we may believe.
bool OwnerTrusted(uid_t uid) { return uid == 0 || uid == geteuid(); }

// A folder on the way: nobody else may rearrange its entries.
const char *FolderOnTheWayFault(const struct stat &st)
{
    if (!OwnerTrusted(st.st_uid))
        return "a folder on the way belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return "a folder on the way may be changed by others";
    return nullptr;
}

// The object itself; null when it passes.
const char *ObjectFault(const struct stat &st, int kind, char *buf, size_t size)
{
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (kind == VLIBC_TRUSTED_DIR && !S_ISDIR(st.st_mode))
        return "it is not a folder";
    if (kind == VLIBC_TRUSTED_FILE && !S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (!OwnerTrusted(st.st_uid)) {
        std::snprintf(buf, size, "it belongs to uid %u, not root", static_cast<unsigned>(st.st_uid));
        return buf;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "group or others may write it";
    if (kind == VLIBC_TRUSTED_FILE && st.st_nlink != 1) {
        std::snprintf(buf, size, "it has %lu names", static_cast<unsigned long>(st.st_nlink));
        return buf;
    }
    return nullptr;
}

void Refuse(const char *path, const char *why, int err)
{
    VLIBC_LOG_ERR("%s is not used: %s", path, why);
    errno = err;
}

// Opens the folder holding the last component of `path` (absolute), checking
// each folder on the way. Sets *base to the last component.
int OpenParent(const char *path, std::string *base)
{
    const std::string full(path);
    if (full.empty() || full[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    size_t end = full.size();
    while (end > 1 && full[end - 1] == '/')
        --end;
    const size_t slash = full.rfind('/', end - 1);
    *base = full.substr(slash + 1, end - slash - 1);
    if (base->empty() || *base == "." || *base == "..") {
        errno = EINVAL;
        return -1;
    }
    Fd cur(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0)
        return -1;
    size_t pos = 1;
    while (true) {
        struct stat st;
        if (fstat(cur.get(), &st) != 0)
            return -1;
        if (const char *fault = FolderOnTheWayFault(st)) {
            Refuse(path, fault, EPERM);
            return -1;
        }
        if (pos > slash)
            break;
        size_t next = full.find('/', pos);
        if (next == std::string::npos || next > slash)
            next = slash;
        const std::string part = full.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".")
            continue;
        const int fd = openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                Refuse(path, "a folder on the way is a link or no folder", errno);
            }
            return -1;
        }
        cur.Reset(fd);
    }
    return cur.release();
}

// The object at `base` in `dfd`, opened without following it and checked.
// -1 with errno ENOENT (silent) or another errno (logged).
int OpenChecked(int dfd, const std::string &base, const char *path, int kind)
{
    Fd obj(openat(dfd, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (obj.get() < 0)
        return -1;
    struct stat st;
    if (fstat(obj.get(), &st) != 0)
        return -1;
    char buf[64];
    if (const char *fault = ObjectFault(st, kind, buf, sizeof buf)) {
        Refuse(path, fault, EPERM);
        return -1;
    }
    if (kind == VLIBC_TRUSTED_DIR)
        return obj.release();
    // Reopened through the checked descriptor: the very inode checked above.
    char self[64];
    // 64 bytes always hold "/proc/self/fd/<int>": the call cannot fail here.
    (void)VLIBCTrustedFdPath(obj.get(), self, sizeof self);
    return open(self, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

extern "C" int VLIBCTrustedFdPath(int fd, char *buf, size_t size)
{
    const int n = std::snprintf(buf, size, "/proc/self/fd/%d", fd);
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

extern "C" int VLIBCTrustedOpen(const char *path, int kind)
{
    if (!path || (kind != VLIBC_TRUSTED_FILE && kind != VLIBC_TRUSTED_DIR)) {
        errno = EINVAL;
        return -1;
    }
    std::string base;
    Fd dfd(OpenParent(path, &base));
    if (dfd.get() < 0)
        return -1;
    return OpenChecked(dfd.get(), base, path, kind);
}

extern "C" int VLIBCTrustedPresent(const char *path)
{
    return Fd(VLIBCTrustedOpen(path, VLIBC_TRUSTED_FILE)).ok() ? 1 : 0;
}

extern "C" int VLIBCTrustedDirMake(const char *path, mode_t mode)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    std::string base;
    Fd dfd(OpenParent(path, &base));
    if (dfd.get() < 0) {
        VLIBC_LOG_ERR("cannot make %s: its folder is not usable (%m)", path);
        return -1;
    }
    const int found = OpenChecked(dfd.get(), base, path, VLIBC_TRUSTED_DIR);
    if (found >= 0)
        return found;
    if (errno != ENOENT) {
        // Something that is not root's folder: root may remove any entry of
        // a sticky folder. Only an empty folder goes, so nothing of another
        // user's data is lost; a link is removed itself, never followed.
        struct stat st;
        if (fstatat(dfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            VLIBC_LOG_ERR("cannot make %s: %m", path);
            return -1;
        }
        const int how = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
        if (unlinkat(dfd.get(), base.c_str(), how) != 0 && errno != ENOENT) {
            VLIBC_LOG_ERR("cannot remove %s, which is not a folder of root's: %m", path);
            return -1;
        }
        VLIBC_LOG_ERR("removed %s, which was not a folder of root's, to make it anew", path);
    }
    // Made by root below a folder that passed the rule, with the caller's
    // mode (callers ask for 0755: no write for group or others); the checks
    // below run on the new folder before it is handed out.
    if (mkdirat(dfd.get(), base.c_str(), mode & 0777) != 0) {
        VLIBC_LOG_ERR("cannot make %s: %m", path);
        return -1;
    }
    Fd made(OpenChecked(dfd.get(), base, path, VLIBC_TRUSTED_DIR));
    if (made.get() < 0) {
        // The umask left group or other bits, or someone raced us: set the
        // mode once on a descriptor of the folder we made, then check again.
        Fd rd(openat(dfd.get(), base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (rd.get() < 0 || fstat(rd.get(), &st) != 0 || st.st_uid != geteuid() || fchmod(rd.get(), mode & 0755) != 0) {
            VLIBC_LOG_ERR("cannot make %s: %m", path);
            return -1;
        }
        made.Reset(OpenChecked(dfd.get(), base, path, VLIBC_TRUSTED_DIR));
        if (made.get() < 0) {
            VLIBC_LOG_ERR("cannot make %s: %m", path);
            return -1;
        }
    }
    return made.release();
}
