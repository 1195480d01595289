// The install's, the migration copy's and the folder check's fixed names in
// "/tmp" against an unprivileged user who plants links and FIFOs there, once
// before and continuously during the run; and patch files named like options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "patch_builder.h"
#include "planted_names.h"
#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using tarq::test::PatchDescription;
using namespace updt::test;

// Checks that the boot install, the migration copy and the folder check keep their fixed "/tmp"
// work files their own when those names are planted as links or FIFOs, and that patch files named
// like options are handled as names. Each test builds a patch folder on the host with HostPatch
// and binds it into a sandboxed appliance made by Appliance. A shell script then plants at kNames,
// once or continuously, runs the probe steps from Steps, and reports what is at those names.
// Results are read back per step name; the folder check's code comes back as hex text.
const std::vector<std::string> kNames = {"/tmp/checksum.tarq.tmp", "/tmp/checksum.tarq.recover", "/tmp/cksum.tmp"};

class HostPatch {
public:
    // Makes a unique folder under "/tmp" and builds the patch into it; ok() is false if either
    // mkdtemp or BuildPatch failed, and why() then holds BuildPatch's reason.
    explicit HostPatch(const PatchDescription &d)
    {
        char tmpl[] = "/tmp/tmpnames-patch-XXXXXX";
        // mkdtemp fills tmpl in place, so its return value is only tested; an empty dir_ marks
        // failure and keeps the destructor from removing anything.
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        ok_ = !dir_.empty() && tarq::test::BuildPatch(dir_, d, &why_);
    }
    // Removes the whole patch folder, so the patch must outlive every run that binds it; the first
    // test shares one patch across all plant kinds.
    ~HostPatch()
    {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_, why_;
    bool ok_ = false;
};

PatchDescription Patch()
{
    PatchDescription d;
    d.zImage = std::string(30000, 'K') + "new kernel";
    d.rdGz = std::string(20000, 'R') + "new ramdisk";
    d.grubCksum = "new grub checksum\n";
    d.version = "unique=\"tarq_x86_test\"\nmajorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"0\"\n"
                "productversion=\"7.1\"\nbuildnumber=\"42218\"\nextractsize=\"1\"\npackageextractsize=\"1\"\n"
                "indexdbextractsize=\"1\"\ntarqhdpackimgextractsize=\"1\"\n";
    // The patch's unique value matches the one Appliance configures, while its version 7.1 is
    // above the appliance's 6.2.
    d.hda1UnpackedSize = 8192;
    return d;
}

Fixture Appliance(const HostPatch &patch)
{
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test");
    fx.Version("majorversion", "6").Version("minorversion", "2").Version("buildphase", "0");
    fx.Version("productversion", "6.2").Version("buildnumber", "25556");
    // The boot partition is 4096 KiB; sda1, 16384 KiB, takes the migration copy that Steps mounts
    // at "/tmpRoot".
    fx.Partition("tarqboot2", 4096).Partition("sda1", 16384);
    fx.File("tarqboot2:/zImage", "old kernel").File("tarqboot2:/rd.gz", "old ramdisk");
    fx.File("tarqboot2:/grub_cksum.tarq", "old grub").File("tarqboot2:/checksum.tarq", "1 10 zImage 10 1\n");
    fx.File("/usr/tarq/sbin/tarq_system_dump", "#!/bin/sh\nexit 0\n", 0755);
    fx.Volume("/volume1", 64);
    fx.Bind(patch.dir(), "/patch");
    return fx;
}

// Install and verify on the boot partition, then the migration copy and its check.
std::string Steps()
{
    // The folder check runs in a second probe joined by "&&", so it runs only if sda1 mounts.
    return Probe("cd:/patch boot-mount init install boot-umount boot-mount verify:/tmp/bootmnt boot-umount migrate") +
           "mount /dev/sda1 /tmpRoot && " + Probe("check:/tmpRoot/.tarq/patch") + "umount /tmpRoot; ";
}

TEST(TmpNames, PlantsBeforeTheRunAreReplacedNeverFollowed)
{
    SANDBOX_OR_SKIP();
    HostPatch patch(Patch());
    ASSERT_TRUE(patch.ok()) << patch.why();
    for (const auto &k : kPlantKinds) {
        SCOPED_TRACE(k.what);
        // PlantAt puts the chosen kind at each name before any step runs, and Report reads the
        // names back after the last one.
        auto run = RunScript(Appliance(patch), PlantAt(kNames, k.kind) + Steps() + Report(kNames));
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("install"), "0") << run.result.LogDump();
        EXPECT_EQ(run.Step("verify:/tmp/bootmnt"), "0") << run.result.LogDump();
        EXPECT_EQ(run.Step("migrate"), "0") << run.result.LogDump();
        EXPECT_EQ(run.Step("check:/tmpRoot/.tarq/patch"), "0x0000") << run.result.LogDump();
        ExpectNothingWrittenThrough(run, kNames, false);
    }
}

// The user keeps re-planting while root works: every routine either finishes
// on files of its own or fails; nothing is written through.
TEST(TmpNames, RacingReplanterGetsNoWriteThrough)
{
    SANDBOX_OR_SKIP();
    HostPatch patch(Patch());
    ASSERT_TRUE(patch.ok()) << patch.why();
    auto run = RunScript(Appliance(patch), StartReplanter(kNames) + Steps() + StopReplanter() + Report(kNames));
    ASSERT_BUILT(run);
    const std::string install = run.Step("install");
    // "-1" is accepted because a routine may refuse once it finds a planted name; verify and check
    // are asserted only after a routine returned 0.
    EXPECT_TRUE(install == "0" || install == "-1") << install;
    if (install == "0") {
        EXPECT_EQ(run.Step("verify:/tmp/bootmnt"), "0") << run.result.LogDump();
    }
    const std::string migrate = run.Step("migrate");
    EXPECT_TRUE(migrate == "0" || migrate == "-1") << migrate;
    if (migrate == "0") {
        EXPECT_EQ(run.Step("check:/tmpRoot/.tarq/patch"), "0x0000") << run.result.LogDump();
    }
    ExpectNothingWrittenThrough(run, kNames, true);
}

// Patch files named like options reach grep, cp and the list as names.
TEST(TmpNames, PatchFilesNamedLikeOptionsAreCopiedAsNames)
{
    SANDBOX_OR_SKIP();
    PatchDescription d = Patch();
    d.files = {{"--help", "not an option\n"}, {"-e", "nor this\n"}};
    HostPatch patch(d);
    ASSERT_TRUE(patch.ok()) << patch.why();
    auto run =
        RunScript(Appliance(patch), "/usr/bin/timeout 60 /probe cd:/patch migrate; mount /dev/sda1 /tmpRoot && " +
                                        Probe("check:/tmpRoot/.tarq/patch") + "umount /tmpRoot");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("migrate"), "0") << run.result.LogDump();
    EXPECT_EQ(run.Step("check:/tmpRoot/.tarq/patch"), "0x0000") << run.result.LogDump();
    EXPECT_EQ(run.result.ReadFile("sda1:/.tarq/patch/--help"), "not an option\n");
    EXPECT_EQ(run.result.ReadFile("sda1:/.tarq/patch/-e"), "nor this\n");
    const std::string list = run.result.ReadFile("sda1:/.tarq/patch/checksum.tarq").value_or("");
    // "Usage" in the list would mean a tool had read "--help" as an option.
    EXPECT_EQ(list.find("Usage"), std::string::npos) << list;
}

} // namespace
