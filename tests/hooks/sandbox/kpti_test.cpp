// Synchronising the mitigation setting to the peer: the local web API answer,
// the request sent as a cluster message, and the peer's answer file, which a
// peer double writes after a delay. The case without any answer waits the
// full 42 tests of 250 ms, so it runs beside the others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include <future>

#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using updt::test::ProbeRun;
using updt::test::RunScript;

// The local web API answer with the mitigation on. The hook reads
// `data.enable_spectre_meltdown_mitigation` from it and forwards the value, so cases built on it
// expect `enable_spectre_meltdown_mitigation=true` in the message to the peer.
constexpr const char *kEnabled = R"({"data":{"enable_spectre_meltdown_mitigation":true},"success":true})";

// Peer describes how the `crm_node` double behaves. `delay` is pasted into the script as the
// argument of `sleep`. `answer` is written verbatim inside single quotes, so it must not contain a
// single quote.
struct Peer {
    bool answers = true;
    std::string delay = "1";
    std::string answer = R"({"success": true})";
};

// The active node of a pair with a passive server, built-in HA.
Fixture Pair(const std::string &webapi, const Peer &peer, bool twoNodes = true, bool support = true)
{
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test").Dir("/var/run").Dir("/tmp/ha");
    // Without this setting the hook logs "Do not support KPTI", returns 0 and calls nothing.
    if (support)
        fx.Conf("support_spectre_meltdown_mitigation", "yes");
    fx.File("/tmp/.ha.running", "").File("/tmp/ha_role_active", "");
    // With one node listed here and in `ha.conf`, the hook finds no passive server and skips
    // before any call.
    fx.File("/tmp/ha/ha_node_status", twoNodes ? "nas-a: ONLINE\nnas-b: ONLINE\n" : "nas-a: ONLINE\n");
    fx.File("/usr/tarq/etc/packages/HighAvailability/ha.conf",
            twoNodes ? "node_a_hostname=\"nas-a\"\nnode_b_hostname=\"nas-b\"\n" : "node_a_hostname=\"nas-a\"\n");
    // Every double appends its arguments to `/tmp/calls`, so the test can check which commands ran
    // and in what order.
    fx.File("/usr/tarq/tarqha/sbin/tarqha",
            "#!/bin/sh\necho \"tarqha $*\" >> /tmp/calls\n[ \"$1\" = --remote-name ] && echo nas-b\n"
            // The handler hooks of a full pre phase leave a degraded pair alone.
            "[ \"$1\" = --status ] && echo degraded\nexit 0\n",
            0755);
    // The heredoc delimiter is quoted, so the shell leaves `$`, backslashes and quotes in the JSON
    // as they are.
    fx.File("/usr/tarq/bin/tarqwebapi",
            "#!/bin/sh\necho \"webapi $*\" >> /tmp/calls\ncat <<'END'\n" + webapi + "\nEND\n", 0755);
    std::string crm = "#!/bin/sh\necho \"crm_node $*\" >> /tmp/calls\n";
    // The message is `$4` (after `--node nas-b --mesg`). Its columns 9 to 16 hold the hook's pid
    // padded with spaces. For example, `API_REQ     4321--exec ...` yields `4321`, so the answer
    // file carries the hook's own pid. The answer goes to a `.tmp` file first and is then renamed,
    // so the hook never reads a half-written answer. The subshell's streams are redirected so the
    // sleeping child does not hold `crm_node`'s output open.
    if (peer.answers)
        crm += "pid=$(printf '%s' \"$4\" | cut -c9-16 | tr -d ' ')\n"
               "( sleep " +
               peer.delay + "; printf '%s' '" + peer.answer +
               "' > /tmp/ha/ha.webapi.return.$pid.tmp; mv /tmp/ha/ha.webapi.return.$pid.tmp "
               "/tmp/ha/ha.webapi.return.$pid ) </dev/null >/dev/null 2>&1 &\n";
    fx.File("/usr/bin/crm_node", crm, 0755);
    return fx;
}

// The cluster daemons' pid files name the shell, so the cluster counts as up.
ProbeRun Probe(const Fixture &fx, const std::string &steps)
{
    // The sed prefix turns each logged command into a step named `call`, which `Calls` picks out.
    // The `-f` test keeps a run with no calls from printing anything.
    return RunScript(fx, "echo $$ > /var/run/corosync.pid; echo $$ > /var/run/pacemaker.pid; /probe " + steps +
                             "; wait; [ -f /tmp/calls ] && sed 's/^/call /' /tmp/calls");
}

std::vector<std::string> Calls(const ProbeRun &run)
{
    std::vector<std::string> calls;
    for (const auto &[step, value] : run.steps)
        if (step == "call")
            calls.push_back(value);
    return calls;
}

