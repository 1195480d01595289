// The version hooks in the appliance: the built-in tables read the installed
// build number, the virtualization hooks map the cluster's answers, and the
// two handler hooks patch and push the peer's message handler. Cluster and
// package tools are doubles that record their calls in /tmp/calls.
#include <gtest/gtest.h>

#include <sstream>

#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using updt::test::ProbeRun;
using updt::test::RunScript;

// Path of the cluster tool double that IncompatibleCluster installs.
// FailedRollbackIsLoggedAndThePostPhaseSucceeds removes it from the fixture, so the rollback finds
// no tool to run.
constexpr const char *kTool = "/var/packages/Virtualization/target/bin/tarqccctool";

// Joins the recorded calls in order with "|", keeping only entries whose step is "call" (the lines
// Probe prefixed from /tmp/calls) and trimming trailing spaces. When nothing was recorded it
// returns "", which several tests expect.
std::string Calls(const ProbeRun &run)
{
    std::string all;
    for (const auto &[step, value] : run.steps)
        if (step == "call")
            all += (all.empty() ? "" : "|") + value.substr(0, value.find_last_not_of(' ') + 1);
    return all;
}

// Runs /probe with the space-separated steps, then dumps /tmp/calls with each line prefixed "call
// ". Tests may put "; ..." shell commands inside steps; these run after the probe and before the
// dump, and lines they print, such as "syntax 0", are read back as steps. When no double was
// called the file is absent and nothing is appended.
ProbeRun Probe(const Fixture &fx, const std::string &steps, const std::string &prefix = "")
{
    return RunScript(fx, prefix + "/probe " + steps + "; [ -f /tmp/calls ] && sed 's/^/call /' /tmp/calls");
}

// Counts log lines that contain the needle. A line with two matches still adds one, so the result
// tells whether a hook ran exactly once or not at all.
int Count(const ProbeRun &run, const std::string &needle)
{
    int n = 0;
    for (const auto &l : run.result.Log())
        n += l.text.find(needle) != std::string::npos;
    return n;
}

// The cases show that a versioned hook runs when the installed build is at or below its version.
// Build 23722 runs both the 23722 (vault) and the 25000 hooks, 23723 runs only the 25000 one and
// 25001 runs neither. A version file with no build number runs both.
TEST(HookTables, BuildNumberSelectsTheVersionedHooks)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *build; // nullptr: no build number
        bool vault, kpti;
    };
    const Case cases[] = {
        {"23722", true, true}, {"23723", false, true}, {"25001", false, false}, {nullptr, true, true}};
    for (const auto &c : cases) {
        Fixture fx;
        fx.Conf("unique", "tarq_x86_test");
        // Without a build number the version file still exists, holding only majorversion, so this
        // case covers a missing key rather than a missing file.
        if (c.build)
            fx.Version("buildnumber", c.build);
        else
            fx.Version("majorversion", "6");
        // Nothing runs on this system: every hook has nothing to do but the
        // vault hook, which finds no boot partition (a soft failure).
        auto run = Probe(fx, "run-pre");
        ASSERT_BUILT(run);
        const std::string name = c.build ? c.build : "none";
        EXPECT_EQ(run.Step("run-pre"), "0") << name;
        EXPECT_EQ(Count(run, "execute hook action for version: 23722"), c.vault ? 1 : 0) << name;
        EXPECT_EQ(Count(run, "UpdateTarqPKIVaultKey fail (open)"), c.vault ? 1 : 0) << name;
        EXPECT_EQ(Count(run, "execute hook action for version: 25000"), c.kpti ? 1 : 0) << name;
    }
}

