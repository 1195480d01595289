// Runs a command line through /bin/sh for tests that drive tools as whole
// processes, standard error folded into the output. Every name a test puts
// in the line is its own scratch path, quoted with Q().
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace tarq::test {

struct ShellResult {
    int status = -1;
    std::string out; // standard output and error
};

inline ShellResult Sh(const std::string &cmd)
{
    ShellResult r;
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

// Single quotes around a path of ours (which holds no single quote).
inline std::string Q(const std::string &s) { return "'" + s + "'"; }

} // namespace tarq::test
