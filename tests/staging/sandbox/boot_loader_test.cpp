// The boot loader on the factory partition and the factory update, on a
// real ext2 boot partition 1 with the real boot lock: which loader a board
// and a model take, the build and version rules, the version file, and the
// five verified attempts with the stop flag of a group update.
#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

#include "planted_names.h"
#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using updt::test::IsLineNumbered;
using updt::test::LogLineWith;
using updt::test::ProbeRun;
using updt::test::RunScript;

constexpr const char *kStage2 = "STG2 new legacy loader\n";
constexpr const char *kOldModel = "OLDM loader for the old models\n";
constexpr const char *kEfi = "EFI! new efi loader\n";
constexpr const char *kInstalledStage2 = "installed stage2\n";
constexpr const char *kInstalledEfi = "installed efi loader\n";

// Sample fields of a list line with sample offset 0: key = size and sum =
// the first four bytes (every loader text here is longer than four bytes).
std::string SampleFields(const std::string &content, int sumDelta = 0)
{
    int sum = 0;
    for (int i = 0; i < 4; ++i)
        sum += static_cast<unsigned char>(content[i]);
    return std::to_string(content.size()) + " " + std::to_string(sum + sumDelta);
}

struct Board {
    bool efi = false;
    const char *hwModel = "DS-1000-j";                 // nullptr: no hardware version file
    const char *build = "7000";                        // nullptr: no build number
    const char *partitionVersion = "GRUB_VERSION=4\n"; // nullptr: no GRUB_VER on the partition
    const char *patchVersion = "GRUB_VERSION=4\n";     // nullptr: none in the patch
    bool loaderInPatch = true;
    bool listInPatch = true;
    bool badList = false; // the patch's lines carry a wrong sample sum
};

Fixture LoaderFixture(const Board &b)
{
    Fixture fx;
    fx.Version("majorversion", "7").Partition("tarqboot1", 4096).Partition("tarqboot2", 4096);
    if (b.build)
        fx.Version("buildnumber", b.build);
    fx.File("/sys/class/dmi/id/product_name", b.efi ? "Tarqden\n" : "DS1000\n");
    if (b.hwModel)
        fx.File("/proc/sys/kernel/tarq_hw_version", std::string(b.hwModel) + "\n");
    if (b.partitionVersion)
        fx.File("tarqboot1:/GRUB_VER", b.partitionVersion);
    fx.File("tarqboot1:/boot/grub/stage2", kInstalledStage2);
    fx.File("tarqboot1:/EFI/boot/TarqBootLoader.efi", kInstalledEfi);
    fx.Dir("/patch");
    if (b.loaderInPatch) {
        fx.File("/patch/stage2", kStage2).File("/patch/grub.oldmodel", kOldModel);
        fx.File("/patch/TarqBootLoader.efi", kEfi);
    }
    if (b.patchVersion)
        fx.File("/patch/GRUB_VER", b.patchVersion);
    fx.File("/patch/zImage", "kernel\n");
    return fx;
}

// The patch's list, written inside the appliance with its cksum, then the
// probe steps (bounded in time), between shell text `before` and `after`.
ProbeRun RunLoader(const Board &b, const std::string &steps, const std::string &before = "",
                   const std::string &after = "")
{
    std::string script = before + "cd /patch && ";
    if (b.listInPatch) {
        const int delta = b.badList ? 1 : 0;
        const std::pair<const char *, const char *> files[] = {
            {"stage2", kStage2}, {"grub.oldmodel", kOldModel}, {"TarqBootLoader.efi", kEfi}};
        for (const auto &[name, content] : files)
            if (b.loaderInPatch)
                script += std::string("echo \"$(/usr/bin/cksum -o 3 ") + name + ") " + SampleFields(content, delta) +
                          "\" >> checksum.tarq && ";
        script += "echo \"$(/usr/bin/cksum -o 3 zImage) 7 400\" >> checksum.tarq && ";
    }
    script += "/usr/bin/timeout 120 /probe patchdir:/patch " + steps + " bootmnt; " + after;
    return RunScript(LoaderFixture(b), script);
}

