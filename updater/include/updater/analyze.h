// The analysis of a normal update: patch record, system partition space,
// the upgrade path gate, model identity, data volume space and, in the
// installation environment, the gate against the system on disk.
#pragma once

#include <cstdint>

#include "updater/version.h"

// 0, or the update result code of the first failing step (5, 6-10, 12, 13, 16, 20).
// Reads the patch from gUpdateSettings.patchDir. With networkInstall,
// /tmpRoot is unmounted on every return.
[[nodiscard]] int UPDTAnalyze(bool networkInstall, PatchVersionInfo *patch);

// True when the system partition holds neededKiB plus a 10240 KiB margin.
[[nodiscard]] bool UPDTCheckSystemPartition(int64_t neededKiB);

// True for the old partition layouts whose system partition is grown at
// the next boot (530082 or 273042 sectors, data partition beyond sector 1333331).
[[nodiscard]] bool UPDTIsSystemPartitionResizable(uint64_t systemSectors);

// Pass (0) when an internal data volume has more than neededKiB free (or
// there are only external volumes); -1 otherwise, with the capacity message.
[[nodiscard]] int CheckPackageSize(int64_t neededKiB);

// The same rule with the name its log lines carry, and without the message
// file entry when withMessage is false (the compatibility check reports
// through its own report file).
[[nodiscard]] int UPDTCheckDataVolumeSpace(int64_t neededKiB, const char *logName, bool withMessage);

// Volume kind of a mount point: 1 internal "/volumeN", 2 "/volumeXN",
// 4 "/volumeUSBN", 8 "/volumeSATAN", 64 "/volumeGlusterN"; 0 not a volume.
[[nodiscard]] int UPDTVolumeKind(const char *mountPoint);
