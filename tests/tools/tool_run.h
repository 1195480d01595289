// Runs a command line through /bin/sh and collects its standard output and
// exit status, for comparing our tools with their peers.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace tarq::test {

struct ToolOutput {
    std::string out;
    int status = -1; // exit status, or -1 when the command did not exit normally
};

inline ToolOutput RunTool(const std::string &cmd)
{
    ToolOutput r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

} // namespace tarq::test
