// Boot images on a real ext2 boot partition in the appliance sandbox: install
// and verify, the partition's list, faults during install, backup and restore,
// and the System Migration copy. Patches come from the patch builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "patch_builder.h"
#include "probe_run.h"

namespace {

using tarq::sandbox::Fixture;
using tarq::test::PatchDescription;
using updt::test::RunProbe;
using updt::test::RunScript;

const char *kPatchVersion = "unique=\"tarq_x86_test\"\nmajorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"0\"\n"
                            "productversion=\"7.1\"\nbuildnumber=\"42218\"\nextractsize=\"1\"\n"
                            "packageextractsize=\"1\"\nindexdbextractsize=\"1\"\ntarqhdpackimgextractsize=\"1\"\n";

const char *kOldList = "1 10 zImage 10 1\n2 10 rd.gz 10 1\n3 10 grub_cksum.tarq 10 1\n";

// A host folder holding one built patch, removed afterwards.
class HostPatch {
public:
    explicit HostPatch(const PatchDescription &d)
    {
        char tmpl[] = "/tmp/bootimg-patch-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        ok_ = !dir_.empty() && tarq::test::BuildPatch(dir_, d, &why_);
    }
    ~HostPatch()
    {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    const std::string &dir() const { return dir_; }
    std::vector<std::string> Lines() const { return tarq::test::ReadListLines(dir_); }

private:
    std::string dir_, why_;
    bool ok_ = false;
};

PatchDescription Patch()
{
    PatchDescription d;
    d.zImage = std::string(300000, 'K') + "new kernel";
    d.rdGz = std::string(200000, 'R') + "new ramdisk";
    d.grubCksum = "new grub checksum\n";
    d.version = kPatchVersion;
    return d;
}

// An appliance with old images on boot partition 2 and the patch at /patch.
Fixture Appliance(const HostPatch &patch, uint64_t bootKiB = 4096)
{
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test");
    fx.Version("majorversion", "6").Version("minorversion", "2").Version("buildphase", "0");
    fx.Version("productversion", "6.2").Version("buildnumber", "25556");
    fx.Partition("tarqboot2", bootKiB);
    fx.File("tarqboot2:/zImage", "old kernel").File("tarqboot2:/rd.gz", "old ramdisk");
    fx.File("tarqboot2:/grub_cksum.tarq", "old grub").File("tarqboot2:/checksum.tarq", kOldList);
    fx.File("/usr/tarq/sbin/tarq_system_dump", "#!/bin/sh\nexit 0\n", 0755);
    fx.Volume("/volume1", 64);
    fx.Bind(patch.dir(), "/patch");
    return fx;
}

std::vector<std::string> Split(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Lines of the patch's list that mention each key (what the install's grep
// collects), in key order. The one image kept under another name on the
// partition ("vendor", "vender" in the patch) gets the patch's line for its
// patch name, with the name field rewritten to the partition's name.
std::vector<std::string> Matching(const std::vector<std::string> &list, const std::vector<std::string> &keys)
{
    std::vector<std::string> out;
    for (const auto &k : keys) {
        if (k == "vendor") {
            for (const auto &l : list) {
                std::istringstream fields(l);
                std::string crc, size, name, key, sum;
                fields >> crc >> size >> name >> key >> sum;
                if (name == "vender")
                    out.push_back(crc + " " + size + " vendor " + key + " " + sum);
            }
            continue;
        }
        for (const auto &l : list)
            if (Lower(l).find(Lower(k)) != std::string::npos)
                out.push_back(l);
    }
    return out;
}

const std::vector<std::string> kInstall = {"cd:/patch",   "boot-mount", "init",
                                           "backup",      "install",    "boot-umount",
                                           "boot-mount",  "verify:/tmp/bootmnt", "boot-umount"};

TEST(BootImages, InstallThenVerify)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *what;
        bool emmc;
        bool optional;
        const char *flags;
        std::vector<std::string> listed;  // boot names whose lines the partition lists
        std::vector<std::string> removed; // names that must be gone from the partition
    } cases[] = {
        {"required images only", false, false, "11010011", {"zImage", "rd.gz", "grub_cksum.tarq"}, {"VERSION"}},
        {"every optional image, eMMC model", true, true, "11111111",
         {"zImage", "rd.gz", "vendor", "grub_cksum.tarq", "hda1.tgz"}, {"updater", "VERSION", "vender"}},
        {"every optional image, disk model", false, true, "11111111", {"zImage", "rd.gz", "vendor", "grub_cksum.tarq"},
         {"hda1.tgz", "updater", "VERSION", "vender"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PatchDescription d = Patch();
        if (c.optional) {
            d.updater = "#!/bin/sh\nexit 0\n";
            d.hda1UnpackedSize = 64 * 1024;
            d.vender = "vendor data";
        }
        HostPatch patch(d);
        ASSERT_TRUE(patch.ok()) << patch.why();
        Fixture fx = Appliance(patch);
        // Stale copies that removal-class entries must delete.
        fx.File("tarqboot2:/updater", "old updater").File("tarqboot2:/VERSION", "old").File("tarqboot2:/hda1.tgz", "x");
        std::vector<std::string> steps = kInstall;
        if (c.emmc)
            steps.insert(steps.begin(), "emmc");
        auto run = RunProbe(fx, steps);
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("init"), std::string("0 ") + c.flags) << run.result.LogDump();
        EXPECT_EQ(run.Step("backup"), "0");
        EXPECT_EQ(run.Step("install"), "0") << run.result.LogDump();
        EXPECT_EQ(run.Step("verify:/tmp/bootmnt"), "0") << run.result.LogDump();

        const auto list = run.result.ReadFile("tarqboot2:/checksum.tarq");
        ASSERT_TRUE(list);
        EXPECT_EQ(Split(*list), Matching(patch.Lines(), c.listed));
        EXPECT_TRUE(run.result.ReadFile("tarqboot2:/zImage") == d.zImage);
        EXPECT_TRUE(run.result.ReadFile("tarqboot2:/rd.gz") == d.rdGz);
        if (d.vender) {
            EXPECT_TRUE(run.result.ReadFile("tarqboot2:/vendor") == d.vender);
        }
        for (const auto &name : c.removed)
            EXPECT_FALSE(run.result.ReadFile("tarqboot2:/" + name)) << name;
        EXPECT_EQ(run.result.ReadFile("/volume1/tarqb@ckup/zImage"), "old kernel");
        EXPECT_EQ(run.result.InstallFlag(), 0);
    }
}

// The boot partition cannot hold the new kernel: the copy fails with ENOSPC,
// the install reports it, and the restore brings every old image back.
TEST(BootImages, FullPartitionRestoresOldImages)
{
    SANDBOX_OR_SKIP();
    PatchDescription d = Patch();
    d.zImage = std::string(3 << 20, 'Z');
    HostPatch patch(d);
    ASSERT_TRUE(patch.ok()) << patch.why();
    auto run = RunProbe(Appliance(patch, 1024),
                        {"cd:/patch", "boot-mount", "init", "backup", "install", "restore", "boot-umount"});
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("install"), "-1");
    EXPECT_TRUE(run.result.LogContains("fail to install patch.")) << run.result.LogDump();
    EXPECT_EQ(run.Step("restore"), "0") << run.result.LogDump();
    EXPECT_EQ(run.result.ReadFile("tarqboot2:/zImage"), "old kernel");
    EXPECT_EQ(run.result.ReadFile("tarqboot2:/rd.gz"), "old ramdisk");
    EXPECT_EQ(run.result.ReadFile("tarqboot2:/grub_cksum.tarq"), "old grub");
    EXPECT_EQ(run.result.ReadFile("tarqboot2:/checksum.tarq"), kOldList);
}

TEST(BootImages, CorruptedImageFailsVerification)
{
    SANDBOX_OR_SKIP();
    HostPatch patch(Patch());
    ASSERT_TRUE(patch.ok()) << patch.why();
    auto run = RunScript(Appliance(patch),
                         "/probe cd:/patch boot-mount init install boot-umount;"
                         "mkdir -p /mnt/b && mount /dev/tarqboot2 /mnt/b &&"
                         " printf X | dd of=/mnt/b/rd.gz bs=1 seek=100 conv=notrunc 2>/dev/null; umount /mnt/b;"
                         "/probe boot-mount verify:/tmp/bootmnt check:/tmp/bootmnt boot-umount");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("install"), "0") << run.result.LogDump();
    EXPECT_EQ(run.Step("verify:/tmp/bootmnt"), "-1");
    EXPECT_EQ(run.Step("check:/tmp/bootmnt"), "0x3800");
    EXPECT_TRUE(run.result.LogContains("TARQBootVerifyPatch(")) << run.result.LogDump();
    EXPECT_TRUE(run.result.LogContains("fail to copy checksum file."));
}

