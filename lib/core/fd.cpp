// The descriptor owner and the read and write helpers of vlibc/fd.h.
#include "vlibc/fd.h"

#include <unistd.h>

#include <cerrno>

#include "vlibc/sys_seam.h"

namespace vlibc {

namespace {

// Calls io(done), which moves bytes from `done` on, until all `len` bytes are
// moved: EINTR and short counts are retried; a call that moves nothing ends
// it with errno `stalled` (the end of the file, or no room).
template <class Io>
bool MoveAll(Io &&io, size_t len, int stalled) noexcept
{
    size_t done = 0;
    while (done < len) {
        const ssize_t n = io(done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = stalled;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int Fd::Close() noexcept
{
    int fd = release();
    return fd >= 0 ? vlibcSys.close(fd) : 0;
}

void Fd::Reset(int fd) noexcept
{
    if (fd_ >= 0) {
        int saved = errno;
        (void)vlibcSys.close(fd_);
        errno = saved;
    }
    fd_ = fd < 0 ? -1 : fd;
}

ssize_t ReadSome(int fd, void *buf, size_t len) noexcept
{
    ssize_t n;
    do {
        n = vlibcSys.read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t ReadAll(int fd, void *buf, size_t len) noexcept
{
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ReadSome(fd, p + got, len - got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool WriteAll(int fd, const void *data, size_t len) noexcept
{
    const char *p = static_cast<const char *>(data);
    return MoveAll([&](size_t done) { return vlibcSys.write(fd, p + done, len - done); }, len, ENOSPC);
}

bool PreadAll(int fd, void *buf, size_t len, off_t off) noexcept
{
    char *p = static_cast<char *>(buf);
    return MoveAll([&](size_t done) { return pread(fd, p + done, len - done, off + static_cast<off_t>(done)); }, len,
                   EIO);
}

bool PwriteAll(int fd, const void *data, size_t len, off_t off) noexcept
{
    const char *p = static_cast<const char *>(data);
    return MoveAll([&](size_t done) { return pwrite(fd, p + done, len - done, off + static_cast<off_t>(done)); }, len,
                   ENOSPC);
}

} // namespace vlibc
