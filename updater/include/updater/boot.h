// The update program's own boot and system partition helpers (the lock and
// the boot partition mounts live in the storage library, storage/boot_lock.h).
#pragma once

inline constexpr const char *kTmpRoot = "/tmpRoot";

// 1 when the DMI product name is exactly "Tarqden" (an EFI board flashed with
// the Insyde tool), else 0. Asked afresh each time.
[[nodiscard]] int UPDTIsTarqdenBoard();

// Mounts the system partition device on /tmpRoot. 0 (also when that device
// is already mounted there) or the exit status of the failing command.
[[nodiscard]] int UPDTMountRoot(const char *device);

// Deletes /tmp/bootmnt/<name> from the boot partition, mounting and
// unmounting it around. 0 when gone or never there; -1 when the partition
// could not be mounted; the raw wait status of a failed delete command.
[[nodiscard]] int TARQBootRemoveFile(const char *name);

// Runs a command line through "/bin/sh -c" and returns the raw wait status
// (-1 when it could not be started). Outside values in `cmd` must be quoted.
[[nodiscard]] int UPDTShellRaw(const char *cmd);