// A virtualization cluster below the compatibility baseline on the active
// node of a running HA pair.
Fixture IncompatibleCluster(int prepareExit, int clusterSize = 2)
{
    Fixture fx;
    // Build 23000 lies below both versions exercised in BuildNumberSelectsTheVersionedHooks, so
    // those versioned hooks are selected in the pre phase too.
    fx.Conf("unique", "tarq_x86_test").Version("buildnumber", "23000").Version("smallfixnumber", "0");
    // runccc="yes" marks the virtualization cluster as running. PassiveNodeAndNoCluster deletes
    // this file to model no cluster, after which neither hook calls the tool.
    fx.File("/usr/tarq/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n", 0600);
    // The tool double appends "tool <args>" to /tmp/calls and answers through its exit code.
    // --cluster-size exits clusterSize, --nvx-upgrade-prepare exits prepareExit, and anything else
    // exits 0.
    fx.File(kTool,
            "#!/bin/sh\necho \"tool $*\" >> /tmp/calls\ncase \"$1\" in\n--cluster-size) exit " +
                std::to_string(clusterSize) +
                ";;\n"
                "--nvx-upgrade-prepare) exit " +
                std::to_string(prepareExit) + ";;\nesac\nexit 0\n",
            0755);
    // Makes a running HA pair with this node active, plus the folder the remote disk description
    // is copied into.
    fx.File("/tmp/.ha.running", "").File("/tmp/ha_role_active", "").Dir("/var/lib/ha");
    // HookSaveRemoteDiskInfo copies this file into /var/lib/ha, so the copy's presence shows
    // whether that later hook ran.
    fx.File("/tmp/ha/info_hd.remote", "disks\n");
    // The HA double reports "degraded", so the handler hooks stop right after "tarqha --status"
    // and never patch or push the handler.
    fx.File("/usr/tarq/tarqha/sbin/tarqha", "#!/bin/sh\necho \"tarqha $*\" >> /tmp/calls\necho degraded\n", 0755);
    return fx;
}

TEST(VirtualizationHooks, PreparationCodesStopThePrePhase)
{
    SANDBOX_OR_SKIP();
    const struct {
        int prepareExit;
        const char *hook, *pre;
    } cases[] = {{0, "0", "0"}, {2, "56", "56"}, {3, "58", "58"}, {7, "57", "57"}};
    for (const auto &c : cases) {
        // The hook is called on its own first and then again inside the pre phase, so both paths
        // are checked against the same mapping.
        auto run = Probe(IncompatibleCluster(c.prepareExit), "hook:HookVirtualizationPrepare run-pre");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("hook:HookVirtualizationPrepare"), c.hook) << c.prepareExit;
        EXPECT_EQ(run.Step("run-pre"), c.pre) << c.prepareExit;
        if (c.prepareExit == 0) {
            // Every later hook ran: the handler hooks asked the HA command.
            EXPECT_NE(Calls(run).find("tarqha --status"), std::string::npos) << Calls(run);
            EXPECT_TRUE(run.result.ReadFile("/var/lib/ha/info_hd.remote").has_value());
        } else {
            // The first hook stopped the phase: no later hook ran.
            EXPECT_EQ(Calls(run).find("tarqha"), std::string::npos) << Calls(run);
            EXPECT_FALSE(run.result.ReadFile("/var/lib/ha/info_hd.remote").has_value());
            EXPECT_TRUE(
                run.result.LogContains("upgrade flow is interruptted by hard type pre-hook, err=" + std::string(c.pre)))
                << run.result.LogDump();
        }
    }
}

TEST(VirtualizationHooks, ErrorsAndAnUpdateInProgressMap)
{
    SANDBOX_OR_SKIP();
    // The tool's size error makes the preparation -1: result 57.
    auto failed = Probe(IncompatibleCluster(0, 0), "hook:HookVirtualizationPrepare");
    ASSERT_BUILT(failed);
    EXPECT_EQ(failed.Step("hook:HookVirtualizationPrepare"), "57");
    EXPECT_EQ(Calls(failed), "tool --cluster-size");

    // An incompatible update already under way: preparation 1, result 0.
    Fixture busy = IncompatibleCluster(3);
    // With this marker the hook returns 0 without calling the tool at all, even though prepare
    // would have exited 3 and mapped to 58.
    busy.File("/usr/tarq/etc/ccc/incompatible.upgrading", "");
    auto run = Probe(busy, "hook:HookVirtualizationPrepare");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("hook:HookVirtualizationPrepare"), "0");
    EXPECT_EQ(Calls(run), "");
    EXPECT_TRUE(run.result.LogContains("Cluster is already under incompatible upgrading..."));
}

