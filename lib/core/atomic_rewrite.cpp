// The one atomic-rewrite path of the library (see vlibc/atomic_rewrite.h).
//
// Why not simply truncate and rewrite the target: a crash or a full disk in
// the middle would leave a half-written configuration file, and readers that
// open it meanwhile would see a mixture. Writing a sibling temporary file and
// renaming it over the target gives readers one whole version at any time,
// and keeps the rename on one file system (same folder).
#include "file_util.h"
#include "vlibc/atomic_rewrite.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/sys_seam.h"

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

using vlibc::detail::WriteAll;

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

} // namespace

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

extern "C" int VLIBCAtomicRewrite(const char *target, VLIBCAtomicFillFn fill, void *ctx, int flags,
                                  mode_t createMode)
{
    if (!target || !*target || !fill) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        errno = EINVAL;
        return -1;
    }

    struct stat st {};
    bool exists = true;
    if (vlibcSys.stat(target, &st) != 0) {
        if (errno != ENOENT || (flags & VLIBC_AR_MUST_EXIST)) {
            VLIBC_SET_ERR(VLIBC_ERR_STAT);
            return -1;
        }
        exists = false;
    } else if (S_ISDIR(st.st_mode)) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        errno = EISDIR;
        return -1;
    }

    std::string tmp = std::string(target) + ".XXXXXX";
    VLIBCAtomicFile out;
    out.flags = flags;
    out.fd = vlibcSys.mkstemp(tmp.data());
    if (out.fd < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }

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
    if (!Flush(&out))
        return fail();

    uid_t uid = exists ? st.st_uid : geteuid();
    gid_t gid = exists ? st.st_gid : getegid();
    mode_t mode = exists ? (st.st_mode & 07777) : (createMode & 07777);
    // Owner first: chown clears set-id bits, chmod puts them back.
    if ((exists && vlibcSys.fchown(out.fd, uid, gid) != 0) || vlibcSys.fchmod(out.fd, mode) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_WRITE);
        return fail();
    }
    if (vlibcSys.fsync(out.fd) != 0) {
        VLIBC_SET_ERR(WriteCode(flags, errno));
        return fail();
    }
    int fd = out.fd;
    out.fd = -1;
    if (vlibcSys.close(fd) != 0) {
        VLIBC_SET_ERR(WriteCode(flags, errno));
        return fail();
    }
    if (vlibcSys.rename(tmp.c_str(), target) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_RENAME);
        return fail();
    }
    SyncFolder(target);
    return 1;
}
