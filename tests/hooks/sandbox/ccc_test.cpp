// The virtualization cluster operations in the appliance, with doubles of the
// cluster, guest and preparation tools at their fixed paths: each records its
// arguments in /tmp/calls and exits with the code the case chose.
#include <gtest/gtest.h>

#include <syslog.h>

#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using updt::test::RunProbe;
using updt::test::RunScript;

// These are the fixed paths where the code under test looks for the cluster tool, the guest tool
// and the two preparation programs, so the doubles are written exactly there.
constexpr const char *kTool = "/var/packages/Virtualization/target/bin/tarqccctool";
constexpr const char *kGuest = "/var/packages/Virtualization/target/bin/tarqcccguest";
constexpr const char *kPrepareSystem = "/usr/tarq/bin/tarqcccupgradeprepare";
constexpr const char *kPreparePackage = "/var/packages/Virtualization/target/bin/tarqcccupgradeprepare";

// A double that records "<name> <args>" and exits with `code`.
std::string Recorder(const std::string &name, int code)
{
    // With no arguments "$*" is empty and the recorded line ends in a space, which Calls trims, so
    // "prepare-system " compares as "prepare-system".
    return "#!/bin/sh\necho \"" + name + " $*\" >> /tmp/calls\nexit " + std::to_string(code) + "\n";
}

// The cluster tool: exit codes per option.
std::string ClusterTool(int size, int allStopped = 0, int prepare = 0, int rollback = 0)
{
    // Dispatches on the first argument only; any other option exits 99.
    return "#!/bin/sh\necho \"tool $*\" >> /tmp/calls\ncase \"$1\" in\n"
           "--cluster-size) exit " +
           std::to_string(size) +
           ";;\n"
           "--is-all-vm-stop-in-cluster) exit " +
           std::to_string(allStopped) +
           ";;\n"
           "--nvx-upgrade-prepare) exit " +
           std::to_string(prepare) +
           ";;\n"
           "--nvx-upgrade-prepare-rollback) exit " +
           std::to_string(rollback) +
           ";;\n"
           "esac\nexit 99\n";
}

// A running cluster on a system at build/small-fix; the cluster
// configuration is root-only, as on the appliance.
Fixture Cluster(const char *build, const char *smallFix = "0")
{
    // The configuration gets mode 0600 to make it root-only. The guest double is always present,
    // so a single-host or compatible path can record "guest -S".
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test");
    fx.Version("buildnumber", build).Version("smallfixnumber", smallFix);
    fx.File("/usr/tarq/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n", 0600);
    fx.File(kGuest, Recorder("guest", 0), 0755);
    return fx;
}

// The recorded calls, in order, as one text ("tool --cluster-size|guest -S").
std::string Calls(const updt::test::ProbeRun &run)
{
    std::string all;
    // Only steps named "call" count. Probe's sed produces one for each recorded line, and they are
    // joined with "|" in run order.
    for (const auto &[step, value] : run.steps)
        if (step == "call")
            all += (all.empty() ? "" : "|") + value.substr(0, value.find_last_not_of(' ') + 1);
    return all;
}

updt::test::ProbeRun Probe(const Fixture &fx, const std::string &steps)
{
    // The [ -f ] test fails when no double ran, so no call steps appear and Calls returns an empty
    // text.
    return RunScript(fx, "/probe " + steps + "; [ -f /tmp/calls ] && sed 's/^/call /' /tmp/calls");
}

