// The high-availability client in the appliance: marker files, the node
// status file, the daemons' pid files and the BIOS lock.
#include <gtest/gtest.h>

#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using updt::test::RunProbe;
using updt::test::RunScript;

// Every case builds a fresh Fixture, so markers and keys never carry over between cases. The table
// expects any run that answers "0" to leave /tmp/.ha.not.running behind: in the "nothing" and
// "runha absent" cases it is not planted, yet it is expected to exist after the probe.
TEST(HAIsRunning, MarkersWinOverConfiguration)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        bool running, notRunning;      // marker files present
        const char *supportHa, *runha; // nullptr: key absent
        const char *expected;
        bool notRunningCreated;
    };
    const Case cases[] = {
        {"running marker", true, false, nullptr, nullptr, "1", false},
        {"running marker wins", true, true, nullptr, nullptr, "1", true},
        {"not-running marker", false, true, "yes", "yes", "0", true},
        {"both keys", false, false, "yes", "YES", "1", false},
        {"runha absent", false, false, "yes", nullptr, "0", true},
        {"nothing", false, false, nullptr, nullptr, "0", true},
    };
    for (const auto &c : cases) {
        Fixture fx;
        fx.Conf("unique", "tarq_x86_test");
        // A null pointer skips the call altogether, so the key is missing from the fixture rather
        // than set to an empty value.
        if (c.supportHa)
            fx.Conf("support_ha", c.supportHa);
        if (c.runha)
            fx.Setting("runha", c.runha);
        if (c.running)
            fx.File("/tmp/.ha.running", "");
        if (c.notRunning)
            fx.File("/tmp/.ha.not.running", "");
        // The exists step runs after ha-running in the same probe, so it sees any marker file that
        // ha-running leaves.
        auto run = RunProbe(fx, {"ha-running", "exists:/tmp/.ha.not.running"});
        ASSERT_BUILT(run);
        // All cases share one test, so `<< c.name` tells which row failed.
        EXPECT_EQ(run.Step("ha-running"), c.expected) << c.name;
        EXPECT_EQ(run.Step("exists:/tmp/.ha.not.running"), c.notRunningCreated ? "1" : "0") << c.name;
    }
}

// The first call has support_ha but no runha, like the "runha absent" row, so it answers "0" and
// is expected to leave the not-running marker. The shell then appends runha="yes". The second
// probe still expects "0", so its answer follows that marker and not the new key.
TEST(HAIsRunning, LaterCallsAnswerFromTheMarker)
{
    SANDBOX_OR_SKIP();
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test").Conf("support_ha", "yes");
    auto run =
        RunScript(fx, "/probe ha-running; echo 'runha=\"yes\"' >> /etc/tarqinfo.conf; /probe ha-running ha-active");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("ha-running"), "0");
    // nth 1 picks the second ha-running line, which the second /probe invocation printed.
    EXPECT_EQ(run.Step("ha-running", 1), "0");
    EXPECT_EQ(run.Step("ha-active"), "0");
}

// A running cluster: both daemons' pid files name the shell that runs the probe.
Fixture Cluster(const char *nodeStatus, bool nodeB = true)
{
    Fixture fx;
    // /var/run must exist so the script's `echo $$ >` redirections can create the pid files.
    fx.Conf("unique", "tarq_x86_test").Dir("/var/run");
    // With the running marker planted, the first test shows that configuration keys no longer
    // decide whether HA counts as running.
    fx.File("/tmp/.ha.running", "").File("/tmp/ha/ha_node_status", nodeStatus);
    std::string conf = "node_a_hostname=\"nas-a\"\n";
    if (nodeB)
        conf += "node_b_hostname=\"nas-b\"\n";
    fx.File("/usr/tarq/etc/packages/HighAvailability/ha.conf", conf);
    return fx;
}

// `$$` is the pid of the `sh -c` shell that goes on to run /probe, so both pid files name a
// process that is alive while the probe checks them.
constexpr const char *kBothDaemons = "echo $$ > /var/run/corosync.pid; echo $$ > /var/run/pacemaker.pid; ";

// Both pid files are live in every row, so only the status text and whether node B is configured
// change the answer. Only the ONFAIL row expects "-1".
TEST(HAHasPassiveServer, NodeStatusTable)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *status;
        bool nodeB;
        const char *expected;
    };
    const Case cases[] = {
        {"nas-a: ONLINE\nnas-b: ONLINE\n", true, "1"},
        {"nas-a: ONLINE\n", false, "0"},                       // one node, no second configured
        {"nas-a: ONLINE STANDBY\nnas-b: ONLINE\n", true, "1"}, // node states 4 and 3: cluster 2
        {"nas-a: ONLINE ONFAIL\nnas-b: ONLINE\n", true, "-1"},
        {"nas-a: OFFLINE UNCLEAN\nnas-b: ONLINE\n", true, "1"},
        {"nas-a ONLINE\nnas-b: ONLINE\n", true, "1"},   // a line without a colon is skipped: node A state 0
        {"nas-ab: ONLINE\nnas-b: ONLINE\n", true, "1"}, // host names match whole
    };
    for (const auto &c : cases) {
        // `kBothDaemons` is a `const char *`, so it is wrapped in std::string before `+` can join
        // it to the probe command.
        auto run = RunScript(Cluster(c.status, c.nodeB), std::string(kBothDaemons) + "/probe ha-passive");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("ha-passive"), c.expected) << c.status;
    }
}

