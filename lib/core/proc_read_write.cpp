// VLIBCProcRead / VLIBCProcWrite: read(2)/write(2) retried a few times when a
// signal interrupts them. The caller's errno is left as it was, so a caller
// can use these between a failing call and the log line that reports it.
#include "vlibc/proc.h"

#include <cerrno>

#include <unistd.h>

namespace {
constexpr int kRetries = 3;

template <typename Op>
ssize_t Retried(Op op)
{
    const int saved = errno;
    ssize_t n = op();
    for (int i = 0; i < kRetries && n < 0 && errno == EINTR; ++i)
        n = op();
    errno = saved;
    return n;
}
} // namespace

extern "C" ssize_t VLIBCProcRead(int fd, void *buffer, size_t length)
{
    return Retried([&] { return read(fd, buffer, length); });
}

extern "C" ssize_t VLIBCProcWrite(int fd, const void *buffer, size_t length)
{
    return Retried([&] { return write(fd, buffer, length); });
}
