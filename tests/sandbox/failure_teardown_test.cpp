/*
 * Checks the sandbox's failure and cleanup paths. Each bad fixture makes Run report a setup error
 * holding an expected phrase, and LeftoversUnder then finds no mount or loop device that mentions
 * the private work parent. A shell killed by SIGSEGV while inside a mounted boot partition, with a
 * background sleep still running, must still tear down cleanly. Fixture::Parse is checked for its
 * numbered errors and for building a working appliance.
 */
#include "sandbox_fixture.h"

#include <csignal>

namespace {

using tarq::test::SandboxTest;

// Bad fixtures fail with a message that names the problem, before any command
// runs, and leave no loop device or mount behind.
TEST_F(SandboxTest, BadFixturesReportClearErrors)
{
    // Each test gets its own mkdtemp folder, removed when wp leaves scope, so LeftoversUnder
    // cannot take another test's sandboxes for leaks.
    tarq::test::WorkParent wp;
    tarq::sandbox::RunOptions opt;
    opt.workParent = wp.path;
    const struct {
        const char *name;
        tarq::sandbox::Fixture fx;
        const char *expect;
    } cases[] = {
        {"volume too small",
         tarq::sandbox::Fixture()
             .Partition("tarqboot2", 4 << 10)
             .Volume("/volume1", 4)
             .File("/volume1/big", std::string(6 << 20, 'x')),
         "volume /volume1: mke2fs could not build"},
        {"unknown partition", tarq::sandbox::Fixture().File("tarqboot9:/zImage", "x"), "unknown partition 'tarqboot9'"},
        {"logical without extended",
         tarq::sandbox::Fixture().Disk("sda", 100000).DiskPartition("sda", 5, 4096, 1000, 0x83),
         "needs an extended partition"},
        // The grub shell exits 0 whatever its commands did: its words decide.
        {"grub without its stage files",
         tarq::sandbox::Fixture().Disk("tarqboot", 20480, true).DiskPartition("tarqboot", 1, 2048, 16384, 0x83, "ext2"),
         "grub could not be set up"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // /bin/true cannot fail, so any message has to come from building the fixture, before the
        // command runs.
        auto r = tarq::sandbox::Run(c.fx, {"/bin/true"}, opt);
        EXPECT_NE(r.SetupError().find(c.expect), std::string::npos) << r.SetupError();
        EXPECT_EQ(tarq::test::LeftoversUnder(wp.path), std::vector<std::string>{});
    }

    tarq::sandbox::Fixture parsed;
    std::string err;
    // The first fixture line is valid; the second gives "lots" as a size, so the error starts with
    // the number of that fixture line.
    EXPECT_FALSE(tarq::sandbox::Fixture::Parse("conf unique x\nvolume /volume1 lots\n", &parsed, &err));
    EXPECT_EQ(err.rfind("fixture line 2: ", 0), 0u) << err;
    EXPECT_FALSE(tarq::sandbox::Fixture::Parse("disk tarqboot 90M lilo\n", &parsed, &err));
    EXPECT_NE(err.find("disk NAME SIZE [grub]"), std::string::npos) << err;
    // Spelled "grub", the optional word makes the same line parse, and the disk it adds carries
    // the grub flag.
    ASSERT_TRUE(tarq::sandbox::Fixture::Parse("disk tarqboot 90M grub\n", &parsed, &err)) << err;
    EXPECT_TRUE(parsed.disks.back().grub);
}

// A command that crashes while holding a mounted boot partition and a
// leftover background process: the teardown still removes every mount and
// loop device, and the image stays readable.
TEST_F(SandboxTest, CrashedCommandLeavesNothingBehind)
{
    tarq::test::WorkParent wp;
    tarq::sandbox::RunOptions opt;
    opt.workParent = wp.path;
    auto r = tarq::sandbox::Run(BaseAppliance(),
                                {"/bin/sh", "-c",
                                 "mkdir -p /tmp/bootmnt; mount /dev/tarqboot2 /tmp/bootmnt;"
                                 "echo before > /tmp/bootmnt/f; sync; (sleep 300 &);"
                                 "cd /tmp/bootmnt; kill -SEGV $$"},
                                opt);
    EXPECT_EQ(r.SetupError(), "");
    EXPECT_EQ(r.TermSignal(), SIGSEGV);
    EXPECT_EQ(r.TeardownError(), "");
    EXPECT_EQ(tarq::test::LeftoversUnder(wp.path), std::vector<std::string>{});
    // The sync before the crash put f on the image, so the forced teardown must unmount without
    // losing it.
    EXPECT_EQ(r.ReadFile("tarqboot2:/f"), "before\n");
}

// The text form builds the same appliance as the C++ builder.
TEST_F(SandboxTest, TextFixtureBuildsTheAppliance)
{
    tarq::sandbox::Fixture fx;
    std::string err;
    ASSERT_TRUE(tarq::sandbox::Fixture::Parse("# model\n"
                                              "conf unique tarquell_x\n"
                                              "version buildnumber 7277\n"
                                              "partition tarqboot2 4M ext2\n"
                                              "file tarqboot2:/zImage size=1000 seed=3\n"
                                              "file /etc/motd <<END\nline one\n  line two\nEND\n"
                                              "file /proc/sys/kernel/tarq_hw_version text=TQ-8\n"
                                              "volume /volume1 16M ro\n",
                                              &fx, &err))
        << err;
    auto r = Sh(fx, "cat /etc/motd /proc/sys/kernel/tarq_hw_version; get_key_value /etc.defaults/VERSION buildnumber;"
                    "mount -o ro /dev/tarqboot2 /mnt && wc -c < /mnt/zImage; grep -c '/volume1 ext4 ro' /proc/mounts");
    // The heredoc keeps the two leading spaces, size=1000 yields a 1000-byte zImage, and the
    // read-only ext4 volume shows once in /proc/mounts.
    EXPECT_EQ(r.Stdout(), "line one\n  line two\nTQ-8\n7277\n1000\n1\n") << r.Stderr();
}

} // namespace
