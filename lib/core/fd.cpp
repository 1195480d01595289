// The descriptor owner and the read-all / write-all helpers of vlibc/fd.h.
#include "vlibc/fd.h"

#include <cerrno>

#include "vlibc/sys_seam.h"

namespace vlibc {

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

ssize_t ReadAll(int fd, void *buf, size_t len) noexcept
{
    char *p = static_cast<char *>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = vlibcSys.read(fd, p + got, len - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool WriteAll(int fd, const void *data, size_t len) noexcept
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = vlibcSys.write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace vlibc
