// The debug log: per-class levels, a per-connection level, one write(2) per
// message so that lines of concurrent server processes never interleave.
#include "smbd/debug.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "internal.h"

namespace {

std::atomic<int> g_level{0};
std::atomic<int> g_conn_level{-1};
// Per-class levels; -1 means unset, and the class falls back to the connection level or the global
// level.
std::atomic<int> g_class_level[DBGC_MAX];
std::atomic<int> g_fd{STDERR_FILENO};

// Static zero-initialisation would give every class level 0, which would override the fallback, so
// this sets them all to -1 before use.
struct ClassInit {
    ClassInit()
    {
        for (auto &l : g_class_level)
            l = -1;
    }
} g_class_init;

// Header of the message being formed by this thread (dbghdrclass ->
// dbgtext), so that both go out in one write.
thread_local char t_header[512];
thread_local bool t_have_header;

// Writes again after short writes and EINTR. Any other write error drops the rest of the message
// silently.
void write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

const char *base_name(const char *path)
{
    const char *s = strrchr(path, '/');
    return s ? s + 1 : path;
}

} // namespace

namespace smbd {
void debug_set_conn_level(int level) { g_conn_level = level; }
} // namespace smbd

extern "C" {

void debuglevel_set(int level) { g_level = level; }
int debuglevel_get(void) { return g_level; }

void debuglevel_set_class(int cls, int level)
{
    if (cls >= 0 && cls < DBGC_MAX)
        g_class_level[cls] = level < 0 ? -1 : level;
}

// The class level wins, then the connection level, then the global level. Example: class unset,
// connection 3, global 1 gives 3.
int debuglevel_get_class(int cls)
{
    if (cls >= 0 && cls < DBGC_MAX && g_class_level[cls] >= 0)
        return g_class_level[cls];
    int conn = g_conn_level;
    return conn >= 0 ? conn : g_level.load();
}

bool debug_set_logfile(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Swapping atomically means only one caller can close the old descriptor; stderr is never
    // closed.
    int old = g_fd.exchange(fd);
    if (old != STDERR_FILENO)
        close(old);
    return true;
}

void debug_set_stderr(void)
{
    int old = g_fd.exchange(STDERR_FILENO);
    if (old != STDERR_FILENO)
        close(old);
}

bool dbghdrclass(int level, int cls, const char *file, int line, const char *func)
{
    // errno is restored so that a %m in the following dbgtext still sees the caller's error.
    int saved = errno;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    snprintf(t_header, sizeof t_header, "[%s.%06ld, %d, class=%d, pid=%d] %s:%d(%s)\n", when,
             static_cast<long>(tv.tv_usec), level, cls, static_cast<int>(getpid()), base_name(file), line, func);
    t_have_header = true;
    errno = saved;
    return true;
}

bool dbgtext(const char *fmt, ...)
{
    int saved = errno;
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap); // %m sees the caller's errno
    va_end(ap);
    if (n < 0)
        n = 0;
    // Example: n = 10000 gives tlen 8191, and the last kept byte becomes the newline.
    size_t tlen = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    // A cut message still ends its line.
    if (static_cast<size_t>(n) >= sizeof text)
        text[tlen - 1] = '\n';

    // Room for the full header, the two indent spaces and the full text.
    char out[sizeof t_header + sizeof text + 4];
    size_t len = 0;
    if (t_have_header) {
        len = strlen(t_header);
        memcpy(out, t_header, len);
        out[len++] = ' ';
        out[len++] = ' ';
        t_have_header = false;
    }
    memcpy(out + len, text, tlen);
    len += tlen;
    write_all(g_fd, out, len);
    errno = saved;
    return true;
}

} // extern "C"
