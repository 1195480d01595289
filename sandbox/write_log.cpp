// Reading a write log and rebuilding disk states from it (tarq/write_log.h).
#include "internal.h"
#include "tarq/write_log.h"

#include <algorithm>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace tarq::sandbox {

using namespace detail;

namespace {

// Little-endian value of n bytes, e.g. bytes 01 02 give 0x0201.
uint64_t Le(const unsigned char *p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

// Reads "files", one name per line with blank lines skipped, and writes.log, a series of 32-byte
// headers each followed by its data. Header bytes: 0 kind, 1 file index, 4–7 data length, 8–15
// offset, 16–23 time in ns; the rest are not read.
bool ReadWriteLog(const std::string &recordDir, WriteLog *out, std::string *error)
{
    std::string names, raw;
    if (!ReadWholeFile(recordDir + "/files", &names) || !ReadWholeFile(recordDir + "/writes.log", &raw)) {
        *error = Errno("cannot read the record in " + recordDir);
        return false;
    }
    out->files.clear();
    out->records.clear();
    std::istringstream in(names);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out->files.push_back(l);
    size_t at = 0;
    while (at + 32 <= raw.size()) {
        const auto *h = reinterpret_cast<const unsigned char *>(raw.data() + at);
        WriteRecord r;
        r.kind = char(h[0]);
        r.file = h[1];
        const uint64_t len = Le(h + 4, 4);
        r.offset = Le(h + 8, 8);
        r.timeNs = int64_t(Le(h + 16, 8));
        at += 32;
        // A record must be W, F or C, name a listed file, and have all its data inside the log.
        if ((r.kind != 'W' && r.kind != 'F' && r.kind != 'C') || size_t(r.file) >= out->files.size() ||
            at + len > raw.size()) {
            *error = "malformed write log at byte " + std::to_string(at - 32);
            return false;
        }
        r.data = raw.substr(at, len);
        at += len;
        out->records.push_back(std::move(r));
    }
    // Fewer than 32 bytes were left over, so the last header is cut short.
    if (at != raw.size()) {
        *error = "write log ends inside a record";
        return false;
    }
    return true;
}

// Copies the file's base image, then applies the chosen W records of that file in ascending index
// order, so later records win where ranges overlap. chosen is a copy, so sorting leaves the
// caller's vector as it was.
bool RebuildImage(const std::string &recordDir, const WriteLog &log, int file, std::vector<size_t> chosen,
                  const std::string &outImage, std::string *error)
{
    if (file < 0 || size_t(file) >= log.files.size()) {
        *error = "no recorded file " + std::to_string(file);
        return false;
    }
    const std::string base = recordDir + "/" + RecordFileName(log.files[size_t(file)]) + ".base";
    unlink(outImage.c_str());
    if (!CopyImage(base, outImage, error))
        return false;
    std::sort(chosen.begin(), chosen.end());
    int fd = open(outImage.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = Errno("cannot open " + outImage);
        return false;
    }
    bool ok = true;
    // An out-of-range index stops the loop, leaving a partly rebuilt image on disk.
    for (size_t i : chosen) {
        if (i >= log.records.size()) {
            ok = false;
            *error = "record index out of range";
            break;
        }
        const WriteRecord &r = log.records[i];
        // F and C records and writes to other files change nothing here.
        if (r.kind != 'W' || r.file != file)
            continue;
        if (pwrite(fd, r.data.data(), r.data.size(), off_t(r.offset)) != ssize_t(r.data.size())) {
            ok = false;
            *error = Errno("cannot write " + outImage);
            break;
        }
    }
    close(fd);
    return ok;
}

} // namespace tarq::sandbox
