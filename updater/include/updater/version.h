// Version records of the installed system and of the patch.
//
// Both come from key/value files read with VLIBCFileGetKeyValue: the system
// record from "<root>/etc.defaults/tarqinfo.conf" and "<root>/etc.defaults/VERSION"
// (root "/" on the installed system, "/tmpRoot" from the installation
// environment), the patch record from "<patch dir>/VERSION". A value counts
// only when it fits its buffer with its terminating zero.
#pragma once

#include <cstdint>

struct SystemVersionInfo {
    int32_t major;
    int32_t minor;
    int32_t versionNumber; // major * 100 + (minor mod 100)
    int32_t buildNumber;
    int32_t buildPhase;
    char productVersion[33];
    char unique[129];
    char osName[9];
};

struct PatchVersionInfo {
    char unique[129];
    char productVersion[33];
    int32_t major;
    int32_t minor;
    int32_t buildPhase;
    int32_t buildNumber;
    int32_t versionNumber;
    int64_t extractSize;          // KiB to unpack the system archive
    int64_t packageExtractSize;   // KiB to unpack the package set
    int64_t indexdbExtractSize;   // KiB of the unpacked index database archive
    int64_t hdpackImgExtractSize; // KiB of the unpacked hdpack image archive
};

// 0 on success; -1 with *result 6 (bad VERSION) or 8 (no model identifier).
// Null arguments: logged, -1, *result untouched.
[[nodiscard]] int UPDTGetSystemInfo(const char *root, SystemVersionInfo *info, int *result);

// 0 on success; -1 with *result 7 (bad or unusable VERSION) or 9 (no model identifier).
[[nodiscard]] int UPDTGetPatchInfo(const char *patchDir, PatchVersionInfo *info, int *result);

// The upgrade path gate: 0 when the patch may be applied; -1 with *result
// 10 (patch not newer), 13 (major release below 2) or 20 (system too old:
// the message file then names the intermediate release).
[[nodiscard]] int UPDTCheckUpgradePath(const SystemVersionInfo *system, const PatchVersionInfo *patch,
                                       bool networkInstall, bool fromDisk, int *result);
