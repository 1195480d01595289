// Writer side of the checksum lists ("checksum.tarq", storage/cksum.h).
//
// A list line is the last line that "cksum -o 3 <name>" prints (CRC, size,
// the name as given), then the sample key (size plus a random sample offset)
// and the sample sum:  "<cksum line> <key> <sum>\n".  Run it from the folder
// that the list describes, with the name relative to it, so that the name
// field is relative too.
#pragma once

#include <string>

// Builds the list line of `name` with the given cksum program (the appliance
// uses "/usr/bin/cksum"; tools that build lists off the appliance pass the
// stand-in). 0 and *line set (ending with a line feed), or -1 after logging
// "cksum popen failed!" or "Failed to calculate checksum of <name>".
[[nodiscard]] int UPDTCksumLineGet(const char *cksumPath, const char *name, std::string *line);

// Writes the list line of `name` (in the current directory) as the whole
// content of "checksum.tarq" in the current directory, then flushes, syncs
// and closes it. 0, or -1 after logging why and "Failed to write checksum file".
[[nodiscard]] int UPDTCksumFileWrite(const char *name);
