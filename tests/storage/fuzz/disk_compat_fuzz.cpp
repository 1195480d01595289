// Disk compatibility database parser on arbitrary bytes: it must never
// crash, and a file it accepts must hold only well-formed rows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "disk_compat_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<tarq::storage::DiskCompatRow> rows;
    std::string why;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    // A rejected file must leave no rows and must give a reason, the same rule the unit test
    // checks case by case.
    if (!tarq::storage::ParseDiskCompatDb(text, &rows, &why)) {
        if (!rows.empty() || why.empty()) {
            std::fprintf(stderr, "rejected file left rows or no reason\n");
            std::abort();
        }
        return 0;
    }
    for (const auto &r : rows) {
        // The string_view is given a length of 3 so that the zero byte is part of the search set.
        // A last build below zero is exempt from the order check.
        if (r.model.empty() || r.firmware.empty() || r.firstBuild < 0 ||
            (r.lastBuild >= 0 && r.lastBuild < r.firstBuild) ||
            r.model.find_first_of(std::string_view("\t\n\0", 3)) != std::string::npos) {
            std::fprintf(stderr, "accepted a malformed row\n");
            std::abort();
        }
        (void)tarq::storage::DiskCompatRowsMatch(rows, r.model, r.firmware, r.firstBuild);
    }
    return 0;
}
