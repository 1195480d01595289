// Pieces of the sandbox shared between its source units.
#pragma once

#include "tarq/sandbox.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace tarq::sandbox::detail {

// Runs argv (PATH lookup) with stdin from /dev/null; returns the exit status
// (-1 when it could not run or was killed) and, when `output` is given, its
// standard output and error together.
int RunCommand(const std::vector<std::string> &argv, std::string *output = nullptr);

bool WriteWholeFile(const std::string &path, const std::string &content, mode_t mode, std::string *error);
bool ReadWholeFile(const std::string &path, std::string *content);
bool MakeDirs(const std::string &path, mode_t mode, std::string *error);
std::string Errno(const std::string &what);

// A loop device bound to (a slice of) an image file. The descriptor stays open
// while the sandbox runs; auto-clear detaches the device once it is closed
// and nothing else (a mount, a process inside) holds it.
struct LoopDevice {
    int fd = -1;
    int number = -1;
    dev_t dev = 0;
    std::string image;
};

bool LoopAttach(const std::string &image, uint64_t offset, uint64_t sizeLimit, const std::string &nodeDir,
                LoopDevice *out, std::string *error);
// Closes the descriptor and waits until the kernel has let go of the device;
// idempotent. Returns false with a message if it is still bound to our image.
bool LoopRelease(LoopDevice *loop, std::string *error);

// Builds an ext2/ext4 image of `sizeKiB` from the folder `source` (mke2fs -d),
// or a zero-filled (sparse) file for fs "raw".
bool MakeFsImage(const std::string &image, const std::string &fs, uint64_t sizeKiB, const std::string &source,
                 std::string *error);
// Writes the MBR (and the EBR chain for logical partitions) of `disk` and
// copies each partition's image into place.
bool MakeDiskImage(const std::string &image, const DiskSpec &disk, const std::vector<const PartitionSpec *> &parts,
                   const std::vector<std::string> &partImages, std::string *error);
// Sets GRUB 0.97 up in the disk image from its partition 1 ("/boot/grub/"
// holds stage1, e2fs_stage1_5 and stage2): stage1 in the MBR, the stage 1.5
// embedded after it. `scratch` is a folder for the command file.
bool InstallGrub(const std::string &image, const std::string &scratch, std::string *error);
// Writes the data extents of the image `from` into `image` at byte `offset`
// (holes stay as they are in `image`).
bool PlaceImage(const std::string &from, const std::string &image, uint64_t offset, std::string *error);
// Copies [offset, offset+size) of `from` into a new sparse file `to`.
bool CopySlice(const std::string &from, uint64_t offset, uint64_t size, const std::string &to, std::string *error);

// Copies a whole (sparse) image file.
bool CopyImage(const std::string &from, const std::string &to, std::string *error);

// The write recorder (write_recorder.cpp): serves each image (name, host
// path) as a file of a FUSE file system mounted in a namespace of its own and
// logs the requests into recordDir (tarq/write_log.h). `paths` are where the
// caller opens the served files, in the order of `images`.
struct Recorder {
    pid_t pid = -1;
    std::vector<std::string> paths;
};
bool RecorderStart(const std::string &recordDir, const std::vector<std::pair<std::string, std::string>> &images,
                   Recorder *out, std::string *error);
// Ends the recorder (after the loop devices on its files are gone); idempotent.
bool RecorderStop(Recorder *r, std::string *error);

// The install-flag file: a one-file FUSE file system served on `fd`.
// Writing "1" raises the count, "0" lowers it (not below 0), reading gives
// the count and a line feed. Returns false when the connection is gone.
class InstallFlagServer {
public:
    explicit InstallFlagServer(int fd) : fd_(fd) {}
    bool HandleOne();
    int Count() const { return count_; }

private:
    int fd_;
    int count_ = 0;
    std::vector<char> buf_;
};

// Parses one datagram sent to /dev/log into a log line.
LogLine ParseSyslogDatagram(const std::string &datagram);
std::string FormatLogLine(const LogLine &line);
bool ParseLogFileLine(const std::string &text, LogLine *line);

} // namespace tarq::sandbox::detail