TEST(HAHasPassiveServer, NotRunningOrOneDaemonIsUnknown)
{
    SANDBOX_OR_SKIP();
    // pacemaker.pid names 999999, a pid expected not to belong to a live process. Only corosync
    // counts as up, and the log line is expected to report exactly that split.
    auto oneDaemon =
        RunScript(Cluster("nas-a: ONLINE\nnas-b: ONLINE\n"),
                  "echo $$ > /var/run/corosync.pid; echo 999999 > /var/run/pacemaker.pid; /probe ha-passive");
    ASSERT_BUILT(oneDaemon);
    EXPECT_EQ(oneDaemon.Step("ha-passive"), "-1");
    EXPECT_TRUE(oneDaemon.result.LogContains("ERROR. corosync:1. pcmk:0.")) << oneDaemon.result.LogDump();

    Fixture off = Cluster("nas-a: ONLINE\nnas-b: ONLINE\n");
    // No running marker: the configuration decides, and says no.
    std::erase_if(off.files, [](const auto &f) { return f.location == "/tmp/.ha.running"; });
    auto notRunning = RunScript(off, std::string(kBothDaemons) + "/probe ha-passive ha-running");
    ASSERT_BUILT(notRunning);
    // Both daemons' pid files are live, yet "-1" is expected because HA is not running.
    EXPECT_EQ(notRunning.Step("ha-passive"), "-1");
}

// A dual-controller model at release 6.0 without /dual_glibc, whose
// controller tool succeeds and records its arguments.
Fixture DualController(const char *major = "6", const char *minor = "0")
{
    Fixture fx;
    // Without support_dual_head the model counts as single-controller, as the ModelsAndReleases
    // test shows.
    fx.Conf("unique", "tarq_x86_test").Conf("support_dual_head", "yes");
    fx.Version("majorversion", major).Version("minorversion", minor);
    // /tmp/aha holds both the lock file and the bios_upgrade marker, so the directory must exist
    // first.
    fx.Dir("/tmp/aha");
    // Each run appends its arguments as one line to /tmp/tarqaha.calls. Tests read that file back
    // to see what the tool was asked to do.
    fx.File("/usr/tarq/tarqaha/bin/tarqaha", "#!/bin/sh\necho \"$*\" >> /tmp/tarqaha.calls\n", 0755);
    return fx;
}

// The shell's flock(1) opens this same path, so the script and the probe contend for one lock.
constexpr const char *kLock = "/tmp/aha/.aha.lock.upgrade.bios";

TEST(BiosUpgradeNotice, StartAndEndTakeAndReleaseTheLock)
{
    SANDBOX_OR_SKIP();
    // The first probe sits in its sleep step in the background. After 0.3 s, `flock -n` is
    // expected to fail with status 1 while the lock is held. The second probe then runs start and
    // end, after which `flock -n` must succeed with status 0.
    auto run = RunScript(DualController(),
                         std::string("/probe bios-start exists:/tmp/aha/bios_upgrade sleep:1500 > /tmp/out1 & ") +
                             "sleep 0.3; flock -n " + kLock + " true; echo \"locked-while-held $?\"; wait; " +
                             "cat /tmp/out1; /probe bios-start bios-end exists:/tmp/aha/bios_upgrade; flock -n " +
                             kLock + " true; echo \"free-after-end $?\"; cat /tmp/tarqaha.calls | sed 's/^/calls /'");
    ASSERT_BUILT(run);
    // This line is echoed by the shell with a space, which ParseProbe's fallback splits into step
    // "locked-while-held" and value "1".
    EXPECT_EQ(run.Step("locked-while-held"), "1");
    EXPECT_EQ(run.Step("bios-start"), "0");
    EXPECT_EQ(run.Step("exists:/tmp/aha/bios_upgrade"), "1");
    EXPECT_EQ(run.Step("bios-end"), "0");
    // Occurrence 1 comes from the second probe, after bios-end; occurrence 0 was the first
    // probe's, printed by `cat /tmp/out1`.
    EXPECT_EQ(run.Step("exists:/tmp/aha/bios_upgrade", 1), "0");
    EXPECT_EQ(run.Step("free-after-end"), "0");
    // Step returns only the first "calls" line, that is, the tool's first invocation.
    EXPECT_EQ(run.Step("calls"), "--set_all_expander_HB_timer 600");
}