TEST(CCCPrepare, CompatibilityBaselineAndOverride)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name, *build, *smallFix;
        const char *overrideFile; // nullptr: none
        const char *compat, *prepare, *calls;
    };
    // Worked: build 23527 with small fix 0 is compatible (compat 0), and only the guest tool runs.
    // Build 23526 with small fix 9 is incompatible (compat 2), and the cluster size check leads to
    // prepare-system. The full override makes 23527:2 the baseline, so small fix 0 falls below it.
    // An override with only vernum_compatible is ignored, and the build stays compatible.
    const Case cases[] = {
        {"at the baseline", "23527", "0", nullptr, "0", "0", "guest -S"},
        {"above the baseline", "24000", "0", nullptr, "0", "0", "guest -S"},
        {"below the baseline", "23526", "9", nullptr, "2", "0", "tool --cluster-size|prepare-system"},
        {"override raises the small fix", "23527", "0", "vernum_compatible=\"23527\"\ncritnum_compatible=\"2\"\n", "2",
         "0", "tool --cluster-size|prepare-system"},
        {"override with one key is ignored", "23527", "0", "vernum_compatible=\"30000\"\n", "0", "0", "guest -S"},
    };
    for (const auto &c : cases) {
        Fixture fx = Cluster(c.build, c.smallFix);
        fx.File(kTool, ClusterTool(3), 0755);
        fx.File(kPrepareSystem, Recorder("prepare-system", 0), 0755);
        if (c.overrideFile)
            fx.File("/tmp/ccc.compatibility.record.overwrite.qc", c.overrideFile);
        auto run = Probe(fx, "ccc-compat ccc-prepare");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("ccc-compat"), c.compat) << c.name;
        EXPECT_EQ(run.Step("ccc-prepare"), c.prepare) << c.name;
        EXPECT_EQ(Calls(run), c.calls) << c.name;
        // The override's log line is checked only in cases where the override decided the answer.
        if (c.overrideFile && std::string(c.compat) == "2") {
            EXPECT_TRUE(run.result.LogContains("use compatibility.record.overwrite.qc 23527:2"))
                << run.result.LogDump();
        }
    }
}

// The override file and the forced-incompatible marker sit in "/tmp": made by
// another user (uid 1000) they count as absent, with a log line, so nobody can
// make an incompatible cluster look compatible or force the preparation.
TEST(CCCPrepare, OverrideAndMarkerOfAnotherUserDoNotCount)
{
    SANDBOX_OR_SKIP();
    // setpriv runs the shell as uid and gid 1000 with no supplementary groups, so any file it
    // makes in /tmp belongs to that user.
    const std::string asUser = "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups /bin/sh -c ";
    {
        Fixture fx = Cluster("23000");
        fx.File(kTool, ClusterTool(3), 0755);
        fx.File(kPrepareSystem, Recorder("prepare-system", 0), 0755);
        // This override would lower the baseline to 20000:0 and make build 23000 compatible.
        // Because uid 1000 owns it, it is ignored and the answer stays 2.
        auto run = RunScript(fx, asUser + "'printf \"vernum_compatible=20000\\ncritnum_compatible=0\\n\" > "
                                          "/tmp/ccc.compatibility.record.overwrite.qc' && /probe ccc-compat");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("ccc-compat"), "2") << run.result.LogDump();
        EXPECT_FALSE(run.result.LogContains("use compatibility.record.overwrite.qc")) << run.result.LogDump();
        EXPECT_TRUE(run.result.LogContains(
            "/tmp/ccc.compatibility.record.overwrite.qc is not used: it belongs to uid 1000, not root"))
            << run.result.LogDump();
    }
    {
        Fixture fx = Cluster("24000");
        fx.File(kTool, ClusterTool(3), 0755);
        fx.File(kPrepareSystem, Recorder("prepare-system", 0), 0755);
        // On compatible build 24000 this marker would force the incompatible path; because it is
        // ignored, the preparation only runs the guest tool.
        auto run = RunScript(fx, asUser + "'touch /tmp/.ccc.force.incompatible.upgrade' && /probe ccc-prepare; "
                                          "[ -f /tmp/calls ] && sed 's/^/call /' /tmp/calls");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("ccc-prepare"), "0");
        EXPECT_EQ(Calls(run), "guest -S") << run.result.LogDump();
        EXPECT_TRUE(run.result.LogContains("/tmp/.ccc.force.incompatible.upgrade is not used")) << run.result.LogDump();
    }
}

