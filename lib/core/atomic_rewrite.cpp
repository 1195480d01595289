// The one atomic-rewrite path of the library (see vlibc/atomic_rewrite.h).
//
// Why not simply truncate and rewrite the target: a crash or a full disk in
// the middle would leave a half-written configuration file, and readers that
// open it meanwhile would see a mixture. Writing a sibling temporary file and
// renaming it over the target gives readers one whole version at any time,
// and keeps the rename on one file system (same folder).
//
// Sections: the temporary file and its buffer (Flush); folders, links and
// leftovers of killed writers (SyncFolder, ResolveTarget,
// RemoveStaleTemporaries); public entry points (VLIBCAtomicFileWrite,
// VLIBCAtomicFileWriteStr, VLIBCAtomicRewrite).
#include "file_util.h"
#include "vlibc/atomic_rewrite.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/sys_seam.h"

// ---- the temporary file and its buffer --------------------------------------

struct VLIBCAtomicFile {
    int fd = -1;
    int flags = 0;
    // Set by the first failed write/flush; later writes fail at once.
    bool failed = false;
    int failedErrno = 0;
    size_t used = 0;
    static constexpr size_t kBufSize = 64 * 1024;
    std::unique_ptr<char[]> buf{new char[kBufSize]};
};

using vlibc::WriteAll;

namespace {

uint32_t WriteCode(int flags, int err)
{
    return (err == EDQUOT && (flags & VLIBC_AR_QUOTA_CODE)) ? VLIBC_ERR_QUOTA : VLIBC_ERR_WRITE;
}

bool Flush(VLIBCAtomicFile *out)
{
    if (out->failed) {
        errno = out->failedErrno;
        return false;
    }
    if (out->used == 0)
        return true;
    if (!WriteAll(out->fd, out->buf.get(), out->used)) {
        out->failed = true;
        out->failedErrno = errno;
        VLIBC_SET_ERR(WriteCode(out->flags, errno));
        return false;
    }
    out->used = 0;
    return true;
}

// ---- folders, links and leftovers of killed writers -------------------------

std::string FolderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Makes the rename durable. Failure is only logged: the new content is
// already visible, and reporting failure now would tell the caller the
// target is untouched when it is not.
void SyncFolder(const std::string &target)
{
    std::string dir = FolderOf(target);
    int saved = errno;
    int fd = vlibcSys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        VLIBC_LOG_ERR("open(%s) for sync failed, errno=%m", dir.c_str());
    } else {
        if (vlibcSys.fsync(fd) != 0)
            VLIBC_LOG_ERR("fsync(%s) failed, errno=%m", dir.c_str());
        vlibcSys.close(fd);
    }
    errno = saved;
}

// How many links a target may go through before the rewrite gives up (ELOOP),
// as the kernel counts for a path.
constexpr int kMaxLinkHops = 40;

// A temporary file of ours is taken as left behind by a killed writer only
// when it is unlocked and has not changed for this long: a live writer locks
// its file right after creating it, so the age covers that short gap.
constexpr time_t kStaleAge = 5;

// The file a rewrite of `target` must replace. A symbolic link is written
// through, as an in-place change would be: the link stays and its target gets
// the new content (replacing the link by a regular file would leave the
// target with the old content and the link broken off). As the kernel's
// protected_symlinks rule does, a link in a sticky folder that others may
// write (such as "/tmp") is followed only when it belongs to us or to the
// folder's owner: another user's link there is refused (EACCES).
bool ResolveTarget(const char *target, std::string &out)
{
    std::string cur = target;
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat lst;
        if (vlibcSys.lstat(cur.c_str(), &lst) != 0) {
            if (errno != ENOENT)
                return false;
            out = cur; // missing: created there, as open(O_CREAT) would
            return true;
        }
        if (!S_ISLNK(lst.st_mode)) {
            out = cur;
            return true;
        }
        const std::string dir = FolderOf(cur);
        struct stat dst;
        if (vlibcSys.stat(dir.c_str(), &dst) != 0)
            return false;
        if ((dst.st_mode & S_ISVTX) && (dst.st_mode & S_IWOTH) && lst.st_uid != geteuid() && lst.st_uid != dst.st_uid) {
            errno = EACCES;
            return false;
        }
        char buf[PATH_MAX];
        const ssize_t n = vlibcSys.readlink(cur.c_str(), buf, sizeof buf - 1);
        if (n < 0)
            return false;
        buf[n] = '\0';
        cur = buf[0] == '/' ? std::string(buf) : dir + "/" + buf;
    }
    errno = ELOOP;
    return false;
}