TEST(SyncMitigationSetting, PeerAnswers)
{
    SANDBOX_OR_SKIP();
    // No answer at all: 42 tests, 250 ms apart. Runs while the others do.
    Peer silent;
    silent.answers = false;
    // The silent peer runs the whole pre phase on its own thread, so the hook's failure becomes a
    // hard pre-hook error. Its full wait of 42 tests at 250 ms overlaps the cases below.
    auto noAnswer = std::async(
        std::launch::async, [&] { return Probe(Pair(kEnabled, silent).Version("buildnumber", "24000"), "run-pre"); });

    struct Case {
        const char *name;
        std::string webapi;
        Peer peer;
        // `result` is the hook's return value as printed by the probe. `log` is a substring the
        // log must contain. `flag` is the value sent to the peer.
        const char *result, *log, *flag;
    };
    Peer refused, garbage;
    // A well-formed refusal and an unparsable answer both make the hook return -1 and log the raw
    // answer after "WebAPI failure:".
    refused.answer = R"({"success": false, "error": {"code": 105}})";
    garbage.answer = "not json";
    const Case cases[] = {
        {"answer within the tests", kEnabled, {}, "0", "Succeeded in synchronizing KPTI setting", "true"},
        {"disabled locally",
         R"({"data":{"enable_spectre_meltdown_mitigation":false}})",
         {},
         "0",
         "KPTI setting: disabled",
         "false"},
        {"peer refuses", kEnabled, refused, "-1", "WebAPI failure: {\"success\": false", "true"},
        {"peer answers garbage", kEnabled, garbage, "-1", "WebAPI failure: not json", "true"},
    };
    for (const auto &c : cases) {
        auto run = Probe(Pair(c.webapi, c.peer), "hook:HookSyncMitigationSetting");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("hook:HookSyncMitigationSetting"), c.result) << c.name;
        EXPECT_TRUE(run.result.LogContains(c.log)) << c.name << "\n" << run.result.LogDump();
        const auto calls = Calls(run);
        // Each case makes exactly three calls in a fixed order: the local get, the remote-name
        // lookup, then the message to the peer.
        ASSERT_EQ(calls.size(), 3u) << c.name;
        EXPECT_EQ(calls[0], "webapi --exec api=TARQ.Core.Hardware.SpectreMeltdown method=get version=1");
        EXPECT_EQ(calls[1], "tarqha --remote-name");
        // "API_REQ", the hook's process id in 8 columns, then the call.
        EXPECT_THAT(calls[2], ::testing::MatchesRegex("crm_node --node nas-b --mesg API_REQ  *[0-9]+--exec "
                                                      "api=TARQ.Core.Hardware.SpectreMeltdown method=set version=1 "
                                                      "enable_spectre_meltdown_mitigation=" +
                                                      std::string(c.flag)))
            << c.name;
        // The regex accepts any run of spaces and digits, so this length pins the pid field to 8
        // columns. Any pid padded to 8 columns gives the same length as `API_REQ 12345678`, which
        // has no space before `--exec`.
        EXPECT_EQ(calls[2].size(), std::string("crm_node --node nas-b --mesg API_REQ 12345678").size() +
                                       std::string("--exec api=TARQ.Core.Hardware.SpectreMeltdown method=set "
                                                   "version=1 enable_spectre_meltdown_mitigation=")
                                           .size() +
                                       strlen(c.flag))
            << c.name;
    }

    // `get` blocks until the silent run has used up all its tests.
    auto run = noAnswer.get();
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("run-pre"), "255");
    EXPECT_TRUE(run.result.LogContains("No response: /tmp/ha/ha.webapi.return.")) << run.result.LogDump();
    EXPECT_TRUE(run.result.LogContains("Failed to set remote KPTI"));
    EXPECT_TRUE(run.result.LogContains("upgrade flow is interruptted by hard type pre-hook, err=255"));
}

TEST(SyncMitigationSetting, NothingToSynchronise)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        bool twoNodes, support;
        const char *log;
        size_t calls;
    };
    const Case cases[] = {
        {"no passive server", false, true, "Cluster without passive server, skip synchronizing KPTI setting", 0},
        {"model without support", true, false, "Do not support KPTI", 0},
    };
    for (const auto &c : cases) {
        auto run = Probe(Pair(kEnabled, {}, c.twoNodes, c.support), "hook:HookSyncMitigationSetting");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("hook:HookSyncMitigationSetting"), "0") << c.name;
        EXPECT_TRUE(run.result.LogContains(c.log)) << c.name << "\n" << run.result.LogDump();
        EXPECT_EQ(Calls(run).size(), c.calls) << c.name;
    }
}

TEST(SyncMitigationSetting, MalformedLocalAnswer)
{
    SANDBOX_OR_SKIP();
    for (const char *webapi : {"not json", R"({"data":{"enable_spectre_meltdown_mitigation":"yes"}})",
                               R"({"data":[true]})", R"([{"data":{"enable_spectre_meltdown_mitigation":true}}])", ""}) {
        auto run = Probe(Pair(webapi, {}), "hook:HookSyncMitigationSetting");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("hook:HookSyncMitigationSetting"), "-1") << webapi;
        EXPECT_TRUE(run.result.LogContains("Failed to check KPTI resposne")) << webapi;
        EXPECT_TRUE(run.result.LogContains("Failed to get local KPTI setting")) << webapi;
        // Only the local get ran: the hook stops before asking for the remote name.
        EXPECT_EQ(Calls(run).size(), 1u) << webapi; // the peer was not asked
    }
}

} // namespace