TEST(CCCPrepare, ClusterSizeAndPreparationPrograms)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        int size;             // exit code of --cluster-size; -1: no cluster tool
        bool system, package; // which preparation programs exist
        int prepareExit;
        const char *result, *calls, *log;
    };
    // The exit code of --cluster-size acts as the member count: 1 takes the single-host path, 0 is
    // an error, 255 skips the size check, and two or more run the first preparation program found.
    // The search order is the system program, then the package program, then the cluster tool's
    // --nvx-upgrade-prepare. That program's exit code becomes the answer (3 here); with no program
    // at all the answer is 4 and nothing runs.
    const Case cases[] = {
        {"single host", 1, true, false, 0, "0", "tool --cluster-size|guest -S",
         "New version NVX is incompatible but is in single host mode"},
        {"tool error", 0, true, false, 0, "-1", "tool --cluster-size", "Failed to check cluster size"},
        {"system program wins", 2, true, true, 0, "0", "tool --cluster-size|prepare-system",
         "CCC upgrade prepare success"},
        {"package program next", 2, false, true, 0, "0", "tool --cluster-size|prepare-package",
         "Cluster has 2 member, need to do upgrade prepare"},
        {"cluster tool last", 255, false, false, 0, "0", "tool --cluster-size|tool --nvx-upgrade-prepare",
         "Old package version, skip check cluster size"},
        {"preparation exit code 3", 4, true, false, 3, "3", "tool --cluster-size|prepare-system",
         "CCC upgrade prepare result[3]"},
        {"no program at all", -1, false, false, 0, "4", "", "Failed to find upgrade prepare binary"},
    };
    for (const auto &c : cases) {
        Fixture fx = Cluster("20000");
        // Size -1 leaves the cluster tool out, which also removes the last preparation fallback.
        if (c.size >= 0)
            fx.File(kTool, ClusterTool(c.size, 0, c.prepareExit), 0755);
        if (c.system)
            fx.File(kPrepareSystem, Recorder("prepare-system", c.prepareExit), 0755);
        if (c.package)
            fx.File(kPreparePackage, Recorder("prepare-package", c.prepareExit), 0755);
        auto run = Probe(fx, "ccc-prepare");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("ccc-prepare"), c.result) << c.name;
        EXPECT_EQ(Calls(run), c.calls) << c.name;
        EXPECT_TRUE(run.result.LogContains(c.log)) << c.name << "\n" << run.result.LogDump();
    }
}

TEST(CCCPrepare, ForcedMarkerOnASingleHostAndTheIncompatibleMarker)
{
    SANDBOX_OR_SKIP();
    // Compatible build, but forced: the incompatible path, single host.
    Fixture forced = Cluster("25000");
    // Build 25000 is compatible, yet the marker sends the preparation down the incompatible path.
    // Size 1 makes it a single host, and ccc-hard asks the cluster size again before it passes.
    forced.File(kTool, ClusterTool(1), 0755).File("/tmp/.ccc.force.incompatible.upgrade", "");
    auto run = Probe(forced, "ccc-prepare ccc-hard");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("ccc-prepare"), "0");
    EXPECT_EQ(run.Step("ccc-hard"), "0");
    EXPECT_TRUE(run.result.LogContains("single host mode")) << run.result.LogDump();
    EXPECT_EQ(Calls(run), "tool --cluster-size|guest -S|tool --cluster-size");

    // An incompatible update already in progress: nothing runs, the checks
    // pass and the preparation answers 1.
    Fixture busy = Cluster("20000");
    // The tool double would fail every query (VMs running, preparation 2). The empty call list and
    // the passing answers therefore show that the in-progress marker alone decides them.
    busy.File(kTool, ClusterTool(3, 2, 2), 0755).File("/usr/tarq/etc/ccc/incompatible.upgrading", "");
    auto run2 = Probe(busy, "ccc-incompat ccc-hard ccc-soft ccc-prepare");
    ASSERT_BUILT(run2);
    EXPECT_EQ(run2.Step("ccc-incompat"), "1");
    EXPECT_EQ(run2.Step("ccc-hard"), "0");
    EXPECT_EQ(run2.Step("ccc-soft"), "0");
    EXPECT_EQ(run2.Step("ccc-prepare"), "1");
    EXPECT_EQ(Calls(run2), "");
    // Both checks share their start; each names itself in its lines.
    for (const char *line : {"CCC host upgrade pre-hardchecking...",
                             "Cluster is already under incompatible upgrading during pre-hardcheck",
                             "CCC host upgrade pre-softchecking...",
                             "Cluster is already under incompatible upgrading during pre-softcheck"})
        EXPECT_TRUE(run2.result.LogContains(line)) << line << "\n" << run2.result.LogDump();
}

