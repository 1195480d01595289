// Staging of the patch on the data volume for the configuration update at
// the next boot, and the update driver's small file-system routines that
// the other phases share (removal of staged files, the system patch file
// list, the move routine and the two flush routines).
//
// Staged names in gUpdateSettings.volume:
//   "TarqUpgrade.tar"               hda1.tgz decompressed ("/usr/bin/xz -cd")
//   "TarqUpgrade.tar.gz"            hda1.tgz moved unchanged
//   "TarqUpgradePackages"           the "packages" directory
//   "TarqUpgradeIndexdb.txz"        indexdb.txz
//   "TarqUpgradeTarqhdpackImg.txz"  tarqhdpack_img.txz
//   "sas_fw_upgrade_tool"           the SAS tool directory (replaces an older copy)
// plus "checksum.tarq" beside the staged archive: one list line for it.
#pragma once

#include <cstddef>
#include <memory>

#include "patchsig/patchsig.h"
#include "updater/version.h"

// Bytes of one slot of UPDTGetSystemPatchFiles (a name of at most 255 characters).
inline constexpr std::size_t kPatchFileSlot = 256;

// Stages hda1.tgz (checked first against its line in the patch's list, then
// decompressed when extractArchive is set or the volume
// holds the unpacked sizes of the record plus 10240 KiB, moved otherwise),
// writes its checksum file, then moves packages, the two archives and the
// SAS tool (best effort). 0 staged; -1 failed, and then every staged name
// is removed from the volume.
[[nodiscard]] int UPDTStagePatch(const PatchVersionInfo *info, bool extractArchive);

// The patch's system archive, staged for the next boot.
inline constexpr const char *kPatchSystemArchive = "hda1.tgz";

// Checks `name` in gUpdateSettings.patchDir against its line in the patch's
// "checksum.tarq" (CRC and size as cksum prints them, the sample key and sum),
// reading the file once through one descriptor. 0 when it matches; -1 after
// logging the file and the reason (no line, unreadable, size, CRC or sample).
// When a tap of UPDTPatchArchiveTap saw the whole of the same file (same
// device, inode, size, modification and change times, same sample key), its
// figures are compared instead and the file is not read again.
[[nodiscard]] int UPDTCheckPatchArchive(const char *name);

// A tap for the trust check's hashing pass (patchsig::VerifyPatch): while it
// reads `name` in `patchDir`, the tap computes what UPDTCheckPatchArchive
// needs from the same bytes (the sample key comes from the patch's list) and
// keeps it for that check. Files with other names pass through untouched.
std::unique_ptr<patchsig::ReadTap> UPDTPatchArchiveTap(const char *patchDir, const char *name);

// Removes every staged name from gUpdateSettings.volume; failures are logged.
void UPDTRemoveStagedFiles();

// Fills consecutive kPatchFileSlot-byte slots of `slots` (bufferSize bytes)
// with the regular files of `dir` that belong to the system patch (and the
// directory "sas_fw_upgrade_tool"), in byte order of the names; *count gets their
// number. 0; -1 bad arguments; -5 directory not readable; -7 too many names.
[[nodiscard]] int UPDTGetSystemPatchFiles(const char *dir, char *slots, std::size_t bufferSize, int *count);

// "/bin/mv -f -- source target" without a shell. 0 or -1.
[[nodiscard]] int UPDTMoveFile(const char *source, const char *target);

// Flushes the file system that holds "/" (syncfs). 0 or -1.
[[nodiscard]] int UPDTSyncRootFs();

// "/bin/sync"; with dump set, the system status dump ("DState") runs before
// and after it. 0 when everything ran; otherwise the negative result of the
// failing step.
[[nodiscard]] int TARQSyncCmd(int dump);