TEST(BiosUpgradeNotice, LockHeldByAnotherProcessRefusesTheStart)
{
    SANDBOX_OR_SKIP();
    // flock runs the quoted command only after it takes the lock. The probe's wait for /tmp/held
    // therefore guarantees the lock is held before bios-start runs. `kill %1` ends the background
    // holder.
    auto run = RunScript(DualController(), std::string("flock ") + kLock +
                                               " -c 'touch /tmp/held; sleep 30' & /probe wait-for:/tmp/held "
                                               "bios-start exists:/tmp/aha/bios_upgrade; kill %1");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("bios-start"), "-1");
    EXPECT_EQ(run.Step("exists:/tmp/aha/bios_upgrade"), "0");
    EXPECT_TRUE(run.result.LogContains("Failed to get lock, bios upgrade is in processing")) << run.result.LogDump();
}

TEST(BiosUpgradeNotice, EndReleasesTheLockEvenWhenItFails)
{
    SANDBOX_OR_SKIP();
    // The first probe pauses between start and end until /tmp/go appears. In that gap the shell
    // removes /tmp/aha/bios_upgrade, so the end step is expected to fail.
    auto run = RunScript(DualController(), std::string("/probe bios-start touch:/tmp/started wait-for:/tmp/go "
                                                       "bios-end > /tmp/out & /probe wait-for:/tmp/started; "
                                                       "rm /tmp/aha/bios_upgrade; touch /tmp/go; wait; cat /tmp/out; "
                                                       "flock -n ") +
                                               kLock + " true; echo \"free-after-end $?\"");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("bios-start"), "0");
    EXPECT_EQ(run.Step("bios-end"), "-1");
    // `flock -n` succeeding shows that the failed end still gave up the lock.
    EXPECT_EQ(run.Step("free-after-end"), "0");
    EXPECT_TRUE(run.result.LogContains("Failed to do bios upgrade end procedure")) << run.result.LogDump();
}

TEST(BiosUpgradeNotice, ModelsAndReleases)
{
    SANDBOX_OR_SKIP();
    // Not a dual-controller model: both calls refuse.
    Fixture single = DualController();
    // Clearing the configuration drops support_dual_head. unique is then restored so only the
    // model check changes.
    single.conf.clear();
    single.Conf("unique", "tarq_x86_test");
    auto run = RunProbe(single, {"dual-head", "bios-start", "bios-end", "exists:/tmp/.not.dualhead"});
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("dual-head"), "0");
    EXPECT_EQ(run.Step("bios-start"), "-1");
    EXPECT_EQ(run.Step("bios-end"), "-1");
    EXPECT_EQ(run.Step("exists:/tmp/.not.dualhead"), "1");
    EXPECT_TRUE(run.result.LogContains("Advanced HA is not supported on this model"));

    // Release 5.2 on the active controller: nothing to do at the start, and
    // the end refuses.
    Fixture active = DualController("5", "2");
    // The test's comment reads local_role="1" as the active controller.
    active.File("/tmp/aha/aha_status", "local_role=\"1\"\n");
    auto run2 = RunProbe(active, {"bios-start", "exists:/tmp/aha/bios_upgrade", "bios-end"});
    ASSERT_BUILT(run2);
    EXPECT_EQ(run2.Step("bios-start"), "0");
    EXPECT_EQ(run2.Step("exists:/tmp/aha/bios_upgrade"), "0");
    EXPECT_EQ(run2.Step("bios-end"), "-1");
    EXPECT_TRUE(run2.result.LogContains("Local role is active, should not be here"));

    // No readable release: both fail.
    Fixture noVersion = DualController();
    // Clearing the version leaves neither key, and the log is expected to name the major version
    // first.
    noVersion.version.clear();
    auto run3 = RunProbe(noVersion, {"bios-start"});
    ASSERT_BUILT(run3);
    EXPECT_EQ(run3.Step("bios-start"), "-1");
    EXPECT_TRUE(run3.result.LogContains("Failed to read major version from /etc.defaults/VERSION"));
}

} // namespace

