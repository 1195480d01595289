// Trust in the patch before the update changes anything.
//
// When the appliance holds trusted patch keys (minisign public keys, "*.pub"
// in kPatchKeyDir), the patch folder must carry a manifest ("sha256sums.tarq",
// sha256sum's format) signed by one of them ("sha256sums.tarq.minisig"), every
// file the manifest names must match it, every regular file of the folder and
// its sub-folders must be named in it, and nobody but root may be able to write
// the folder, its contents or the folders above it. The update then reads the
// patch by name: only root could have changed it since the check.
//
// Without keys nothing is checked here (the boot images are checked against
// their list after the install, the system archive before it is staged).
#pragma once

#include <string>

inline constexpr const char *kPatchKeyDir = "/etc/tarq/patch-keys";

// The update's result code for a patch that could not be verified.
inline constexpr int kPatchNotVerified = 30;

// The message-file sentence for such a patch.
inline constexpr const char *kPatchNotVerifiedText =
    "The update patch is damaged or is not signed by a trusted key. Please download the patch again.";

// Checks the patch folder `patchDir` (an absolute path; the current directory)
// against the keys in `keyDir`. 0: no key is installed (nothing checked) or the
// patch verified (logged with the key file). kPatchNotVerified: refused; a log
// line names the file or the reason and the message file gets
// kPatchNotVerifiedText. A key folder that holds key files none of which can be
// read counts as keys installed (the patch is refused, not waved through).
[[nodiscard]] int UPDTCheckPatchTrust(const char *patchDir, const char *keyDir = kPatchKeyDir);

// True when nobody but root can write `path` or replace it: every folder from
// "/" down to it and the path itself are owned by root and not writable by
// group or others (a folder with the sticky bit may be writable by others:
// they cannot rename or remove root's entries in it). `path` must be absolute
// and free of symbolic links. On false *why names the path and the reason.
[[nodiscard]] bool UPDTPathIsRootOnly(const std::string &path, std::string *why);