TEST(BootImages, BrokenPatchesStopBeforeWriting)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *what;
        PatchDescription d;
        std::vector<std::string> steps;
        const char *init, *install, *log;
    } cases[] = {
        {"missing ramdisk", Patch(), {"cd:/patch", "boot-mount", "init", "boot-umount"}, "-1 10000000", "<not run>",
         "Lake of rd.gz for upgrade"},
        {"no list of its own", Patch(), {"cd:/patch", "boot-mount", "init", "install", "boot-umount"}, "0 11010010",
         "-1", "Fail to get checksum. [/bin/grep -i -e 'zImage' -- "},
    };
    cases[0].d.rdGz.reset();
    cases[1].d.writeList = false;
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        HostPatch patch(c.d);
        ASSERT_TRUE(patch.ok()) << patch.why();
        auto run = RunProbe(Appliance(patch), c.steps);
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("init"), c.init);
        EXPECT_EQ(run.Step("install"), c.install);
        EXPECT_TRUE(run.result.LogContains(c.log)) << run.result.LogDump();
        EXPECT_EQ(run.result.ReadFile("tarqboot2:/zImage"), "old kernel");
        EXPECT_EQ(run.result.ReadFile("tarqboot2:/checksum.tarq"), kOldList);
    }
}

// One saved copy cannot be copied back: the others are still restored and
// the restore reports the failure.
TEST(BootImages, RestoreTriesEveryEntry)
{
    SANDBOX_OR_SKIP();
    HostPatch patch(Patch());
    ASSERT_TRUE(patch.ok()) << patch.why();
    auto run = RunScript(Appliance(patch),
                         "/probe cd:/patch boot-mount init backup install boot-umount;"
                         "rm /volume1/tarqb@ckup/rd.gz && mkdir /volume1/tarqb@ckup/rd.gz;"
                         "/probe cd:/patch boot-mount init restore boot-umount");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("install"), "0") << run.result.LogDump();
    EXPECT_EQ(run.Step("restore"), "-1");
    EXPECT_TRUE(run.result.LogContains("Restore [rd.gz] fail, remove it from tarqboot")) << run.result.LogDump();
    EXPECT_FALSE(run.result.LogContains("Restore [zImage] fail"));
    EXPECT_EQ(run.result.ReadFile("tarqboot2:/zImage"), "old kernel");
    EXPECT_EQ(run.result.ReadFile("tarqboot2:/grub_cksum.tarq"), "old grub");
    EXPECT_TRUE(run.result.ReadFile("tarqboot2:/rd.gz") == Patch().rdGz);
}