TEST(VirtualizationHooks, PassiveNodeAndNoCluster)
{
    SANDBOX_OR_SKIP();
    Fixture passive = IncompatibleCluster(3);
    // The entry is removed before the run, so the active-role marker is never written and the node
    // is the passive member of a running pair.
    std::erase_if(passive.files, [](const auto &f) { return f.location == "/tmp/ha_role_active"; });
    auto run = Probe(passive, "hook:HookVirtualizationPrepare hook:HookVirtualizationRollbackPrepare");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("hook:HookVirtualizationPrepare"), "0");
    EXPECT_TRUE(run.result.LogContains("Passvie node for JHA, skip virtualization analyze"));
    // The rollback does not ask about the HA role.
    EXPECT_EQ(run.Step("hook:HookVirtualizationRollbackPrepare"), "0");
    // Only the rollback reaches the tool. This shows the prepare hook skipped on the passive node
    // while the rollback ran regardless of the role.
    EXPECT_EQ(Calls(run), "tool --nvx-upgrade-prepare-rollback");

    Fixture none = IncompatibleCluster(3);
    // Without cccinfo.conf the cluster is not running, so both hooks return 0 and nothing is
    // recorded.
    std::erase_if(none.files, [](const auto &f) { return f.location == "/usr/tarq/etc/ccc/cccinfo.conf"; });
    auto run2 = Probe(none, "hook:HookVirtualizationPrepare hook:HookVirtualizationRollbackPrepare");
    ASSERT_BUILT(run2);
    EXPECT_EQ(run2.Step("hook:HookVirtualizationPrepare"), "0");
    EXPECT_EQ(run2.Step("hook:HookVirtualizationRollbackPrepare"), "0");
    EXPECT_EQ(Calls(run2), "");
}

TEST(VirtualizationHooks, FailedRollbackIsLoggedAndThePostPhaseSucceeds)
{
    SANDBOX_OR_SKIP();
    Fixture fx = IncompatibleCluster(0);
    // With the tool gone the rollback gets -1 and the post hook reports err=255. The post phase
    // still ends with 0, so post-hook failures are only logged.
    std::erase_if(fx.files, [](const auto &f) { return f.location == kTool; });
    auto run = Probe(fx, "run-post");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("run-post"), "0");
    EXPECT_EQ(Count(run, "post-hook of version 0 failed, err=255"), 1) << run.result.LogDump();
    EXPECT_TRUE(run.result.LogContains("Failed to rollback upgrade prepare, ret: -1")) << run.result.LogDump();
}

// ---- handler hooks ----

constexpr const char *kHandler = R"(#!/bin/sh
tag=$(dd if="$1" bs=8 count=1 2>/dev/null)
case "$tag" in
	"P_CHKREQ")
		echo old P_CHKREQ
		;;
	"START   ")
		echo old START
		;;
	"STRUCT  ")
		echo old STRUCT
		;;
esac
wait
)";

// Answers of the tarqha double. The defaults describe a healthy pair whose peer has a name and a
// drbd address.
struct HAOptions {
    bool package = false;
    std::string status = "healthy", name = "nas-b", ip = "169.254.1.2";
};

// The active node of a healthy pair, built-in HA or the HA package.
Fixture HAPair(const HAOptions &o)
{
    // Built-in HA and the HA package keep their tools under different roots. In these tests, the
    // hook for the other layout finds nothing and returns 0 without any call.
    const std::string base = o.package ? "/var/packages/HighAvailability/target/sbin/" : "/usr/tarq/tarqha/sbin/";
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test");
    fx.File("/tmp/.ha.running", "").File("/tmp/ha_role_active", "").Dir("/tmp/ha");
    // The package version. PassiveStartBranch overwrites it to choose which path the passive-start
    // branch takes.
    if (o.package)
        fx.File("/var/packages/HighAvailability/INFO", "version=\"2.0.3-0500\"\n");
    // Each answer is echoed in single quotes, so an empty name or address prints an empty line.
    // UnhealthyClusterOrUnreadablePeer expects the hooks to treat that as a failed lookup.
    fx.File(base + "tarqha",
            "#!/bin/sh\necho \"tarqha $*\" >> /tmp/calls\ncase \"$1\" in\n--status) echo '" + o.status +
                "';;\n--remote-name) echo '" + o.name + "';;\n--remote-drbdip) echo '" + o.ip + "';;\nesac\n",
            0755);
    fx.File(base + "handle_ais.sh", kHandler, 0755);
    // rsync keeps what it would send.
    fx.File("/usr/bin/rsync", "#!/bin/sh\necho \"rsync $*\" >> /tmp/calls\ncp \"$4\" /tmp/rsync.sent\n", 0755);
    fx.File("/usr/bin/crm_node", "#!/bin/sh\necho \"crm_node $*\" >> /tmp/calls\n", 0755);
    return fx;
}

