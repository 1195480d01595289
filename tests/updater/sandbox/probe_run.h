// Runs the probe in a sandbox built from a fixture and gives the result of
// each step by name.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tarq/sandbox.h"

namespace updt::test {

struct ProbeRun {
    tarq::sandbox::Result result;
    std::vector<std::pair<std::string, std::string>> steps; // in order

    // The result of the n-th (0-based) step of that name.
    std::string Step(const std::string &name, int nth = 0) const
    {
        for (const auto &[step, value] : steps)
            if (step == name && nth-- == 0)
                return value;
        return "<not run>";
    }
};

inline ProbeRun ParseProbe(tarq::sandbox::Result r)
{
    EXPECT_EQ(r.TeardownError(), "");
    ProbeRun run{std::move(r), {}};
    std::istringstream out(run.result.Stdout());
    std::string line;
    while (std::getline(out, line)) {
        // The probe separates step and result by a tab; lines that scripts
        // echo themselves use a space.
        size_t sp = line.find('\t');
        if (sp == std::string::npos)
            sp = line.find(' ');
        if (sp != std::string::npos)
            run.steps.emplace_back(line.substr(0, sp), line.substr(sp + 1));
    }
    return run;
}

// The probe at /probe, plus the given fixture.
inline tarq::sandbox::Fixture WithProbe(tarq::sandbox::Fixture fx)
{
    fx.FileFromHost("/probe", UPDT_PROBE, 0755);
    return fx;
}

// Runs "/probe <steps...>".
inline ProbeRun RunProbe(const tarq::sandbox::Fixture &fx, const std::vector<std::string> &steps)
{
    std::vector<std::string> argv = {"/probe"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return ParseProbe(tarq::sandbox::Run(WithProbe(fx), argv));
}

// Runs a shell script in which "/probe" is available.
inline ProbeRun RunScript(const tarq::sandbox::Fixture &fx, const std::string &script)
{
    return ParseProbe(tarq::sandbox::Run(WithProbe(fx), {"/bin/sh", "-c", script}));
}

// The text of the first system-log line containing `needle`, "<none>" when
// no line does.
inline std::string LogLineWith(const ProbeRun &run, const std::string &needle)
{
    for (const auto &line : run.result.Log())
        if (line.text.find(needle) != std::string::npos)
            return line.text;
    return "<none>";
}

// True when `text` is exactly `head`, a decimal number (a source line), `tail`.
inline bool IsLineNumbered(const std::string &text, const std::string &head, const std::string &tail)
{
    if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string number = text.substr(head.size(), text.size() - head.size() - tail.size());
    return number.find_first_not_of("0123456789") == std::string::npos;
}

#define SANDBOX_OR_SKIP()                                     \
    do {                                                      \
        const std::string why = tarq::sandbox::Unavailable(); \
        if (!why.empty())                                     \
            GTEST_SKIP() << why;                              \
    } while (0)

#define ASSERT_BUILT(run) ASSERT_EQ((run).result.SetupError(), "") << (run).result.Stderr()

} // namespace updt::test