// The vendor image lives as "vendor" on the partition and as "vender" in the
// patch: the backup saves the partition's "vendor", the install replaces it,
// and the restore brings the old one back under the same name.
TEST(BootImages, VendorImageKeepsItsPartitionNameThroughBackupAndRestore)
{
    SANDBOX_OR_SKIP();
    PatchDescription d = Patch();
    d.vender = "new vendor data";
    HostPatch patch(d);
    ASSERT_TRUE(patch.ok()) << patch.why();
    Fixture fx = Appliance(patch);
    fx.File("tarqboot2:/vendor", "old vendor");
    auto run = RunScript(fx, "/probe cd:/patch boot-mount init backup install boot-umount;"
                             "mkdir -p /mnt/b && mount /dev/tarqboot2 /mnt/b &&"
                             " cp /mnt/b/vendor /volume1/installed-vendor; umount /mnt/b;"
                             "/probe cd:/patch boot-mount init restore boot-umount");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("install"), "0") << run.result.LogDump();
    EXPECT_EQ(run.Step("restore"), "0") << run.result.LogDump();
    EXPECT_EQ(run.result.ReadFile("/volume1/tarqb@ckup/vendor"), "old vendor");
    EXPECT_EQ(run.result.ReadFile("/volume1/installed-vendor"), "new vendor data");
    EXPECT_EQ(run.result.ReadFile("tarqboot2:/vendor"), "old vendor");
    EXPECT_FALSE(run.result.ReadFile("tarqboot2:/vender"));
}

