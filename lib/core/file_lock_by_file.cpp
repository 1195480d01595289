// VLIBCFileLockByFile / VLIBCFileUnlockByFile: a flock(2) on a separate lock
// file, tried at a fixed pace until a time-out.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/fd.h"

namespace {
// The time-out counts 100 units per second and every try costs 5 units,
// with 50 ms between tries: 20 tries per second.
constexpr int kUnitsPerSecond = 100;
constexpr int kUnitsPerTry = 5;
constexpr useconds_t kTryInterval = 50 * 1000;
} // namespace

extern "C" int VLIBCFileLockByFile(const char *path, int exclusive, int timeoutSec, int *fd)
{
    if (!path || !fd) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return 0;
    }
    *fd = open(path, O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (*fd < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return 0;
    }
    const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const long limit = static_cast<long>(timeoutSec) * kUnitsPerSecond;
    for (long spent = 0;; spent += kUnitsPerTry) {
        if (flock(*fd, op) == 0)
            return 1;
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        if (timeoutSec >= 0 && spent >= limit)
            break;
        usleep(kTryInterval);
    }
    // The descriptor stays in *fd: the caller releases it with
    // VLIBCFileUnlockByFile whether or not the lock was obtained.
    VLIBC_SET_ERR(VLIBC_ERR_LOCK);
    return 0;
}

extern "C" int VLIBCFileUnlockByFile(int fd)
{
    vlibc::Fd owned(fd); // the caller hands the descriptor over: closed on every path
    if (flock(fd, LOCK_UN) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_UNLOCK);
        return 0; // the owner's close keeps errno from flock
    }
    if (owned.Close() != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_CLOSE);
        return 0;
    }
    return 1;
}
