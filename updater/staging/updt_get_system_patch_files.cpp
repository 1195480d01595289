// UPDTGetSystemPatchFiles: the files of the patch directory that the
// migration backup copies onto the system partition. The system archive,
// the other archives, the patch's own lists and signatures and the one-shot
// tools stay behind; of the directories only the SAS tool goes along.
//
// The SHA-256 manifest and its signature stay behind too: they describe the
// whole patch folder (archives included), which the system partition never
// holds, so they could not be checked there; and the copy is checked by its
// lines in "checksum.tarq", which has none for them.
#include "updater/staging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>

#include "patchsig/patchsig.h"
#include "vlibc/log.h"

namespace {

constexpr std::string_view kExcluded[] = {
    "hda1.tgz",     "indexdb.txz",     "tarqhdpack_img.txz",    "checksum.tarq",
    "Tarquell.sig", "updater_manutil", "createvolume",          "SkipCheckPackingMatch",
    "RedBoot.msys", "configupdate",    patchsig::kManifestName, patchsig::kSignatureName,
};
constexpr std::string_view kSasTool = "sas_fw_upgrade_tool";

struct DirCloser {
    DIR *dir;
    ~DirCloser() { closedir(dir); }
};

bool Qualifies(DIR *dir, const dirent *ent)
{
    const std::string_view name = ent->d_name;
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_DIR)
        return name == kSasTool;
    if (type != DT_REG)
        return false;
    for (const std::string_view excluded : kExcluded)
        if (name == excluded)
            return false;
    return true;
}

} // namespace

int UPDTGetSystemPatchFiles(const char *dir, char *slots, std::size_t bufferSize, int *count)
{
    if (!dir || !slots || !count || bufferSize == 0) {
        VLIBC_LOG_ERR("parameter cannot be NULL");
        return -1;
    }
    *count = 0;
    DIR *d = opendir(dir);
    if (!d) {
        VLIBC_LOG_ERR("failed to open %s directory", dir);
        return -5;
    }
    DirCloser closer{d};
    const std::size_t capacity = bufferSize / kPatchFileSlot;
    std::size_t used = 0;
    while (const dirent *ent = readdir(d)) {
        if (!Qualifies(d, ent))
            continue;
        if (used >= capacity) {
            VLIBC_LOG_ERR("not enough space for rgszPathInfo[][]");
            return -7;
        }
        snprintf(slots + used * kPatchFileSlot, kPatchFileSlot, "%s", ent->d_name);
        *count = static_cast<int>(++used);
    }
    // Byte order of the names, not the folder's readdir order (which differs
    // between file systems made anew): the migration copy then takes the
    // same steps in the same order on every appliance.
    qsort(slots, used, kPatchFileSlot, [](const void *a, const void *b) {
        return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
    });
    return 0;
}
