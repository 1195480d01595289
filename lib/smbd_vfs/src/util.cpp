// Server side stand-in: small utilities the module calls (panic, reads, sizes
// and times).
#include "smbd/util.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "smbd/conn.h"
#include "smbd/debug.h"

extern "C" {

void smb_panic(const char *why)
{
    // Logged whatever the configured level: a panic must always leave a trace.
    if (dbghdrclass(0, DBGC_SMBD, __FILE__, __LINE__, __func__))
        (void)dbgtext("PANIC (pid %d): %s\n", static_cast<int>(getpid()), why ? why : "");
    abort();
}

ssize_t sys_read(int fd, void *buf, size_t count)
{
    ssize_t r;
    do {
        r = read(fd, buf, count);
    } while (r < 0 && errno == EINTR);
    return r;
}

uint64_t smb_roundup(connection_struct *conn, uint64_t val)
{
    uint64_t unit = conn && conn->params ? smbd::share_roundup(SNUM(conn)) : SMBD_DEFAULT_ALLOCATION_ROUNDUP;
    if (unit == 0)
        return val;
    uint64_t rem = val % unit;
    return rem == 0 ? val : val + (unit - rem);
}

time_t convert_timespec_to_time_t(struct timespec ts)
{
    if (is_omit_timespec(&ts))
        return 0;
    if (ts.tv_nsec >= 500000000)
        return ts.tv_sec + 1;
    return ts.tv_sec;
}

struct timespec make_omit_timespec(void)
{
    struct timespec ts = {0, UTIME_OMIT};
    return ts;
}

bool is_omit_timespec(const struct timespec *ts)
{
    return ts->tv_nsec == UTIME_OMIT || (ts->tv_sec == 0 && ts->tv_nsec == 0);
}

} // extern "C"
