// Staging of the patch on a real ext4 data volume: decompress or move at the
// exact free-space boundary, the checksum line beside the staged archive,
// progress while the archive decompresses, cleanup after failures, a patch
// without the system archive, and the flush routines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "planted_names.h"
#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using updt::test::ProbeRun;
using updt::test::RunScript;

// The patch folder carries shell syntax in its name: the staging commands
// must treat it as a name, never run any part of it.
const std::string kPatch = "/volume1/upd@te $(touch /tmp/pwned);x";
const std::string kVol = "/volume1";

// Shell text that writes the patch's list line for "$P/hda1.tgz" (staging
// checks the archive against it): cksum's CRC and size, then the sample key
// and sum for the sample at offset 0.
const std::string kListArchive =
    "(cd \"$P\" && printf '%s %s %s\\n' \"$(/usr/bin/cksum -o 3 hda1.tgz)\" \"$(stat -c %s hda1.tgz)\" "
    "\"$(od -An -tu1 -N4 hda1.tgz | awk '{print $1+$2+$3+$4}')\" > checksum.tarq) && ";

// Shell text that defines P as the patch folder and builds a 3 MiB archive
// there (a real xz stream of a real tar), listed in the patch's list.
std::string MakePatch()
{
    return "P='" + kPatch +
           "'; mkdir -p \"$P\" /tmp/src && yes tarq | head -c 3145728 > /tmp/src/system.img && "
           "tar -C /tmp/src -cf /tmp/orig.tar system.img && xz -0 -c /tmp/orig.tar > \"$P/hda1.tgz\" && " +
           kListArchive;
}

Fixture VolumeFixture()
{
    Fixture fx;
    fx.Volume(kVol, 64);
    return fx;
}

std::vector<std::string> Staged(const ProbeRun &run)
{
    static const std::vector<std::string> names = {
        "TarqUpgrade.tar",        "TarqUpgrade.tar.gz",           "TarqUpgradePackages",
        "TarqUpgradeIndexdb.txz", "TarqUpgradeTarqhdpackImg.txz", "sas_fw_upgrade_tool",
        "checksum.tarq"};
    std::vector<std::string> found;
    const auto list = run.result.ListDir(kVol).value_or(std::vector<std::string>{});
    for (const auto &n : names)
        if (std::find(list.begin(), list.end(), n) != list.end())
            found.push_back(n);
    return found;
}

TEST(StagePatch, DecompressOrMoveAtTheExactFreeSpaceBoundary)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *delta; // unpacked sizes + 10240 KiB minus the free KiB
        const char *staged;
        bool moved;
    };
    const Case cases[] = {{"0", "TarqUpgrade.tar", false}, {"1", "TarqUpgrade.tar.gz", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.staged);
        auto run =
            RunScript(VolumeFixture(), MakePatch() + "cp \"$P/hda1.tgz\" /tmp/orig.tgz && /probe volume:" + kVol +
                                           " \"patchdir:$P\" stage-free:" + c.delta + " check-dir:" + kVol +
                                           " exists:/tmp/pwned cat:/tmp/update.progress");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("stage-free:" + std::string(c.delta)), "0") << run.result.LogDump();
        EXPECT_EQ(Staged(run), (std::vector<std::string>{c.staged, "checksum.tarq"}));
        EXPECT_EQ(run.result.LogContains("Require "), c.moved);

        // The one line describes the staged archive and the folder check accepts it.
        const auto staged = run.result.ReadFile(kVol + "/" + c.staged);
        ASSERT_TRUE(staged);
        const auto line = run.result.ReadFile(kVol + "/checksum.tarq").value_or("");
        unsigned long long crc = 0, size = 0, key = 0, sum = 0;
        char name[64] = "";
        int end = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%llu %llu %63s %llu %llu\n%n", &crc, &size, name, &key, &sum, &end), 5) << line;
        EXPECT_EQ(static_cast<size_t>(end), line.size()) << line;
        EXPECT_EQ(size, staged->size());
        EXPECT_EQ(std::string(name), c.staged);
        EXPECT_GE(key, size);
        EXPECT_EQ(run.Step("check-dir:" + kVol), "0");
        if (c.moved) {
            EXPECT_EQ(staged, run.result.ReadFile("/tmp/orig.tgz"));
            EXPECT_EQ(run.result.ReadFile(kPatch + "/hda1.tgz"), std::nullopt);
        } else {
            EXPECT_EQ(staged, run.result.ReadFile("/tmp/orig.tar"));
            EXPECT_NE(run.result.ReadFile(kPatch + "/hda1.tgz"), std::nullopt);
        }
        EXPECT_EQ(run.Step("exists:/tmp/pwned"), "0");
        EXPECT_EQ(run.Step("cat:/tmp/update.progress").rfind("C:70:", 0), 0u);
    }
}