// A partition without a required image: the backup saves what comes before
// it, logs the failure, saves nothing after it and still succeeds.
TEST(BootImages, BackupStopsAtMissingRequiredImage)
{
    SANDBOX_OR_SKIP();
    PatchDescription d = Patch();
    d.vender = "vendor data";
    d.updater = "#!/bin/sh\n";
    HostPatch patch(d);
    ASSERT_TRUE(patch.ok()) << patch.why();
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test").Partition("tarqboot2", 4096).Volume("/volume1", 64);
    fx.File("tarqboot2:/zImage", "old kernel").File("tarqboot2:/rd.gz", "old ramdisk");
    fx.File("tarqboot2:/updater", "old updater").Bind(patch.dir(), "/patch");
    auto run = RunProbe(fx, {"cd:/patch", "volume:/volume1", "boot-mount", "init", "backup", "boot-umount"});
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("backup"), "0");
    EXPECT_TRUE(run.result.LogContains("fail to backup images. cp -f '/tmp/bootmnt'/'grub_cksum.tarq'"))
        << run.result.LogDump();
    EXPECT_EQ(run.result.ListDir("/volume1/tarqb@ckup"), (std::vector<std::string>{"rd.gz", "zImage"}));
}

TEST(BootImages, MigrationCopyVerifies)
{
    SANDBOX_OR_SKIP();
    PatchDescription d = Patch();
    d.hda1UnpackedSize = 8192;
    d.files = {{"GRUB_VER", "2\n"}, {"bios.rom", "rom"}};
    HostPatch patch(d);
    ASSERT_TRUE(patch.ok()) << patch.why();
    Fixture fx = Appliance(patch);
    fx.Partition("sda1", 16384);
    auto run = RunScript(fx, "/probe cd:/patch migrate; mount /dev/sda1 /tmpRoot &&"
                             " /probe check:/tmpRoot/.tarq/patch; umount /tmpRoot");
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("migrate"), "0") << run.result.LogDump();
    EXPECT_EQ(run.Step("check:/tmpRoot/.tarq/patch"), "0x0000") << run.result.LogDump();
    EXPECT_TRUE(run.result.ReadFile("sda1:/.tarq/patch/zImage") == d.zImage);
    EXPECT_FALSE(run.result.ReadFile("sda1:/.tarq/patch/hda1.tgz"));
    EXPECT_TRUE(run.result.LogContains("successfully backup image for System Migration in path (/tmpRoot/.tarq/patch)."));
}

} // namespace
