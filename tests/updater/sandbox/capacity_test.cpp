// Capacity rules and the analysis of a normal update, against real block
// devices, partition tables, volumes and mount tables.
#include <gtest/gtest.h>

#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using updt::test::RunProbe;
using updt::test::RunScript;

// A non-RAID disk: system partition 1 and data partition 3.
Fixture DiskModel(uint64_t systemSectors, uint64_t dataStart, const std::string &systemFs = "raw")
{
    // The disk ends 200000 sectors after dataStart. Partition 1 (type 0x83) starts at sector 2048,
    // and partition 3 (type 0xfd) holds 100000 sectors from dataStart.
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test");
    fx.Disk("sda", dataStart + 200000);
    fx.DiskPartition("sda", 1, 2048, systemSectors, 0x83, systemFs);
    fx.DiskPartition("sda", 3, dataStart, 100000, 0xfd);
    return fx;
}

TEST(SystemPartitionRule, RaidDeviceSize)
{
    SANDBOX_OR_SKIP();
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test").Conf("supportraid", "yes").Partition("md0", 2097152, "raw");
    // check-sys:N needs N + 10240 KiB, as the log shows. 300000 needs 310240, which fits in
    // 2097152, so the result is 1. 2097152 needs 2107392, more than the device, so the result is
    // 0.
    auto run = RunProbe(fx, {"check-sys:300000", "check-sys:2097152"});
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("check-sys:300000"), "1");
    EXPECT_EQ(run.Step("check-sys:2097152"), "0");
    EXPECT_TRUE(run.result.LogContains("System Partition is not sufficient. (2097152 < 2107392)"))
        << run.result.LogDump();
}

TEST(SystemPartitionRule, MissingRaidDeviceIsTooSmall)
{
    SANDBOX_OR_SKIP();
    Fixture fx;
    // supportraid is set but md0 does not exist, so opening it fails and even 1 KiB is refused.
    fx.Conf("unique", "tarq_x86_test").Conf("supportraid", "yes");
    auto run = RunProbe(fx, {"check-sys:1"});
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("check-sys:1"), "0");
    EXPECT_TRUE(run.result.LogContains("Failed to open [/dev/md0]"));
}

TEST(SystemPartitionRule, ResizableLayoutsAreCreditedTheGrownSize)
{
    SANDBOX_OR_SKIP();
    struct Case {
        uint64_t systemSectors, dataStart;
        const char *resizable, *fits; // for 300000 KiB (need 310240)
        const char *logged;
    };
    // A partition that is not resizable counts half a KiB per sector: 530000 sectors gives 265000
    // < 310240 and fails, while 700000 gives 350000 and fits. 530082 and 273042 sectors with data
    // at 4980480 are resizable and pass, though their own size is below 310240. 530082 with data
    // at 1333331 is not resizable, and the log names that start.
    const Case cases[] = {
        {530082, 4980480, "1", "1", nullptr},
        {530082, 1333331, "0", "0", "System Partition is not resizeable. (1333331)"},
        {273042, 4980480, "1", "1", nullptr},
        {530000, 4980480, "0", "0", "System Partition is not sufficient. (265000 < 310240)"},
        {700000, 4980480, "0", "1", nullptr},
    };
    for (const auto &c : cases) {
        auto run = RunProbe(DiskModel(c.systemSectors, c.dataStart),
                            {"resizable:" + std::to_string(c.systemSectors), "check-sys:300000"});
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("resizable:" + std::to_string(c.systemSectors)), c.resizable) << c.systemSectors;
        EXPECT_EQ(run.Step("check-sys:300000"), c.fits) << c.systemSectors << " " << c.dataStart;
        if (c.logged) {
            EXPECT_TRUE(run.result.LogContains(c.logged)) << run.result.LogDump();
        }
    }
}

