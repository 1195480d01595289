// Replaces the placeholder serial number of a configuration image by the
// module's own, keeping the field's checksum byte consistent.
//
// Image layout: the serial number is 13 characters (no terminator) at any
// offset within the first 1024 bytes; its checksum byte lies 11 bytes
// before it. Only the first occurrence is replaced.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "updater/enclosure_fw.h"
#include "vlibc/fd.h"
#include "vlibc/log.h"

namespace {

constexpr size_t kSearchBytes = 1024;
constexpr size_t kSnLength = 13;
constexpr off_t kChecksumBefore = 11;

} // namespace

extern "C" int TARQFirmwareFileLsiSnModify(const char *oldSn, const char *newSn, const char *path)
{
    if (!oldSn || !newSn || !path) {
        VLIBC_LOG_ERR("Bad Parameter");
        return -1;
    }
    if (strlen(oldSn) != kSnLength || strlen(newSn) != kSnLength) {
        VLIBC_LOG_ERR("Incorrect SN length");
        return -1;
    }
    unsigned sumOld = 0, sumNew = 0;
    for (size_t i = 0; i < kSnLength; ++i) {
        sumOld += static_cast<unsigned char>(oldSn[i]);
        sumNew += static_cast<unsigned char>(newSn[i]);
    }
    const unsigned char diff = static_cast<unsigned char>(sumNew - sumOld);

    vlibc::Fd fd(open(path, O_RDWR | O_CLOEXEC));
    if (!fd.ok()) {
        VLIBC_LOG_ERR("Failed to open file %s.\n", path);
        return -1;
    }
    char head[kSearchBytes];
    const ssize_t n = vlibc::ReadAll(fd.get(), head, sizeof head);
    if (n < 0) {
        VLIBC_LOG_ERR("Fail to read from %s.\n", path);
        return -1;
    }
    const void *hit = n > 0 ? memmem(head, static_cast<size_t>(n), oldSn, kSnLength) : nullptr;
    if (!hit) {
        VLIBC_LOG_ERR("Can't find default SN in %s.\n", path);
        return -1;
    }
    const off_t at = static_cast<const char *>(hit) - head;
    // Within the first 11 bytes there is no checksum byte to adjust; writing
    // only the serial number would leave the image inconsistent, so it is
    // refused before anything is changed.
    if (at < kChecksumBefore) {
        VLIBC_LOG_ERR("SN at offset %d of %s has no checksum byte", static_cast<int>(at), path);
        return -1;
    }
    if (lseek(fd.get(), at, SEEK_SET) != at) {
        VLIBC_LOG_ERR("lseek SN position fail");
        return -1;
    }
    if (!vlibc::WriteAll(fd.get(), newSn, kSnLength)) {
        VLIBC_LOG_ERR("write new SN fail");
        return -1;
    }
    const off_t cksumAt = at - kChecksumBefore;
    if (lseek(fd.get(), cksumAt, SEEK_SET) != cksumAt) {
        VLIBC_LOG_ERR("lseek checksum position fail");
        return -1;
    }
    unsigned char cksum = 0;
    if (read(fd.get(), &cksum, 1) != 1) {
        VLIBC_LOG_ERR("read check sum fail");
        return -1;
    }
    cksum = static_cast<unsigned char>(cksum + diff);
    if (lseek(fd.get(), cksumAt, SEEK_SET) != cksumAt) {
        VLIBC_LOG_ERR("move back to checksum position fail");
        return -1;
    }
    if (write(fd.get(), &cksum, 1) != 1) {
        VLIBC_LOG_ERR("write new checksum fail");
        return -1;
    }
    return 0;
}
