// What a local user (uid 1000) can put in "/tmp" before the update's routines
// run as root: the boot mount point, the boot lock, a file root touches. Each
// plant must leave root's work on root's own objects, or fail it with a line
// in the log; never reach elsewhere.
#include <gtest/gtest.h>

#include <string>

#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using updt::test::RunScript;

inline std::string AsUser(const std::string &script)
{
    return "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups /bin/sh -c '" + script + "'";
}

Fixture Appliance()
{
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test").Partition("tarqboot1", 4096).Partition("tarqboot2", 4096);
    fx.File("tarqboot2:/zImage", "kernel-2").File("tarqboot1:/zImage", "kernel-1");
    fx.Volume("/volume1", 16).File("/volume1/data", "user data");
    fx.File("/etc/victim", "root only", 0600);
    return fx;
}

// A link, a file, a FIFO or a folder of the user at "/tmp/bootmnt": before,
// a link made root unmount the volume it pointed to and mount the boot
// partition there, and a file made every boot mount fail. Now the name is
// replaced by a folder of root's and the partition mounted on it.
TEST(PlantedBootMountPoint, IsReplacedByRootsFolder)
{
    SANDBOX_OR_SKIP();
    const struct {
        const char *what, *plant;
    } cases[] = {
        {"link to the data volume", "ln -s /volume1 /tmp/bootmnt"},
        {"link to a dangling name", "ln -s /tmp/elsewhere /tmp/bootmnt"},
        {"regular file", "echo x > /tmp/bootmnt"},
        {"FIFO", "mkfifo /tmp/bootmnt"},
        {"empty folder of the user", "mkdir -m 777 /tmp/bootmnt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = RunScript(Appliance(), AsUser(c.plant) +
                                              " && /usr/bin/timeout 90 /probe boot-mount cat:/tmp/bootmnt/zImage "
                                              "cat:/volume1/data exists:/tmp/elsewhere; "
                                              "echo \"owner $(stat -c %F:%u:%a /tmp/bootmnt)\"; "
                                              "/probe boot-umount bootmnt cat:/volume1/data semval");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("boot-mount"), "0") << run.result.LogDump();
        EXPECT_EQ(run.Step("cat:/tmp/bootmnt/zImage"), "kernel-2");
        EXPECT_EQ(run.Step("cat:/volume1/data"), "user data"); // the volume stayed mounted
        EXPECT_EQ(run.Step("exists:/tmp/elsewhere"), "0");
        EXPECT_EQ(run.Step("owner"), "directory:0:755");
        EXPECT_EQ(run.Step("bootmnt"), "0");
        EXPECT_EQ(run.Step("cat:/volume1/data", 1), "user data");
        EXPECT_EQ(run.Step("semval"), "1");
        EXPECT_TRUE(run.result.LogContains("removed /tmp/bootmnt, which was not a folder of root's"))
            << run.result.LogDump();
        EXPECT_FALSE(run.result.LogContains("removed a stale mount")) << run.result.LogDump();
    }
}

// A folder of the user with content in it is not removed (it is not ours to
// delete): the mount fails with a line saying why, and nothing is mounted.
TEST(PlantedBootMountPoint, FolderWithContentFailsTheMount)
{
    SANDBOX_OR_SKIP();
    auto run = RunScript(Appliance(), AsUser("mkdir /tmp/bootmnt && echo mine > /tmp/bootmnt/f") +
                                          " && /probe boot-mount bootmnt semval cat:/tmp/bootmnt/f");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("boot-mount"), "-1");
    EXPECT_EQ(run.Step("bootmnt"), "0");
    EXPECT_EQ(run.Step("semval"), "1");
    EXPECT_EQ(run.Step("cat:/tmp/bootmnt/f"), "mine");
    EXPECT_TRUE(run.result.LogContains("cannot remove /tmp/bootmnt, which is not a folder of root's"))
        << run.result.LogDump();
}

// Another file system at the mount point is not a stale boot mount: it is
// never unmounted by the clean-up, and the boot partition goes on top.
TEST(PlantedBootMountPoint, OnlyABootPartitionIsUnmountedThere)
{
    SANDBOX_OR_SKIP();
    auto run = RunScript(Appliance(), "mkdir /tmp/bootmnt && mount -t tmpfs -o mode=755 other /tmp/bootmnt && "
                                      "echo other > /tmp/bootmnt/other && /probe boot-mount cat:/tmp/bootmnt/zImage "
                                      "boot-umount cat:/tmp/bootmnt/other boot-umount cat:/tmp/bootmnt/other");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("boot-mount"), "0") << run.result.LogDump();
    EXPECT_EQ(run.Step("cat:/tmp/bootmnt/zImage"), "kernel-2");
    EXPECT_EQ(run.Step("cat:/tmp/bootmnt/other"), "other");
    EXPECT_EQ(run.Step("cat:/tmp/bootmnt/other", 1), "other");
    EXPECT_FALSE(run.result.LogContains("removed a stale mount")) << run.result.LogDump();
}

// The user takes the boot lock's semaphore (its permissions let any user) and
// keeps it. Before, the mount waited forever; now it gives up after the bound
// with the holder's process id in the log and mounts nothing.
TEST(BootLock, HolderThatNeverLetsGoEndsTheWaitWithItsPid)
{
    SANDBOX_OR_SKIP();
    auto run =
        RunScript(Appliance(), AsUser("/probe hold-lock:200") +
                                   " > /tmp/holder & H=$!; "
                                   "until grep -q holder /tmp/holder; do sleep 0.05; done; cat /tmp/holder; "
                                   "/usr/bin/timeout 90 /probe boot-mount bootmnt semval; kill $(cut -f2 /tmp/holder)");
    ASSERT_BUILT(run);
    const std::string holder = run.Step("holder");
    ASSERT_NE(holder, "<not run>") << run.result.Stdout();
    EXPECT_EQ(run.Step("boot-mount"), "-1") << run.result.LogDump();
    EXPECT_EQ(run.Step("bootmnt"), "0");
    EXPECT_EQ(run.Step("semval"), "0"); // still the user's
    EXPECT_TRUE(run.result.LogContains("boot lock still held by process " + holder + " after 60 s, giving up"))
        << run.result.LogDump();
    EXPECT_EQ(run.result.InstallFlag(), 0);
}

// VLIBCFileTouch on a name in "/tmp" where the user left a link: before, root
// created the file the link named; now the name becomes root's own file.
TEST(TouchedName, LinkOfTheUserIsReplacedNotFollowed)
{
    SANDBOX_OR_SKIP();
    for (const char *target : {"/etc/made-by-root", "/etc/victim"}) {
        SCOPED_TRACE(target);
        auto run = RunScript(Appliance(), AsUser(std::string("ln -s ") + target + " /tmp/tarq_exp_fw_updated") +
                                              " && /probe touch:/tmp/tarq_exp_fw_updated exists:/etc/made-by-root "
                                              "cat:/etc/victim; echo \"owner $(stat -c %F:%u:%h "
                                              "/tmp/tarq_exp_fw_updated)\"");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("touch:/tmp/tarq_exp_fw_updated"), "0");
        EXPECT_EQ(run.Step("exists:/etc/made-by-root"), "0");
        EXPECT_EQ(run.Step("cat:/etc/victim"), "root only");
        EXPECT_EQ(run.Step("owner"), "regular empty file:0:1");
    }
}

} // namespace