// Splits text on newlines. A final newline adds no empty line, so kHandler, which ends in
// "wait\n", yields "wait" as its last line.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Checks that `copy` is the handler with one new branch inserted right
// before each of `labels` (in file order), each branch opening with its
// new label and closing with ";;". Returns the inserted branches.
std::vector<std::vector<std::string>> InsertedBranches(const std::string &copy,
                                                       const std::vector<std::pair<std::string, std::string>> &labels)
{
    // Walks the original and the patched handler side by side, with p as the next unread patched
    // line. Each original line must reappear in order. Before an original line matching a label in
    // labels, the patched lines up to that original form one inserted branch.
    const auto original = Lines(kHandler), patched = Lines(copy);
    std::vector<std::vector<std::string>> branches;
    size_t p = 0;
    for (size_t o = 0; o < original.size(); ++o) {
        // Every label pair is tried against each original line, so branches come back in file
        // order. One original label may receive several branches.
        for (const auto &[before, newLabel] : labels) {
            if (original[o] != "\t" + before)
                continue;
            // The new branch opens with its label, which may be the same
            // label as the one it is inserted before.
            std::vector<std::string> branch;
            // The first line is taken unconditionally because the new label may equal the original
            // one; otherwise the scan would stop at once with an empty branch. For P_CHKREQ, the
            // first "\t\"P_CHKREQ\")" opens the new branch and the scan ends at the second.
            if (p < patched.size())
                branch.push_back(patched[p++]);
            while (p < patched.size() && patched[p] != original[o])
                branch.push_back(patched[p++]);
            EXPECT_FALSE(branch.empty()) << "nothing inserted before " << before;
            if (!branch.empty()) {
                EXPECT_EQ(branch.front(), "\t" + newLabel);
                EXPECT_EQ(branch.back(), "\t\t;;");
            }
            branches.push_back(branch);
        }
        // If the scan used up all patched lines, the original line is missing; the check reports
        // it instead of reading past the end.
        EXPECT_LT(p, patched.size());
        if (p < patched.size()) {
            EXPECT_EQ(patched[p++], original[o]) << "line " << o;
        }
    }
    // Every patched line must be accounted for, so lines appended after the handler's end also
    // fail.
    EXPECT_EQ(p, patched.size());
    return branches;
}

TEST(HandlerHooks, BuiltinHAInsertsOneBranchAndSendsTheMessage)
{
    SANDBOX_OR_SKIP();
    // The package hook runs first on a built-in setup and must do nothing. "sh -n" then checks
    // that the patched working copy still parses, and its exit status is printed as the step
    // "syntax".
    auto run = Probe(HAPair({}), "hook:HookPatchPackageHAHandler hook:HookPatchBuiltinHAHandler; "
                                 "sh -n /tmp/ha/handle_ais.sh; echo \"syntax $?\"");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("hook:HookPatchPackageHAHandler"), "0");
    EXPECT_EQ(run.Step("hook:HookPatchBuiltinHAHandler"), "0");
    EXPECT_EQ(run.Step("syntax"), "0");
    // Built-in HA asks for status, peer name and peer drbd address, pushes the working copy to
    // that address, then sends UPDT_PRE to the peer by name through crm_node.
    EXPECT_EQ(Calls(run), "tarqha --status|tarqha --remote-name|tarqha --remote-drbdip|"
                          "rsync --port=874 -ltsRcp --password-file=/usr/tarq/tarqha/etc/confsync/rsync.pw "
                          "/tmp/ha/handle_ais.sh root@169.254.1.2::tarqha_root|"
                          "crm_node --node=nas-b --mesg=UPDT_PRE");
    const auto copy = run.result.ReadFile("/tmp/ha/handle_ais.sh");
    ASSERT_TRUE(copy.has_value());
    // The pushed file equals the working copy left in /tmp/ha, so the peer receives the patched
    // handler.
    EXPECT_EQ(run.result.ReadFile("/tmp/rsync.sent"), copy);
    const auto branches = InsertedBranches(*copy, {{"\"STRUCT  \")", "\"UPDT_PRE\")"}});
    ASSERT_EQ(branches.size(), 1u);
    EXPECT_NE(std::find(branches[0].begin(), branches[0].end(), "\t\ttag='[UPDT_PRE]'"), branches[0].end());
}

