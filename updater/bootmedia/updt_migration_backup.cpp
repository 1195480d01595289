// The System Migration copy: the migration files and their checksum lines
// copied to the system partition before the update.
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "storage/boot_lock.h"
#include "storage/cksum.h"
#include "updater/boot.h"
#include "updater/boot_image.h"
#include "updater/settings.h"
#include "updater/staging.h"
#include "updater/updt_exec.h"
#include "vlibc/log.h"
#include "vlibc/error.h"
#include "vlibc/fd.h"
#include "vlibc/proc.h"
#include "vlibc/scratch_file.h"
#include "vlibc/shell_quote.h"

namespace {

constexpr int kMaxFiles = 32;

int ExitStatus(int raw) { return raw > 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : raw; }

// Flags for the list's grep: as the fork routine's default, but in the patch
// folder (the working directory) rather than "/".
constexpr int kGrepFlags = VLIBC_FORK_DEFAULT & ~VLIBC_FORK_CHDIR_ROOT;

using vlibc::Fd;

// Copies the files and their list lines; the caller mounted /tmpRoot.
// `dir` is the System Migration folder.
int CopyFiles(const std::string &patchDir, const std::vector<std::string> &names, const char *dir)
{
    struct statfs sfs;
    if (statfs(kTmpRoot, &sfs) != 0) {
        VLIBC_LOG_ERR("failed to statfs %s", kTmpRoot);
        VLIBC_LOG_ERR("not enough space for backup tarq image.");
        return -1;
    }
    long long room = static_cast<long long>(sfs.f_bavail) * static_cast<long long>(sfs.f_bsize);
    for (const auto &name : names) {
        struct stat st;
        if (stat(name.c_str(), &st) != 0) {
            VLIBC_LOG_ERR("can't stat file %s", name.c_str());
            break;
        }
        room -= static_cast<long long>(st.st_blocks) * 512;
    }
    // Only a warning: the copy itself tells whether it fits.
    if (room < 0)
        VLIBC_LOG_ERR("not enough space.");

    int raw = UPDTShellRaw(VLIBCShellFormat("/bin/rm -rf -- %q", {dir}).c_str());
    if (raw != 0)
        VLIBC_LOG_ERR("fail to clear tarq boot folder (%s). WEXITSTATUS()=%d", dir, ExitStatus(raw));
    raw = UPDTShellRaw(VLIBCShellFormat("/bin/mkdir -p -m 0755 -- %q", {dir}).c_str());
    if (raw != 0 && errno != EEXIST) {
        VLIBC_LOG_ERR("fail to create tarq boot folder (%s). WEXITSTATUS()=%d", dir, ExitStatus(raw));
        VLIBC_LOG_ERR("fail to make tarq boot folder (%s).", dir);
        return -1;
    }

    // The copied list is collected in "/tmp", a folder everyone may write:
    // created anew by us and filled through its descriptor, so nothing
    // planted at the name is ever written through.
    const std::string recover = std::string("/tmp/") + TARQ_CKSUM_LIST + ".recover";
    Fd recoverFd(VLIBCScratchFileOpen(recover.c_str(), 0, 0644));
    if (recoverFd.get() < 0) {
        VLIBC_LOG_ERR("failed to create %s" VLIBC_ERR_FMT, recover.c_str(), VLIBC_ERR_ARGS);
        VLIBC_LOG_ERR("fail to back up image to %s", dir);
        return -1;
    }
    for (const auto &name : names) {
        // The copy runs from "/" (default fork flags): give it the full path.
        const std::string source = patchDir + "/" + name;
        if (VLIBCExecl("/bin/cp", VLIBC_FORK_DEFAULT, "-rf", "--", source.c_str(), dir, static_cast<char *>(nullptr)) !=
            0) {
            VLIBC_LOG_ERR("fail to backup image files. file(%s), to path(%s)", name.c_str(), dir);
            VLIBC_LOG_ERR("fail to back up image to %s", dir);
            return -1;
        }
        // "-e": a patch file named like an option is still the pattern.
        const int status = VLIBCExecOut("/bin/grep", kGrepFlags, recoverFd.get(), "-i", "-e", name.c_str(), "--",
                                        TARQ_CKSUM_LIST, static_cast<char *>(nullptr));
        if (status != 0) {
            VLIBC_LOG_ERR("failed to get checksum, file(%s), Error[%d]", name.c_str(), status);
            VLIBC_LOG_ERR("fail to back up image to %s", dir);
            return -1;
        }
    }
    const std::string list = std::string(dir) + "/" + TARQ_CKSUM_LIST;
    if (VLIBCExecl("/bin/cp", VLIBC_FORK_DEFAULT, "-af", "--", recover.c_str(), list.c_str(),
                   static_cast<char *>(nullptr)) != 0) {
        VLIBC_LOG_ERR("failed to update recover patch checksum");
        VLIBC_LOG_ERR("fail to back up image to %s", dir);
        return -1;
    }
    VLIBC_LOG_ERR("successfully backup image for System Migration in path (%s).", dir);
    return 0;
}

} // namespace

int UPDTMigrationBackup()
{
    char cwd[4096] = ".";
    const char *patchDir = gUpdateSettings.patchDir[0] ? gUpdateSettings.patchDir : getcwd(cwd, sizeof cwd);
    if (!patchDir)
        patchDir = ".";
    std::vector<char> slots(kMaxFiles * kPatchFileSlot);
    int count = 0;
    if (UPDTGetSystemPatchFiles(patchDir, slots.data(), slots.size(), &count) != 0) {
        VLIBC_LOG_ERR("fail to get system patch file names");
        return -1;
    }
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.emplace_back(&slots[static_cast<size_t>(i) * kPatchFileSlot]);

    char dev[32] = "";
    if (disk_sys_device_path_get(dev, sizeof dev) != 0 || UPDTMountRoot(dev) != 0) {
        VLIBC_LOG_ERR("fail to mount root partition at %s", kTmpRoot);
        UPDTUmount(kTmpRoot);
        return -1;
    }
    const int rc = CopyFiles(patchDir, names, kMigrationDir);
    UPDTUmount(kTmpRoot);
    return rc;
}
