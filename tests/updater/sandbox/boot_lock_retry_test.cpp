// A local user (uid 65534) takes the boot lock's semaphore, which any user
// may, and keeps it; root mounts a boot partition with retries meanwhile.
// Its own program, so that CTest runs its minute of waiting beside others.
#include <gtest/gtest.h>

#include <string>

#include "planted_names.h"
#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using updt::test::AsOtherUser;
using updt::test::RunScript;

Fixture BootPartitions()
{
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test").Partition("tarqboot1", 4096).Partition("tarqboot2", 4096);
    fx.File("tarqboot2:/zImage", "kernel-2").File("tarqboot1:/zImage", "kernel-1");
    return fx;
}

// The same holder against a mount with retries: before, each of the five
// attempts waited the whole minute for it (five minutes, past the bound
// below). Now the first attempt waits and names it; the four others find the
// same process still holding the lock and give up at once, naming it too.
// Nothing is mounted and neither boot partition changes.
TEST(BootLock, RetriesDoNotWaitAgainForTheHolderThatOutlastedAWait)
{
    SANDBOX_OR_SKIP();
    auto run =
        RunScript(BootPartitions(), AsOtherUser("/probe hold-lock:200") +
                                        " > /tmp/holder & H=$!; "
                                        "until grep -q holder /tmp/holder; do sleep 0.05; done; cat /tmp/holder; "
                                        "sha256sum /dev/tarqboot1 /dev/tarqboot2 > /tmp/boot.before; "
                                        "/usr/bin/timeout 150 /probe boot-mount-retry bootmnt semval; "
                                        "sha256sum /dev/tarqboot1 /dev/tarqboot2 > /tmp/boot.after; "
                                        "kill $(cut -f2 /tmp/holder)");
    ASSERT_BUILT(run);
    const std::string holder = run.Step("holder");
    ASSERT_NE(holder, "<not run>") << run.result.Stdout();
    EXPECT_EQ(run.Step("boot-mount-retry"), "0") << run.result.LogDump(); // 0: every attempt failed
    EXPECT_EQ(run.Step("bootmnt"), "0");
    EXPECT_EQ(run.Step("semval"), "0"); // still the user's
    int waited = 0, notAgain = 0;
    for (const auto &l : run.result.Log()) {
        waited +=
            l.text.find("boot lock still held by process " + holder + " after 60 s, giving up") != std::string::npos;
        notAgain +=
            l.text.find("boot lock still held by process " + holder +
                        ", which outlasted an earlier wait of this mount: not waiting again") != std::string::npos;
    }
    EXPECT_EQ(waited, 1) << run.result.LogDump();
    EXPECT_EQ(notAgain, 4) << run.result.LogDump();
    const auto before = run.result.ReadFile("/tmp/boot.before");
    ASSERT_TRUE(before.has_value());
    EXPECT_NE(before->find("/dev/tarqboot2"), std::string::npos);
    EXPECT_EQ(run.result.ReadFile("/tmp/boot.after"), before);
    EXPECT_EQ(run.result.InstallFlag(), 0);
}

} // namespace
