// An appliance with a patch in /patch for the compatibility check, its
// texts file built per case with only the keys the case needs, and the
// report file as the check left it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "probe_run.h"

namespace precheck::test {

using tarq::sandbox::Fixture;
using Keys = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char *kReport = "/tmp/customized_reason";

// System 7.0 (build given) of model tarq_x86_test; the patch is build 42218
// and asks for packageKiB to unpack its package set.
inline Fixture Appliance(const std::string &build = "42000", const std::string &major = "7",
                         const std::string &minor = "0", long long packageKiB = 1)
{
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test");
    fx.Version("majorversion", major).Version("minorversion", minor).Version("buildphase", "0");
    fx.Version("buildnumber", build);
    fx.File("/patch/VERSION", "unique=\"tarq_x86_test\"\nmajorversion=\"7\"\nminorversion=\"1\"\n"
                              "buildphase=\"0\"\nbuildnumber=\"42218\"\nextractsize=\"1000\"\n"
                              "packageextractsize=\"" +
                                  std::to_string(packageKiB) +
                                  "\"\nindexdbextractsize=\"1\"\ntarqhdpackimgextractsize=\"1\"\n");
    return fx;
}

// The patch's texts file for language "enu", one "key=value" line per key.
inline void Texts(Fixture &fx, const Keys &keys)
{
    std::string text;
    for (const auto &[k, v] : keys)
        text += k + "=" + v + "\n";
    fx.File("/patch/texts/enu/strings", text);
}

// A tool double: records its arguments in /tmp/<name>.calls and exits with code.
inline void ToolDouble(Fixture &fx, const std::string &path, const std::string &name, int code)
{
    fx.File(path, "#!/bin/sh\necho \"$*\" >> /tmp/" + name + ".calls\nexit " + std::to_string(code) + "\n", 0755);
}

// A virtualization cluster that runs, on a system below the cluster's
// baseline (so both cluster checks ask the cluster tool). The tool answers
// "--cluster-size" with clusterSize and "--is-all-vm-stop-in-cluster" with vmStop.
inline void VirtualizationCluster(Fixture &fx, int clusterSize, int vmStop)
{
    fx.File("/usr/tarq/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
    fx.File("/var/packages/Virtualization/target/bin/tarqccctool",
            "#!/bin/sh\necho \"$*\" >> /tmp/ccctool.calls\ncase \"$1\" in\n--cluster-size) exit " +
                std::to_string(clusterSize) + ";;\n--is-all-vm-stop-in-cluster) exit " + std::to_string(vmStop) +
                ";;\nesac\nexit 99\n",
            0755);
}

struct Check {
    updt::test::ProbeRun run;
    std::string Result() const { return run.Step("precheck"); }
    std::optional<std::string> Report() const { return run.result.ReadFile(kReport); }
    bool Logged(const std::string &text) const { return run.result.LogContains(text); }
    std::string Log() const { return run.result.LogDump(); }
};

// Runs the check as the patch's program "/patch/updater", after `before`
// (shell commands run in the appliance first).
inline Check RunCheck(const Fixture &fx, const std::string &before = "")
{
    if (before.empty())
        return {updt::test::RunProbe(fx, {"/patch/updater"})};
    return {updt::test::RunScript(fx, before + "\n/probe /patch/updater")};
}

// The report of an advisory run, byte for byte.
inline std::string Advisory(const std::string &note, const std::string &reason)
{
    return "leading_note=" + note + "\ncan_continue=yes\nreason=" + reason + "\n";
}

inline std::string Blocking(const std::string &reason) { return "can_continue=no\nreason=" + reason + "\n"; }

} // namespace precheck::test
