// VLIBCServiceEnum: the services with a valid definition; invalid definitions
// are moved aside so they stop being listed.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>

#include "service_internal.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/service.h"

using namespace vlibc::service;

namespace {

// Moves an invalid definition out of the definition folder so that it stops
// being listed until someone fixes it.
void Quarantine(const std::string &dir, const char *name)
{
    // Only the last folder is created. Its parent is the definition folder, which is open while
    // this runs.
    if (mkdir(kErrorDir, 0755) != 0 && errno != EEXIST) {
        VLIBC_LOG_ERR("Failed to mkdir [%s] errno=%d/%m", kErrorDir, errno);
        return;
    }
    const std::string from = dir + "/" + name;
    const std::string to = std::string(kErrorDir) + "/" + name;
    // A failed move is only logged. The file stays where it is and is tested and skipped again on
    // the next enumeration.
    if (rename(from.c_str(), to.c_str()) != 0)
        VLIBC_LOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", from.c_str(), to.c_str(), errno);
}

} // namespace

extern "C" int VLIBCServiceEnum(SzList **list)
{
    if (!list || !*list) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // Names are pushed in readdir order, not sorted.
    DIR *dir = opendir(kDefinitionDir);
    if (!dir) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    int result = 0;
    const int dfd = dirfd(dir);
    while (struct dirent *ent = readdir(dir)) {
        if (!strcmp(ent->d_name, ".") || !strcmp(ent->d_name, ".."))
            continue;
        struct stat st;
        // Without following links, symlinks and folders, including the error folder, are skipped.
        if (fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const size_t len = strlen(ent->d_name);
        // "nfs.cfg" becomes "nfs"; a file named exactly ".cfg" passes and yields an empty name.
        if (len < 4 || strcmp(ent->d_name + len - 4, ".cfg") != 0)
            continue;
        const std::string path = std::string(kDefinitionDir) + "/" + ent->d_name;
        if (!LoadValidDefinition(path)) {
            Quarantine(kDefinitionDir, ent->d_name);
            continue;
        }
        const std::string name(ent->d_name, len - 4);
        // A failed push stops the scan with -1, keeping the names pushed so far.
        if (VLIBCSzListPush(list, name.c_str()) < 0) {
            result = -1;
            break;
        }
    }
    // Reached on every path after opendir succeeded, so the directory is always closed.
    closedir(dir);
    return result;
}