// True for "<base>.XXXXXX" as mkstemp names it: six letters or digits.
bool IsTemporaryName(const char *name, const std::string &base)
{
    if (std::strncmp(name, base.c_str(), base.size()) != 0 || name[base.size()] != '.')
        return false;
    const char *suffix = name + base.size() + 1;
    if (std::strlen(suffix) != 6)
        return false;
    for (const char *c = suffix; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')))
            return false;
    return true;
}

// Removes temporary files of `target` that killed writers left behind: a
// regular file of ours with one link, named "<target>.XXXXXX", that nobody
// holds locked (a live writer keeps its lock until after its rename) and
// that has not changed for kStaleAge seconds. Best effort: a file that cannot
// be examined is left alone.
void RemoveStaleTemporaries(const std::string &target)
{
    const std::string dir = FolderOf(target);
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const int saved = errno;
    DIR *d = vlibcSys.opendir(dir.c_str());
    if (!d) {
        errno = saved;
        return;
    }
    const time_t now = time(nullptr);
    while (const dirent *e = readdir(d)) {
        if (!IsTemporaryName(e->d_name, base))
            continue;
        const std::string path = dir + "/" + e->d_name;
        // O_NONBLOCK|O_NOFOLLOW: whatever else sits at such a name is never
        // followed nor waited on.
        const int fd = vlibcSys.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
        if (fd < 0)
            continue;
        struct stat st;
        if (vlibcSys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
            now - st.st_mtime >= kStaleAge && vlibcSys.flock(fd, LOCK_EX | LOCK_NB) == 0)
            vlibcSys.unlink(path.c_str());
        vlibcSys.close(fd);
    }
    closedir(d);
    errno = saved;
}

} // namespace

// ---- public entry points ----------------------------------------------------

extern "C" int VLIBCAtomicFileWrite(VLIBCAtomicFile *out, const void *data, size_t len)
{
    if (!out || (!data && len)) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (out->failed) {
        // Keep the record of the first failure; it names the real cause.
        errno = out->failedErrno;
        return -1;
    }
    const char *p = static_cast<const char *>(data);
    if (out->used + len > VLIBCAtomicFile::kBufSize) {
        if (!Flush(out))
            return -1;
        if (len >= VLIBCAtomicFile::kBufSize) {
            if (!WriteAll(out->fd, p, len)) {
                out->failed = true;
                out->failedErrno = errno;
                VLIBC_SET_ERR(WriteCode(out->flags, errno));
                return -1;
            }
            return 0;
        }
    }
    std::memcpy(out->buf.get() + out->used, p, len);
    out->used += len;
    return 0;
}

extern "C" int VLIBCAtomicFileWriteStr(VLIBCAtomicFile *out, const char *text)
{
    if (!text) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    return VLIBCAtomicFileWrite(out, text, std::strlen(text));
}

namespace {

// Steps 0 and 1 (vlibc/atomic_rewrite.h): the target resolved through its
// links into `resolved` and its status into *st (*exists false when it is missing and may be created).
// False with the record set: a bad path, a status that cannot be read, a
// missing target that must exist, a folder.
bool StatTarget(const char *target, int flags, std::string &resolved, struct stat *st, bool *exists)
{
    if (!ResolveTarget(target, resolved)) {
        VLIBC_SET_ERR(VLIBC_ERR_STAT);
        return false;
    }
    *exists = true;
    if (vlibcSys.stat(resolved.c_str(), st) != 0) {
        if (errno != ENOENT || (flags & VLIBC_AR_MUST_EXIST)) {
            VLIBC_SET_ERR(VLIBC_ERR_STAT);
            return false;
        }
        *exists = false;
    } else if (S_ISDIR(st->st_mode)) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        errno = EISDIR;
        return false;
    }
    return true;
}

