// Boot partitions, their lock and the system partition, on real loop
// devices, a real System V semaphore and the kernel's writer count.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "planted_names.h"
#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using updt::test::AsOtherUser;
using updt::test::RunProbe;
using updt::test::RunScript;

// Each boot partition holds a different zImage, so reading it shows which one is mounted:
// boot-mount should give kernel-2 and factory-mount kernel-1.
Fixture BootFixture()
{
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test").Partition("tarqboot1", 4096).Partition("tarqboot2", 4096);
    fx.File("tarqboot2:/zImage", "kernel-2").File("tarqboot1:/zImage", "kernel-1");
    return fx;
}

TEST(BootPartition, MountTakesTheLockAndUnmountGivesItBackOnce)
{
    SANDBOX_OR_SKIP();
    // Repeated unmounts must neither give the semaphore back twice nor
    // lower the writer count below where it started.
    auto run = RunProbe(BootFixture(), {"boot-mount", "semval", "cat:/tmp/bootmnt/zImage", "boot-umount", "bootmnt",
                                        "boot-umount", "boot-umount-retry", "semval", "factory-mount",
                                        "cat:/tmp/bootmnt/zImage", "factory-umount", "semval"});
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("boot-mount"), "0");
    // While mounted, the semaphore reads 0, so the mount holds the lock.
    EXPECT_EQ(run.Step("semval"), "0");
    EXPECT_EQ(run.Step("cat:/tmp/bootmnt/zImage"), "kernel-2");
    EXPECT_EQ(run.Step("bootmnt"), "0");
    EXPECT_EQ(run.Step("boot-umount-retry"), "1");
    // Step(name, n) reads the n-th occurrence of a step, counting from 0. After three unmounts the
    // semaphore is 1 and no higher, so it was given back once.
    EXPECT_EQ(run.Step("semval", 1), "1");
    // factory-mount reaches the other partition, tarqboot1.
    EXPECT_EQ(run.Step("cat:/tmp/bootmnt/zImage", 1), "kernel-1");
    EXPECT_EQ(run.Step("semval", 2), "1");
    EXPECT_EQ(run.result.InstallFlag(), 0);
    EXPECT_EQ(run.result.ExitStatus(), 0) << run.result.Stdout();
}

TEST(BootPartition, SecondProcessWaitsUntilTheFirstUnmounts)
{
    SANDBOX_OR_SKIP();
    // The first process holds the lock through its sleep. The second waits for /tmp/p1-in, so it
    // asks for the lock only while the first holds it. The first's output is printed only after
    // wait, so the second's lines come first.
    auto run = RunScript(BootFixture(),
                         "/probe boot-mount touch:/tmp/p1-in sleep:300 touch:/tmp/p1-out boot-umount > /tmp/p1 & "
                         "/probe wait-for:/tmp/p1-in boot-mount exists:/tmp/p1-out boot-umount; wait; cat /tmp/p1");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("wait-for:/tmp/p1-in"), "0");
    // When the second process got the lock, the first had finished.
    EXPECT_EQ(run.Step("exists:/tmp/p1-out"), "1");
    EXPECT_EQ(run.Step("boot-mount"), "0");
    EXPECT_EQ(run.Step("boot-mount", 1), "0");
    EXPECT_EQ(run.result.InstallFlag(), 0);
}

TEST(BootPartition, KilledHolderGivesTheSemaphoreBack)
{
    SANDBOX_OR_SKIP();
    // The holder is killed with SIGKILL after mounting, so it never unmounts. The third probe then
    // inspects what the next holder finds.
    auto run = RunScript(BootFixture(), "/probe boot-mount touch:/tmp/in sleep:60000 & P=$!; "
                                        "/probe wait-for:/tmp/in; kill -9 $P; wait; "
                                        "/probe bootmnt semval boot-mount boot-umount semval bootmnt");
    ASSERT_BUILT(run);
    // The semaphore is available again although its holder never released it.
    EXPECT_EQ(run.Step("semval"), "1");
    // The dead holder's mount is still there; the next holder removes it
    // rather than failing on it or mounting over it.
    EXPECT_EQ(run.Step("bootmnt"), "1");
    EXPECT_EQ(run.Step("boot-mount"), "0") << run.result.LogDump();
    EXPECT_EQ(run.Step("semval", 1), "1");
    // After its own unmount, the next holder leaves nothing mounted at /tmp/bootmnt.
    EXPECT_EQ(run.Step("bootmnt", 1), "0");
    EXPECT_TRUE(run.result.LogContains("removed a stale mount of /tmp/bootmnt"));
    // The kernel's writer count is not undone for a dead holder.
    EXPECT_EQ(run.result.InstallFlag(), 1);
}