TEST(StagePatch, ProgressFollowsTheGrowingTargetWhileDecompressing)
{
    SANDBOX_OR_SKIP();
    // A real decompression, paced from outside: the watcher stops xz, waits
    // longer than the one-second progress period, then notes the target
    // size and the progress entry (both stable while xz is stopped), lets xz
    // run briefly and repeats. Text made from random bytes keeps xz busy
    // long enough to be caught.
    const std::string script =
        "P='" + kPatch +
        "'; mkdir -p \"$P\" && head -c 6291456 /dev/urandom | base64 -w 76 | head -c 8388608 | "
        "xz -0 -T2 -c > \"$P/hda1.tgz\" || exit 1; " +
        kListArchive +
        "true; "
        // The kernel hangs up a stopped process whose process group becomes
        // orphaned; xz keeps an ignored SIGHUP ignored, so the pauses below
        // cannot turn into a killed decompression.
        "trap '' HUP; /probe volume:" +
        kVol +
        " \"patchdir:$P\" stage:1:8192:0:0:0 > /tmp/probe.out & pid=$!; x=; "
        // Only the probe's own xz (its child or grandchild): the sandbox
        // shares the process table with whatever else runs on the machine.
        "ourxz() { for p in $(pgrep -x xz); do q=$p; while [ \"${q:-1}\" -gt 1 ]; do "
        "[ \"$q\" = \"$pid\" ] && { echo $p; break; }; q=$(awk '{print $4}' /proc/$q/stat 2>/dev/null); "
        "done; done; }; "
        "while [ -z \"$x\" ] && kill -0 $pid 2>/dev/null; do x=$(ourxz); done; n=0; "
        "while [ -n \"$x\" ] && [ $n -lt 6 ] && kill -STOP $x 2>/dev/null; do sleep 1.3; "
        "echo \"paused $(stat -c %s /volume1/TarqUpgrade.tar) $(head -c 6 /tmp/update.progress)\"; "
        "kill -CONT $x; sleep 0.05; n=$((n+1)); x=$(ourxz); done; "
        "[ -n \"$x\" ] && kill -CONT $x; wait $pid; cat /tmp/probe.out";
    auto run = RunScript(VolumeFixture(), script);
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("stage:1:8192:0:0:0"), "0") << run.result.LogDump();

    // While stopped, the entry is 0.7 times the whole percentage of the size
    // reached (in KiB, of the declared 8192 KiB).
    std::istringstream out(run.result.Stdout());
    std::string line;
    std::vector<int> seen;
    while (std::getline(out, line)) {
        long long bytes = 0;
        int value = 0;
        if (sscanf(line.c_str(), "paused %lld C:%d:", &bytes, &value) != 2)
            continue;
        const long long kib = bytes / 1024;
        const int expected = static_cast<int>(0.7 * static_cast<double>(kib * 100 / 8192));
        EXPECT_EQ(value, expected) << line;
        seen.push_back(value);
    }
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](int v) { return v > 0 && v < 70; }), 2) << run.result.Stdout();
    EXPECT_EQ(run.result.ReadFile("/tmp/update.progress").value_or("").rfind("C:70:", 0), 0u);
    EXPECT_EQ(run.result.ReadFile(kVol + "/TarqUpgrade.tar")->size(), 8388608u);
}

