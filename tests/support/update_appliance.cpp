/*
 * Builds the default update scenario and turns it into a sandbox fixture. The constructor fills
 * the patch description and the fixture, with build 25556 installed and build 42218 in the patch,
 * and story edits and MakeBootable change both. Build then writes the old boot list and the patch
 * on the host, signs and applies edits in that order, and copies every resulting file into the
 * fixture under kPatchDir. Command gives the argv that runs the copied updater, and the destructor
 * deletes the host folders Build created.
 */
#include "update_appliance.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace tarq::test {
namespace {

// The AMI flash tool of the patch, as a double: reports the board's version
// ("/tmp/bios/board") and the image's (its content), flashes by appending
// the image to "/tmp/bios/flashed", failing "/tmp/bios/fail_p" times first.
constexpr const char *kAmiToolDouble = R"sh(#!/bin/sh
d=/tmp/bios
fail() {
  n=$(cat $d/fail_$1 2>/dev/null || echo 0)
  if [ "$n" -gt 0 ]; then echo $((n - 1)) > $d/fail_$1; exit 1; fi
}
case "$*" in
  "/s") echo "System ROM ID=\"$(cat $d/board)\"" ;;
  "bios.ROM /u") echo "ROM File ROM ID=\"$(cat bios.ROM)\"" ;;
  "bios.ROM /p /b /n /x") fail p; cat bios.ROM >> $d/flashed ;;
  *) exit 2 ;;
esac
)sh";

} // namespace

UpdateAppliance::UpdateAppliance()
{
    // The kernel is 256 KiB of 'K' and the ramdisk 128 KiB of 'R', each followed by a line naming
    // build 42218.
    patch.zImage = std::string(256 * 1024, 'K') + "new kernel of build 42218\n";
    patch.rdGz = std::string(128 * 1024, 'R') + "new ramdisk of build 42218\n";
    patch.grubCksum = "new grub checksum of build 42218\n";
    patch.version = PatchVersion();
    patch.grubVer = "GRUB_VERSION=5\n";
    // 4 << 20 is 4194304 bytes, already whole blocks, so the tar has exactly that size.
    patch.hda1UnpackedSize = 4 << 20;
    // The package content totals 96 KiB, far below the 200000 KiB the VERSION record claims.
    patch.packages = {{"base.tpk", std::string(64 * 1024, 'p')}, {"web.tpk", std::string(32 * 1024, 'w')}};
    // bios.ROM holds the image version that the afulnx_26_64 double reports. That version, 212,
    // equals the default board version.
    patch.files = {{"stage2", "new legacy loader of build 42218\n"},
                   {"grub.conf", "default 0\ntimeout 3\n"},
                   {"indexdb.txz", "index database\n"},
                   {"tarqhdpack_img.txz", "hdpack image\n"},
                   {"afulnx_26_64", kAmiToolDouble},
                   {"amifldrv_mod64.o", "AMI flash driver, generic build\n"},
                   {"bios.ROM", "212"}};

    // The fixture setters return the fixture, so calls chain.
    fx.Conf("unique", kApplianceModel).Conf("supportraid", "yes");
    fx.Version("majorversion", "6").Version("minorversion", "2").Version("buildphase", "0");
    // Build 25556 matches the old images placed on boot partition 2.
    fx.Version("productversion", "6.2").Version("buildnumber", "25556");
    fx.File("/proc/sys/kernel/tarq_hw_version", "MK-70-j\n");
    fx.File("/sys/class/dmi/id/product_name", "MK70\n");
    fx.File("/usr/tarq/sbin/tarq_system_dump", "#!/bin/sh\nexit 0\n", 0755);
    fx.Partition("md0", 64 << 10, "ext4");
    fx.Partition("tarqboot1", 4096);
    // Partition 1 holds GRUB_VERSION=4, one below the patch's 5.
    fx.File("tarqboot1:/GRUB_VER", "GRUB_VERSION=4\n");
    fx.File("tarqboot1:/boot/grub/stage2", "old legacy loader\n");
    fx.Partition("tarqboot2", 8192);
    fx.File("tarqboot2:/zImage", kOldKernel).File("tarqboot2:/rd.gz", kOldRamdisk);
    fx.File("tarqboot2:/grub_cksum.tarq", kOldGrubCksum);
    fx.Volume("/volume1", 128);
}

