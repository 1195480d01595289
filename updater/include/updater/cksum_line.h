// The staged archive's checksum list ("checksum.tarq", storage/cksum.h). The
// line itself comes from the one list writer, TARQCksumLineGet
// (storage/cksum_list.h), which tools that build patches share.
#pragma once

#include "storage/cksum_list.h"

// Writes the list line of `name` (in the current directory) as the whole
// content of "checksum.tarq" in the current directory, then flushes, syncs
// and closes it. 0, or -1 after logging why and "Failed to write checksum file".
[[nodiscard]] int UPDTCksumFileWrite(const char *name);