// Steps 5 to 8 once the content is flushed: owner and mode (the target's,
// or the creation mode), fsync, the checked close (out->fd is -1 afterwards)
// and the rename over the target. False with the record set and errno of the
// failing step; the caller removes the temporary file.
bool CommitTemporary(VLIBCAtomicFile *out, const std::string &tmp, const char *target, const struct stat &st,
                     bool exists, mode_t createMode)
{
    const uid_t uid = exists ? st.st_uid : geteuid();
    const gid_t gid = exists ? st.st_gid : getegid();
    // The mask only keeps the permission bits: the rewritten file gets the very
    // mode the target had (or the caller's mode for a new one), never a wider one.
    const mode_t mode = exists ? (st.st_mode & 07777) : (createMode & 07777);
    // Owner first: chown clears set-id bits, chmod puts them back.
    if ((exists && vlibcSys.fchown(out->fd, uid, gid) != 0) || vlibcSys.fchmod(out->fd, mode) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_WRITE);
        return false;
    }
    if (vlibcSys.fsync(out->fd) != 0) {
        VLIBC_SET_ERR(WriteCode(out->flags, errno));
        return false;
    }
    const int fd = out->fd;
    out->fd = -1;
    if (vlibcSys.close(fd) != 0) {
        VLIBC_SET_ERR(WriteCode(out->flags, errno));
        return false;
    }
    if (vlibcSys.rename(tmp.c_str(), target) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_RENAME);
        return false;
    }
    return true;
}

} // namespace

extern "C" int VLIBCAtomicRewrite(const char *target, VLIBCAtomicFillFn fill, void *ctx, int flags, mode_t createMode)
{
    if (!target || !*target || !fill) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        errno = EINVAL;
        return -1;
    }

    std::string resolved;
    struct stat st {};
    bool exists = true;
    if (!StatTarget(target, flags, resolved, &st, &exists))
        return -1;
    target = resolved.c_str();

    RemoveStaleTemporaries(resolved);

    std::string tmp = std::string(target) + ".XXXXXX";
    VLIBCAtomicFile out;
    out.flags = flags;
    out.fd = vlibcSys.mkstemp(tmp.data());
    if (out.fd < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    // The lock tells RemoveStaleTemporaries of other rewriters that this file
    // is in use. A second descriptor keeps it held after the checked close of
    // step 7, until the rename is done.
    int lockFd = -1;
    if (vlibcSys.flock(out.fd, LOCK_EX | LOCK_NB) == 0)
        lockFd = fcntl(out.fd, F_DUPFD_CLOEXEC, 0);
    struct LockRelease {
        int &fd;
        ~LockRelease()
        {
            if (fd >= 0) {
                const int saved = errno;
                close(fd);
                errno = saved;
            }
        }
    } lockRelease{lockFd};

    // From here on every failure goes through fail(): it keeps errno of the
    // failing step across the cleanup, which itself may change errno.
    auto fail = [&]() {
        int saved = errno;
        if (out.fd >= 0)
            vlibcSys.close(out.fd);
        vlibcSys.unlink(tmp.c_str());
        errno = saved;
        return -1;
    };

    int rc = fill(&out, ctx);
    if (rc < 0 || (rc == 0 && out.failed)) {
        if (out.failed)
            errno = out.failedErrno;
        return fail();
    }
    if (rc > 0) {
        // Nothing to change: drop the temporary file, keep the target.
        fail();
        return 0;
    }
    if (!Flush(&out) || !CommitTemporary(&out, tmp, target, st, exists, createMode))
        return fail();
    SyncFolder(target);
    return 1;
}