TEST(BootPartition, FailedMountsLeaveNothingMountedOrHeld)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        std::string prepare; // shell run before the probe
        bool raw;            // partition without a file system
        const char *logged;  // expected log text, nullptr: none about the mount
    };
    const Case cases[] = {
        {"unformatted", "", true, "failed to mount boot device /dev/tarqboot2 /tmp/bootmnt (errno:"},
        // A device held open exclusively is busy: no second try as vfat, no message.
        {"busy",
         "python3 -c 'import os,time; os.open(\"/dev/tarqboot2\", os.O_RDONLY|os.O_EXCL); "
         "open(\"/tmp/held\",\"w\").close(); time.sleep(30)' & /probe wait-for:/tmp/held >/dev/null; ",
         false, nullptr},
    };
    for (const auto &c : cases) {
        Fixture fx;
        fx.Conf("unique", "tarq_x86_test").Partition("tarqboot2", 4096, c.raw ? "raw" : "ext2");
        auto run = RunScript(fx, c.prepare + "/probe boot-mount bootmnt semval boot-umount boot-mount-retry");
        ASSERT_BUILT(run);
        // A failed mount returns -1, leaves nothing mounted and gives the lock back (semval 1).
        // The retrying mount fails as well and reports 0.
        EXPECT_EQ(run.Step("boot-mount"), "-1") << c.name;
        EXPECT_EQ(run.Step("bootmnt"), "0") << c.name;
        EXPECT_EQ(run.Step("semval"), "1") << c.name;
        EXPECT_EQ(run.Step("boot-mount-retry"), "0") << c.name;
        EXPECT_EQ(run.result.InstallFlag(), 0) << c.name;
        if (c.logged) {
            EXPECT_TRUE(run.result.LogContains(c.logged)) << c.name << run.result.LogDump();
        } else {
            EXPECT_FALSE(run.result.LogContains("failed to mount boot device")) << c.name << run.result.LogDump();
        }
    }
}

TEST(BootPartition, VfatPartitionMountsAtTheSecondAttempt)
{
    SANDBOX_OR_SKIP();
    {
        // /proc/filesystems has one file system per line, with a tab before each name (after nodev
        // for virtual ones). "\tvfat\n" therefore matches vfat exactly.
        std::ifstream fs("/proc/filesystems");
        const std::string known((std::istreambuf_iterator<char>(fs)), std::istreambuf_iterator<char>());
        if (known.find("\tvfat\n") == std::string::npos)
            GTEST_SKIP() << "this kernel has no vfat file system";
    }
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test").Partition("tarqboot1", 4096, "raw");
    // Exit status 77 marks a missing mkfs.vfat, so the test can skip instead of failing.
    auto run = RunScript(fx, "command -v mkfs.vfat >/dev/null || { echo no-mkfs.vfat; exit 77; }; "
                             "mkfs.vfat /dev/tarqboot1 >/dev/null && /probe factory-mount bootmnt factory-umount");
    ASSERT_BUILT(run);
    if (run.result.ExitStatus() == 77)
        GTEST_SKIP() << "mkfs.vfat is not installed";
    EXPECT_EQ(run.Step("factory-mount"), "0");
    // This is read before factory-umount, so 1 means the vfat partition was mounted.
    EXPECT_EQ(run.Step("bootmnt"), "1");
    EXPECT_EQ(run.result.InstallFlag(), 0);
}

