// Boot images on a real ext2 boot partition in the appliance sandbox: install
// and verify, the partition's list, faults during install, backup and restore,
// and the System Migration copy. Patches come from the patch builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

const std::vector<std::string> kInstall = {"cd:/patch",  "boot-mount",  "init",       "backup",
                                           "install",    "boot-umount", "boot-mount", "verify:/tmp/bootmnt",
                                           "boot-umount"};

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
        {"every optional image, eMMC model",
         true,
         true,
         "11111111",
         {"zImage", "rd.gz", "vendor", "grub_cksum.tarq", "hda1.tgz"},
         {"updater", "VERSION", "vender"}},
        {"every optional image, disk model",
         false,
         true,
         "11111111",
         {"zImage", "rd.gz", "vendor", "grub_cksum.tarq"},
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
        {"missing ramdisk",
         Patch(),
         {"cd:/patch", "boot-mount", "init", "boot-umount"},
         "-1 10000000",
         "<not run>",
         "Lake of rd.gz for upgrade"},
        {"no list of its own",
         Patch(),
         {"cd:/patch", "boot-mount", "init", "install", "boot-umount"},
         "0 11010010",
         "-1",
         "Fail to get checksum. [/bin/grep -i -e 'zImage' -- "},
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
    EXPECT_TRUE(
        run.result.LogContains("successfully backup image for System Migration in path (/tmpRoot/.tarq/patch)."));
}

// ---- Backup and restore: a rollback puts back exactly the partition that
// was there before the update.

// Name of the backup's record of what it found, inside the backup folder.
const char *kRecord = ".backup-record";

// Files and folders of a partition by path; a folder is listed as "<path>/"
// with no content.
using Tree = std::map<std::string, std::string>;

Tree PartitionTree(const tarq::sandbox::Result &r, const std::string &part, const std::string &dir = "")
{
    Tree t;
    const auto names = r.ListDir(part + ":/" + dir);
    if (!names)
        return t;
    for (const auto &n : *names) {
        if (dir.empty() && n == "lost+found")
            continue;
        const std::string rel = dir.empty() ? n : dir + "/" + n;
        if (r.ListDir(part + ":/" + rel)) {
            t[rel + "/"] = "";
            const Tree sub = PartitionTree(r, part, rel);
            t.insert(sub.begin(), sub.end());
        } else {
            t[rel] = r.ReadFile(part + ":/" + rel).value_or("<unreadable>");
        }
    }
    return t;
}

// What differs between two trees, one line per path (sizes, not contents:
// images are large); empty when equal byte for byte.
std::string TreeDiff(const Tree &want, const Tree &got)
{
    std::string out;
    for (const auto &[path, content] : want) {
        const auto it = got.find(path);
        if (it == got.end())
            out += "missing " + path + "\n";
        else if (it->second != content)
            out += "differs " + path + ": " + std::to_string(it->second.size()) + " bytes, wanted " +
                   std::to_string(content.size()) + "\n";
    }
    for (const auto &[path, content] : got)
        if (!want.count(path))
            out += "extra " + path + " (" + std::to_string(content.size()) + " bytes)\n";
    return out;
}

