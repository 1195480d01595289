// The record that the boot image backup leaves in its folder: what it found
// on the boot partition for each image it was asked to save. The restore
// acts on this record only, never on which copies happen to be in the
// folder: a missing copy can mean "not on the partition" or "could not be
// saved", and only the first allows the restore to delete.
//
// Text, one line per image, then the closing line "end":
//   <bootName> saved <size>    copied; the copy has <size> bytes
//   <bootName> absent          not on the partition
//   <bootName> unsaved         on the partition, but no copy could be made
// A record without its closing line (cut short) or with any other line is
// not a record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace updt {

struct BootBackupEntry {
    enum class State { kSaved, kAbsent, kUnsaved };
    std::string name;
    State state = State::kUnsaved;
    int64_t size = 0; // kSaved only
};

// The record text of `entries`, closing line included.
std::string BootBackupRecordFormat(const std::vector<BootBackupEntry> &entries);

// False, with `out` emptied, unless `text` is a whole record in which no
// name appears twice.
[[nodiscard]] bool BootBackupRecordParse(std::string_view text, std::vector<BootBackupEntry> *out);

} // namespace updt
