// Shell-command helpers of the update driver. Both run the command line
// through "/bin/sh -c" in the caller's working directory and environment.
#pragma once

// Runs a shell command and waits for it. 0 when it exited with status 0;
// otherwise logs the command and the result and returns -1. Any value from
// outside the program must be quoted in `cmd` (vlibc/shell_quote.h).
[[nodiscard]] int UPDTExecute(const char *cmd);

// Unmounts `mountPoint`: recursively, or forced in network-install mode
// (gUpdateSettings.networkInstall). The mount point is quoted, so any path
// may be passed. Returns the exit status of umount, or -1 when it did not run.
int UPDTUmount(const char *mountPoint);