TEST(HandlerHooks, PackageHAInsertsTwoBranchesWithoutAMessage)
{
    SANDBOX_OR_SKIP();
    HAOptions o;
    o.package = true;
    auto run = Probe(HAPair(o), "hook:HookPatchBuiltinHAHandler hook:HookPatchPackageHAHandler; "
                                "sh -n /tmp/ha/handle_ais.sh; echo \"syntax $?\"");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("hook:HookPatchBuiltinHAHandler"), "0");
    EXPECT_EQ(run.Step("hook:HookPatchPackageHAHandler"), "0");
    EXPECT_EQ(run.Step("syntax"), "0");
    // The package path tells the peer through the web API call instead of a crm_node message, and
    // uses the package's password file.
    EXPECT_EQ(Calls(run), "tarqha --status|tarqha --remote-name|tarqha --remote-drbdip|"
                          "tarqha --send-webapi-to-remote TARQ.Core.Upgrade status 1|"
                          "rsync --port=874 -ltsRcp "
                          "--password-file=/var/packages/HighAvailability/etc/confsync/rsync.pw "
                          "/tmp/ha/handle_ais.sh root@169.254.1.2::tarqha_root");
    const auto copy = run.result.ReadFile("/tmp/ha/handle_ais.sh");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(run.result.ReadFile("/tmp/rsync.sent"), copy);
    // Each new branch reuses the label it is inserted before. Because sh runs only the first
    // matching case pattern, the new branch handles P_CHKREQ and START in place of the old one.
    const auto branches =
        InsertedBranches(*copy, {{"\"P_CHKREQ\")", "\"P_CHKREQ\")"}, {"\"START   \")", "\"START   \")"}});
    ASSERT_EQ(branches.size(), 2u);
    EXPECT_NE(std::find(branches[0].begin(), branches[0].end(), "\t\ttag='[check patch_new]'"), branches[0].end());
    EXPECT_NE(std::find(branches[1].begin(), branches[1].end(), "\t\ttag='[upg start for passive_nvx]'"),
              branches[1].end());
}

TEST(HandlerHooks, UnhealthyClusterOrUnreadablePeer)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        HAOptions o;
        const char *result, *log, *calls;
    };
    HAOptions degraded, noName, noIp, healthyPrefix;
    degraded.status = "degraded";
    noName.name = "";
    noIp.ip = "";
    healthyPrefix.status = "healthyish";
    // Only the exact status "healthy" counts: "healthyish" is skipped like "degraded", with result
    // 0. A missing peer name or address gives -1, and the calls stop at the failing query.
    const Case cases[] = {
        {"degraded", degraded, "0", "HA is not healthy(degraded), skip run pre hook", "tarqha --status"},
        {"only the exact word", healthyPrefix, "0", "HA is not healthy(healthyish)", "tarqha --status"},
        {"no peer name", noName, "-1", "Failed to get remote host name", "tarqha --status|tarqha --remote-name"},
        {"no peer address", noIp, "-1", "Failed to get remote drbd ip",
         "tarqha --status|tarqha --remote-name|tarqha --remote-drbdip"},
    };
    for (const auto &c : cases) {
        for (bool package : {false, true}) {
            HAOptions o = c.o;
            o.package = package;
            const char *hook = package ? "hook:HookPatchPackageHAHandler" : "hook:HookPatchBuiltinHAHandler";
            auto run = Probe(HAPair(o), hook);
            ASSERT_BUILT(run);
            EXPECT_EQ(run.Step(hook), c.result) << c.name << " " << hook;
            EXPECT_EQ(Calls(run), c.calls) << c.name << " " << hook;
            EXPECT_TRUE(run.result.LogContains(c.log)) << c.name << "\n" << run.result.LogDump();
            // In every case the hook stops before writing the working copy.
            EXPECT_FALSE(run.result.ReadFile("/tmp/ha/handle_ais.sh").has_value()) << c.name;
        }
    }
}

