// UPDTCheckPatchDir: may programs of this patch folder be run as root? The
// update runs the patch's own tools (the patch utility, the boot-loader
// script, the flash tools, the firmware tool), so the folder and the way to
// it must be beyond the reach of other users: otherwise one of them could
// put a program there, or put another folder in its place, and have root
// run it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "updater/sequence.h"
#include "vlibc/log.h"
#include "vlibc/fd.h"

namespace {

bool OwnerTrusted(uid_t uid) { return uid == 0 || uid == geteuid(); }

} // namespace

int UPDTCheckPatchDir(const char *dir)
{
    char real[PATH_MAX];
    if (!dir || !realpath(dir, real)) {
        VLIBC_LOG_ERR("patch folder %s refused: %m", dir ? dir : "(null)");
        return -1;
    }
    // Walk the resolved path without links: every folder on the way must be
    // root's and, when others may write it, sticky (nobody else can then
    // rename the next folder away); the patch folder itself must be root's
    // and writable by root only.
    vlibc::Fd cur(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::string path(real);
    size_t pos = 1;
    while (cur.ok()) {
        struct stat st;
        if (fstat(cur.get(), &st) != 0)
            break;
        const bool last = pos >= path.size();
        const char *why = nullptr;
        if (!OwnerTrusted(st.st_uid))
            why = "it belongs to another user";
        else if (last && (st.st_mode & (S_IWGRP | S_IWOTH)))
            why = "others may write to it";
        else if (!last && (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            why = "others may replace it";
        if (why) {
            const std::string where = last ? path : pos <= 1 ? std::string("/") : path.substr(0, pos - 1);
            // Only reports the mode that made the folder fail the rule.
            VLIBC_LOG_ERR("patch folder %s refused: %s (%s, uid %u, mode %04o)", real, why, where.c_str(),
                          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
            return -1;
        }
        if (last)
            return 0;
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        cur = vlibc::Fd(openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    VLIBC_LOG_ERR("patch folder %s refused: %m", real);
    return -1;
}
