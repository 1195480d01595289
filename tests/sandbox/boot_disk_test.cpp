// The boot disk itself, without the updater: GRUB, the cloud kernel and the
// ramdisks boot in QEMU, and the loader's fallbacks pick the factory copy
// when partition 2 cannot start.
#include "sandbox_fixture.h"

#include "tarq/boot_disk.h"

namespace {

using tarq::test::SandboxTest;

struct Partition2Case {
    const char *name;
    // What partition 2 holds (the kit's kernel, a ramdisk of build 25556).
    bool kernel, truncatedKernel;
    // The console line of each start, in order ("" for no boot).
    std::vector<std::string> starts;
};

const Partition2Case kCases[] = {
    // Both starts come up from partition 2: the first one's system marked
    // the boot good, so the loader's one-time fallback was taken back.
    {"intact", true, false, {"booted build 25556 from boot partition 2", "booted build 25556 from boot partition 2"}},
    // No kernel: the loader falls back to the factory entry at once.
    {"no kernel", false, false, {"booted build factory from boot partition 1"}},
    // A kernel cut short loads, then resets the machine before anything is
    // up; the next start takes the factory entry.
    {"truncated kernel", true, true, {"", "booted build factory from boot partition 1"}},
};

class BootDiskTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        if (IsSkipped())
            return;
        std::string why;
        if (!tarq::sandbox::PrepareBootKit(&kit_, &why))
            GTEST_SKIP() << why;
    }
    tarq::sandbox::BootKit kit_;
};

TEST_F(BootDiskTest, StartsFollowWhatPartition2Holds)
{
    std::string why;
    const std::string ramdisk = kit_.Ramdisk("25556", &why), kernel = kit_.Kernel("25556", &why);
    ASSERT_FALSE(ramdisk.empty() || kernel.empty()) << why;
    const std::string cut = ::testing::TempDir() + "/zImage.cut";
    {
        std::ifstream in(kernel, std::ios::binary);
        std::string head(3 << 20, '\0');
        in.read(head.data(), std::streamsize(head.size()));
        std::ofstream(cut, std::ios::binary) << head;
    }
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        tarq::sandbox::Fixture fx = BaseAppliance();
        std::erase_if(fx.files, [](const auto &f) { return f.location.rfind("tarqboot", 0) == 0; });
        std::erase_if(fx.partitions, [](const auto &p) { return p.name.rfind("tarqboot", 0) == 0; });
        ASSERT_TRUE(tarq::sandbox::AddBootDisk(fx, kit_, &why)) << why;
        fx.FileFromHost("tarqboot2:/rd.gz", ramdisk, 0644);
        if (c.kernel)
            fx.FileFromHost("tarqboot2:/zImage", c.truncatedKernel ? cut : kernel, 0644);
        // The product's own view: both partitions mount at the usual names.
        auto r =
            Sh(fx, "mkdir -p /tmp/m && mount -t ext2 /dev/tarqboot1 /tmp/m && ls /tmp/m/boot/grub && umount /tmp/m");
        ASSERT_EQ(r.ExitStatus(), 0) << r.Stderr();
        EXPECT_NE(r.Stdout().find("grub.conf"), std::string::npos) << r.Stdout();
        const std::string disk = r.ImagePath(tarq::sandbox::kBootDiskName);
        ASSERT_FALSE(disk.empty());
        const auto outcomes = tarq::sandbox::BootDisk(disk, int(c.starts.size()));
        ASSERT_EQ(outcomes.size(), c.starts.size());
        for (size_t i = 0; i < outcomes.size(); ++i) {
            ASSERT_EQ(outcomes[i].error, "");
            EXPECT_EQ(outcomes[i].booted ? outcomes[i].line : "", c.starts[i])
                << "start " << i + 1 << ": " << outcomes[i].Describe();
        }
        if (!c.starts[0].empty())
            continue;
        // A start that did not come up is told with the console's last lines.
        EXPECT_EQ(outcomes[0].Describe().rfind("no boot; last console lines:", 0), 0u) << outcomes[0].Describe();
        EXPECT_FALSE(outcomes[0].tail.empty());
    }
}

} // namespace
