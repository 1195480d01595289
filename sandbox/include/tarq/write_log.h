// The write log of a recorded disk, and the disk states a power cut can leave.
//
// A partition or volume marked `record` in a fixture is not attached straight
// to its image: a small FUSE file system (write_recorder.cpp) serves the image
// as a file, the loop device sits on that file, and every request the loop
// device makes reaches the recorder in the order the kernel issued it. With
// write-through FUSE (no writeback cache, no direct I/O) each write of the
// loop device arrives as one or more write requests; a cache flush of the
// block device (REQ_PREFLUSH, also what a FUA write becomes on a loop device)
// makes the loop driver fsync its backing file, which arrives as an fsync.
// So the log holds what a disk controller would see: writes, and the flushes
// that make everything written before them durable.
//
// The record folder (Result::RecordDir()) holds:
//   writes.log      records, in order (format below)
//   files           one recorded name per line; a record's `file` is its index
//   <name>.base     the image as it was before the command ran
// The image after the command is the partition's image (the recorder writes
// through to it), so base + every write = final image.
//
// writes.log: records of a fixed 32-byte little-endian header
//   u8 kind ('W' write, 'F' fsync: a barrier, 'C' close-time flush: not one),
//   u8 file, u16 zero, u32 length, u64 offset, i64 CLOCK_REALTIME ns, u64 zero
// followed, for 'W', by `length` bytes of data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarq::sandbox {

struct WriteRecord {
    char kind = 'W';     // 'W' write, 'F' fsync (durability barrier), 'C' flush at close
    int file = 0;        // index into WriteLog::files
    uint64_t offset = 0; // byte offset in the image ('W' only)
    int64_t timeNs = 0;  // when the recorder received it (CLOCK_REALTIME)
    std::string data;    // the bytes written ('W' only)
};

struct WriteLog {
    std::vector<std::string> files; // recorded partition names or volume mount points
    std::vector<WriteRecord> records;
};

// Reads writes.log and files from a record folder; false with a reason.
bool ReadWriteLog(const std::string &recordDir, WriteLog *out, std::string *error);

// Writes to `outImage` the base image of `file` (from the record folder) with
// the writes `chosen` (indexes into log.records, applied in ascending order)
// on top. Indexes of other files' records or of barriers are ignored.
bool RebuildImage(const std::string &recordDir, const WriteLog &log, int file, std::vector<size_t> chosen,
                  const std::string &outImage, std::string *error);

// The file name inside the record folder for a recorded name ("/volume1"
// becomes "volume1").
std::string RecordFileName(const std::string &name);

} // namespace tarq::sandbox
