// Helpers shared by the AMI and the Insyde flash paths. Both run from the
// patch directory; every name passed here is one of our fixed file names.
#pragma once

#include <string>

namespace updt::bios {

inline constexpr const char *kImage = "bios.ROM";

// True when the path names something (symbolic links followed): for files
// of the system.
bool Exists(const char *path);

// True when the patch file `name` is a regular file itself (no link, folder
// or device: VLIBCFileIsRegularNoLink). Every image, tool and driver of the
// patch is tested this way.
bool PatchFileExists(const char *name);

// Creates a character device node with mode 0640. 0 when created or already
// there (EEXIST), otherwise the errno of the failure.
int MakeCharDevice(const char *path, unsigned major, unsigned minor);

// Runs a fixed command line through "/bin/sh -c" in the current directory.
// The exit status (0-255), or -1 when it could not be run or ended by a signal.
int RunShell(const char *cmd);

// The same with standard output going to `outName` in the current directory.
// The file is removed and created anew (O_CREAT|O_EXCL|O_NOFOLLOW) and handed
// to the shell as its output rather than through a ">" redirect, so a link
// planted under that name is never followed. -1 also when it cannot be created.
int RunShellTo(const char *cmd, const char *outName);

// Runs "/bin/get_key_value <report> <key>" (no shell) and parses at most the
// first 7 characters of its first output line as a decimal number; no output
// gives 0. False only when the pipe could not be opened.
bool ReadReportNumber(const char *report, const char *key, int *value);

} // namespace updt::bios