UpdateAppliance::~UpdateAppliance()
{
    std::error_code ec;
    // Failures are ignored; an empty member means Build never named that folder.
    for (const auto &dir : {hostDir_, oldDir_})
        if (!dir.empty())
            fs::remove_all(dir, ec);
}

std::string UpdateAppliance::PatchVersion(const std::string &unique, int build, long packageKiB)
{
    // With the defaults, the record holds unique="tarq_x86_test", buildnumber="42218" and
    // packageextractsize="200000", each value quoted and on its own line.
    return "unique=\"" + unique +
           "\"\nmajorversion=\"7\"\nminorversion=\"1\"\nbuildphase=\"0\"\nproductversion=\"7.1\"\n"
           "buildnumber=\"" +
           std::to_string(build) + "\"\nextractsize=\"4096\"\npackageextractsize=\"" + std::to_string(packageKiB) +
           "\"\nindexdbextractsize=\"1\"\n"
           "tarqhdpackimgextractsize=\"1\"\n";
}

// The replacement keeps the kernel's size but not its bytes, and Build writes it only after the
// list and any signature.
void UpdateAppliance::BreakKernel() { replaceAfterList.push_back({"zImage", std::string(patch.zImage->size(), 'X')}); }

void UpdateAppliance::BreakSystemArchive()
{
    args.push_back("-x");
    // Listed as it is, so it passes the check against its list line and
    // fails where it is decompressed.
    patch.hda1UnpackedSize.reset();
    patch.files.push_back({"hda1.tgz", "this is not an xz archive"});
}

bool UpdateAppliance::SignAndTrust(std::string *why)
{
    PatchKey key;
    if (!MakePatchKey(&key, why))
        return false;
    // The key is kept only when generation succeeds. Build signs with it, and the public half is
    // installed through trustedKeys.
    signingKey = key;
    trustedKeys.push_back({"release.pub", key.publicText});
    return true;
}

bool UpdateAppliance::MakeBootable(const sandbox::BootKit &kit, std::string *why, bool disk)
{
    // Reads a whole file; an unreadable or empty file sets why and returns false.
    const auto slurp = [why](const std::string &path, std::string *bytes) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        *bytes = all.str();
        if (!in || bytes->empty())
            *why = "cannot read " + path;
        return in && !bytes->empty();
    };
    // These are the kit's paths for both builds; an empty path ends the method, with why handed to
    // the kit.
    const std::string oldRd = kit.Ramdisk("25556", why), newRd = kit.Ramdisk("42218", why);
    const std::string oldK = kit.Kernel("25556", why), newK = kit.Kernel("42218", why);
    std::string oldKBytes, newKBytes, oldRdBytes, newRdBytes, stage2;
    if (oldRd.empty() || newRd.empty() || oldK.empty() || newK.empty() || !slurp(oldK, &oldKBytes) ||
        !slurp(newK, &newKBytes) || !slurp(oldRd, &oldRdBytes) || !slurp(newRd, &newRdBytes) ||
        !slurp(kit.Stage2(), &stage2))
        return false;
    // The plain boot partitions and what the constructor put on them give
    // way to the bootable ones.
    std::erase_if(fx.files, [](const sandbox::FileSpec &f) {
        // A prefix match at position 0 catches every file placed on either boot partition.
        return f.location.rfind("tarqboot1:", 0) == 0 || f.location.rfind("tarqboot2:", 0) == 0;
    });
    std::erase_if(fx.partitions, [](const sandbox::PartitionSpec &p) {
        // Only partitions without a disk are removed, so partitions already placed on a disk stay.
        return p.disk.empty() && (p.name == "tarqboot1" || p.name == "tarqboot2");
    });
    // The kit adds either one boot disk or two stand-alone partitions, depending on disk.
    if (!(disk ? sandbox::AddBootDisk(fx, kit, why) : sandbox::AddBootPartitions(fx, kit, why)))
        return false;
    // Partition 1 gets its GRUB_VER back, since the erase above removed it.
    fx.File("tarqboot1:/GRUB_VER", "GRUB_VERSION=4\n");
    // The real old image bytes are kept, so the old list Build makes describes them.
    oldKernel_ = oldKBytes;
    oldRamdisk_ = oldRdBytes;
    fx.FileFromHost("tarqboot2:/zImage", oldK, 0644).FileFromHost("tarqboot2:/rd.gz", oldRd, 0644);
    fx.File("tarqboot2:/grub_cksum.tarq", kOldGrubCksum);
    patch.zImage = newKBytes;
    patch.rdGz = newRdBytes;
    // Only entries still named stage2 or grub.conf are replaced; a test that removed them gets no
    // replacement.
    for (auto &[name, content] : patch.files) {
        if (name == "stage2")
            content = stage2;
        else if (name == "grub.conf")
            content = sandbox::GrubConf();
    }
    bootable_ = true;
    return true;
}

