// Images of partitions, disks and volumes. File systems are made and filled in
// one step with `mke2fs -d <folder>`, so nothing is mounted to build them; a
// folder that does not fit makes mke2fs fail and the fixture fails with its
// message. Disks get an MBR written byte by byte: four primary entries and, for
// logical partitions, a chain of extended boot records inside the extended
// partition (each EBR sits in the sector just before its partition).
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::sandbox::detail {
namespace {

constexpr uint64_t kSector = 512;

void PutLe32(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// An entry with LBA fields only; CHS fields say "beyond CHS" (0xFE/0xFF/0xFF).
void PutEntry(unsigned char *rec, int slot, unsigned type, uint64_t start, uint64_t size)
{
    unsigned char *e = rec + 446 + 16 * slot;
    memset(e, 0, 16);
    e[1] = e[5] = 0xFE;
    e[2] = e[3] = e[6] = e[7] = 0xFF;
    e[4] = static_cast<unsigned char>(type);
    PutLe32(e + 8, start);
    PutLe32(e + 12, size);
}

bool IsExtended(unsigned type) { return type == 0x05 || type == 0x0f || type == 0x85; }

bool WriteAt(int fd, const void *buf, size_t len, uint64_t off)
{
    return pwrite(fd, buf, len, off_t(off)) == ssize_t(len);
}

} // namespace

bool CopySlice(const std::string &from, uint64_t offset, uint64_t size, const std::string &to, std::string *error)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0 && ftruncate(out, off_t(size)) == 0;
    std::vector<char> buf(1 << 20);
    // Walk the data extents only: the images are mostly holes.
    for (uint64_t pos = offset; ok && pos < offset + size;) {
        off_t data = lseek(in, off_t(pos), SEEK_DATA);
        if (data < 0 || uint64_t(data) >= offset + size)
            break;
        off_t hole = lseek(in, data, SEEK_HOLE);
        uint64_t end = std::min<uint64_t>(uint64_t(hole), offset + size);
        for (uint64_t p = uint64_t(data); ok && p < end;) {
            size_t chunk = size_t(std::min<uint64_t>(buf.size(), end - p));
            ssize_t n = pread(in, buf.data(), chunk, off_t(p));
            ok = n > 0 && WriteAt(out, buf.data(), size_t(n), p - offset);
            p += n > 0 ? uint64_t(n) : 0;
        }
        pos = end;
    }
    if (!ok)
        *error = Errno("cannot copy " + from + " to " + to);
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return ok;
}

bool CopyImage(const std::string &from, const std::string &to, std::string *error)
{
    struct stat st;
    if (stat(from.c_str(), &st) != 0) {
        *error = Errno("cannot read image " + from);
        return false;
    }
    return CopySlice(from, 0, uint64_t(st.st_size), to, error);
}

bool MakeFsImage(const std::string &image, const std::string &fs, uint64_t sizeKiB, const std::string &source,
                 std::string *error)
{
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(sizeKiB * 1024)) != 0) {
        *error = Errno("cannot create image " + image);
        if (fd >= 0)
            close(fd);
        return false;
    }
    close(fd);
    if (fs == "raw")
        return true;
    if (fs != "ext2" && fs != "ext3" && fs != "ext4") {
        *error = "unsupported file system '" + fs + "'";
        return false;
    }
    std::string out;
    int rc = RunCommand({"mke2fs", "-q", "-F", "-t", fs, "-b", "1024", "-E", "root_owner=0:0", "-d", source, image,
                         std::to_string(sizeKiB) + "k"},
                        &out);
    if (rc != 0) {
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        *error = "mke2fs could not build a " + std::to_string(sizeKiB) + " KiB " + fs +
                 " image from its files (too small?): " + (out.empty() ? "exit status " + std::to_string(rc) : out);
        return false;
    }
    return true;
}

bool PlaceImage(const std::string &from, const std::string &image, uint64_t offset, std::string *error)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(image.c_str(), O_RDWR | O_CLOEXEC);
    bool copied = in >= 0 && out >= 0;
    std::vector<char> buf(1 << 20);
    for (off_t pos = 0; copied;) {
        off_t data = lseek(in, pos, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = lseek(in, data, SEEK_HOLE);
        for (off_t p = data; copied && p < hole;) {
            ssize_t n = pread(in, buf.data(), size_t(std::min<off_t>(off_t(buf.size()), hole - p)), p);
            copied = n > 0 && WriteAt(out, buf.data(), size_t(n), offset + uint64_t(p));
            p += n > 0 ? n : 0;
        }
        pos = hole;
    }
    if (!copied)
        *error = Errno("cannot place " + from + " into " + image);
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
    return copied;
}

