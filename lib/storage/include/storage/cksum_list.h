// Writer side of the checksum lists ("checksum.tarq", format in storage/cksum.h).
//
// One implementation for every program that writes lists: the updater (the
// staged archive's line, updater/cksum_line.h), the release engineer's
// tool (tarq-patch list) and the patch builder of the tests and the demo.
//
// A list line is the last line that "<cksum> -o 3 <name>" prints (CRC, size,
// the name as given), then the sample key (size plus a random sample offset)
// and the sample sum:  "<cksum line> <key> <sum>\n".
//
// Calling sequence of a list writer:
//     std::string text;
//     if (TARQCksumListText(dirFd, names, "/usr/bin/cksum", trailer, &text) != 0) ... logged why
//     ... write `text` as "<dir>/checksum.tarq"
#pragma once

#include <string>
#include <vector>

#include "storage/cksum.h"

// Builds the list line of `name` with the given cksum program (the appliance
// uses "/usr/bin/cksum"; tools that build lists off the appliance pass a
// cksum that takes "-o 3"). Run it from the folder that the list describes,
// with the name relative to it, so that the name field is relative too.
// 0 and *line set (ending with a line feed; *sample, when not null, the
// sample behind its key and sum), or -1 after logging "cksum popen failed!"
// or "Failed to calculate checksum of <name>".
VLIBC_NODISCARD int TARQCksumLineGet(const char *cksumPath, const char *name, std::string *line,
                                     TARQCksumSampleInfo *sample = nullptr);

// The whole text of a list for `names` (relative to the folder open at
// dirFd, in the order given), closed by the "# Tarqcksum" trailer with the
// totals of the size, key and sum fields when `trailer` is set. The working
// directory is the folder while the lines are made and is put back before it
// returns (single-threaded callers only). 0 and *text, or -1 after logging
// why (the line writer's messages, or "Failed to enter the list folder" /
// "Failed to return to the working folder" with errno) and, when `failed` is
// not null, the name whose line could not be made in *failed.
VLIBC_NODISCARD int TARQCksumListText(int dirFd, const std::vector<std::string> &names, const char *cksumPath,
                                      bool trailer, std::string *text, std::string *failed = nullptr);