TEST(StagePatch, FailuresLeaveNothingStaged)
{
    SANDBOX_OR_SKIP();
    // Leftovers of an earlier update go too: the next boot must not find
    // any staged archive after a failed staging.
    Fixture fx = VolumeFixture();
    fx.File(kVol + "/TarqUpgrade.tar.gz", "old archive").File(kVol + "/TarqUpgradeIndexdb.txz", "old index");
    fx.File(kVol + "/TarqUpgradePackages/old.pkg", "old").File(kVol + "/sas_fw_upgrade_tool/old", "old");
    fx.File(kVol + "/TarqUpgradeTarqhdpackImg.txz", "old image");
    struct Case {
        const char *what;
        const char *prepare; // shell text run in the patch folder
        const char *step;
    };
    const Case cases[] = {
        // A valid stream followed by garbage: xz writes part of the target, then fails.
        {"decompressor fails part-way", "head -c 1048576 /dev/zero | xz -0 -c > hda1.tgz && echo junk >> hda1.tgz",
         "stage:1:1024:0:0:0"},
        {"no record", "echo x > hda1.tgz", "stage-null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = RunScript(
            fx, "P='" + kPatch + "'; mkdir -p \"$P/packages\" && cd \"$P\" && echo p > packages/a.pkg && " + c.prepare +
                    " && " + kListArchive + "/probe volume:" + kVol + " \"patchdir:$P\" " + c.step);
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step(c.step), "-1") << run.result.LogDump();
        EXPECT_EQ(Staged(run), std::vector<std::string>{});
        // Nothing past the failure ran: the package set is still in the patch.
        EXPECT_EQ(run.result.ReadFile(kPatch + "/packages/a.pkg"), "p\n");
    }
}

TEST(StagePatch, PatchWithoutSystemArchiveMovesTheRest)
{
    SANDBOX_OR_SKIP();
    Fixture fx = VolumeFixture();
    fx.File(kVol + "/sas_fw_upgrade_tool/stale", "old tool");
    auto run =
        RunScript(fx, "P='" + kPatch +
                          "'; mkdir -p \"$P/packages\" \"$P/sas_fw_upgrade_tool\" && cd \"$P\" && "
                          "echo pkg > packages/a.pkg && echo idx > indexdb.txz && echo img > tarqhdpack_img.txz && "
                          "echo tool > sas_fw_upgrade_tool/run && /probe volume:" +
                          kVol + " \"patchdir:$P\" stage:0:0:0:0:0 cat:/tmp/update.progress exists:/tmp/pwned");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("stage:0:0:0:0:0"), "0") << run.result.LogDump();
    EXPECT_EQ(Staged(run), (std::vector<std::string>{"TarqUpgradePackages", "TarqUpgradeIndexdb.txz",
                                                     "TarqUpgradeTarqhdpackImg.txz", "sas_fw_upgrade_tool"}));
    EXPECT_EQ(run.result.ReadFile(kVol + "/TarqUpgradePackages/a.pkg"), "pkg\n");
    EXPECT_EQ(run.result.ReadFile(kVol + "/TarqUpgradeIndexdb.txz"), "idx\n");
    EXPECT_EQ(run.result.ListDir(kVol + "/sas_fw_upgrade_tool"), std::vector<std::string>{"run"});
    EXPECT_EQ(run.Step("cat:/tmp/update.progress").rfind("C:70:", 0), 0u);
    EXPECT_EQ(run.Step("exists:/tmp/pwned"), "0");
}

// An update killed after it moved the system archive and before it wrote
// the archive's line leaves "TarqUpgrade.tar.gz" and no "hda1.tgz" in the
// patch. The retry writes the line only for the archive the patch's own list
// describes; an archive of another update gets none.
TEST(StagePatch, ArchiveMovedByAnUnfinishedUpdateGetsItsLineOnlyWhenItIsThePatchs)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *what;
        const char *staged; // shell text that leaves the staged archive on the volume
        bool lineWritten;
    };
    const Case cases[] = {
        {"the patch's archive", "mv \"$P/hda1.tgz\" /volume1/TarqUpgrade.tar.gz", true},
        {"another update's archive", "rm \"$P/hda1.tgz\" && echo older > /volume1/TarqUpgrade.tar.gz", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = RunScript(
            VolumeFixture(),
            MakePatch() + "(cd \"$P\" && printf '%s 0 0\\n' \"$(/usr/bin/cksum -o 3 hda1.tgz)\" > checksum.tarq) && " +
                c.staged + " && /probe volume:" + kVol + " \"patchdir:$P\" stage:0:0:0:0:0 check-dir:" + kVol);
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("stage:0:0:0:0:0"), "0") << run.result.LogDump();
        EXPECT_EQ(Staged(run), c.lineWritten ? (std::vector<std::string>{"TarqUpgrade.tar.gz", "checksum.tarq"})
                                             : std::vector<std::string>{"TarqUpgrade.tar.gz"});
        if (c.lineWritten) {
            EXPECT_EQ(run.Step("check-dir:" + kVol), "0") << run.result.LogDump();
        }
        EXPECT_EQ(run.result.LogContains("was moved by an update that did not finish"), c.lineWritten);
    }
}

