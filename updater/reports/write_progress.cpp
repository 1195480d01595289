// writeProgress: the stage and percentage the user interface shows, written
// over the start of the fixed-name progress file under the reader's lock.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "updater/report.h"
#include "vlibc/fd.h"
#include "vlibc/scratch_file.h"

namespace {

using vlibc::Fd;

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPause = 337; // microseconds

} // namespace

int writeProgress(char stage, int value)
{
    // The six trailing spaces overwrite what a longer earlier entry left: the
    // file is never truncated, readers stop at the second colon.
    char entry[16];
    const int len = snprintf(entry, sizeof entry, "%c:%d:      ", stage, std::min(value, 100));
    const size_t size = std::min(static_cast<size_t>(len), sizeof entry - 1);

    // "/tmp" is everyone's: a sound progress file of ours is opened as it is
    // (the reader's lock is on that very file), anything else planted at the
    // name is replaced by a new file instead of being written through.
    Fd fd(VLIBCScratchFileOpen(updt::kProgressPath, VLIBC_SCRATCH_KEEP, 0644));
    if (fd.get() < 0)
        return -1;
    // A whole-file flock(2). The reader of the user interface may hold it; the update must
    // never wait for it, so a busy file only costs this entry.
    int tries = 0;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (++tries > kLockRetries)
            return -2;
        usleep(kLockRetryPause);
    }
    int result = 0;
    if (pwrite(fd.get(), entry, size, 0) != static_cast<ssize_t>(size))
        result = -3;
    flock(fd.get(), LOCK_UN);
    return result;
}