bool MakeDiskImage(const std::string &image, const DiskSpec &disk, const std::vector<const PartitionSpec *> &parts,
                   const std::vector<std::string> &partImages, std::string *error)
{
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(disk.sizeSectors * kSector)) != 0) {
        *error = Errno("cannot create disk image " + image);
        if (fd >= 0)
            close(fd);
        return false;
    }
    unsigned char mbr[kSector] = {};
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const PartitionSpec *ext = nullptr;
    std::vector<const PartitionSpec *> logical;
    for (const auto *p : parts) {
        if (p->startSector == 0 || p->startSector + p->sizeSectors > disk.sizeSectors) {
            *error = "partition " + p->name + " does not fit on disk " + disk.name;
            close(fd);
            return false;
        }
        if (p->number >= 1 && p->number <= 4) {
            PutEntry(mbr, p->number - 1, p->type, p->startSector, p->sizeSectors);
            if (IsExtended(p->type))
                ext = p;
        } else if (p->number >= 5) {
            logical.push_back(p);
        } else {
            *error = "partition " + p->name + " has no valid number";
            close(fd);
            return false;
        }
    }
    std::sort(logical.begin(), logical.end(), [](auto *a, auto *b) { return a->number < b->number; });
    bool ok = WriteAt(fd, mbr, kSector, 0);
    // The first EBR sits at the start of the extended partition, each later
    // one in the sector just before its partition.
    std::vector<uint64_t> ebrs;
    for (size_t i = 0; i < logical.size(); ++i) {
        const PartitionSpec *p = logical[i];
        uint64_t ebr = i == 0 && ext ? ext->startSector : p->startSector - 1;
        if (!ext || p->number != int(5 + i) || p->startSector <= ebr ||
            (i > 0 && ebr < logical[i - 1]->startSector + logical[i - 1]->sizeSectors) ||
            p->startSector + p->sizeSectors > ext->startSector + ext->sizeSectors) {
            *error = "logical partition " + p->name +
                     " needs an extended partition around it, a free sector before it and numbers from 5 on";
            close(fd);
            return false;
        }
        ebrs.push_back(ebr);
    }
    for (size_t i = 0; ok && i < logical.size(); ++i) {
        const PartitionSpec *p = logical[i];
        unsigned char rec[kSector] = {};
        rec[510] = 0x55;
        rec[511] = 0xAA;
        PutEntry(rec, 0, p->type, p->startSector - ebrs[i], p->sizeSectors);
        if (i + 1 < logical.size()) {
            const PartitionSpec *next = logical[i + 1];
            PutEntry(rec, 1, 0x05, ebrs[i + 1] - ext->startSector, next->startSector + next->sizeSectors - ebrs[i + 1]);
        }
        ok = WriteAt(fd, rec, kSector, ebrs[i] * kSector);
    }
    close(fd);
    if (!ok) {
        *error = Errno("cannot write the partition table of " + image);
        return false;
    }
    // Partition contents: copy each image's data extents into place.
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!partImages[i].empty() && !PlaceImage(partImages[i], image, parts[i]->startSector * kSector, error)) {
            *error = "partition " + parts[i]->name + " on disk " + disk.name + ": " + *error;
            return false;
        }
    }
    return true;
}

} // namespace tarq::sandbox::detail

namespace tarq::sandbox::detail {

bool InstallGrub(const std::string &image, const std::string &scratch, std::string *error)
{
    // The grub shell reads its commands from standard input only; the disk
    // is a plain file it treats as the BIOS's first disk. `setup` embeds the
    // ext2 stage 1.5 after the MBR, so the loader finds stage2 and its menu
    // through the file system: replacing those files later needs no new setup.
    const std::string commands = scratch + "/grub-setup.txt";
    if (!WriteWholeFile(commands, "device (hd0) " + image + "\nroot (hd0,0)\nsetup (hd0)\nquit\n", 0600, error))
        return false;
    std::string out;
    const int rc = RunCommand(
        {"/bin/sh", "-c", "exec grub --batch --no-floppy --device-map=/dev/null < \"$1\"", "sh", commands}, &out);
    unlink(commands.c_str());
    // The shell's status says nothing about its commands: their own words do.
    if (rc != 0 || out.find("Error") != std::string::npos || out.find("Done.") == std::string::npos) {
        *error = "grub could not be set up on " + image + ": " + out.substr(out.size() > 600 ? out.size() - 600 : 0);
        return false;
    }
    return true;
}

} // namespace tarq::sandbox::detail
