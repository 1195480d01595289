// Boot images of a patch: the table of the eight files the update installs on
// the boot partition (partition 2, mounted at /tmp/bootmnt), their
// preparation, installation, verification, backup and restore, and the
// System Migration copy of the patch on the system partition.
//
// Calling sequence of one update (from the patch folder, boot partition
// mounted): TARQBootImageTableInit, TARQBootInitPatch, TARQBootBackupPatch,
// then up to five times TARQBootInstallPatch and, after a remount,
// TARQBootVerifyPatch("/tmp/bootmnt"); TARQBootRestorePatch on failure.
//
// Every path from the command line (the volume) or the patch that reaches a
// shell command line is quoted (vlibc/shell_quote.h).
#pragma once

#include <cstdint>

// One boot image. bootName is the name on the partition and in the backup
// folder (and the key searched in the patch's list); patchName the name in
// the patch folder, under which it is also copied onto the partition.
// Where the two differ ("vender" in the patch, "vendor" on the partition) the
// partition side keeps bootName throughout: the file is copied to the
// partition as bootName, and its line in the partition's list is the patch's
// line for patchName with the name field rewritten to bootName, so that the
// partition's list describes the partition's files.
struct TARQBootImage {
    const char *bootName;
    const char *patchName;
    int32_t present;  // 1 when the patch holds the file (TARQBootInitPatch)
    int32_t required; // 1 when the patch must hold it
};

inline constexpr int kBootImageCount = 8;

// The template the table is copied from for each update, in this order.
inline constexpr TARQBootImage kBootImageTemplate[kBootImageCount] = {
    {"zImage", "zImage", 0, 1},     {"rd.gz", "rd.gz", 0, 1},
    {"vendor", "vender", 0, 0},     {"grub_cksum.tarq", "grub_cksum.tarq", 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0}, {"updater", "updater", 0, 0},
    {"VERSION", "VERSION", 0, 0},   {"checksum.tarq", "checksum.tarq", 0, 0},
};

// The backup folder under the work volume, and the backup's record in it of
// what it found for each image (format: updater/boot_backup_record.h).
inline constexpr const char *kBootBackupDir = "tarqb@ckup";
inline constexpr const char *kBootBackupRecord = ".backup-record";
// A copy of the patch's own checksum list, kept beside the record: it names
// the update that made the backup, so only a retry of that same update keeps
// a backup it finds (another update's backup shows another partition state).
inline constexpr const char *kBootBackupPatchList = ".backup-patch";
// The System Migration folder on the system partition mounted at /tmpRoot.
inline constexpr const char *kMigrationDir = "/tmpRoot/.tarq/patch";

// Copies the template into `table` (kBootImageCount entries).
void TARQBootImageTableInit(TARQBootImage *table);

// Sets `present` of each entry from the patch folder (the current
// directory). -1 when a required file is missing or a file cannot be
// examined, else 0.
[[nodiscard]] int TARQBootInitPatch(TARQBootImage *table, int count);

// Installs the present files onto the mounted boot partition and rewrites
// its checksum list from the patch's list (unless smallUpdate). 0, -1, or the
// result code of a failed version-record read.
[[nodiscard]] int TARQBootInstallPatch(TARQBootImage *table, int count, bool smallUpdate);

// Checks `dir` against its checksum list. 0 or -1.
[[nodiscard]] int TARQBootVerifyPatch(const char *dir);

// Saves the present files of the boot partition into "<volume>/tarqb@ckup",
// which it first empties (TARQBootBackupRemove) and makes anew, and records
// for each present entry whether it was saved, not on the partition, or on
// the partition but unsaveable. -1 when the folder cannot be made, when a
// required image on the partition cannot be saved (nothing on the partition
// has changed yet: the update must stop), or when the record cannot be
// written; else 0. A required image missing from the partition is logged and
// recorded as absent, and the images after it are still saved.
[[nodiscard]] int TARQBootBackupPatch(const TARQBootImage *table, int count);

// Puts the partition back as the backup's record describes it. First it
// removes the targets of every entry recorded as absent or as saved with an
// intact copy (the new and partial files of the install), then copies the
// saved files back. It never deletes an entry recorded as unsaveable, one
// whose copy is damaged, or anything at all when there is no record of this
// backup. Every present entry is tried; -1 when any could not be put back,
// else 0.
[[nodiscard]] int TARQBootRestorePatch(const TARQBootImage *table, int count);

// Removes "<volume>/tarqb@ckup" and everything in it without following
// symbolic links (a link is removed itself, its target stays) and without
// entering another file system: the record first, then the other entries in
// byte order of their names, then the folder (a kill leaves the same state
// at the same step every time). 0 when it is gone or was never there, -1
// otherwise.
[[nodiscard]] int TARQBootBackupRemove();

// Copies the system patch files with their list lines to
// "/tmpRoot/.tarq/patch" on the system partition. 0 or -1; /tmpRoot is
// unmounted on every path.
[[nodiscard]] int UPDTMigrationBackup();