// The list line that the patch carries for `name`, as the partition must hold it.
std::string PatchLine(const ProbeRun &run, const std::string &name)
{
    const auto list = run.result.ReadFile("/patch/checksum.tarq");
    if (!list)
        return "<no list>";
    size_t pos = list->find(" " + name + " ");
    if (pos == std::string::npos)
        return "<no line>";
    const size_t start = list->rfind('\n', pos);
    const size_t end = list->find('\n', pos);
    return list->substr(start == std::string::npos ? 0 : start + 1,
                        end - (start == std::string::npos ? 0 : start + 1) + 1);
}

void ExpectReleased(const ProbeRun &run)
{
    EXPECT_EQ(run.Step("bootmnt"), "0");
    EXPECT_EQ(run.result.InstallFlag(), 0);
}

TEST(BootLoader, BuildAndVersionRulesDecideTheReplacement)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *what;
        Board board;
        const char *result;
    };
    const Case cases[] = {
        {"build below the legacy threshold, versions equal", {.build = "5598"}, "1"},
        {"build at the legacy threshold, versions equal", {.build = "5599"}, "0"},
        {"older loader version on the partition", {.partitionVersion = "GRUB_VERSION=3\n"}, "1"},
        {"same loader version", {}, "0"},
        {"newer loader version on the partition", {.partitionVersion = "GRUB_VERSION=5\n"}, "0"},
        {"patch version out of range",
         {.partitionVersion = "GRUB_VERSION=3\n", .patchVersion = "GRUB_VERSION=120\n"},
         "0"},
        {"partition version out of range counts as newest",
         {.partitionVersion = "GRUB_VERSION=0\n", .patchVersion = "GRUB_VERSION=98\n"},
         "0"},
        {"patch without a version file", {.partitionVersion = "GRUB_VERSION=3\n", .patchVersion = nullptr}, "0"},
        {"old model below its own threshold", {.hwModel = "MK-90-j", .build = "7172"}, "1"},
        {"old model at its threshold", {.hwModel = "MK-90", .build = "7173"}, "0"},
        {"a model that only starts like an old one", {.hwModel = "MK-200", .build = "7000"}, "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = RunLoader(c.board, "bootloader");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("bootloader"), c.result) << run.result.LogDump();
        const auto stage2 = run.result.ReadFile("tarqboot1:/boot/grub/stage2");
        const bool oldModel =
            std::string(c.board.hwModel).rfind("MK-90", 0) == 0 && std::string(c.board.hwModel) != "MK-200";
        if (std::string(c.result) == "1") {
            EXPECT_EQ(stage2, oldModel ? kOldModel : kStage2);
            EXPECT_EQ(run.result.ReadFile("tarqboot1:/GRUB_VER"), c.board.patchVersion);
        } else {
            EXPECT_EQ(stage2, kInstalledStage2);
            EXPECT_EQ(run.result.ReadFile("tarqboot1:/GRUB_VER"), c.board.partitionVersion);
        }
        ExpectReleased(run);
    }
}

TEST(BootLoader, ReplacedLoaderCarriesItsOwnListLine)
{
    SANDBOX_OR_SKIP();
    // Legacy board: stage2 and exactly the patch's stage2 line.
    auto legacy = RunLoader({.build = "5000"}, "bootloader");
    ASSERT_BUILT(legacy);
    EXPECT_EQ(legacy.Step("bootloader"), "1");
    EXPECT_EQ(legacy.result.ReadFile("tarqboot1:/boot/grub/checksum.tarq"), PatchLine(legacy, "stage2"));
    EXPECT_EQ(legacy.result.ReadFile("tarqboot1:/EFI/boot/TarqBootLoader.efi"), kInstalledEfi);

    // EFI board: the EFI loader under EFI/boot/ with its line; stage2 untouched.
    auto efi = RunLoader({.efi = true, .build = "5565"}, "bootloader");
    ASSERT_BUILT(efi);
    EXPECT_EQ(efi.Step("bootloader"), "1");
    EXPECT_EQ(efi.result.ReadFile("tarqboot1:/EFI/boot/TarqBootLoader.efi"), kEfi);
    EXPECT_EQ(efi.result.ReadFile("tarqboot1:/EFI/boot/checksum.tarq"), PatchLine(efi, "TarqBootLoader.efi"));
    EXPECT_EQ(efi.result.ReadFile("tarqboot1:/boot/grub/stage2"), kInstalledStage2);
    ExpectReleased(efi);

    // EFI threshold is its own: 5566 replaces nothing although legacy would.
    auto efiAt = RunLoader({.efi = true, .build = "5566"}, "bootloader");
    ASSERT_BUILT(efiAt);
    EXPECT_EQ(efiAt.Step("bootloader"), "0");

    // Old model: grub.oldmodel goes in as stage2 and its line names stage2,
    // so the folder check of the partition passes.
    auto old = RunLoader({.hwModel = "MK-20-j", .build = "7000"},
                         "bootloader factory-mount check-dir:/tmp/bootmnt/boot/grub/ factory-umount");
    ASSERT_BUILT(old);
    EXPECT_EQ(old.Step("bootloader"), "1");
    EXPECT_EQ(old.result.ReadFile("tarqboot1:/boot/grub/stage2"), kOldModel);
    const auto list = old.result.ReadFile("tarqboot1:/boot/grub/checksum.tarq");
    ASSERT_TRUE(list);
    std::string expected = PatchLine(old, "grub.oldmodel");
    expected.replace(expected.find("grub.oldmodel"), 13, "stage2");
    EXPECT_EQ(*list, expected);
    EXPECT_EQ(old.Step("check-dir:/tmp/bootmnt/boot/grub/"), "0");
    ExpectReleased(old);
}