namespace {

// With /dual_glibc the controller manager runs inside that image: the
// stand-ins for chroot and killall record the command lines.
TEST(BiosUpgradeNotice, DualImageRunsTheManagerThroughChroot)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *major, *minor;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"5",
         "2",
         {"killall tarq_aha_mgr_daemon", "killall tarq_aha_comm_to_remote_daemon",
          "chroot /dual_glibc /usr/tarq/tarqaha/bin/tarqaha --set_all_expander_HB_timer 600",
          "chroot /dual_glibc /usr/tarq/tarqaha/bin/tarq_aha_mgr_daemon junior_stage"}},
        {"6",
         "0",
         {"chroot /dual_glibc /usr/tarq/tarqaha/bin/tarqaha --bios-upgrade-start",
          "chroot /dual_glibc /usr/tarq/tarqaha/bin/tarqaha --bios-upgrade-end"}},
    };
    for (const auto &c : cases) {
        Fixture fx = DualController(c.major, c.minor);
        // The presence of /dual_glibc is the only difference from DualController's setup.
        fx.Dir("/dual_glibc");
        // This script only records its arguments and does nothing else, so the tarqaha tool under
        // /dual_glibc is never actually run.
        fx.File("/usr/sbin/chroot", "#!/bin/sh\necho \"chroot $*\" >> /tmp/calls\n", 0755);
        fx.File("/usr/bin/killall", "#!/bin/sh\necho \"killall $*\" >> /tmp/calls\n", 0755);
        // sed prefixes each recorded line with "call ", so ParseProbe splits it into step "call"
        // and the command as its value.
        auto run = RunScript(fx, "/probe bios-start bios-end exists:/tmp/aha/bios_upgrade; "
                                 "sed 's/^/call /' /tmp/calls");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("bios-start"), "0") << c.major;
        EXPECT_EQ(run.Step("bios-end"), "0") << c.major;
        EXPECT_EQ(run.Step("exists:/tmp/aha/bios_upgrade"), "0") << c.major;
        std::vector<std::string> calls;
        // Step returns one occurrence at a time, so all "call" lines are gathered here in order.
        for (const auto &[step, value] : run.steps)
            if (step == "call")
                calls.push_back(value);
        // Comparing vectors checks the number of commands and their order as well as their text.
        EXPECT_EQ(calls, c.calls) << c.major;
    }
}

} // namespace

namespace {

using updt::test::IsLineNumbered;
using updt::test::LogLineWith;

// Lines logged by the helpers of the two notices name the notice, not the
// helper: "[AHA-ERROR] aha_bios_upgrade.cpp:<line>(TARQAHABiosUpgradeStart): ...".
TEST(BiosUpgradeNotice, EveryLineNamesTheOperation)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        // The fixture is held by value, so each case keeps its own copy to run twice.
        Fixture fx;
        std::vector<std::pair<std::string, std::string>> lines; // operation, message
    };
    Fixture toolFails = DualController();
    // The tool exits 1, so every call to it fails.
    toolFails.File("/usr/tarq/tarqaha/bin/tarqaha", "#!/bin/sh\nexit 1\n", 0755);
    Fixture noMinor = DualController();
    noMinor.version.clear();
    // Only the major version is put back, leaving the minor version missing.
    noMinor.Version("majorversion", "6");
    const Case cases[] = {
        {"local start fails",
         toolFails,
         {{"TARQAHABiosUpgradeStart", "Failed to prolong expander HB"},
          {"TARQAHABiosUpgradeStart", "Failed to do bios upgrade start procedure"},
          {"TARQAHABiosUpgradeEnd", "Failed to do bios upgrade end procedure"}}},
        {"no minor version",
         noMinor,
         {{"TARQAHABiosUpgradeStart", "Failed to read minor version from /etc.defaults/VERSION"},
          {"TARQAHABiosUpgradeStart", "Failed to get system version"},
          {"TARQAHABiosUpgradeEnd", "Failed to read minor version from /etc.defaults/VERSION"},
          {"TARQAHABiosUpgradeEnd", "Failed to get system version"}}},
    };
    for (const auto &c : cases) {
        // Each notice runs in a probe of its own, so the first line with a
        // message belongs to the notice that is looked at.
        for (const char *step : {"bios-start", "bios-end"}) {
            // The same fixture is run separately for each notice, so each log holds only that
            // notice's lines.
            auto run = RunProbe(c.fx, {step});
            ASSERT_BUILT(run);
            EXPECT_EQ(run.Step(step), "-1") << c.name;
            const std::string op =
                std::string(step) == "bios-start" ? "TARQAHABiosUpgradeStart" : "TARQAHABiosUpgradeEnd";
            for (const auto &[lineOp, message] : c.lines) {
                // Expected lines of the other notice are skipped, because its probe was not run
                // here.
                if (lineOp != op)
                    continue;
                const std::string text = LogLineWith(run, message);
                // For example, "[AHA-ERROR] aha_bios_upgrade.cpp:57(TARQAHABiosUpgradeEnd): Failed
                // to get system version" passes: the middle "57" is all digits. A middle of "57x",
                // or nothing at all, fails.
                EXPECT_TRUE(IsLineNumbered(text, "[AHA-ERROR] aha_bios_upgrade.cpp:", "(" + op + "): " + message))
                    << c.name << ": " << text;
            }
        }
    }
}

} // namespace
