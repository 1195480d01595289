// The message file and the high-availability markers in "/tmp" against an
// unprivileged user who plants links and FIFOs at their names, before and
// during the run, or owns the folder they live in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planted_names.h"
#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using namespace updt::test;

const std::vector<std::string> kNames = {"/tmp/update.message", "/tmp/.ha.not.running", "/tmp/.not.dualhead"};

// Not enough room on the one data volume (a message is written), no HA and
// no second controller configured (both "not" markers are written).
Fixture Appliance()
{
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test").Volume("/volume1", 16);
    return fx;
}

constexpr const char *kSteps = "pkgsize:2000000 ha-running dual-head";

void ExpectResults(const ProbeRun &run)
{
    EXPECT_EQ(run.Step("pkgsize:2000000"), "-1") << run.result.LogDump();
    EXPECT_EQ(run.Step("ha-running"), "0");
    EXPECT_EQ(run.Step("dual-head"), "0");
    const std::string message = run.result.ReadFile("/tmp/update.message").value_or("");
    EXPECT_EQ(message.rfind("extramsg=\"Insufficient capacity for update.", 0), 0u) << message;
    // Nothing read through a link reaches the file everyone may read.
    EXPECT_EQ(message.find(kVictimText), std::string::npos) << message;
}

TEST(TmpNames, PlantsBeforeTheRunAreReplacedNeverFollowed)
{
    SANDBOX_OR_SKIP();
    for (const auto &k : kPlantKinds) {
        SCOPED_TRACE(k.what);
        auto run = RunScript(Appliance(), PlantAt(kNames, k.kind) + Probe(kSteps) + Report(kNames));
        ASSERT_BUILT(run);
        ExpectResults(run);
        ExpectNothingWrittenThrough(run, kNames, false);
    }
}

TEST(TmpNames, RacingReplanterGetsNoWriteThrough)
{
    SANDBOX_OR_SKIP();
    auto run = RunScript(Appliance(), StartReplanter(kNames) + Probe(kSteps) + StopReplanter() + Report(kNames));
    ASSERT_BUILT(run);
    ExpectResults(run);
    ExpectNothingWrittenThrough(run, kNames, true);
}

// Markers that another user makes (regular files of theirs) do not count:
// they would claim a running cluster or a second controller.
TEST(TmpNames, MarkersOfAnotherUserDoNotCount)
{
    SANDBOX_OR_SKIP();
    auto run = RunScript(Appliance(), AsOtherUser("touch /tmp/.ha.running /tmp/.dualhead") + " && " +
                                          Probe("ha-running dual-head exists:/tmp/.not.dualhead"));
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("ha-running"), "0");
    EXPECT_EQ(run.Step("dual-head"), "0");
    EXPECT_EQ(run.Step("exists:/tmp/.not.dualhead"), "1");
}

// "/tmp/aha" made by the user before the controller manager: its BIOS flag and
// lock are refused rather than written among the user's links.
TEST(TmpNames, BiosNoticeRefusesAFolderOfAnotherUser)
{
    SANDBOX_OR_SKIP();
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test").Conf("support_dual_head", "yes");
    fx.Version("majorversion", "6").Version("minorversion", "0");
    fx.File("/usr/tarq/tarqaha/bin/tarqaha", "#!/bin/sh\nexit 0\n", 0755);
    const std::vector<std::string> names = {"/tmp/aha/.aha.lock.upgrade.bios", "/tmp/aha/bios_upgrade"};
    auto run = RunScript(
        fx, std::string("printf '") + kVictimText + "' > " + kVictim + " && chmod 600 " + kVictim + " && " +
                AsOtherUser(std::string("mkdir -m 755 /tmp/aha && ln -s ") + kVictim +
                            " /tmp/aha/.aha.lock.upgrade.bios && ln -s " + kNotToCreate + " /tmp/aha/bios_upgrade") +
                " && " + Probe("bios-start") + Report(names));
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("bios-start"), "-1");
    EXPECT_EQ(run.Step("victim"), kVictimText);
    EXPECT_EQ(run.Step("made"), "");
}

} // namespace