TEST(SystemPartitionRule, AlternativeNumberingUsesPartitionsFiveAndSeven)
{
    SANDBOX_OR_SKIP();
    Fixture fx;
    // With ali_nvx the system partition is 5 and the data partition 7, both inside extended
    // partition 2. Partition 5 has the same 530082 sectors and data start 4980480 as the resizable
    // row above, and gives the same result.
    fx.Conf("unique", "tarq_x86_test").Conf("ali_nvx", "yes");
    fx.Disk("sda", 6000000);
    fx.DiskPartition("sda", 1, 2048, 100000, 0x83);
    fx.DiskPartition("sda", 2, 200000, 5700000, 0x05);
    fx.DiskPartition("sda", 5, 202048, 530082, 0x83);
    fx.DiskPartition("sda", 6, 800000, 100000, 0x83);
    fx.DiskPartition("sda", 7, 4980480, 100000, 0xfd);
    auto run = RunProbe(fx, {"resizable:530082", "check-sys:300000"});
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("resizable:530082"), "1");
    EXPECT_EQ(run.Step("check-sys:300000"), "1");
}

TEST(DataVolumeRule, InternalReadWriteVolumesDecide)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        std::vector<std::tuple<const char *, uint64_t, bool>> volumes; // mount point, MiB, read-only
        long long need;
        const char *result;
        const char *message; // expected extramsg; nullptr: no message file
    };
    // Only internal read-write volumes count. An external /volumeUSB1 alone, or no volume at all,
    // is no failure. A read-only 64 MiB volume is ignored, which leaves 16 MiB against a need of
    // 2000000: the result is -1 and the message is written.
    const Case cases[] = {
        {"only external", {{"/volumeUSB1", 16, false}}, 2000000, "0", nullptr},
        {"no volume at all", {}, 2000000, "0", nullptr},
        {"read-only big, read-write small",
         {{"/volume1", 64, true}, {"/volume2", 16, false}},
         2000000,
         "-1",
         "Insufficient capacity for update. Please make sure the volume has at least 1954.00 MB available."},
        {"internal with room", {{"/volumeUSB1", 16, false}, {"/volume1", 64, false}}, 1000, "0", nullptr},
    };
    for (const auto &c : cases) {
        Fixture fx;
        fx.Conf("unique", "tarq_x86_test");
        for (const auto &[mp, mib, ro] : c.volumes)
            fx.Volume(mp, mib, ro);
        auto run = RunProbe(fx, {"pkgsize:" + std::to_string(c.need)});
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("pkgsize:" + std::to_string(c.need)), c.result) << c.name;
        // The message file exists only when the check fails.
        const auto msg = run.result.ReadFile("/tmp/update.message");
        if (c.message) {
            EXPECT_EQ(msg, std::string("extramsg=\"") + c.message + "\"\n") << c.name;
        } else {
            EXPECT_EQ(msg, std::nullopt) << c.name;
        }
        // Every result, passing or failing, is logged with its code.
        EXPECT_TRUE(run.result.LogContains(std::string("CheckPackageSize, err=") + c.result)) << run.result.LogDump();
    }
}

// The running system and a patch one build newer, for the same model.
Fixture Analysis(int systemBuild, const std::string &patchUnique = "tarq_x86_test", long long extractKiB = 100000)
{
    // The system is 6.2 with an md0 of 1048576. The patch declares build 42218 and an extractsize
    // of extractKiB. Setting extractKiB to md0's size leaves no room for the system archive.
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test").Conf("supportraid", "yes").Partition("md0", 1048576);
    fx.Version("majorversion", "6").Version("minorversion", "2").Version("buildphase", "0");
    fx.Version("productversion", "6.2").Version("buildnumber", std::to_string(systemBuild));
    fx.File("/patch/VERSION", "unique=\"" + patchUnique +
                                  "\"\nmajorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"0\"\n"
                                  "productversion=\"7.1\"\nbuildnumber=\"42218\"\nextractsize=\"" +
                                  std::to_string(extractKiB) +
                                  "\"\npackageextractsize=\"1000000\"\nindexdbextractsize=\"1\"\n"
                                  "tarqhdpackimgextractsize=\"1\"\n");
    return fx;
}