TEST(HandlerHooks, PassiveNodeOrNoClusterRunsNothing)
{
    SANDBOX_OR_SKIP();
    // Drops either the active-role marker, giving a passive node of a running pair, or the running
    // marker, giving no pair. Every hook must return 0 without calling any double.
    for (const char *drop : {"/tmp/ha_role_active", "/tmp/.ha.running"}) {
        Fixture fx = HAPair({});
        std::erase_if(fx.files, [&](const auto &f) { return f.location == drop; });
        // Provides a disk description to copy, since HAPair creates none.
        fx.File("/tmp/ha/info_hd.remote", "disks\n").Dir("/var/lib/ha");
        auto run = Probe(fx, "hook:HookPatchBuiltinHAHandler hook:HookPatchPackageHAHandler "
                             "hook:HookSyncMitigationSetting hook:HookSaveRemoteDiskInfo");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("hook:HookPatchBuiltinHAHandler"), "0") << drop;
        EXPECT_EQ(run.Step("hook:HookPatchPackageHAHandler"), "0") << drop;
        EXPECT_EQ(run.Step("hook:HookSyncMitigationSetting"), "0") << drop;
        EXPECT_EQ(run.Step("hook:HookSaveRemoteDiskInfo"), "0") << drop;
        EXPECT_EQ(Calls(run), "") << drop;
        // The disk description is copied on either node of a running pair.
        EXPECT_EQ(run.result.ReadFile("/var/lib/ha/info_hd.remote").has_value(),
                  std::string(drop) == "/tmp/ha_role_active")
            << drop;
    }
}

// The patched handler at work on the peer: a patch-check request whose
// fields were crafted to run commands must not run them.
TEST(HandlerHooks, PatchCheckBranchTreatsMessageFieldsAsData)
{
    SANDBOX_OR_SKIP();
    HAOptions o;
    o.package = true;
    Fixture fx = HAPair(o);
    // The web API double always allows the upgrade, so the patch-check branch goes on to call
    // tarqupgrade.
    fx.File("/usr/tarq/bin/tarqwebapi", "#!/bin/sh\necho '{\"data\":{\"allow_upgrade\":true},\"success\":true}'\n",
            0755);
    // Records each argument on its own line and fails. The calls then show whether the message's
    // path arrived as one intact argument or was split and expanded by the shell.
    fx.File("/usr/tarq/sbin/tarqupgrade",
            "#!/bin/sh\nfor a in \"$@\"; do echo \"upgrade $a\"; done >> /tmp/calls\nexit 1\n", 0755);
    // This crm_node in /usr/local/bin appends to /tmp/responses the file named after the
    // "--mesg=-fIlE-:" prefix, capturing the response before the handler deletes it.
    fx.File("/usr/local/bin/crm_node",
            "#!/bin/sh\necho \"crm_node $*\" >> /tmp/calls\ncat \"${2#--mesg=-fIlE-:}\" >> /tmp/responses\n", 0755);
    // The path holds command substitution, backticks and a separator. Each would create a
    // /tmp/pwned file if the shell interpreted it.
    const std::string evilPath = "/volume1/$(touch /tmp/pwned1)`touch /tmp/pwned2`;touch /tmp/pwned3.pat";
    fx.File("/tmp/ha/msg.bad-id", "P_CHKREQ1;touch /volume1/x.pat");
    fx.File("/tmp/ha/msg.good-id", "P_CHKREQ     123" + evilPath);
    // Calls are cleared after the hook so only the handler's own calls remain. ls then prints
    // "left <name>" for each leftover file, and none is expected.
    auto run =
        Probe(fx, "hook:HookPatchPackageHAHandler; rm -f /tmp/calls; "
                  "sh /tmp/ha/handle_ais.sh /tmp/ha/msg.bad-id nas-a; "
                  "sh /tmp/ha/handle_ais.sh /tmp/ha/msg.good-id nas-a; "
                  "ls /tmp/pwned1 /tmp/pwned2 /tmp/pwned3 /tmp/ha/patch_check_res.123 2>/dev/null | sed 's/^/left /'");
    ASSERT_BUILT(run);
    ASSERT_EQ(run.Step("hook:HookPatchPackageHAHandler"), "0");
    EXPECT_EQ(run.Step("left"), "<not run>"); // nothing was created, the response is gone
    // tarqupgrade gets the path as one exact argument each time. Exactly one response is sent,
    // addressed to the sender given with the valid message.
    EXPECT_EQ(Calls(run), "upgrade --check-pat|upgrade " + evilPath + "|upgrade --check-pat|upgrade " + evilPath +
                              "|crm_node --node=nas-a --mesg=-fIlE-:/tmp/ha/patch_check_res.123");
    EXPECT_EQ(run.result.ReadFile("/tmp/responses"), "P_CHKRES     1233"); // code 3: the check failed
    EXPECT_FALSE(run.result.ReadFile("/tmp/ha/msg.bad-id").has_value());
    EXPECT_FALSE(run.result.ReadFile("/tmp/ha/msg.good-id").has_value());
    EXPECT_TRUE(run.result.LogContains("invalid requester id")) << run.result.LogDump();
}

