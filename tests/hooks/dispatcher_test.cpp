// The hook dispatcher: which entries run for a build number, how hard and
// soft failures end a phase, and what a hook that crashes reports. Actions
// run in child processes, so they record their runs in a file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "log_capture.h"
#include "updater/hooks.h"

namespace {

std::string gRecord; // file the actions append their names to

int32_t Record(const char *name, int32_t result)
{
    FILE *f = fopen(gRecord.c_str(), "a");
    if (f != nullptr) {
        fprintf(f, "%s\n", name);
        fclose(f);
    }
    return result;
}

int32_t OkA() { return Record("A", 0); }
int32_t OkB() { return Record("B", 0); }
int32_t OkC() { return Record("C", 0); }
int32_t Fails() { return Record("F", -1); }
int32_t Returns56() { return Record("V", 56); }
int32_t Crashes()
{
    Record("X", 0);
    abort();
}
int32_t Killed()
{
    Record("K", 0);
    raise(SIGKILL);
    return 0;
}

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hook-record.XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        gRecord = tmpl;
    }
    void TearDown() override { unlink(gRecord.c_str()); }

    // The names the actions recorded, in run order ("ABC").
    static std::string Ran()
    {
        std::ifstream in(gRecord);
        std::string all, line;
        while (std::getline(in, line))
            all += line;
        return all;
    }
    static void Clear() { std::ofstream(gRecord, std::ios::trunc); }

    tarq::test::LogCapture log;
};

TEST_F(Dispatcher, VersionedEntriesRunWhileTheBuildIsNotNewer)
{
    // The versions of the two versioned pre-update hooks.
    const HookEntry table[] = {
        {0, OkA, UPDT_HOOK_HARD},
        {23722, OkB, UPDT_HOOK_SOFT},
        {25000, OkC, UPDT_HOOK_HARD},
        {0, nullptr, 0},
    };
    const struct {
        uint32_t build;
        const char *ran;
    } cases[] = {
        {0, "ABC"}, // no build number: every hook runs
        {23722, "ABC"}, {23723, "AC"}, {25000, "AC"}, {25001, "A"},
    };
    for (const auto &c : cases) {
        Clear();
        EXPECT_EQ(UPDTRunHookTable(table, UPDT_HOOK_PRE, c.build), 0) << c.build;
        EXPECT_EQ(Ran(), c.ran) << c.build;
    }
    EXPECT_TRUE(log.Contains("execute hook action for version: 25000")) << log.Dump();
}

TEST_F(Dispatcher, PrePhaseStopsAtTheFirstFailingHardHook)
{
    const struct {
        const char *name;
        HookEntry table[4];
        int result;
        const char *ran;
    } cases[] = {
        {"hard -1 becomes 255",
         {{0, OkA, UPDT_HOOK_HARD}, {0, Fails, UPDT_HOOK_HARD}, {0, OkB, UPDT_HOOK_HARD}, {0, nullptr, 0}},
         255,
         "AF"},
        {"hard status passes through",
         {{0, Returns56, UPDT_HOOK_HARD}, {0, OkA, UPDT_HOOK_HARD}, {0, nullptr, 0}, {}},
         56,
         "V"},
        {"soft failure is ignored",
         {{0, OkA, UPDT_HOOK_HARD}, {300, Fails, UPDT_HOOK_SOFT}, {0, OkB, UPDT_HOOK_HARD}, {0, nullptr, 0}},
         0,
         "AFB"},
        {"skipped hard hook does not fail",
         {{100, Fails, UPDT_HOOK_HARD}, {0, OkA, UPDT_HOOK_HARD}, {0, nullptr, 0}, {}},
         0,
         "A"},
    };
    for (const auto &c : cases) {
        Clear();
        EXPECT_EQ(UPDTRunHookTable(c.table, UPDT_HOOK_PRE, 200), c.result) << c.name;
        EXPECT_EQ(Ran(), c.ran) << c.name;
    }
    EXPECT_TRUE(log.Contains("upgrade flow is interruptted by hard type pre-hook, err=255")) << log.Dump();
    EXPECT_TRUE(log.Contains("failed to execute action: 300")) << log.Dump();
}

TEST_F(Dispatcher, PostPhaseLogsFailuresAndGoesOn)
{
    const HookEntry table[] = {
        {0, Fails, UPDT_HOOK_HARD},
        {0, OkA, UPDT_HOOK_HARD},
        {0, nullptr, 0},
    };
    EXPECT_EQ(UPDTRunHookTable(table, UPDT_HOOK_POST, 30000), 0);
    EXPECT_EQ(Ran(), "FA");
    int failures = 0;
    for (const auto &l : log.Lines())
        failures += l.text.find("post-hook of version 0 failed, err=255") != std::string::npos;
    EXPECT_EQ(failures, 1) << log.Dump();
}

// A hook that dies by a signal has not done its work: it must count as a
// failure (128 + signal, as shells report it) and stop the pre phase.
TEST_F(Dispatcher, CrashedHookIsAFailureNamingTheSignal)
{
    EXPECT_EQ(UPDTRunIsolated(Crashes), 128 + SIGABRT);
    EXPECT_TRUE(log.Contains("hook ended by signal 6 (SIGABRT)")) << log.Dump();
    EXPECT_EQ(UPDTRunIsolated(Killed), 128 + SIGKILL);

    Clear();
    const HookEntry table[] = {
        {0, Crashes, UPDT_HOOK_HARD},
        {0, OkA, UPDT_HOOK_HARD},
        {0, nullptr, 0},
    };
    EXPECT_EQ(UPDTRunHookTable(table, UPDT_HOOK_PRE, 0), 128 + SIGABRT);
    EXPECT_EQ(Ran(), "X");
}

TEST_F(Dispatcher, ExitCodesOfTheChildComeBack)
{
    EXPECT_EQ(UPDTRunIsolated(OkA), 0);
    EXPECT_EQ(UPDTRunIsolated(Fails), 255);
    EXPECT_EQ(UPDTRunIsolated(Returns56), 56);
    // The action ran in another process: our own state is untouched.
    EXPECT_EQ(Ran(), "AFV");
}

} // namespace
