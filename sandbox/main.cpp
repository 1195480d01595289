// tarq-sandbox: runs a command (by default an interactive shell) inside an
// appliance built from a fixture file.
//
//   tarq-sandbox [--keep] [--tools DIR] [--cwd DIR] FIXTURE [-- COMMAND...]
//
// Non-interactive runs print the command's output, then its log lines.
#include "tarq/sandbox.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Parses the options, loads the fixture and hands the command to the sandbox; setup failures,
// usage errors and a missing or unreadable fixture all exit with 2.
int main(int argc, char **argv)
{
    tarq::sandbox::RunOptions opt;
    std::string fixturePath;
    std::vector<std::string> cmd;
    // Anything after "--" is the command and ends the scan. The first argument not starting with
    // '-' is the fixture. A second such argument, an unknown option or an option without its value
    // prints the usage.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            for (++i; i < argc; ++i)
                cmd.push_back(argv[i]);
        } else if (a == "--keep") {
            opt.keepWork = true;
        } else if ((a == "--tools" || a == "--cwd" || a == "--work") && i + 1 < argc) {
            (a == "--tools" ? opt.toolsDir : a == "--cwd" ? opt.cwd : opt.workParent) = argv[++i];
        } else if (fixturePath.empty() && a[0] != '-') {
            fixturePath = a;
        } else {
            fprintf(stderr,
                    "usage: tarq-sandbox [--keep] [--tools DIR] [--cwd DIR] [--work DIR] FIXTURE [-- COMMAND...]\n");
            return 2;
        }
    }
    if (fixturePath.empty()) {
        fprintf(stderr, "tarq-sandbox: no fixture file given\n");
        return 2;
    }
    tarq::sandbox::Fixture fx;
    std::string err;
    if (!tarq::sandbox::Fixture::Load(fixturePath, &fx, &err)) {
        fprintf(stderr, "tarq-sandbox: %s\n", err.c_str());
        return 2;
    }
    // With no command the run is an interactive shell. Interactive mode keeps the command on this
    // terminal instead of the work folder's output files, and it skips the log dump below.
    if (cmd.empty()) {
        cmd = {"/bin/sh", "-i"};
        opt.interactive = true;
    }
    auto r = tarq::sandbox::Run(fx, cmd, opt);
    if (!r.SetupError().empty()) {
        fprintf(stderr, "tarq-sandbox: %s\n", r.SetupError().c_str());
        return 2;
    }
    fputs(r.Stdout().c_str(), stdout);
    fputs(r.Stderr().c_str(), stderr);
    if (!opt.interactive && !r.Log().empty())
        fprintf(stderr, "-- system log --\n%s", r.LogDump().c_str());
    if (opt.keepWork)
        fprintf(stderr, "tarq-sandbox: work folder kept: %s\n", r.WorkDir().c_str());
    if (!r.TeardownError().empty())
        fprintf(stderr, "tarq-sandbox: teardown: %s", r.TeardownError().c_str());
    // A command ended by a signal exits the way shells report it: killed by SIGKILL (9) gives 137.
    return r.TermSignal() ? 128 + r.TermSignal() : r.ExitStatus();
}