TEST(HandlerHooks, PlantedLinkAtTheWorkingCopyIsNotFollowed)
{
    SANDBOX_OR_SKIP();
    Fixture fx = HAPair({});
    // A planted link sits at the working copy's name and points at a file the hook must leave
    // untouched.
    fx.File("/etc/victim", "keep\n").Symlink("/tmp/ha/handle_ais.sh", "/etc/victim");
    auto run = Probe(fx, "hook:HookPatchBuiltinHAHandler; [ -L /tmp/ha/handle_ais.sh ] && echo 'link still'");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("hook:HookPatchBuiltinHAHandler"), "0");
    // After the hook the name is no longer a link, so the hook replaced it rather than writing
    // through it.
    EXPECT_EQ(run.Step("link"), "<not run>");
    EXPECT_EQ(run.result.ReadFile("/etc/victim"), "keep\n");
    EXPECT_EQ(run.result.ReadFile("/tmp/rsync.sent"), run.result.ReadFile("/tmp/ha/handle_ais.sh"));
}

// The passive-start branch on the peer: new HA packages start the passive
// upgrade themselves; older ones get the role, the patch and the fallback.
TEST(HandlerHooks, PassiveStartBranch)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name, *haVersion;
        bool patch;
        const char *calls, *role;
    };
    // The package build after the dash picks the path. Above 556, no role file is written. For
    // 0556 with the patch present, the role file is written and the passive upgrade starts. Older
    // builds without it, and unreadable builds, get the role file, try to apply the patch and
    // unbind when that fails. The unreadable build must not run its embedded command.
    const Case cases[] = {
        {"package build above 556", "2.0.3-0557", true,
         "service stop pkg-ha-passive-prestart|tarqha --passive-upgrade-start", nullptr},
        {"older package, patch present", "2.0.3-0556", true,
         "service stop pkg-ha-passive-prestart|tarqha --passive-upgrade-start", "role=\"passive\"\n"},
        {"older package, no patch, upgrade fails", "2.0.3-0100", false,
         "service stop pkg-ha-passive-prestart|upgrade --apply-pat /run/upd@te.pat|tarqha --unbind-local",
         "role=\"passive\"\n"},
        {"unreadable package build", "2.0.3-x;touch /tmp/pwned", false,
         "service stop pkg-ha-passive-prestart|upgrade --apply-pat /run/upd@te.pat|tarqha --unbind-local",
         "role=\"passive\"\n"},
    };
    for (const auto &c : cases) {
        HAOptions o;
        o.package = true;
        Fixture fx = HAPair(o);
        fx.File("/var/packages/HighAvailability/INFO", std::string("version=\"") + c.haVersion + "\"\n");
        // Release 6.2 with the passive constraint present, so each case shows whether its path
        // removes the constraint.
        fx.Version("majorversion", "6").Version("minorversion", "2").Dir("/var/lib/ha");
        fx.File("/var/lib/ha/upg.passive.constraint", "");
        fx.File("/usr/tarq/sbin/tarqservice", "#!/bin/sh\necho \"service $*\" >> /tmp/calls\n", 0755);
        // The upgrade double always fails, which drives the no-patch path into "tarqha
        // --unbind-local".
        fx.File("/usr/tarq/sbin/tarqupgrade", "#!/bin/sh\necho \"upgrade $*\" >> /tmp/calls\nexit 1\n", 0755);
        if (c.patch)
            fx.File("/upd@te.pat", "patch");
        // The 8-byte tag "START   " selects the passive-start branch of the patched handler.
        fx.File("/tmp/ha/msg", "START   ");
        auto run =
            Probe(fx, "hook:HookPatchPackageHAHandler; rm -f /tmp/calls; "
                      "sh /tmp/ha/handle_ais.sh /tmp/ha/msg nas-a; ls /tmp/pwned 2>/dev/null | sed 's/^/left /'");
        ASSERT_BUILT(run);
        ASSERT_EQ(run.Step("hook:HookPatchPackageHAHandler"), "0") << c.name;
        EXPECT_EQ(Calls(run), c.calls) << c.name;
        EXPECT_EQ(run.Step("left"), "<not run>") << c.name;
        // The role file written on the older path. It stays absent when the package starts the
        // passive upgrade itself.
        const auto role = run.result.ReadFile("/var/lib/ha/ha.upg");
        EXPECT_EQ(role.has_value(), c.role != nullptr) << c.name;
        if (c.role && role) {
            EXPECT_EQ(*role, c.role) << c.name;
        }
        // Release 6.2 drops the passive constraint on the older path only.
        EXPECT_EQ(run.result.ReadFile("/var/lib/ha/upg.passive.constraint").has_value(), c.role == nullptr) << c.name;
    }
}

} // namespace