// Reproducible bytes that differ from seed to seed, so that an old image, a
// new one and a cut copy of either never compare equal by chance.
std::string Bytes(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// An appliance whose boot partition 2 holds exactly the files of `boot`,
// with files an earlier update may have left on the volume.
Fixture Before(const HostPatch &patch, const Tree &boot, uint64_t bootKiB = 4096, const Tree &volume = {})
{
    Fixture fx;
    fx.Conf("unique", "tarq_x86_test");
    fx.Version("majorversion", "6").Version("minorversion", "2").Version("buildphase", "0");
    fx.Version("productversion", "6.2").Version("buildnumber", "25556");
    fx.Partition("tarqboot2", bootKiB);
    for (const auto &[path, content] : boot)
        fx.File("tarqboot2:/" + path, content);
    fx.File("/usr/tarq/sbin/tarq_system_dump", "#!/bin/sh\nexit 0\n", 0755);
    fx.Volume("/volume1", 64);
    for (const auto &[path, content] : volume)
        fx.File(path, content);
    fx.Bind(patch.dir(), "/patch");
    return fx;
}

const Tree kOldSet = {
    {"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}, {"grub_cksum.tarq", "old grub"}, {"checksum.tarq", kOldList}};

Tree With(Tree t, const Tree &more)
{
    for (const auto &[k, v] : more)
        t[k] = v;
    return t;
}

const std::vector<std::string> kRollback = {"cd:/patch", "boot-mount", "init",       "backup",
                                            "install",   "restore",    "boot-umount"};

// Backup, install, and the restore that the rollback runs (after the failed
// install itself, or after a later failure of the update): afterwards the
// partition holds byte for byte what it held before.
TEST(BootRollback, RestoreBringsBackExactlyTheOldPartition)
{
    SANDBOX_OR_SKIP();
    struct Case {
        const char *what;
        PatchDescription d;
        Tree boot;
        uint64_t bootKiB;
        Tree volume; // left by an earlier update
        const char *install;
        const char *log = ""; // expected in the log
    } cases[] = {
        // A required image the partition lacks does not end the backup: the
        // files after it in the table are still saved and come back.
        {"no grub_cksum.tarq on the partition; the patch drops updater, VERSION and hda1.tgz",
         Patch(),
         {{"zImage", "old kernel"},
          {"rd.gz", "old ramdisk"},
          {"checksum.tarq", kOldList},
          {"updater", "old updater"},
          {"VERSION", "old version"},
          {"hda1.tgz", "old archive"}},
         4096,
         {},
         "0",
         "fail to backup images. /tmp/bootmnt/grub_cksum.tarq is not on the boot partition"},
        // A copy left by an earlier failed update is not restored onto a
        // partition that never had that file.
        {"stale vendor in the backup folder, no vendor on the partition",
         Patch(),
         kOldSet,
         4096,
         {{"/volume1/tarqb@ckup/vendor", "stale vendor"}, {"/volume1/tarqb@ckup/zImage", "stale kernel"}},
         "0"},
        {"the patch brings vender, the partition has no vendor", Patch(), kOldSet, 4096, {}, "0"},
        // The new ramdisk does not fit after a smaller new kernel replaced
        // the old one: the partial ramdisk must go before the old kernel
        // goes back, or the old kernel no longer fits.
        {"partition full at the new ramdisk",
         Patch(),
         {{"zImage", Bytes(600000, 1)},
          {"rd.gz", Bytes(900000, 2)},
          {"grub_cksum.tarq", "old grub"},
          {"checksum.tarq", kOldList}},
         2048,
         {},
         "-1"},
        {"partition full at the new kernel", Patch(), kOldSet, 1024, {}, "-1"},
    };
    cases[0].d.updater = "#!/bin/sh\nexit 0\n";
    cases[0].d.hda1UnpackedSize = 8192;
    cases[1].d.vender = "new vendor";
    cases[2].d.vender = "new vendor";
    cases[3].d.zImage = Bytes(100000, 3);
    cases[3].d.rdGz = Bytes(2100000, 4);
    cases[4].d.zImage = Bytes(3 << 20, 5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HostPatch patch(c.d);
        ASSERT_TRUE(patch.ok()) << patch.why();
        auto run = RunProbe(Before(patch, c.boot, c.bootKiB, c.volume), kRollback);
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("backup"), "0") << run.result.LogDump();
        EXPECT_EQ(run.Step("install"), c.install) << run.result.LogDump();
        EXPECT_EQ(run.Step("restore"), "0") << run.result.LogDump();
        EXPECT_EQ(TreeDiff(c.boot, PartitionTree(run.result, "tarqboot2")), "") << run.result.LogDump();
        EXPECT_TRUE(run.result.LogContains(c.log)) << run.result.LogDump();
        EXPECT_EQ(run.result.InstallFlag(), 0);
    }
}

// Whatever an earlier update left at the backup folder's name is removed
// without following links: the backup folder then holds exactly this
// backup, and nothing outside it changes.
TEST(BootRollback, BackupStartsFromAnEmptyFolder)
{
    SANDBOX_OR_SKIP();
    HostPatch patch(Patch());
    ASSERT_TRUE(patch.ok()) << patch.why();
    struct Case {
        const char *what;
        std::function<void(Fixture &)> plant;
    } cases[] = {
        {"stale copies and a sub-folder",
         [](Fixture &fx) {
             fx.File("/volume1/tarqb@ckup/vendor", "stale").File("/volume1/tarqb@ckup/old/deep/x", "stale");
         }},
        {"the folder is a link to another folder",
         [](Fixture &fx) { fx.Symlink("/volume1/tarqb@ckup", "/volume1/precious"); }},
        {"a copy's name is a link to another folder",
         [](Fixture &fx) { fx.Symlink("/volume1/tarqb@ckup/rd.gz", "/volume1/precious"); }},
        {"a copy's name is a link to a file",
         [](Fixture &fx) { fx.Symlink("/volume1/tarqb@ckup/zImage", "/volume1/precious/keep"); }},
        {"the folder's name is a plain file", [](Fixture &fx) { fx.File("/volume1/tarqb@ckup", "not a folder"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx = Before(patch, kOldSet);
        fx.File("/volume1/precious/keep", "precious");
        c.plant(fx);
        auto run = RunProbe(fx, {"cd:/patch", "boot-mount", "init", "backup", "boot-umount"});
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("backup"), "0") << run.result.LogDump();
        EXPECT_EQ(run.result.ListDir("/volume1/tarqb@ckup"),
                  (std::vector<std::string>{".backup-patch", kRecord, "checksum.tarq", "grub_cksum.tarq", "rd.gz",
                                            "zImage"}));
        EXPECT_EQ(run.result.ReadFile("/volume1/tarqb@ckup/zImage"), "old kernel");
        EXPECT_EQ(run.result.ListDir("/volume1/precious"), (std::vector<std::string>{"keep"}));
        EXPECT_EQ(run.result.ReadFile("/volume1/precious/keep"), "precious");
    }
}

// An update killed after its backup leaves the whole backup of the old set
// while the partition holds what the install had written so far. The retry's
// backup keeps that backup, so its rollback still brings back the old set; a
// folder whose copies are not all there (a finished update was removing it)
// or do not have their recorded size is taken anew from the partition.
std::string HostFile(const std::string &path);

TEST(BootRollback, BackupOfAnUpdateCutShortIsKeptOnlyWhenWhole)
{
    SANDBOX_OR_SKIP();
    HostPatch patch(Patch());
    ASSERT_TRUE(patch.ok()) << patch.why();
    const Tree halfInstalled = With(kOldSet, {{"zImage", "half-installed kernel"}});
    auto record = [](const Tree &copies) {
        std::string text;
        for (const auto &[name, content] : copies)
            text += name + " saved " + std::to_string(content.size()) + "\n";
        // The patch's VERSION is in the table, but was not on the partition.
        return text + "VERSION absent\nend\n";
    };
    Tree whole;
    for (const auto &[name, content] : kOldSet)
        whole["/volume1/tarqb@ckup/" + name] = content;
    whole["/volume1/tarqb@ckup/.backup-record"] = record(kOldSet);
    whole["/volume1/tarqb@ckup/.backup-patch"] = HostFile(patch.dir() + "/checksum.tarq");
    Tree otherPatch = whole;
    otherPatch["/volume1/tarqb@ckup/.backup-patch"] = "1 2 zImage\n";
    Tree noPatchList = whole;
    noPatchList.erase("/volume1/tarqb@ckup/.backup-patch");
    Tree missingCopy = whole;
    missingCopy.erase("/volume1/tarqb@ckup/rd.gz");
    Tree wrongSize = whole;
    wrongSize["/volume1/tarqb@ckup/zImage"] = "old kernel, grown";
    Tree noRecord = whole;
    noRecord.erase("/volume1/tarqb@ckup/.backup-record");
    struct Case {
        const char *what;
        Tree volume;
        const Tree &restored; // the partition after backup, install, restore
    } cases[] = {
        {"whole backup of the old set: kept", whole, kOldSet},
        {"a copy is missing: taken anew", missingCopy, halfInstalled},
        {"a copy has another size than recorded: taken anew", wrongSize, halfInstalled},
        {"no record: taken anew", noRecord, halfInstalled},
        {"whole backup made by another patch's update: taken anew", otherPatch, halfInstalled},
        {"whole backup without the list of the patch that made it: taken anew", noPatchList, halfInstalled},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = RunProbe(Before(patch, halfInstalled, 4096, c.volume), kRollback);
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("backup"), "0") << run.result.LogDump();
        EXPECT_EQ(run.Step("install"), "0") << run.result.LogDump();
        EXPECT_EQ(run.Step("restore"), "0") << run.result.LogDump();
        EXPECT_EQ(TreeDiff(c.restored, PartitionTree(run.result, "tarqboot2")), "") << run.result.LogDump();
        EXPECT_EQ(run.result.LogContains("keeping the backup of an update that did not finish"),
                  &c.restored == &kOldSet);
    }
}

std::string HostFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A work volume too full to hold one image. A required image that is on the
// partition but cannot be saved stops the update before anything is
// written; an optional one is left to the install, and the restore never
// deletes it (it cannot put the old one back, and says so).
TEST(BootRollback, ImageThatCannotBeSaved)
{
    SANDBOX_OR_SKIP();
    PatchDescription d = Patch();
    d.hda1UnpackedSize = 8192;
    HostPatch patch(d);
    ASSERT_TRUE(patch.ok()) << patch.why();
    struct Case {
        const char *what;
        Tree boot;
        const char *steps;
        const char *backup, *restore, *log;
        Tree after; // the partition afterwards
    } cases[] = {
        {"required kernel", With(kOldSet, {{"zImage", Bytes(1500000, 6)}}), "cd:/patch boot-mount init backup", "-1",
         "<not run>", "fail to backup images. ", With(kOldSet, {{"zImage", Bytes(1500000, 6)}})},
        {"optional system archive of an eMMC model", With(kOldSet, {{"hda1.tgz", Bytes(1500000, 7)}}),
         "emmc cd:/patch boot-mount init backup install restore", "0", "-1", "Restore [hda1.tgz] fail",
         With(kOldSet, {{"hda1.tgz", HostFile(patch.dir() + "/hda1.tgz")}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Fills the volume, then frees about 1 MB of it.
        auto run =
            RunScript(Before(patch, c.boot), "mkdir /volume1/fill; cat /dev/zero >/volume1/fill/filler 2>/dev/null;"
                                             " truncate -s -1000000 /volume1/fill/filler && sync && /probe " +
                                                 std::string(c.steps) + " boot-umount");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("backup"), c.backup) << run.result.LogDump();
        EXPECT_EQ(run.Step("restore"), c.restore) << run.result.LogDump();
        EXPECT_TRUE(run.result.LogContains(c.log)) << run.result.LogDump();
        EXPECT_EQ(TreeDiff(c.after, PartitionTree(run.result, "tarqboot2")), "") << run.result.LogDump();
    }
}

// A saved copy that is no longer what the backup wrote is not put back: the
// installed file stays (never a cut or missing image in its place), every
// other file comes back, and the restore reports the failure.
TEST(BootRollback, RestoreWithDamagedSavedCopy)
{
    SANDBOX_OR_SKIP();
    const PatchDescription d = Patch();
    HostPatch patch(d);
    ASSERT_TRUE(patch.ok()) << patch.why();
    const std::string copy = "/volume1/tarqb@ckup/rd.gz";
    const struct Case {
        const char *what;
        std::string damage;
    } cases[] = {
        {"a folder in its place", "rm " + copy + " && mkdir " + copy},
        {"cut short", "truncate -s 5 " + copy},
        {"gone", "rm " + copy},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto run =
            RunScript(Before(patch, kOldSet), "/probe cd:/patch boot-mount init backup install boot-umount; " +
                                                  c.damage + "; /probe cd:/patch boot-mount init restore boot-umount");
        ASSERT_BUILT(run);
        EXPECT_EQ(run.Step("install"), "0") << run.result.LogDump();
        EXPECT_EQ(run.Step("restore"), "-1");
        EXPECT_TRUE(run.result.LogContains("Restore [rd.gz] fail, remove it from tarqboot")) << run.result.LogDump();
        EXPECT_FALSE(run.result.LogContains("Restore [zImage] fail"));
        EXPECT_EQ(TreeDiff(With(kOldSet, {{"rd.gz", *d.rdGz}}), PartitionTree(run.result, "tarqboot2")), "")
            << run.result.LogDump();
    }
}

// A group update takes no backup. A restore without a backup of this update
// has nothing to go by and must not delete the installed images.
TEST(BootRollback, RestoreWithoutBackupDeletesNothing)
{
    SANDBOX_OR_SKIP();
    const PatchDescription d = Patch();
    HostPatch patch(d);
    ASSERT_TRUE(patch.ok()) << patch.why();
    auto run =
        RunProbe(Before(patch, kOldSet), {"cd:/patch", "boot-mount", "init", "install", "restore", "boot-umount"});
    ASSERT_BUILT(run);
    EXPECT_EQ(run.Step("install"), "0") << run.result.LogDump();
    EXPECT_EQ(run.Step("restore"), "-1");
    EXPECT_TRUE(run.result.LogContains("no backup record")) << run.result.LogDump();
    std::string list;
    for (const auto &l : Matching(patch.Lines(), {"zImage", "rd.gz", "grub_cksum.tarq"}))
        list += l + "\n";
    const Tree installed = {
        {"zImage", *d.zImage}, {"rd.gz", *d.rdGz}, {"grub_cksum.tarq", *d.grubCksum}, {"checksum.tarq", list}};
    EXPECT_EQ(TreeDiff(installed, PartitionTree(run.result, "tarqboot2")), "");
}

} // namespace
