// An appliance that is about to be updated, for the end-to-end tests and the
// demo: an installed system (build 25556 of model "tarq_x86_test", RAID
// system partition, both boot partitions with their old images and lists, a
// data volume) and an unpacked patch on the volume at "/volume1/upd@te",
// built on the host with the patch builder and carrying the real updater.
//
//   tarq::test::UpdateAppliance a;          // the normal update that succeeds
//   a.patch.files.push_back({"noflashupdate", ""});
//   a.args = {"-v", "/volume1", "-s"};
//   std::string why;
//   ASSERT_TRUE(a.Build(&why)) << why;
//   auto r = tarq::sandbox::Run(a.fx, a.Command());
//
// Build() writes the patch into a host folder (removed with the object) and
// adds its files to the fixture; change `patch`, `fx`, `args` before it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "patch_builder.h"
#include "tarq/boot_disk.h"
#include "tarq/sandbox.h"

namespace tarq::test {

inline constexpr const char *kApplianceModel = "tarq_x86_test";
inline constexpr const char *kPatchDir = "/volume1/upd@te";

// Old contents of boot partition 2 (what a rollback must bring back).
inline constexpr const char *kOldKernel = "old kernel of build 25556\n";
inline constexpr const char *kOldRamdisk = "old ramdisk of build 25556\n";
inline constexpr const char *kOldGrubCksum = "old grub checksum\n";

class UpdateAppliance {
public:
    UpdateAppliance();
    ~UpdateAppliance();
    UpdateAppliance(const UpdateAppliance &) = delete;
    UpdateAppliance &operator=(const UpdateAppliance &) = delete;

    // The patch (default: new kernel, ramdisk, loader files, VERSION of
    // build 42218 for the same model, a 4 MiB system archive, packages,
    // two further archives). Edit before Build().
    PatchDescription patch;
    // The appliance without the patch. Edit before or after Build().
    sandbox::Fixture fx;
    // BIOS version of the (AMI) board. The patch carries image 212 with the
    // vendor's flash tool (a double that appends what it flashes to
    // "/tmp/bios/flashed") and the generic driver build: at 212 nothing is
    // flashed, below it the image is.
    std::string biosBoardVersion = "212";
    // False: the installation environment ("/initrd" absent).
    bool installedSystem = true;
    // Options after the program path.
    std::vector<std::string> args = {"-v", "/volume1"};
    // Host files to put over patch files after the list was written (a patch
    // whose file no longer matches its list line): relative name, content.
    std::vector<std::pair<std::string, std::string>> replaceAfterList;

    // Signing: with a key, Build() writes the manifest and signs it after the
    // patch is complete, before replaceAfterList and afterSign are applied.
    std::optional<PatchKey> signingKey;
    bool legacySignature = false;
    // Public keys installed in "/etc/tarq/patch-keys/": file name, content.
    std::vector<std::pair<std::string, std::string>> trustedKeys;
    // Edits of the host patch folder after signing (what a test tampers with).
    std::vector<std::function<bool(const std::string &dir, std::string *why)>> afterSign;
    // Makes a key, signs the patch with it and trusts it ("release.pub").
    bool SignAndTrust(std::string *why);

    // Story edits shared by the tests and the demo:
    // the patch's kernel no longer matches its list line (every verification fails);
    void BreakKernel();
    // the system archive is not an xz archive, and -x asks to decompress it.
    void BreakSystemArchive();
    // The flash tool double fails its flash this many times (3 tries: -1).
    int biosFlashFailures = 0;
    // Replaces the installed system's build number.
    void SetSystemBuild(const std::string &build);
    // Makes the appliance one that boots: boot partitions 1 and 2 become the
    // partitions of the boot disk (tarq/boot_disk.h) with GRUB, the factory
    // copy on partition 1 and build 25556 (the cloud kernel and a ramdisk
    // naming the build) on partition 2; the patch carries the same kernel, a
    // ramdisk naming 42218, the real stage2 and grub.conf. Call before Build().
    // `disk` false keeps them stand-alone partitions with the same contents
    // (for the write recorder; sandbox::AssembleBootDisk boots them).
    bool MakeBootable(const sandbox::BootKit &kit, std::string *why, bool disk = true);
    bool Bootable() const { return bootable_; }
    // Writes the patch and adds it (and the updater) to the fixture.
    bool Build(std::string *why);
    // "/volume1/upd@te/updater" followed by args.
    std::vector<std::string> Command() const;
    // The host folder of the built patch.
    const std::string &HostPatchDir() const { return hostDir_; }

    // Version record of the patch (build, unique, unpacked sizes in KiB).
    // The package set counts 200000 KiB, more than the volume holds, so the
    // system archive is moved unless -x asks to decompress it.
    static std::string PatchVersion(const std::string &unique = kApplianceModel, int build = 42218,
                                    long packageKiB = 200000);

    // The old list of boot partition 2, genuine lines of the old images
    // (restored byte for byte by a rollback). Set by Build().
    const std::string &OldBootList() const { return oldBootList_; }
    // Old kernel and ramdisk of boot partition 2.
    const std::string &OldKernel() const { return oldKernel_; }
    const std::string &OldRamdisk() const { return oldRamdisk_; }

private:
    std::string hostDir_, oldDir_, oldBootList_;
    // Old images of boot partition 2 (what a rollback must bring back).
    std::string oldKernel_ = kOldKernel, oldRamdisk_ = kOldRamdisk;
    bool bootable_ = false;
};

// The lines of a text without their line feeds.
std::vector<std::string> SplitLines(const std::string &text);

} // namespace tarq::test