void UpdateAppliance::SetSystemBuild(const std::string &build)
{
    // Only an existing buildnumber entry changes; none is added when it is absent.
    for (auto &[key, value] : fx.version)
        if (key == "buildnumber")
            value = build;
}

bool UpdateAppliance::Build(std::string *why)
{
    char tmpl[] = "/tmp/update-patch-XXXXXX";
    char oldTmpl[] = "/tmp/update-oldboot-XXXXXX";
    if (!mkdtemp(tmpl) || !mkdtemp(oldTmpl)) {
        *why = "mkdtemp failed";
        return false;
    }
    hostDir_ = tmpl;
    oldDir_ = oldTmpl;

    // The installed boot partition's list: real lines of the old images.
    PatchDescription old;
    old.zImage = oldKernel_;
    old.rdGz = oldRamdisk_;
    old.grubCksum = kOldGrubCksum;
    if (!BuildPatch(oldDir_, old, why))
        return false;
    std::ifstream oldList(oldDir_ + "/checksum.tarq", std::ios::binary);
    std::ostringstream oldBytes;
    oldBytes << oldList.rdbuf();
    oldBootList_ = oldBytes.str();
    fx.File("tarqboot2:/checksum.tarq", oldBootList_);
    // /initrd marks an installed system; without it, the fixture is the installation environment.
    if (installedSystem)
        fx.Dir("/initrd");
    fx.Dir("/usr/lib/modules").File("/tmp/bios/board", biosBoardVersion);
    // The double lowers this count on each failed flash.
    if (biosFlashFailures)
        fx.File("/tmp/bios/fail_p", std::to_string(biosFlashFailures));
    // The patch carries the program that applies it, listed like every file.
    if (!patch.updater) {
        std::ifstream in(TARQ_UPDATER_BINARY, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (!in) {
            *why = std::string("cannot read ") + TARQ_UPDATER_BINARY;
            return false;
        }
        patch.updater = bytes.str();
    }
    if (!BuildPatch(hostDir_, patch, why))
        return false;
    // Signing follows the list and precedes the edits, so tests can break an already signed patch.
    if (signingKey && !SignPatch(hostDir_, *signingKey, why, legacySignature))
        return false;
    for (const auto &[name, text] : trustedKeys)
        fx.TrustedPatchKey(name, text);
    for (const auto &edit : afterSign)
        if (!edit(hostDir_, why))
            return false;
    // Replacements come after both the list and the signature, so their new bytes match neither.
    for (const auto &[name, content] : replaceAfterList) {
        std::ofstream out(hostDir_ + "/" + name, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) {
            *why = "cannot replace " + name;
            return false;
        }
    }
    // Every folder and file of the finished host patch, at any depth, is added under
    // /volume1/upd@te with the same relative path.
    for (auto it = fs::recursive_directory_iterator(hostDir_); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), hostDir_).string();
        const std::string location = std::string(kPatchDir) + "/" + rel;
        if (it->is_directory()) {
            fx.Dir(location);
        } else {
            // Scripts of the patch ("#!") and the program are executable.
            std::ifstream head(it->path(), std::ios::binary);
            char magic[2] = {};
            head.read(magic, 2);
            // For example, afulnx_26_64 starts with #! and gets 0755, while bios.ROM gets 0644. A
            // file shorter than two bytes counts as not executable.
            const bool exec = rel == "updater" || (magic[0] == '#' && magic[1] == '!');
            fx.FileFromHost(location, it->path().string(), exec ? 0755 : 0644);
        }
    }
    return true;
}

std::vector<std::string> UpdateAppliance::Command() const
{
    std::vector<std::string> argv = {std::string(kPatchDir) + "/updater"};
    // args follow the program path unchanged.
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A text ending in a line feed gives no empty last line: "a\nb\n" gives a and b.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

} // namespace tarq::test