// A data volume whose name begins with "-" (relative to the patch folder)
// reaches mv and rm as a name; the progress file is written while another
// user has planted something at its name.
TEST(StagePatch, OptionLikeVolumeAndPlantedProgressFile)
{
    SANDBOX_OR_SKIP();
    const std::vector<std::string> names = {"/tmp/update.progress"};
    const std::string p = kVol + "/p";
    for (const auto &k : updt::test::kPlantKinds) {
        SCOPED_TRACE(k.what);
        auto run =
            RunScript(VolumeFixture(),
                      updt::test::PlantAt(names, k.kind) + "P='" + p +
                          "'; mkdir -p \"$P/packages\" \"$P/-v\" && cd \"$P\" && echo pkg > packages/a.pkg && "
                          "echo idx > indexdb.txz && " +
                          updt::test::Probe("volume:-v \"patchdir:$P\" stage:0:0:0:0:0 cat:/tmp/update.progress") +
                          "cp -r \"$P/-v\" /tmp/staged && " +
                          updt::test::Probe("volume:-v \"patchdir:$P\" remove-staged") + updt::test::Report(names));
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("stage:0:0:0:0:0"), "0") << run.result.LogDump();
        EXPECT_EQ(run.Step("cat:/tmp/update.progress").rfind("C:70:", 0), 0u);
        EXPECT_EQ(run.result.ReadFile("/tmp/staged/TarqUpgradePackages/a.pkg"), "pkg\n");
        EXPECT_EQ(run.result.ReadFile("/tmp/staged/TarqUpgradeIndexdb.txz"), "idx\n");
        EXPECT_EQ(run.result.ListDir(p + "/-v"), std::vector<std::string>{});
        updt::test::ExpectNothingWrittenThrough(run, names, false);
    }
}

TEST(StagePatch, RemoveStagedFilesAndTheFlushRoutines)
{
    SANDBOX_OR_SKIP();
    Fixture fx = VolumeFixture();
    fx.File(kVol + "/TarqUpgrade.tar", "a").File(kVol + "/TarqUpgradePackages/x", "b").File(kVol + "/keep", "c");
    const std::string dump =
        "mkdir -p /usr/tarq/sbin && printf '#!/bin/sh\\necho \"$1\" >> /tmp/dumps\\nexit $(cat /tmp/dump_rc)\\n' "
        "> /usr/tarq/sbin/tarq_system_dump && echo 0 > /tmp/dump_rc && chmod 755 /usr/tarq/sbin/tarq_system_dump && ";
    auto run =
        RunScript(fx, dump + "/probe volume:" + kVol +
                          " remove-staged syncroot synccmd:0 synccmd:1 && echo 3 > /tmp/dump_rc && /probe synccmd:1");
    ASSERT_BUILT(run);
    EXPECT_EQ(Staged(run), std::vector<std::string>{});
    EXPECT_EQ(run.result.ReadFile(kVol + "/keep"), "c");
    EXPECT_EQ(run.Step("syncroot"), "0");
    EXPECT_EQ(run.Step("synccmd:0"), "0");
    EXPECT_EQ(run.Step("synccmd:1"), "0");
    // A failing dump tool fails the flush before sync runs.
    EXPECT_EQ(run.Step("synccmd:1", 1), "-3");
    EXPECT_TRUE(run.result.LogContains("TARQSysStatusDump() failed"));
    // Dumps before and after the sync, then the failing one.
    EXPECT_EQ(run.result.ReadFile("/tmp/dumps"), "DState\nDState\nDState\n");
}

} // namespace
