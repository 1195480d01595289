// UPDTCheckPatchTrust: stage A's check that the patch is the one a trusted
// key signed, before the update reads anything else of it or changes
// anything (see updater/patch_trust.h for the rule).
//
//   1. trusted keys: none installed -> nothing to check (the update goes on);
//      key files that cannot be read are logged, and when none can, the patch
//      is refused rather than waved through
//   2. nobody but root can write the key folder, the patch folder or the
//      folders above them
//   3. walk the patch folder without following links (the patchsig
//      library's listing rule: only regular files and folders with a file
//      below them, so an empty folder cannot pose as a marker), none
//      writable by others than root
//   4. manifest, signature and trusted comment against the keys, then every
//      listed file hashed once through a descriptor (the patchsig library);
//      the same read of the system archive measures its list line for staging
//   5. every regular file found in 3 is named in the manifest
//
// Because of 2 and 3 only root can change the patch between this check and
// the moment the update reads a file by name; root is trusted anyway.
#include "updater/patch_trust.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "patchsig/patchsig.h"
#include "updater/report.h"
#include "updater/staging.h"
#include "vlibc/fd.h"
#include "vlibc/error.h"
#include "vlibc/log.h"

namespace {

// Step 3's own rule for every object of the patch folder.
bool OnlyRootCanWrite(const std::string &, const struct stat &st, std::string *why)
{
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "can be written by others than root";
        return false;
    }
    return true;
}

// Step 1. -1: no key installed; 0: keys loaded; 1: refuse (*why set).
int LoadKeys(const char *keyDir, std::vector<patchsig::PublicKey> *keys, std::string *why)
{
    std::vector<std::string> problems;
    const int good = patchsig::LoadTrustedKeys(keyDir, keys, &problems);
    for (const auto &p : problems)
        VLIBC_LOG_ERR("trusted patch key skipped: %s", p.c_str());
    if (good > 0)
        return 0;
    if (good == 0 && problems.empty())
        return -1;
    // A key folder that cannot be read, or whose keys are all damaged, says
    // that keys were meant to be there: refuse rather than take any patch.
    *why = std::string("no trusted key in ") + keyDir + " can be read";
    return 1;
}

int Refuse(const std::string &why)
{
    VLIBC_LOG_ERR("patch not verified: %s", why.c_str());
    if (writeMessage(kPatchNotVerifiedText) < 0)
        VLIBC_LOG_ERR("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    return kPatchNotVerified;
}

} // namespace

bool UPDTPathIsRootOnly(const std::string &path, std::string *why)
{
    if (path.empty() || path[0] != '/') {
        *why = path + ": not an absolute path";
        return false;
    }
    // "/", "/a", "/a/b" ... up to the path itself.
    std::string at = "/";
    size_t pos = 1;
    for (;;) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0) {
            *why = at + ": cannot be examined (" + strerror(errno) + ")";
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            *why = at + ": is a symbolic link";
            return false;
        }
        const bool last = pos >= path.size();
        // Entries of a sticky folder can only be renamed or removed by their
        // owner (or root), so such a folder may be open to others; the next
        // step checks that its entry is root's. The path itself must not be.
        const bool stickyFolder = !last && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        if (st.st_uid != 0 || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyFolder)) {
            *why = at + ": can be written by others than root";
            return false;
        }
        if (last)
            return true;
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        if (next > pos) {
            if (at.size() > 1)
                at += '/';
            at += path.substr(pos, next - pos);
        }
        pos = next + 1;
    }
}

int UPDTCheckPatchTrust(const char *patchDir, const char *keyDir)
{
    std::vector<patchsig::PublicKey> keys;
    std::string why;
    switch (LoadKeys(keyDir, &keys, &why)) {
    case -1:
        // The appliance trusts no key: the patch is taken as it is.
        VLIBC_LOG_ERR("no trusted patch key in %s, the patch signature is not checked", keyDir);
        return 0;
    case 1:
        return Refuse(why);
    default:
        break;
    }

    if (!UPDTPathIsRootOnly(keyDir, &why) || !UPDTPathIsRootOnly(patchDir, &why))
        return Refuse(why);

    vlibc::Fd dirFd(open(patchDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirFd.get() < 0)
        return Refuse(std::string(patchDir) + ": cannot be opened (" + strerror(errno) + ")");
    std::vector<std::string> found;
    if (patchsig::ListPatchFiles(dirFd.get(), &found, &why, OnlyRootCanWrite) < 0)
        return Refuse(why);

    // The staging check of the system archive against its list line takes
    // its figures from this pass (a second read of hundreds of MiB saved).
    const auto archiveTap = UPDTPatchArchiveTap(patchDir, kPatchSystemArchive);
    patchsig::Verified verified;
    if (patchsig::VerifyPatch(dirFd.get(), keys, &verified, &why, 0, archiveTap.get()) != 0)
        return Refuse(why);

    // The manifest lists every regular file of the patch but itself and its
    // signature: anything else would be read by name without having been
    // checked (a file is read when it is there: markers, tools, images).
    for (const auto &name : found) {
        if (!verified.Find(name))
            return Refuse(name + ": not listed in " + patchsig::kManifestName);
    }
    VLIBC_LOG_ERR("patch verified: %zu files, signed by the key in %s (SHA-256 by %s)", verified.entries.size(),
                  verified.keyFile.c_str(), patchsig::Sha256Path());
    return 0;
}