// Another user's link or FIFO at the loader's list name in "/tmp", or at the
// folder check's output, is replaced: the old-model path (list line grepped,
// rewritten, copied, checked) runs on files of root's own.
TEST(BootLoader, PlantedTmpNamesAreReplacedNeverFollowed)
{
    SANDBOX_OR_SKIP();
    const std::vector<std::string> names = {"/tmp/checksum.tarq.boot1", "/tmp/cksum.tmp"};
    for (const auto &k : updt::test::kPlantKinds) {
        SCOPED_TRACE(k.what);
        auto run = RunLoader({.hwModel = "MK-20-j", .build = "7000"},
                             "bootloader factory-mount check-dir:/tmp/bootmnt/boot/grub/ factory-umount",
                             updt::test::PlantAt(names, k.kind), updt::test::Report(names));
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("bootloader"), "1") << run.result.LogDump();
        std::string expected = PatchLine(run, "grub.oldmodel");
        expected.replace(expected.find("grub.oldmodel"), 13, "stage2");
        EXPECT_EQ(run.result.ReadFile("tarqboot1:/boot/grub/checksum.tarq"), expected);
        EXPECT_EQ(run.Step("check-dir:/tmp/bootmnt/boot/grub/"), "0");
        updt::test::ExpectNothingWrittenThrough(run, names, false);
    }
}

TEST(BootLoader, PartitionWithoutVersionFileReceivesThePatchCopy)
{
    SANDBOX_OR_SKIP();
    // The copied version equals the patch's, so only the build rule decides.
    auto run = RunLoader({.partitionVersion = nullptr, .patchVersion = "GRUB_VERSION=6\n"}, "bootloader");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("bootloader"), "0");
    EXPECT_TRUE(run.result.LogContains("GRUB version file /tmp/bootmnt/GRUB_VER does not exist"));
    EXPECT_EQ(run.result.ReadFile("tarqboot1:/GRUB_VER"), "GRUB_VERSION=6\n");
    EXPECT_EQ(run.result.ReadFile("tarqboot1:/boot/grub/stage2"), kInstalledStage2);
    ExpectReleased(run);

    // Neither side has one: the partition stays without, nothing replaced.
    auto none = RunLoader({.partitionVersion = nullptr, .patchVersion = nullptr}, "bootloader");
    ASSERT_BUILT(none);
    EXPECT_EQ(none.Step("bootloader"), "0");
    EXPECT_TRUE(none.result.LogContains("new GRUB version file does not exist"));
    EXPECT_EQ(none.result.ReadFile("tarqboot1:/GRUB_VER"), std::nullopt);
}

