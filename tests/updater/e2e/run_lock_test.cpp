// One changing run of the updater at a time, with real processes in the
// appliance sandbox: while a normal update holds its run lock (in the 5-second
// wait before its first verification, progress "P:60"), every run mode that
// changes the appliance is refused at once with 31 and writes nothing, and a
// holder killed with SIGKILL leaves no lock behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarq/sandbox.h"
#include "update_appliance.h"

namespace {

using tarq::test::kOldKernel;
using tarq::test::UpdateAppliance;

constexpr const char *kUpdater = "/volume1/upd@te/updater";
constexpr const char *kSuccess = "Congratulations!! The update has been completed!! Do configupdate when next bootup.";

// Waits (at most 60 s) until the progress file starts with `entry`.
std::string WaitFor(const std::string &entry)
{
    return "n=0; until grep -q '^" + entry +
           ":' /tmp/update.progress 2>/dev/null; do "
           "n=$((n+1)); [ $n -gt 3000 ] && break; sleep 0.02; done; ";
}

struct Second {
    const char *what;
    const char *args;
    int status;
};

// Run modes that change something are refused; help is not a change.
const Second kSeconds[] = {
    {"normal update", "-v /volume1", 31},
    {"small update", "-r /volume1", 31},
    {"BIOS only", "-b /volume1/upd@te", 31},
    {"factory partition only", "-f /volume1/upd@te", 31},
    {"pre hooks", "-k pre", 31},
    {"post hooks", "-k post", 31},
    {"help", "-h", 0},
};

TEST(RunLock, ChangingRunsAreRefusedWhileAnUpdateRuns)
{
    const std::string why = tarq::sandbox::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    UpdateAppliance a;
    std::string err;
    ASSERT_TRUE(a.Build(&err)) << err;

    // The first update in the background; each second run is framed by copies
    // of the progress file, and its exit status is kept.
    std::string script = "cd /start 2>/dev/null; " + std::string(kUpdater) +
                         " -v /volume1 & first=$!; "
                         "echo $first > /tmp/first.pid; " +
                         WaitFor("P:60");
    for (size_t i = 0; i < std::size(kSeconds); ++i) {
        const std::string n = std::to_string(i);
        script += "cp /tmp/update.progress /tmp/before." + n + "; " + kUpdater + " " + kSeconds[i].args +
                  " >/dev/null 2>&1; echo $? > /tmp/status." + n + "; cp /tmp/update.progress /tmp/after." + n + "; ";
    }
    script += "wait $first; echo $? > /tmp/first.status";
    tarq::sandbox::Result r = tarq::sandbox::Run(a.fx, {"/bin/sh", "-c", script});
    ASSERT_EQ(r.SetupError(), "") << r.Stderr();
    const std::string log = r.LogDump();

    const std::string pid = r.ReadFile("/tmp/first.pid").value_or("?\n");
    const std::string holder = "another update is running (pid " + pid.substr(0, pid.size() - 1) +
                               " holds /run/tarqupdate.lock): this one does not start";
    int refused = 0;
    for (size_t i = 0; i < std::size(kSeconds); ++i) {
        const Second &s = kSeconds[i];
        SCOPED_TRACE(s.what);
        const std::string n = std::to_string(i);
        EXPECT_EQ(r.ReadFile("/tmp/status." + n), std::to_string(s.status) + "\n") << log;
        // Byte for byte the entry of the running update: nothing written over it.
        const auto before = r.ReadFile("/tmp/before." + n);
        EXPECT_EQ(before.value_or("").substr(0, 5), "P:60:");
        EXPECT_EQ(r.ReadFile("/tmp/after." + n), before);
        refused += s.status == 31;
    }
    int lines = 0;
    for (const auto &l : r.Log())
        lines += l.text.find(holder) != std::string::npos;
    EXPECT_EQ(lines, refused) << holder << "\n" << log;

    // The first update went on undisturbed.
    EXPECT_EQ(r.ReadFile("/tmp/first.status"), "0\n") << log;
    EXPECT_EQ(r.ReadFile("/tmp/update.progress").value_or("").substr(0, 4), "R:0:");
    EXPECT_EQ(r.ReadFile("tarqboot2:/zImage"), a.patch.zImage);
    EXPECT_TRUE(r.LogContains(kSuccess)) << log;
    // One success: no refused run got as far as an update of its own.
    int successes = 0;
    for (const auto &l : r.Log())
        successes += l.text.find(kSuccess) != std::string::npos;
    EXPECT_EQ(successes, 1) << log;
    EXPECT_FALSE(r.LogContains("fail to upgrade BIOS")) << log;
    EXPECT_EQ(r.InstallFlag(), 0);
}

TEST(RunLock, AHolderKilledWithSigkillLeavesNoLock)
{
    const std::string why = tarq::sandbox::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    UpdateAppliance a;
    std::string err;
    ASSERT_TRUE(a.Build(&err)) << err;

    // Killed in the wait after its first install, with boot partition 2 not
    // mounted; the lock file still names the dead holder when the retry starts.
    const std::string script = "cd /start 2>/dev/null; " + std::string(kUpdater) + " -v /volume1 & first=$!; " +
                               WaitFor("P:60") +
                               "kill -KILL $first; wait $first; echo $? > /tmp/first.status; "
                               "echo $first > /tmp/first.pid; cp /run/tarqupdate.lock /tmp/lock.before; " +
                               kUpdater + " -v /volume1; echo $? > /tmp/retry.status";
    tarq::sandbox::Result r = tarq::sandbox::Run(a.fx, {"/bin/sh", "-c", script});
    ASSERT_EQ(r.SetupError(), "") << r.Stderr();
    const std::string log = r.LogDump();

    EXPECT_EQ(r.ReadFile("/tmp/first.status"), "137\n") << log; // 128 + SIGKILL
    const std::string pid = r.ReadFile("/tmp/first.pid").value_or("?\n");
    const std::string lockBefore = r.ReadFile("/tmp/lock.before").value_or("");
    EXPECT_EQ(lockBefore.find_first_not_of(' '), lockBefore.size() - pid.size()) << lockBefore;
    EXPECT_EQ(lockBefore.substr(lockBefore.size() - pid.size()), pid);
    EXPECT_EQ(r.ReadFile("/tmp/retry.status"), "0\n") << log;
    EXPECT_FALSE(r.LogContains("another update is running")) << log;
    EXPECT_EQ(r.ReadFile("/tmp/update.progress").value_or("").substr(0, 4), "R:0:");
    EXPECT_EQ(r.ReadFile("tarqboot2:/zImage"), a.patch.zImage);
    EXPECT_NE(r.ReadFile("tarqboot2:/zImage"), kOldKernel);
}

// A lock file left readable by everyone (as older versions made it) is a
// lock any user can take and keep, so that every later update ends with 31.
// The first changing run narrows it to 0600: afterwards another user (uid
// 65534) cannot open it, and the run after that starts normally.
TEST(RunLock, AnotherUserCannotTakeTheLock)
{
    const std::string why = tarq::sandbox::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    UpdateAppliance a;
    std::string err;
    ASSERT_TRUE(a.Build(&err)) << err;
    a.fx.File("/run/tarqupdate.lock", "     12345\n", 0644);

    const std::string asUser = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string script =
        asUser + "/usr/bin/flock -n -x /run/tarqupdate.lock true; echo $? > /tmp/user.before; " + kUpdater +
        " -k pre; echo $? > /tmp/first.status; stat -c '%a %u' /run/tarqupdate.lock > /tmp/lock.mode; " + asUser +
        "/usr/bin/flock -n -x /run/tarqupdate.lock true 2>/tmp/user.err; echo $? > /tmp/user.after; " + kUpdater +
        " -k pre; echo $? > /tmp/second.status";
    tarq::sandbox::Result r = tarq::sandbox::Run(a.fx, {"/bin/sh", "-c", script});
    ASSERT_EQ(r.SetupError(), "") << r.Stderr();
    const std::string log = r.LogDump();

    EXPECT_EQ(r.ReadFile("/tmp/user.before"), "0\n"); // the old file: any user could lock it
    EXPECT_EQ(r.ReadFile("/tmp/first.status"), "0\n") << log;
    EXPECT_EQ(r.ReadFile("/tmp/lock.mode"), "600 0\n");
    EXPECT_NE(r.ReadFile("/tmp/user.after"), "0\n");
    EXPECT_NE(r.ReadFile("/tmp/user.err").value_or("").find("Permission denied"), std::string::npos)
        << r.ReadFile("/tmp/user.err").value_or("");
    EXPECT_EQ(r.ReadFile("/tmp/second.status"), "0\n") << log;
    EXPECT_FALSE(r.LogContains("another update is running")) << log;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
