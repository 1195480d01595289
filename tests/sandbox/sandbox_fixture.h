// Test helpers for scenarios that run inside the appliance sandbox.
#pragma once

#include "tarq/sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tarq::test {

// Skips (with the reason) when this machine cannot build an appliance.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = tarq::sandbox::Unavailable();
        if (!why.empty())
            GTEST_SKIP() << "appliance sandbox unavailable: " << why;
    }

    // A small appliance: model keys, both boot partitions and one volume.
    static tarq::sandbox::Fixture BaseAppliance()
    {
        tarq::sandbox::Fixture fx;
        fx.Conf("unique", "tarquell_zevuroro_mk-70")
            .Conf("supportraid", "yes")
            .Version("majorversion", "6")
            .Version("minorversion", "2")
            .Version("buildnumber", "25556")
            .Partition("tarqboot1", 8 << 10)
            .Partition("tarqboot2", 8 << 10)
            .File("tarqboot2:/zImage", "kernel image\n")
            .File("/sys/class/dmi/id/product_name", "Tarqden\n");
        return fx;
    }

    // Runs a shell script; fails the test when the appliance was not built.
    static tarq::sandbox::Result Sh(const tarq::sandbox::Fixture &fx, const std::string &script)
    {
        auto r = tarq::sandbox::Run(fx, {"/bin/sh", "-c", script});
        EXPECT_EQ(r.SetupError(), "");
        EXPECT_EQ(r.TeardownError(), "");
        return r;
    }
};

// Loop devices whose backing file lies under `dir`, and host mounts whose
// mount point or source mentions it: both must be empty after a teardown.
inline std::vector<std::string> LeftoversUnder(const std::string &dir)
{
    std::vector<std::string> found;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string l; std::getline(mounts, l);)
        if (l.find(dir) != std::string::npos)
            found.push_back("mount: " + l);
    for (const auto &e : std::filesystem::directory_iterator("/sys/block")) {
        std::ifstream f(e.path() / "loop" / "backing_file");
        std::string backing;
        if (std::getline(f, backing) && backing.find(dir) != std::string::npos)
            found.push_back("loop: " + e.path().filename().string() + " " + backing);
    }
    return found;
}

// Output of a shell command run on the host.
inline std::string RunHost(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A private work parent so leak checks do not see other tests' sandboxes.
struct WorkParent {
    WorkParent()
    {
        char tmpl[] = "/tmp/tarq-sbx-test-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~WorkParent() { std::filesystem::remove_all(path); }
    std::string path;
};

} // namespace tarq::test
