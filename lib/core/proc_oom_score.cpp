// VLIBCProcSetOomScore: set this process's OOM-killer adjustment.
#include "vlibc/error.h"
#include "vlibc/proc.h"
#include "vlibc/fd.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

// Sets this process's OOM-killer adjustment by writing the score as decimal text to
// /proc/self/oom_score_adj, after rejecting values outside -1000..1000; the widest text, "-1000",
// needs 6 of the 16 buffer bytes. Returns 0, or -1 with separate error codes for range, open and
// write failures.
extern "C" int VLIBCProcSetOomScore(int score)
{
    if (score < -1000 || score > 1000) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const vlibc::Fd fd(open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC));
    if (!fd.ok()) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%d", score);
    if (!vlibc::WriteAll(fd.get(), text, static_cast<size_t>(len))) {
        VLIBC_SET_ERR(VLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}
