// Runs a test's command line through /bin/sh and keeps what it printed.
// Every name a test puts on such a line is a scratch path of its own or a
// fixed text, each quoted with Q.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace tarq::test {

struct ShResult {
    int status = -1; // exit status; -1 when it did not run or was killed
    std::string out; // standard output and error
};

inline ShResult Sh(const std::string &cmd)
{
    ShResult r;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Single quotes around a scratch path or fixed text (which holds none).
inline std::string Q(const std::string &s) { return "'" + s + "'"; }

} // namespace tarq::test