TEST(BootPartition, DevicesFollowTheModel)
{
    SANDBOX_OR_SKIP();
    struct Case {
        std::vector<std::pair<std::string, std::string>> conf;
        const char *sysDev; // result of disk_sys_device_path_get
        const char *bootPartition;
    };
    // ali_nvx matches only lowercase yes: Yes falls back to /dev/sda1 and tarqboot2. supportraid
    // matches YES and moves the system device to /dev/md0. supportsas gives -1 for the system
    // device, yet boot-mount still finds tarqboot2.
    const Case cases[] = {
        {{{"ali_nvx", "yes"}}, "/dev/sda5", "sda2"},
        {{{"ali_nvx", "Yes"}}, "/dev/sda1", "tarqboot2"},
        {{{"supportraid", "YES"}}, "/dev/md0", "tarqboot2"},
        {{{"supportsas", "yes"}}, "-1", "tarqboot2"},
        {{}, "/dev/sda1", "tarqboot2"},
    };
    for (const auto &c : cases) {
        Fixture fx;
        fx.Conf("unique", "tarq_x86_test");
        for (const auto &[k, v] : c.conf)
            fx.Conf(k, v);
        // A marker file on the expected boot partition proves boot-mount picked that device.
        fx.Partition(c.bootPartition, 4096).File(std::string(c.bootPartition) + ":/marker", "here");
        auto run = RunProbe(fx, {"sys-dev", "boot-mount", "cat:/tmp/bootmnt/marker", "boot-umount"});
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("sys-dev"), c.sysDev) << c.bootPartition;
        EXPECT_EQ(run.Step("cat:/tmp/bootmnt/marker"), "here") << c.bootPartition;
        // The -1 row is the one that must log its message.
        if (std::string(c.sysDev) == "-1") {
            EXPECT_TRUE(run.result.LogContains("SAS model should goes here !")) << run.result.LogDump();
        }
    }
}

TEST(BootPartition, RemoveFileMountsDeletesAndUnmounts)
{
    SANDBOX_OR_SKIP();
    Fixture fx = BootFixture();
    fx.File("tarqboot2:/old.img", "stale");
    // A file that is not there is no error, so both removes return 0. Afterwards the partition is
    // unmounted and the lock released.
    auto run = RunProbe(fx, {"remove:old.img", "remove:never-there", "bootmnt", "semval"});
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("remove:old.img"), "0");
    EXPECT_EQ(run.Step("remove:never-there"), "0");
    EXPECT_EQ(run.Step("bootmnt"), "0");
    EXPECT_EQ(run.Step("semval"), "1");
    // Only the named file is removed; zImage on the same partition stays.
    EXPECT_EQ(run.result.ReadFile("tarqboot2:/old.img"), std::nullopt);
    EXPECT_EQ(run.result.ReadFile("tarqboot2:/zImage"), "kernel-2");
    EXPECT_EQ(run.result.InstallFlag(), 0);

    // A name with shell syntax stays one file name.
    Fixture hostile = BootFixture();
    // If a shell ran this name, $(...) and the backticks would create /x and /y, with ${IFS}
    // supplying the space. Neither file appears.
    const std::string name = "a;$(touch${IFS}x);'`touch${IFS}y`'";
    hostile.File("tarqboot2:/" + name, "stale");
    auto run2 = RunProbe(hostile, {"remove:" + name, "exists:/x", "exists:/y"});
    ASSERT_BUILT(run2);
    EXPECT_EQ(run2.Step("remove:" + name), "0");
    EXPECT_EQ(run2.Step("exists:/x"), "0");
    EXPECT_EQ(run2.Step("exists:/y"), "0");
    EXPECT_EQ(run2.result.ReadFile("tarqboot2:/" + name), std::nullopt);
}

TEST(BootPartition, RemoveFileWithoutAPartitionFails)
{
    SANDBOX_OR_SKIP();
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test");
    auto run = RunProbe(fx, {"remove:zImage", "semval"});
    ASSERT_BUILT(run);
    // Without any tarqboot partition the remove fails with -1, yet the lock is still given back.
    EXPECT_EQ(run.Step("remove:zImage"), "-1");
    EXPECT_EQ(run.Step("semval"), "1");
    EXPECT_TRUE(run.result.LogContains("Failed to mount boot partition")) << run.result.LogDump();
}

