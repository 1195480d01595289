/*
 * Replaces syslog, vsyslog, openlog and closelog in the test binary, so messages are stored in one
 * shared list instead of reaching the system log. Creating a LogCapture clears the list, so it
 * sees only messages logged after its own construction; Lines, Contains and Dump read copies of
 * the list under the same mutex the writers use.
 */
#include "log_capture.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace {
std::mutex g_mutex;
std::vector<tarq::test::LogLine> g_lines;
} // namespace

extern "C" void vsyslog(int priority, const char *format, va_list ap)
{
    const int savedErrno = errno;
    char buf[4096];
    errno = savedErrno; // keeps %m meaning the caller's errno
    // Messages longer than 4095 bytes are cut.
    std::vsnprintf(buf, sizeof buf, format, ap);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // LOG_PRI keeps the severity only and drops the facility bits.
        g_lines.push_back({LOG_PRI(priority), buf});
    }
    // Restores errno after the formatting and the push, either of which may change it, so logging
    // never alters the caller's errno.
    errno = savedErrno;
}

extern "C" void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

extern "C" void openlog(const char *, int, int) {}
extern "C" void closelog(void) {}

namespace tarq::test {

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

LogCapture::~LogCapture() = default;

std::vector<LogLine> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a copy, so callers iterate without holding the lock.
    return g_lines;
}

bool LogCapture::Contains(const std::string &needle) const
{
    for (const auto &l : Lines())
        if (l.text.find(needle) != std::string::npos)
            return true;
    return false;
}

std::string LogCapture::Dump() const
{
    std::string out;
    for (const auto &l : Lines())
        out += "<" + std::to_string(l.priority) + "> " + l.text + "\n";
    return out;
}

} // namespace tarq::test
