// What the appliance starts after the real updater ran: the bootable
// appliance (boot disk with GRUB, cloud kernel, busybox ramdisks naming their
// build) is updated in the sandbox, then its disk is booted in QEMU and the
// console line of each start is compared with the story's. Rows whose names
// start with "Ci" run in `make test`, all of them in `make boot-check`.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tarq/boot_disk.h"
#include "tarq/sandbox.h"
#include "update_appliance.h"

namespace {

using tarq::test::UpdateAppliance;

std::string Booted(const std::string &build, int partition)
{
    return "booted build " + build + " from boot partition " + std::to_string(partition);
}

struct BootStory {
    const char *name = "";
    std::function<void(UpdateAppliance &)> setup{};
    // Shell lines run in the appliance after the updater (the state a later
    // event leaves the disk in); empty: none.
    std::string after{};
    int exitStatus = 0;
    // The console line of each start of the disk, in order ("" for no boot).
    std::vector<std::string> starts{};
};

// Partition 2 without a kernel: the loader falls back to the factory entry.
constexpr const char *kRemoveKernel =
    "mkdir -p /tmp/p2 && mount -t ext2 /dev/tarqboot2 /tmp/p2 && rm /tmp/p2/zImage && umount /tmp/p2";

const BootStory kStories[] = {
    // The demo story: the new build boots, and the loader on partition 1 was
    // replaced by the patch's real stage2 (its version was lower).
    {.name = "CiSuccessBootsNewBuild", .starts = {Booted("42218", 2)}},
    // The boot images were replaced, then staging failed: the rollback's
    // images boot.
    {.name = "CiStagingFailsBootsOldBuild",
     .setup = [](UpdateAppliance &a) { a.BreakSystemArchive(); },
     .exitStatus = 26,
     .starts = {Booted("25556", 2)}},
    {.name = "VerifyFailsBootsOldBuild",
     .setup = [](UpdateAppliance &a) { a.BreakKernel(); },
     .exitStatus = 21,
     .starts = {Booted("25556", 2)}},
    // A group update whose patch asks for the factory copy: once partition 2
    // cannot start, the factory entry starts the new build.
    {.name = "GroupUpdateFactoryEntryBootsNewBuild",
     .setup =
         [](UpdateAppliance &a) {
             a.args.push_back("-g");
             a.patch.files.push_back({".update_tarqboot1", ""});
         },
     .after = kRemoveKernel,
     .starts = {Booted("42218", 1)}},
    // The same without the marker: partition 1 keeps the factory build.
    {.name = "GroupUpdateWithoutMarkerKeepsFactory",
     .setup = [](UpdateAppliance &a) { a.args.push_back("-g"); },
     .after = kRemoveKernel,
     .starts = {Booted("factory", 1)}},
};

std::string ReadHost(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void RunStory(const BootStory &s)
{
    const std::string missing = tarq::sandbox::Unavailable();
    if (!missing.empty())
        GTEST_SKIP() << "appliance sandbox unavailable: " << missing;
    tarq::sandbox::BootKit kit;
    std::string why;
    if (!tarq::sandbox::PrepareBootKit(&kit, &why))
        GTEST_SKIP() << why;

    UpdateAppliance a;
    ASSERT_TRUE(a.MakeBootable(kit, &why)) << why;
    if (s.setup)
        s.setup(a);
    ASSERT_TRUE(a.Build(&why)) << why;
    std::vector<std::string> cmd = {"/bin/sh", "-c",
                                    "\"$@\"; st=$?; " + (s.after.empty() ? ":" : s.after) + "; exit $st", "sh"};
    for (const auto &arg : a.Command())
        cmd.push_back(arg);
    auto r = tarq::sandbox::Run(a.fx, cmd);
    ASSERT_EQ(r.SetupError(), "");
    ASSERT_EQ(r.ExitStatus(), s.exitStatus) << r.LogDump() << r.Stderr();
    if (s.exitStatus == 0 && s.after.empty()) {
        // The loader update ran: the patch's loader version and its list.
        EXPECT_EQ(r.ReadFile("tarqboot1:/GRUB_VER"), a.patch.grubVer);
        EXPECT_EQ(r.ReadFile("tarqboot1:/boot/grub/stage2"), ReadHost(kit.Stage2()));
        EXPECT_NE(r.ReadFile("tarqboot1:/boot/grub/checksum.tarq").value_or("").find(" stage2 "), std::string::npos);
        // The new loader went in beside the old one and was renamed into place.
        const auto grubDir = r.ListDir("tarqboot1:/boot/grub").value_or(std::vector<std::string>{});
        EXPECT_EQ(std::count(grubDir.begin(), grubDir.end(), ".stage2.new"), 0) << "side copy left behind";
    }

    const std::string disk = r.ImagePath(tarq::sandbox::kBootDiskName);
    ASSERT_FALSE(disk.empty());
    const auto outcomes = tarq::sandbox::BootDisk(disk, int(s.starts.size()));
    ASSERT_EQ(outcomes.size(), s.starts.size());
    for (size_t i = 0; i < outcomes.size(); ++i) {
        ASSERT_EQ(outcomes[i].error, "");
        EXPECT_EQ(outcomes[i].booted ? outcomes[i].line : "", s.starts[i])
            << "start " << i + 1 << ": " << outcomes[i].Describe();
    }
}

class BootStoryTest : public ::testing::Test {
public:
    explicit BootStoryTest(const BootStory &s) : s_(s) {}
    void TestBody() override { RunStory(s_); }

private:
    const BootStory &s_;
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (const BootStory &s : kStories)
        ::testing::RegisterTest("BootStory", s.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&s]() -> ::testing::Test * { return new BootStoryTest(s); });
    return RUN_ALL_TESTS();
}