TEST(BootLoader, FailuresAndUndecidableCases)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *what;
        Board board;
        const char *result;
        const char *log;
    };
    const Case cases[] = {
        {"no hardware model", {.hwModel = nullptr, .build = "5000"}, "0", "Failed to get HW version"},
        {"no build number", {.build = nullptr}, "0", "Failed to get build number"},
        // The missing loader's threshold stands in for the old version, and
        // the build rule then asks for a copy that cannot work.
        {"loader missing from the patch, old build",
         {.build = "5000", .loaderInPatch = false},
         "-1",
         "GRUB upgrade needed file stage2 does not exist"},
        {"patch without its list", {.build = "5000", .listInPatch = false}, "-1", "Failed to get checksum, Error[2]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = RunLoader(c.board, "bootloader");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("bootloader"), c.result);
        EXPECT_TRUE(run.result.LogContains(c.log)) << run.result.LogDump();
        EXPECT_EQ(run.result.ReadFile("tarqboot1:/boot/grub/stage2"), kInstalledStage2);
        ExpectReleased(run);
    }
}

TEST(FactoryPartition, AttemptsVerificationAndStopFlag)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *what;
        Board board;
        bool group;
        const char *result; // "<ret> <stop>"
        int verifyFailures; // "failed to verify images, retry N" notices
        const char *stage2;
    };
    const Case cases[] = {
        {"loader already current", {}, false, "0 0", 0, kInstalledStage2},
        {"replaced by build rule, list right", {.build = "5000"}, false, "0 0", 0, kStage2},
        // The second attempt finds the copied version file equal to the
        // patch's and replaces nothing.
        {"replaced by version, list wrong",
         {.partitionVersion = "GRUB_VERSION=3\n", .badList = true},
         false,
         "0 0",
         1,
         kStage2},
        {"replaced by build rule, list keeps failing", {.build = "5000", .badList = true}, false, "21 0", 5, kStage2},
        {"same in a group update", {.build = "5000", .badList = true}, true, "21 1", 1, kStage2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = RunLoader(c.board, std::string("group:") + (c.group ? "1" : "0") + " factory");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("factory"), c.result) << run.result.LogDump();
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(run.result.LogContains("failed to verify images, retry " + std::to_string(i)),
                      i < c.verifyFailures)
                << i;
        EXPECT_EQ(run.result.ReadFile("tarqboot1:/boot/grub/stage2"), c.stage2);
        ExpectReleased(run);
    }
}

TEST(FactoryPartition, LoaderUpdateFailuresAreRetriedThenReturned)
{
    SANDBOX_OR_SKIP();
    auto run = RunLoader({.build = "5000", .listInPatch = false}, "factory factory-null factory-verify:0");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("factory"), "-1 0");
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(run.result.LogContains("failed to update factory partition, retry " + std::to_string(i), LOG_INFO))
            << i;
    EXPECT_EQ(run.Step("factory-null"), "21");
    EXPECT_TRUE(run.result.LogContains("Error parameter"));
    EXPECT_EQ(run.Step("factory-verify:0"), "-1");
    // One head only: the operation and its line, nothing in front.
    const std::string line = LogLineWith(run, "invalid parameters.");
    EXPECT_TRUE(IsLineNumbered(line, "TARQFactoryVerifyPatch(", "): invalid parameters.")) << line;
    ExpectReleased(run);
}

TEST(FactoryPartition, VerifyChecksTheLoaderFolderAndOnRequestTheRoot)
{
    SANDBOX_OR_SKIP();
    // The loader folder is right after the replacement; the root has a
    // list with a wrong line, which only flags above 1 look at.
    Board b{.build = "5000"};
    Fixture fx = LoaderFixture(b);
    auto run =
        RunScript(fx.File("tarqboot1:/zImage", "kernel\n").File("tarqboot1:/checksum.tarq", "1 7 zImage 7 400\n"),
                  "cd /patch && echo \"$(/usr/bin/cksum -o 3 stage2) " + SampleFields(kStage2) +
                      "\" > checksum.tarq && /probe patchdir:/patch bootloader factory-mount "
                      "factory-verify:1 factory-verify:3 factory-umount bootmnt");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("bootloader"), "1");
    EXPECT_EQ(run.Step("factory-verify:1"), "0");
    EXPECT_EQ(run.Step("factory-verify:3"), "-1");
    const std::string line = LogLineWith(run, "fail to verify checksum.");
    EXPECT_TRUE(IsLineNumbered(line, "TARQFactoryVerifyPatch(", "): fail to verify checksum.")) << line;
    ExpectReleased(run);
}

} // namespace
