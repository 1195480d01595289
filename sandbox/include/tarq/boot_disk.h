// The appliance's boot disk, made to really boot: GRUB 0.97 in the MBR of a
// raw disk image, boot partition 1 (loader, grub.conf, factory copy of the
// kernel and ramdisk) and boot partition 2 (the kernel and ramdisk the
// updater installs), booted in QEMU with the console read back.
//
//   tarq::sandbox::BootKit kit;
//   std::string why;
//   if (!tarq::sandbox::PrepareBootKit(&kit, &why)) ... skip with why
//   tarq::sandbox::Fixture fx;
//   tarq::sandbox::AddBootDisk(fx, kit);                     // "/dev/tarqboot1", "/dev/tarqboot2"
//   fx.FileFromHost("tarqboot2:/zImage", kit.Kernel("25556", &why)); // partition 2 is the caller's
//   fx.FileFromHost("tarqboot2:/rd.gz", kit.Ramdisk("25556", &why));
//   auto r = tarq::sandbox::Run(fx, {"/bin/true"});
//   auto starts = tarq::sandbox::BootDisk(r.ImagePath(tarq::sandbox::kBootDiskName), 1);
//   starts[0].booted, starts[0].build ("25556"), starts[0].partition (2)
//
// The kernel is the distribution's cloud kernel, fetched once with
// `apt-get download` into the kit's cache folder and unpacked there, never
// installed. The ramdisk is busybox-static with the kernel's virtio block
// modules; its /init prints "booted build <build> from boot partition <n>"
// (n from the kernel command line grub.conf passes), marks a boot from
// partition 2 good by setting GRUB's saved default back to entry 0, and
// powers off. grub.conf boots partition 2 once ("savedefault fallback") and
// falls back to the factory copy on the start after a boot that never came
// up, and at once when partition 2 has no kernel ("fallback 1").
#pragma once

#include <string>
#include <vector>

#include "tarq/sandbox.h"

namespace tarq::sandbox {

inline constexpr const char *kBootDiskName = "tarqboot";

struct BootKit {
    std::string cacheDir;   // where the kernel and the ramdisks are kept
    std::string kernel;     // the cloud kernel (the appliance's zImage)
    std::string modulesDir; // its lib/modules/<version>/kernel
    std::string grubDir;    // stage1, e2fs_stage1_5, stage2 of grub-legacy
    std::string busybox;    // a static busybox
    // A ramdisk whose /init names `build` (cached per build in cacheDir);
    // empty with a reason on failure.
    std::string Ramdisk(const std::string &build, std::string *why) const;
    // The kernel as build `build` ships it: the cloud kernel with a tail
    // naming the build, so that two builds' images differ (cached).
    std::string Kernel(const std::string &build, std::string *why) const;
    std::string Stage2() const { return grubDir + "/stage2"; }
};

// Finds or fetches everything a bootable disk needs. `cacheDir` empty: this
// build's folder (TARQ_BOOT_CACHE_DIR). Several processes may call it at once.
bool PrepareBootKit(BootKit *kit, std::string *why, const std::string &cacheDir = "");

// The loader configuration both boot partition 1 and the patches carry.
std::string GrubConf();
// GRUB's saved-default file ("boot/grub/default") naming `entry`.
std::string GrubDefaultFile(int entry);

// Declares the boot disk "tarqboot" (MBR, GRUB installed after it is built)
// with partition 1 (`boot1MiB`, loader and factory copy of the kernel and a
// ramdisk named `factoryBuild`) and partition 2 (`boot2MiB`, empty: the
// caller places zImage, rd.gz and the lists). Both are ext2. False with a
// reason when the factory images cannot be made.
bool AddBootDisk(Fixture &fx, const BootKit &kit, std::string *why, const std::string &factoryBuild = "factory",
                 uint64_t boot1MiB = 40, uint64_t boot2MiB = 48);
// The same two partitions as stand-alone "tarqboot1" and "tarqboot2" (which
// the write recorder can take); AssembleBootDisk puts them on a disk later.
bool AddBootPartitions(Fixture &fx, const BootKit &kit, std::string *why, const std::string &factoryBuild = "factory",
                       uint64_t boot1MiB = 40, uint64_t boot2MiB = 48);
// A boot disk at `out`: the loader and table of `reference` (a disk the
// sandbox built with AddBootDisk, same sizes) with the two partition images
// in place of its partitions.
bool AssembleBootDisk(const std::string &reference, const std::string &boot1, const std::string &boot2,
                      const std::string &out, std::string *why);

// One start of a disk in QEMU.
struct BootOutcome {
    bool booted = false;           // the ramdisk's line was seen
    std::string line;              // "booted build 42218 from boot partition 2"
    std::string build;             // "42218"
    int partition = 0;             // 1 or 2
    std::vector<std::string> tail; // the last console lines (escapes removed)
    double seconds = 0;            // wall time of the start
    std::string error;             // QEMU could not run (not a failed boot)
    // The line, or "no boot" followed by the last console lines.
    std::string Describe() const;
};

struct BootOptions {
    int timeoutSeconds = 90; // per start; TCG on a busy machine is slow
    unsigned memoryMiB = 256;
    std::string consoleLog;   // when set, the console of every start is appended here
    bool untilBooted = false; // no further starts once one came up
};

// Starts a copy of the disk image `starts` times in a row (the copy keeps
// what a start changed, GRUB's saved default among it); the image itself is
// not changed. Each start ends at power-off, reset or the timeout.
std::vector<BootOutcome> BootDisk(const std::string &image, int starts, const BootOptions &opt = {});

// Copies a disk image (sparse, as the sandbox leaves it) to `to`.
bool CopyDiskImage(const std::string &from, const std::string &to, std::string *why);

// The QEMU command line that boots `image` with its console on the terminal.
std::string BootCommand(const std::string &image);

// Empty when QEMU, GRUB and busybox are installed; otherwise what is missing.
std::string BootUnavailable();

} // namespace tarq::sandbox
