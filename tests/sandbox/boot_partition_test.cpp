#include "sandbox_fixture.h"

namespace {

using tarq::test::SandboxTest;

// The product's own path to a boot partition: mount, write, read, unmount;
// the image keeps what was written.
TEST_F(SandboxTest, BootPartitionMountsAsExt2AndKeepsWrites)
{
    auto fx = BaseAppliance();
    auto r = Sh(fx, "set -e; mkdir -p /tmp/bootmnt; mount -t ext2 /dev/tarqboot2 /tmp/bootmnt;"
                    "cat /tmp/bootmnt/zImage; echo written > /tmp/bootmnt/rd.gz; cat /tmp/bootmnt/rd.gz;"
                    "grep ' /tmp/bootmnt ext2 ' /proc/mounts | cut -d' ' -f1; umount /tmp/bootmnt;"
                    "echo 'C:100:      ' > /tmp/update.progress");
    ASSERT_EQ(r.ExitStatus(), 0) << r.Stderr();
    EXPECT_EQ(r.Stdout(), "kernel image\nwritten\n/dev/tarqboot2\n");
    EXPECT_EQ(r.ReadFile("tarqboot2:/rd.gz"), "written\n");
    EXPECT_EQ(r.ReadFile("tarqboot2:/zImage"), "kernel image\n");
    EXPECT_EQ(r.ReadFile("tarqboot2:/missing"), std::nullopt);
    EXPECT_EQ(r.ListDir("tarqboot2:/"), (std::vector<std::string>{"lost+found", "rd.gz", "zImage"}));
    EXPECT_EQ(r.ListDir("tarqboot1:/"), (std::vector<std::string>{"lost+found"}));
    // Files of the root tmpfs are kept from after the command.
    EXPECT_EQ(r.ReadFile("/tmp/update.progress"), "C:100:      \n");
}

// Fixture files, model keys and the stand-in tools at the appliance's paths.
TEST_F(SandboxTest, FixtureFilesAndStandInToolsAreInPlace)
{
    auto fx = BaseAppliance();
    fx.File("/etc/custom.conf", "a=1\n", 0600).Symlink("/etc/link", "custom.conf");
    auto r = Sh(fx, "get_key_value /etc.defaults/tarqinfo.conf unique;"
                    "/bin/get_key_value /etc.defaults/VERSION buildnumber;"
                    "cat /sys/class/dmi/id/product_name; stat -c %a /etc/custom.conf; cat /etc/link;"
                    "printf abc > /tmp/f; /usr/bin/cksum -o 3 /tmp/f;"
                    "test -c /dev/null && test -c /dev/urandom && test -S /dev/log && echo devices;"
                    "echo $$; hostname");
    ASSERT_EQ(r.ExitStatus(), 0) << r.Stderr();
    EXPECT_EQ(r.Stdout(), "tarquell_zevuroro_mk-70\n25556\nTarqden\n600\na=1\n"
                          "1219131554 3 /tmp/f\ndevices\n2\ntarq-appliance\n");
}

} // namespace