namespace {

// "/tmp/ha" made first by another user (uid 1000), holding a link to a
// root-only file or a file of that user at the disk description's name:
// nothing is copied (the link would have root copy the file to where others
// may read it), and the log says why.
TEST(SaveRemoteDiskInfo, FolderOfAnotherUserIsNotUsed)
{
    SANDBOX_OR_SKIP();
    const struct {
        const char *what, *plant;
    } cases[] = {
        {"link to a root-only file", "ln -s /etc/victim /tmp/ha/info_hd.remote"},
        {"file of the user", "echo forged > /tmp/ha/info_hd.remote"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        fx.Conf("unique", "tarq_x86_test");
        fx.File("/tmp/.ha.running", "").File("/tmp/ha_role_active", "").Dir("/var/lib/ha");
        // Mode 0600 keeps the file readable only by root, so a copy into /var/lib/ha would expose
        // it.
        fx.File("/etc/victim", "root only\n", 0600);
        // The planting runs as uid 1000 with supplementary groups cleared and creates /tmp/ha
        // world-writable. The probe then runs as root, and only if planting succeeded, so the hook
        // meets a folder owned by that user.
        auto run = updt::test::RunScript(
            fx, std::string("/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups /bin/sh -c "
                            "'mkdir -m 777 /tmp/ha && ") +
                    c.plant + "' && /probe hook:HookSaveRemoteDiskInfo");
        ASSERT_BUILT(run);
        // The hook still returns 0: refusing the folder is logged, not treated as an error.
        EXPECT_EQ(run.Step("hook:HookSaveRemoteDiskInfo"), "0");
        EXPECT_FALSE(run.result.ReadFile("/var/lib/ha/info_hd.remote").has_value())
            << run.result.ReadFile("/var/lib/ha/info_hd.remote").value_or("");
        EXPECT_TRUE(run.result.LogContains("/tmp/ha/info_hd.remote is not used: a folder on the way belongs to "
                                           "another user"))
            << run.result.LogDump();
        EXPECT_TRUE(run.result.LogContains("Failed to copy /tmp/ha/info_hd.remote")) << run.result.LogDump();
    }
}

} // namespace