TEST(CCCChecks, HardAndSoftAnswers)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        int size, allStopped; // size -1: no cluster tool
        const char *hard, *soft;
    };
    // For a multi-host cluster, the hard answer follows --is-all-vm-stop-in-cluster: 0 and 255
    // pass, 1 and 2 pass through, and any other code gives -1. The soft check answers 0 only on a
    // single host and 1 for a multi-host cluster or a failed size query. Size 255 passes the hard
    // check but gives soft -1, and with no tool both answers are -1.
    const Case cases[] = {
        {"single host", 1, 0, "0", "0"},
        {"all stopped", 3, 0, "0", "1"},
        {"not healthy", 3, 1, "1", "1"},
        {"vms running", 3, 2, "2", "1"},
        {"old package answers 255 to the vm query", 3, 255, "0", "1"},
        {"unknown vm answer", 3, 7, "-1", "1"},
        {"old package answers 255 to the size", 255, 2, "0", "-1"},
        {"size error", 0, 0, "-1", "1"},
        {"no cluster tool", -1, 0, "-1", "-1"},
    };
    for (const auto &c : cases) {
        Fixture fx = Cluster("23000");
        if (c.size >= 0)
            fx.File(kTool, ClusterTool(c.size, c.allStopped), 0755);
        auto run = Probe(fx, "ccc-hard ccc-soft");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("ccc-hard"), c.hard) << c.name;
        EXPECT_EQ(run.Step("ccc-soft"), c.soft) << c.name;
    }
    // A compatible system passes both without asking the tool.
    Fixture ok = Cluster("23527");
    ok.File(kTool, ClusterTool(3, 2), 0755);
    auto run = Probe(ok, "ccc-hard ccc-soft");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("ccc-hard"), "0");
    EXPECT_EQ(run.Step("ccc-soft"), "0");
    EXPECT_EQ(Calls(run), "");
}

TEST(CCCChecks, UnreadableBuildNumber)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Cluster("23000");
    // Clearing the version entries and making VERSION a directory leaves no build number to read.
    // The compatibility check then answers 1, and the other two steps answer -1.
    fx.version.clear();
    // A VERSION that cannot be read at all.
    fx.Dir("/etc.defaults/VERSION");
    fx.File(kTool, ClusterTool(3), 0755);
    auto run = Probe(fx, "ccc-compat ccc-hard ccc-prepare");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("ccc-compat"), "1");
    EXPECT_EQ(run.Step("ccc-hard"), "-1");
    EXPECT_EQ(run.Step("ccc-prepare"), "-1");
    EXPECT_TRUE(run.result.LogContains("Get buildnumber fail[0x")) << run.result.LogDump();
    EXPECT_TRUE(run.result.LogContains("Failed to check compatible version [1]")) << run.result.LogDump();
}