TEST(Analysis, ResultCodesAndMessages)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        Fixture fx;
        const char *mode; // "analyze" or "analyze-network"
        const char *result;
        const char *message;
    };
    // Systems this old pass the gate only in the installation environment,
    // where the system partition (an empty md0) is mounted afterwards.
    Fixture smallVolume = Analysis(7277);
    smallVolume.Volume("/volume1", 16);
    Fixture newer = Analysis(7278);
    newer.Volume("/volume1", 16);
    // Result codes: 0 accepted, 12 another model, 16 no room (volume or system archive), 20 too
    // old, with the message naming the build to install first.
    const Case cases[] = {
        {"newer system skips the volume rule", newer, "analyze-network", "0", nullptr},
        {"old system needs volume room", smallVolume, "analyze-network", "16",
         "Insufficient capacity for update. Please make sure the volume has at least 1954.00 MB available."},
        {"accepted", Analysis(25556), "analyze", "0", nullptr},
        {"other model", Analysis(25556, "tarq_x86_other"), "analyze", "12", nullptr},
        {"no room for the system archive", Analysis(25556, "tarq_x86_test", 1048576), "analyze", "16",
         "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
         "default."},
        {"too old", Analysis(7000), "analyze", "20", "Please upgrade to NVX 6.0-7321 first."},
    };
    for (const auto &c : cases) {
        auto run = RunProbe(c.fx, {"patchdir:/patch", c.mode});
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step(c.mode), c.result) << c.name << run.result.LogDump();
        const auto msg = run.result.ReadFile("/tmp/update.message");
        if (c.message) {
            EXPECT_EQ(msg, std::string("extramsg=\"") + c.message + "\"\n") << c.name;
        } else {
            EXPECT_EQ(msg, std::nullopt) << c.name;
        }
    }
}

TEST(Analysis, InstallationEnvironmentChecksTheSystemOnDisk)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *name;
        const char *diskBuild; // nullptr: an empty disk
        const char *result;
    };
    // A disk holding a newer build than the patch (50000 > 42218) is refused with 10. An equal
    // build or an empty disk passes.
    const Case cases[] = {
        {"empty disk", nullptr, "0"},
        {"same build on disk", "42218", "0"},
        {"newer build on disk", "50000", "10"},
    };
    for (const auto &c : cases) {
        // 700000 sectors formatted as ext2, so sda1 can be mounted at /tmpRoot and its VERSION
        // read.
        Fixture fx = DiskModel(700000, 4980480, "ext2");
        fx.Version("majorversion", "6").Version("minorversion", "2").Version("buildphase", "0");
        fx.Version("buildnumber", "25556");
        fx.File("/patch/VERSION",
                "unique=\"tarq_x86_test\"\nmajorversion=\"7\"\nminorversion=\"1\"\n"
                "buildphase=\"0\"\nbuildnumber=\"42218\"\nextractsize=\"1000\"\n"
                "packageextractsize=\"1\"\nindexdbextractsize=\"1\"\ntarqhdpackimgextractsize=\"1\"\n");
        if (c.diskBuild) {
            fx.File("sda1:/etc.defaults/tarqinfo.conf", "unique=\"tarq_x86_test\"\n");
            fx.File("sda1:/etc.defaults/VERSION", std::string("majorversion=\"7\"\nminorversion=\"0\"\n"
                                                              "buildphase=\"0\"\nbuildnumber=\"") +
                                                      c.diskBuild + "\"\n");
        }
        // exists runs after the analysis returns, so it shows whether /tmpRoot was left mounted.
        auto run = RunProbe(fx, {"patchdir:/patch", "analyze-network", "exists:/tmpRoot/etc.defaults"});
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("analyze-network"), c.result) << c.name << run.result.LogDump();
        // /tmpRoot is unmounted again on every return.
        EXPECT_EQ(run.Step("exists:/tmpRoot/etc.defaults"), "0") << c.name;
    }
}

TEST(Analysis, InstallationEnvironmentUnmountsEvenOnEarlyFailure)
{
    SANDBOX_OR_SKIP();
    Fixture fx = DiskModel(700000, 4980480, "ext2");
    fx.Dir("/tmpRoot");
    // A tmpfs is mounted at /tmpRoot first, and /nopatch does not exist, so the analysis fails
    // early with 7. grep -c counts /tmpRoot lines in /proc/mounts, and sed prefixes the count with
    // "mounts" so it is read as a step. A count of 0 shows that even the mount made before the
    // probe is gone.
    auto run = RunScript(fx, "mount -t tmpfs none /tmpRoot && /probe patchdir:/nopatch analyze-network; "
                             "grep -c ' /tmpRoot ' /proc/mounts | sed 's/^/mounts /'");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("analyze-network"), "7");
    EXPECT_EQ(run.Step("mounts"), "0");
}

} // namespace