TEST(SystemPartition, MountRootIsIdempotentForTheSameDevice)
{
    SANDBOX_OR_SKIP();
    Fixture fx;
    // sda1 carries a file system with a VERSION file. sdb1 is raw, so mounting it must fail.
    fx.Conf("unique", "tarq_x86_test").Partition("sda1", 8192).File("sda1:/etc.defaults/VERSION", "x=1\n");
    fx.Partition("sdb1", 4096, "raw");
    auto run = RunProbe(fx, {"mount-root:/dev/sda1", "mount-root:/dev/sda1", "exists:/tmpRoot/etc.defaults/VERSION",
                             "mount-root:/dev/sdb1"});
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("mount-root:/dev/sda1"), "0");
    // A second mount of the same device returns 0 and logs that it is already mounted.
    EXPECT_EQ(run.Step("mount-root:/dev/sda1", 1), "0");
    EXPECT_TRUE(run.result.LogContains("already mounted. dev=/dev/sda1, path=/tmpRoot")) << run.result.LogDump();
    EXPECT_EQ(run.Step("exists:/tmpRoot/etc.defaults/VERSION"), "1");
    // Another device at the same /tmpRoot fails; only a non-zero result is required.
    EXPECT_NE(run.Step("mount-root:/dev/sdb1"), "0");
    EXPECT_TRUE(run.result.LogContains("mount root partition failed. devPath=/dev/sdb1, path=/tmpRoot"));
}

TEST(BoardKind, OnlyTheExactProductNameIsTheEfiBoard)
{
    SANDBOX_OR_SKIP();
    const std::pair<const char *, const char *> cases[] = {
        {"Tarqden\n", "1"}, {"  Tarqden  \n", "1"}, {"Tarqden2\n", "0"}, {"tarqden\n", "0"}, {nullptr, "0"}};
    for (const auto &[content, expected] : cases) {
        Fixture fx;
        fx.Conf("unique", "tarq_x86_test");
        if (content)
            fx.File("/sys/class/dmi/id/product_name", content);
        auto run = RunScript(fx, content ? "/probe tarqden" : "rm -f /sys/class/dmi/id/product_name; /probe tarqden");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("tarqden"), expected) << (content ? content : "(missing)");
        if (!content) {
            EXPECT_TRUE(run.result.LogContains("File not exist: /sys/class/dmi/id/product_name"));
        }
    }
}

// A local user (uid 65534) takes the boot lock's semaphore, as any user may,
// and keeps it while root mounts with retries: before, each of the five
// attempts waited the whole minute for it (five minutes, past the bound
// below). Now the first attempt waits and names it; the four others find the
// same process still holding the lock and give up at once, naming it too.
// Nothing is mounted and neither boot partition changes.
TEST(BootLock, RetriesDoNotWaitAgainForTheHolderThatOutlastedAWait)
{
    SANDBOX_OR_SKIP();
    // The holder runs as another user and writes a line holding its pid to /tmp/holder. The loop
    // waits for that line, so the lock is taken before root starts. Device hashes taken before and
    // after show both partitions unchanged. timeout 150 keeps the retries far below five 60 s
    // waits. cut -f2 takes the pid from the holder line to kill it.
    auto run = RunScript(BootFixture(), AsOtherUser("/probe hold-lock:200") +
                                            " > /tmp/holder & H=$!; "
                                            "until grep -q holder /tmp/holder; do sleep 0.05; done; cat /tmp/holder; "
                                            "sha256sum /dev/tarqboot1 /dev/tarqboot2 > /tmp/boot.before; "
                                            "/usr/bin/timeout 150 /probe boot-mount-retry bootmnt semval; "
                                            "sha256sum /dev/tarqboot1 /dev/tarqboot2 > /tmp/boot.after; "
                                            "kill $(cut -f2 /tmp/holder)");
    ASSERT_BUILT(run);
    // The holder's pid must appear in every give-up message counted below.
    const std::string holder = run.Step("holder");
    ASSERT_NE(holder, "<not run>") << run.result.Stdout();
    EXPECT_EQ(run.Step("boot-mount-retry"), "0") << run.result.LogDump(); // 0: every attempt failed
    EXPECT_EQ(run.Step("bootmnt"), "0");
    EXPECT_EQ(run.Step("semval"), "0"); // still the user's
    // Every log line is scanned. One full wait plus four immediate refusals accounts for all five
    // attempts.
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
    // The before file must name tarqboot2, so the equality below compares real hashes, not two
    // empty files.
    EXPECT_NE(before->find("/dev/tarqboot2"), std::string::npos);
    EXPECT_EQ(run.result.ReadFile("/tmp/boot.after"), before);
    EXPECT_EQ(run.result.InstallFlag(), 0);
}

} // namespace