// The root-only reads switch the effective ids to root and back, and log
// each switch to the authorization facility.
TEST(CCCIsRunning, PrivilegedSectionSwitchesAndRestores)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Cluster("23000");
    fx.File("/usr/tarq/etc/ccc/incompatible.upgrading", "");
    fx.Dir("/usr/tarq/etc/ccc", 0700);
    // After drop:65534 the ids read 65534/65534, yet ccc-running still reads the 0700 folder and
    // answers 1, so the section regains root for the read and gives the ids back afterwards.
    auto run = RunProbe(fx, {"ccc-running", "ids", "drop:65534", "ids", "ccc-running", "ids", "ccc-incompat", "ids"});
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("ccc-running", 0), "1");
    EXPECT_EQ(run.Step("drop:65534"), "0");
    EXPECT_EQ(run.Step("ids", 1), "65534/65534");
    EXPECT_EQ(run.Step("ccc-running", 1), "1");   // read as root
    EXPECT_EQ(run.Step("ids", 2), "65534/65534"); // and the ids are back
    EXPECT_EQ(run.Step("ccc-incompat"), "1");
    EXPECT_EQ(run.Step("ids", 3), "65534/65534");

    std::vector<std::string> auth;
    // Log entries store the facility number without the 3-bit shift that LOG_AUTH carries, hence
    // the shift here. Each text is kept from its first space onwards.
    for (const auto &l : run.result.Log())
        if (l.facility == LOG_AUTH >> 3)
            auth.push_back(std::to_string(l.severity) + " " + l.text.substr(l.text.find(' ') + 1));
    // Root at the start: no switch. Then per read: enter (group, user), leave
    // (user 0 already, group back, user back).
    const std::vector<std::string> oneRead = {"6 WARNING: setresgid(-1, 0, -1)", "6 WARNING: setresuid(-1, 0, -1)",
                                              "6 WARNING: setresgid(-1, 65534, -1)",
                                              "6 WARNING: setresuid(-1, 65534, -1)"};
    // The expected log is the four lines twice, once for each read made after the drop.
    std::vector<std::string> expected = oneRead;
    expected.insert(expected.end(), oneRead.begin(), oneRead.end());
    EXPECT_EQ(auth, expected) << run.result.LogDump();
}

// Without any way back to root the switch fails: logged as errors, and the
// read is still made (and fails on the root-only file).
TEST(CCCIsRunning, RefusedSwitchIsLoggedAndTheReadStillMade)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Cluster("23000");
    fx.Dir("/usr/tarq/etc/ccc", 0700);
    // After drop-all:65534 no switch to root succeeds. Each refused setresgid and setresuid logs
    // an error followed by ENTERCriticalSection, and ccc-running answers 0 because the 0700 folder
    // stays unreadable.
    auto run = RunProbe(fx, {"drop-all:65534", "ccc-running", "ids"});
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("drop-all:65534"), "0");
    EXPECT_EQ(run.Step("ccc-running"), "0");
    EXPECT_EQ(run.Step("ids"), "65534/65534");
    std::vector<std::string> auth;
    for (const auto &l : run.result.Log())
        if (l.facility == LOG_AUTH >> 3)
            auth.push_back(std::to_string(l.severity) + " " + l.text.substr(l.text.find(' ') + 1));
    const std::vector<std::string> expected = {
        "3 ERROR: setresgid(-1, 0, -1) [Operation not permitted]", "3 ERROR: ENTERCriticalSection",
        "3 ERROR: setresuid(-1, 0, -1) [Operation not permitted]", "3 ERROR: ENTERCriticalSection"};
    EXPECT_EQ(auth, expected) << run.result.LogDump();
}

TEST(CCCRollback, ToolOutcomes)
{
    SANDBOX_OR_SKIP();
    Fixture fx = Cluster("20000");
    // The double exits 9 on rollback, and that code reaches only the log line.
    fx.File(kTool, ClusterTool(3, 0, 0, 9), 0755);
    auto run = Probe(fx, "ccc-rollback");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("ccc-rollback"), "0"); // the tool's own code does not matter
    EXPECT_TRUE(run.result.LogContains("CCC upgrade prepare rollback result[9]")) << run.result.LogDump();
    EXPECT_EQ(Calls(run), "tool --nvx-upgrade-prepare-rollback");

    // Without the cluster tool, the rollback answers -1 and logs the path it could not run.
    auto missing = Probe(Cluster("20000"), "ccc-rollback");
    ASSERT_BUILT(missing);
    EXPECT_EQ(missing.Step("ccc-rollback"), "-1");
    EXPECT_TRUE(missing.result.LogContains(std::string("Failed to exec ") + kTool + ", file not exist"));
}

} // namespace
