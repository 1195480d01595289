// Parser of one disk compatibility database (format: storage/disk_compat.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarq::storage {

struct DiskCompatRow {
    std::string model;
    std::string firmware; // "*" matches every revision
    long firstBuild = 0;
    long lastBuild = 0; // -1: no upper bound
};

// True with the rows when the whole text is an intact database; false
// (rows cleared, *why names the first fault) when it is damaged.
bool ParseDiskCompatDb(std::string_view text, std::vector<DiskCompatRow> *rows, std::string *why);

// True when a row covers the drive with this firmware for the build.
bool DiskCompatRowsMatch(const std::vector<DiskCompatRow> &rows, std::string_view model, std::string_view firmware,
                         long build);

} // namespace tarq::storage
