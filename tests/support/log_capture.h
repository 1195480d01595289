// System-log capture for unit tests.
//
// The test executable defines syslog()/vsyslog()/openlog()/closelog() itself
// (log_capture.cpp); because the core library is linked statically into the
// test, its log calls land here instead of in libc. Lines are kept with their
// priority, formatted exactly as syslog would format the message text
// (including %m).
#pragma once

#include <string>
#include <vector>

namespace tarq::test {

struct LogLine {
    int priority;
    std::string text;
};

class LogCapture {
public:
    LogCapture(); // clears what earlier code logged
    ~LogCapture();
    std::vector<LogLine> Lines() const;
    // True when some line contains `needle`.
    bool Contains(const std::string &needle) const;
    // All lines joined by '\n', for failure messages.
    std::string Dump() const;
};

} // namespace tarq::test
