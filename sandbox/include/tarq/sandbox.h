// The appliance sandbox: builds a throwaway appliance from a fixture, runs one
// command in it and hands back what happened.
//
// Calling sequence:
//
//   tarq::sandbox::Fixture fx;
//   fx.Conf("unique", "tarquell_x").Partition("tarqboot2", 16 << 10)
//     .File("tarqboot2:/zImage", "kernel").Volume("/volume1", 64);
//   auto r = tarq::sandbox::Run(fx, {"/bin/sh", "-c", "..."});
//   if (!r.SetupError().empty()) ...        // the appliance could not be built
//   r.ExitStatus(); r.Stdout(); r.Log(); r.ReadFile("tarqboot2:/zImage");
//
// Run() needs root, loop devices, overlayfs and /dev/fuse; Unavailable() names
// what is missing so tests can skip with the reason. Everything the sandbox
// mounts lives in namespaces that die with it; loop devices are attached with
// auto-clear and are detached before Run() returns (also after a crashed
// command); the images stay readable through the Result until it is destroyed.
//
// Locations name where a file lives:
//   "/etc/x"             the appliance root (a tmpfs); "/sys/...", "/dev/..."
//                        and "/proc/sys/kernel/..." land on their own tmpfs;
//                        paths under a volume's mount point land in the volume
//   "tarqboot2:/zImage"  inside the file system of a partition (by its /dev name)
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarq::sandbox {

struct FileSpec {
    std::string location;
    std::string content;    // bytes (ignored for directories and links)
    std::string hostSource; // when set, content is copied from this host file
    std::string linkTarget; // when set, a symbolic link
    mode_t mode = 0644;
    bool directory = false;
};

struct PartitionSpec {
    std::string name; // device node under /dev: "tarqboot1", "md0", "sda1"
    uint64_t sizeKiB = 0;
    std::string fs = "ext2";  // "ext2", "ext4" or "raw" (no file system)
    std::string disk;         // set for partitions of a disk image
    int number = 0;           // partition number on the disk (1-4 primary, 5+ logical)
    uint64_t startSector = 0; // on the disk
    uint64_t sizeSectors = 0; // on the disk (sizeKiB is this halved)
    unsigned type = 0x83;     // MBR type byte
    bool record = false;      // behind the write recorder (tarq/write_log.h)
    std::string image;        // when set, a host image file copied in as it is
};

struct DiskSpec {
    std::string name;         // "sda"
    uint64_t sizeSectors = 0; // 512-byte sectors; the image is sparse
    bool grub = false;        // GRUB 0.97 set up from partition 1 once the disk is built
};

struct VolumeSpec {
    std::string mountPoint; // "/volume1"
    uint64_t sizeMiB = 0;
    bool readOnly = false;
    std::string fs = "ext4";
    bool record = false; // behind the write recorder (tarq/write_log.h)
    std::string image;   // when set, a host image file copied in as it is
};

struct BindSpec {
    std::string hostPath, path;
    bool readOnly = true;
};

// A fixture is data: what the appliance holds before the command runs.
class Fixture {
public:
    // Key/value lines key="value" of "/etc.defaults/tarqinfo.conf",
    // "/etc.defaults/VERSION" and "/etc/tarqinfo.conf" (in the order given).
    Fixture &Conf(const std::string &key, const std::string &value);
    Fixture &Version(const std::string &key, const std::string &value);
    Fixture &Setting(const std::string &key, const std::string &value);

    Fixture &File(const std::string &location, const std::string &content, mode_t mode = 0644);
    Fixture &FileFromHost(const std::string &location, const std::string &hostPath, mode_t mode = 0755);
    Fixture &Dir(const std::string &location, mode_t mode = 0755);
    Fixture &Symlink(const std::string &location, const std::string &target);
    // A public key (minisign ".pub" text) the appliance trusts for patches:
    // "/etc/tarq/patch-keys/<name>", root's, mode 0644.
    Fixture &TrustedPatchKey(const std::string &name, const std::string &publicKeyText);

    // A stand-alone partition image with its device node "/dev/<name>".
    Fixture &Partition(const std::string &name, uint64_t sizeKiB, const std::string &fs = "ext2");
    // A disk "/dev/<name>" with an MBR table, and its partitions "/dev/<name><n>"
    // that share the disk's bytes (logical partitions need an extended one,
    // type 5, that contains them).
    Fixture &Disk(const std::string &name, uint64_t sizeSectors, bool grub = false);
    Fixture &DiskPartition(const std::string &disk, int number, uint64_t startSector, uint64_t sizeSectors,
                           unsigned type, const std::string &fs = "raw");
    Fixture &Volume(const std::string &mountPoint, uint64_t sizeMiB, bool readOnly = false);
    Fixture &Bind(const std::string &hostPath, const std::string &path, bool readOnly = true);
    // Puts a stand-alone partition (by name) or a volume (by mount point),
    // declared before, behind the write recorder: the run leaves the log of
    // every write and flush it made (Result::RecordDir()).
    Fixture &Record(const std::string &nameOrMountPoint);
    // Uses a host image file, copied, instead of building one: a disk state
    // to boot from. Files placed into it by the fixture are refused.
    Fixture &Image(const std::string &nameOrMountPoint, const std::string &hostImage);

    // Reads the text form (see docs/design-notes.md, "Appliance sandbox");
    // returns false with a message naming the line on a bad fixture.
    static bool Parse(const std::string &text, Fixture *out, std::string *error);
    static bool Load(const std::string &path, Fixture *out, std::string *error);

    std::vector<std::pair<std::string, std::string>> conf, version, settings;
    std::vector<FileSpec> files;
    std::vector<PartitionSpec> partitions;
    std::vector<DiskSpec> disks;
    std::vector<VolumeSpec> volumes;
    std::vector<BindSpec> binds;
};

struct LogLine {
    int severity = -1; // LOG_ERR, LOG_INFO, ... (priority & 7)
    int facility = -1; // priority >> 3
    std::string ident; // "updater" or "updater[123]"
    std::string text;  // the message; embedded line feeds as "\n"
};

struct RunOptions {
    std::string workParent = "/tmp"; // the work folder is created under it
    std::string toolsDir;            // built stand-in tools; default: this build's
    std::string cwd = "/";           // inside the appliance
    bool interactive = false;        // inherit the caller's terminal (the shell)
    bool keepWork = false;           // leave the work folder (images, logs)
    std::vector<std::string> env;    // extra NAME=value entries
};

class Result {
public:
    ~Result();
    Result(Result &&) noexcept;
    Result &operator=(Result &&) noexcept;
    Result(const Result &) = delete;

    // Empty when the appliance was built; otherwise why not (no command ran).
    const std::string &SetupError() const { return setupError_; }
    // Exit status of the command, -1 when it was killed by a signal.
    int ExitStatus() const { return exitStatus_; }
    int TermSignal() const { return termSignal_; }
    const std::string &Stdout() const { return out_; }
    const std::string &Stderr() const { return err_; }
    const std::vector<LogLine> &Log() const { return log_; }
    bool LogContains(const std::string &needle, int severity = -1) const;
    std::string LogDump() const;
    // The install-flag reference count when the command ended.
    int InstallFlag() const { return installFlag_; }
    // Final content of a file at a location (see the header comment);
    // nullopt when it does not exist. Root-tmpfs files come from a snapshot
    // taken after the command ended; partitions and volumes from their images.
    std::optional<std::string> ReadFile(const std::string &location) const;
    // Names in a folder of a partition, volume or the root snapshot (sorted,
    // without "." and ".."); nullopt when it is not there.
    std::optional<std::vector<std::string>> ListDir(const std::string &location) const;
    // Problems of the teardown (a loop device that would not detach); empty when clean.
    const std::string &TeardownError() const { return teardownError_; }
    const std::string &WorkDir() const { return work_; }
    // The write recorder's folder (tarq/write_log.h); empty when nothing was
    // recorded. It goes with the work folder unless keepWork is set.
    std::string RecordDir() const { return recorded_ ? work_ + "/record" : ""; }
    // The host file of a disk, stand-alone partition or volume image (by
    // name or mount point) as the command left it; empty when there is none
    // or it is only a slice of a disk. It goes with the work folder.
    std::string ImagePath(const std::string &name) const;

private:
    friend Result Run(const Fixture &, const std::vector<std::string> &, const RunOptions &);
    Result() = default;
    struct Image {
        std::string path;
        uint64_t offset = 0, size = 0;
    };
    std::optional<Image> ImageFor(const std::string &location, std::string *inner) const;
    std::string ExtractImage(const Image &img) const;

    std::string setupError_, teardownError_, work_, out_, err_;
    int exitStatus_ = -1, termSignal_ = 0, installFlag_ = 0;
    bool keep_ = false, recorded_ = false;
    std::vector<LogLine> log_;
    std::map<std::string, Image> images_; // partition name or volume mount point
};

// Empty when this machine can run the sandbox; otherwise the reason.
std::string Unavailable();

Result Run(const Fixture &fixture, const std::vector<std::string> &argv, const RunOptions &options = {});

} // namespace tarq::sandbox
