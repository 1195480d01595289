// The update program's reports to the user interface and to support:
// the journal "/var/log/tarqupdate.log" (one dated line per event, appended),
// the progress file "/tmp/update.progress" (one entry "%c:%d:      ",
// rewritten in place under an advisory lock) and the message file
// "/tmp/update.message" (key `extramsg`, written with VLIBCFileSetKeyValue
// and kMessageFormat). Both files in "/tmp" are opened through
// VLIBCScratchFileOpen, never through what another user planted there.
#pragma once

namespace updt {

inline constexpr const char *kJournalPath = "/var/log/tarqupdate.log";
inline constexpr const char *kProgressPath = "/tmp/update.progress";
inline constexpr const char *kMessagePath = "/tmp/update.message";
inline constexpr const char *kMessageKey = "extramsg";
inline constexpr const char *kMessageFormat = "%s=\"%s\"\n";

} // namespace updt

// Appends "<local time>\t<message>\n" to the journal. A null message writes
// nothing; failures only set the error record.
void writeJournal(const char *message);

// Rewrites the progress entry: values above 100 are written as 100.
// 0 on success; -1 the file could not be opened or created; -2 the lock was
// refused for the whole retry window (21 tries, 337 us apart); -3 the write failed.
[[nodiscard]] int writeProgress(char stage, int value);

// Sets `extramsg` in the message file to `message` (other keys stay). The
// result of VLIBCFileSetKeyValue: below 0 on failure, the error record set.
[[nodiscard]] int writeMessage(const char *message);
