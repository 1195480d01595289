// VLIBCScratchFileOpen: a fixed-name file in a folder others can write,
// created anew (or claimed) without following anything planted there.
//
// Everything works on a descriptor of the folder: the name is resolved once,
// without links, and every later step (remove, create, check) happens in
// that very folder even if someone renames things on the path meanwhile.
#include "vlibc/scratch_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/fd.h"

namespace {

// How often a name that keeps being re-planted between our removal and our
// creation is tried before giving up.
constexpr int kCreateTries = 16;

using vlibc::Fd;

// A folder we may keep a fixed name in: ours or root's, and either writable
// by nobody else or sticky (so nobody else may remove or rename our entry).
bool SafeFolder(int dfd)
{
    struct stat st;
    if (fstat(dfd, &st) != 0)
        return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Opens the folder `dir` one component at a time, refusing a symbolic link
// at any level (O_NOFOLLOW with O_DIRECTORY fails on a link) and any folder
// on the way that another user could rearrange.
int OpenFolder(const std::string &dir)
{
    const bool absolute = !dir.empty() && dir[0] == '/';
    Fd cur(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0 || !SafeFolder(cur.get()))
        return -1;
    size_t pos = 0;
    while (pos < dir.size()) {
        size_t end = dir.find('/', pos);
        if (end == std::string::npos)
            end = dir.size();
        const std::string part = dir.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".")
            continue;
        Fd next(openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0)
            return -1;
        if (!SafeFolder(next.get()))
            return -1;
        cur.Reset(next.release());
    }
    return cur.release();
}

// A regular file owned by us with no other name.
bool Ours(const struct stat &st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1; }

// Removes whatever is at `name`. Missing is fine; a folder goes only if empty.
bool RemoveEntry(int dfd, const char *name)
{
    if (unlinkat(dfd, name, 0) == 0 || errno == ENOENT)
        return true;
    if (errno == EISDIR && (unlinkat(dfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT))
        return true;
    return false;
}

// The descriptor in blocking mode with exactly `mode` as permission bits.
int Finish(Fd &fd, mode_t mode)
{
    const int fl = fcntl(fd.get(), F_GETFL);
    if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        return -1;
    if (fchmod(fd.get(), mode & 07777) != 0)
        return -1;
    return fd.release();
}

// With VLIBC_SCRATCH_KEEP: an existing file of ours, opened as it is. -1 with
// errno ENOENT-like when there is nothing to keep (the caller then replaces).
int OpenKept(int dfd, const char *name)
{
    struct stat before;
    if (fstatat(dfd, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !Ours(before))
        return -1;
    // O_NONBLOCK|O_NOFOLLOW: should the entry be swapped for a FIFO or a
    // link after the look above, the open neither hangs nor follows it, and
    // the check below sees the swap.
    Fd fd(openat(dfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !Ours(st) || st.st_ino != before.st_ino || st.st_dev != before.st_dev)
        return -1;
    return fd.release();
}

int OpenScratch(const char *path, int flags, mode_t mode)
{
    const std::string full(path);
    const size_t slash = full.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
    const std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
        errno = EINVAL;
        return -1;
    }
    Fd dfd(OpenFolder(dir));
    if (dfd.get() < 0)
        return -1;

    if (flags & VLIBC_SCRATCH_KEEP) {
        Fd kept(OpenKept(dfd.get(), base.c_str()));
        if (kept.get() >= 0)
            return Finish(kept, mode);
    }

    for (int tries = 0; tries < kCreateTries; ++tries) {
        if (!RemoveEntry(dfd.get(), base.c_str()))
            return -1;
        // O_EXCL|O_NOFOLLOW: only a brand-new file is ever opened; a link or
        // a FIFO planted since the removal makes this fail with EEXIST.
        Fd fd(openat(dfd.get(), base.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        struct stat st;
        if (fstat(fd.get(), &st) != 0)
            return -1;
        if (!Ours(st) || st.st_size != 0) {
            // Cannot happen for a file this call created; refuse all the same.
            errno = EPERM;
            return -1;
        }
        const int result = Finish(fd, mode);
        if (result < 0) {
            const int saved = errno;
            unlinkat(dfd.get(), base.c_str(), 0);
            errno = saved;
        }
        return result;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

extern "C" int VLIBCScratchFileOpen(const char *path, int flags, mode_t mode)
{
    if (!path || !*path || (flags & ~VLIBC_SCRATCH_KEEP)) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        errno = EINVAL;
        return -1;
    }
    const int fd = OpenScratch(path, flags, mode);
    if (fd < 0) {
        const int saved = errno;
        VLIBC_SET_ERR(saved == EINVAL ? VLIBC_ERR_BAD_PARAM : VLIBC_ERR_OPEN);
        errno = saved;
    }
    return fd;
}
