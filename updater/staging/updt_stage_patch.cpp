// UPDTStagePatch: put the new system and its companions on the data volume
// for the configuration update at the next boot.
//
// The system archive is either decompressed into "TarqUpgrade.tar" (when the
// volume has room for everything unpacked, plus a margin) or moved unchanged
// as "TarqUpgrade.tar.gz", after it was checked against its line in the
// patch's own list; beside it goes "checksum.tarq", one list line for
// the staged archive, which the next boot checks before it trusts the file.
// Until that line is written the staging is not done: any failure up to
// there removes every staged name, so the next boot never finds a partial
// archive. The package set and the other archives are moved best effort.
#include "updater/staging.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/cksum.h"
#include "updater/cksum_line.h"
#include "updater/report.h"
#include "updater/settings.h"
#include "updater/updt_exec.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/shell_quote.h"
#include "vlibc/fd.h"

namespace {

constexpr long long kMarginKiB = 10240;
constexpr int kProgressAtStaged = 70;

std::string InPatch(const char *name) { return std::string(gUpdateSettings.patchDir) + "/" + name; }
std::string InVolume(const char *name) { return std::string(gUpdateSettings.volume) + "/" + name; }

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Decompress when the volume holds the unpacked patch plus the margin.
bool ShouldDecompress(const PatchVersionInfo &info, bool extractArchive)
{
    if (extractArchive)
        return true;
    const long long need =
        info.extractSize + info.packageExtractSize + info.indexdbExtractSize + info.hdpackImgExtractSize;
    if (need <= 0) {
        VLIBC_LOG_ERR("Bad parameters %lld", need);
        return false;
    }
    struct statfs sfs;
    if (statfs(gUpdateSettings.volume, &sfs) != 0) {
        VLIBC_LOG_ERR("Failed to statfs %s [%m]", gUpdateSettings.volume);
        return false;
    }
    const unsigned long long freeKiB =
        static_cast<unsigned long long>(sfs.f_bsize) * static_cast<unsigned long long>(sfs.f_bavail) / 1024;
    const unsigned long long required = static_cast<unsigned long long>(need + kMarginKiB);
    if (required > freeKiB) {
        VLIBC_LOG_ERR("Require %llu KB > free space %llu KB", required, freeKiB);
        return false;
    }
    return true;
}

// Progress of the decompression from the size the target has reached.
void ReportDecompressProgress(const std::string &target, long long extractSizeKiB)
{
    struct stat st;
    long long doneKiB = 0;
    if (stat(target.c_str(), &st) == 0)
        doneKiB = static_cast<long long>(st.st_size) / 1024;
    else if (errno != ENOENT)
        VLIBC_LOG_ERR("failed to stat %s, err=%m", target.c_str());
    if (extractSizeKiB > 0) {
        const long long percent = doneKiB * 100 / extractSizeKiB;
        // Best effort: a busy or missing progress file costs the entry only.
        (void)writeProgress('C', static_cast<int>(0.7 * static_cast<double>(percent)));
    }
}

// Waits up to one second for the child to end. A pidfd wakes us as soon as
// it does, so a finished decompression is not held up by the progress pace;
// without one (old kernels) this is the plain one-second sleep.
void WaitTick(int pidfd)
{
    if (pidfd >= 0) {
        pollfd pfd{pidfd, POLLIN, 0};
        while (poll(&pfd, 1, 1000) < 0 && errno == EINTR) {
        }
        return;
    }
    sleep(1);
}

// Runs the decompressor in a child and reports progress once a second until
// it ends. True when the child exited with 0.
bool Decompress(const PatchVersionInfo &info, const std::string &source, const std::string &target)
{
    VLIBC_LOG_ERR("Decompress hda1.tgz to TarqUpgrade.tar");
    const std::string cmd = VLIBCShellFormat("/usr/bin/xz -cd -- %q > %q", {source, target});
    if (cmd.empty())
        return false;

    const pid_t pid = VLIBCProcForkCloseIO();
    if (pid < 0) {
        VLIBC_LOG_ERR("VLIBCProcFork fail" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return false;
    }
    if (pid == 0) {
        int ret = 0;
        if (UPDTExecute(cmd.c_str()) != 0) {
            VLIBC_LOG_ERR("UPDTExecute(%s) fail.", cmd.c_str());
            ret = 1;
        }
        _exit(ret);
    }

    const vlibc::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            VLIBC_LOG_ERR("waitpid %d failed [%m]", static_cast<int>(pid));
            status = -1;
            break;
        }
        ReportDecompressProgress(target, info.extractSize);
        WaitTick(pidfd.get());
    }
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Move(const std::string &target)
{
    VLIBC_LOG_ERR("Move hda1.tgz to %s", gUpdateSettings.volume);
    const std::string cmd = VLIBCShellFormat("/bin/mv -f -- %q %q", {InPatch("hda1.tgz"), target});
    if (cmd.empty() || UPDTExecute(cmd.c_str()) != 0) {
        VLIBC_LOG_ERR("UPDTExecute(%s) fail.", cmd.c_str());
        return false;
    }
    return true;
}

// Writes "checksum.tarq" beside the staged archive.
bool WriteChecksum(const std::string &staged)
{
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
        VLIBC_LOG_ERR("Failed to getcwd [%m]");
        return false;
    }
    const size_t slash = staged.rfind('/');
    char dir[256] = "";
    char file[256] = "";
    snprintf(dir, sizeof dir, "%s", slash == std::string::npos ? "." : staged.substr(0, slash).c_str());
    snprintf(file, sizeof file, "%s", slash == std::string::npos ? staged.c_str() : staged.c_str() + slash + 1);
    if (chdir(dir[0] ? dir : "/") != 0) {
        VLIBC_LOG_ERR("Failed to chdir [%m]");
        return false;
    }

    bool ok = false;
    struct stat st;
    if (stat(file, &st) != 0 || !S_ISREG(st.st_mode))
        VLIBC_LOG_ERR("%s not exists!", file);
    else
        ok = UPDTCksumFileWrite(file) == 0;

    if (chdir(cwd) != 0) {
        VLIBC_LOG_ERR("Failed to chdir back to %s [%m]", cwd);
        return false;
    }
    if (ok)
        VLIBC_LOG_ERR("checksum of %s is written", staged.c_str());
    return ok;
}

void MoveBestEffort(const char *name, const char *stagedName)
{
    if (!Exists(InPatch(name)))
        return;
    const std::string cmd = VLIBCShellFormat("/bin/mv -f -- %q %q", {InPatch(name), InVolume(stagedName)});
    if (cmd.empty() || UPDTExecute(cmd.c_str()) != 0)
        VLIBC_LOG_ERR("mv %s to %s/%s fail.", name, gUpdateSettings.volume, stagedName);
}

void MoveSasTool()
{
    static constexpr const char *kTool = "sas_fw_upgrade_tool";
    if (!Exists(InPatch(kTool)))
        return;
    const std::string old = InVolume(kTool);
    if (Exists(old) && VLIBCExecl("/bin/rm", VLIBC_FORK_DEFAULT & ~VLIBC_FORK_CHDIR_ROOT, "-rf", "--", old.c_str(),
                                  static_cast<char *>(nullptr)) != 0)
        VLIBC_LOG_ERR("remove %s fail [%m]", old.c_str());
    const std::string cmd = VLIBCShellFormat("/bin/mv -f -- %q %q", {InPatch(kTool), old});
    if (cmd.empty() || UPDTExecute(cmd.c_str()) != 0)
        VLIBC_LOG_ERR("%s fail.", cmd.c_str());
}

// The CRC and size fields of the patch's own list line for `name`, "" when
// the list has no such line.
std::string PatchListFields(const char *name)
{
    FILE *f = fopen(InPatch("checksum.tarq").c_str(), "re");
    if (!f)
        return "";
    char line[512];
    std::string found;
    while (found.empty() && fgets(line, sizeof line, f)) {
        char crc[16] = "", size[16] = "", file[256] = "";
        if (sscanf(line, "%15s %15s %255s", crc, size, file) == 3 && strcmp(file, name) == 0)
            found = std::string(crc) + " " + size;
    }
    fclose(f);
    return found;
}

// An update killed after it moved the system archive and before it wrote the
// archive's checksum line leaves "TarqUpgrade.tar.gz" on the volume and no
// "hda1.tgz" in the patch: a retry would stage nothing and leave the archive
// without its line (or under the line of an older archive). The staged file
// counts as this patch's archive only when cksum gives it the CRC and size of
// the patch's own line for "hda1.tgz" (a move within one volume is a rename:
// the file is whole or absent).
bool ArchiveMovedByUnfinishedUpdate(const std::string &staged)
{
    struct stat st;
    if (stat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const std::string want = PatchListFields("hda1.tgz");
    std::string line;
    if (want.empty() || TARQCksumLineGet("/usr/bin/cksum", staged.c_str(), &line) != 0)
        return false;
    char crc[16] = "", size[16] = "";
    return sscanf(line.c_str(), "%15s %15s", crc, size) == 2 && want == std::string(crc) + " " + size;
}

int Fail()
{
    UPDTRemoveStagedFiles();
    return -1;
}

} // namespace

int UPDTStagePatch(const PatchVersionInfo *info, bool extractArchive)
{
    if (!info)
        return Fail();

    const std::string archive = InPatch("hda1.tgz");
    if (Exists(archive)) {
        // A damaged archive must not reach the volume: staging writes a fresh
        // list line for whatever it stages, and the next boot believes it.
        if (UPDTCheckPatchArchive(kPatchSystemArchive) != 0)
            return Fail();
        std::string staged;
        if (ShouldDecompress(*info, extractArchive)) {
            staged = InVolume("TarqUpgrade.tar");
            if (!Decompress(*info, archive, staged))
                return Fail();
        } else {
            staged = InVolume("TarqUpgrade.tar.gz");
            if (!Move(staged))
                return Fail();
        }
        if (!WriteChecksum(staged)) {
            VLIBC_LOG_ERR("Failed to write checksum of %s under %s", staged.c_str(), gUpdateSettings.volume);
            return Fail();
        }
    } else if (const std::string staged = InVolume("TarqUpgrade.tar.gz"); ArchiveMovedByUnfinishedUpdate(staged)) {
        VLIBC_LOG_ERR("%s was moved by an update that did not finish; its checksum is written again", staged.c_str());
        if (!WriteChecksum(staged)) {
            VLIBC_LOG_ERR("Failed to write checksum of %s under %s", staged.c_str(), gUpdateSettings.volume);
            return Fail();
        }
    }

    // Best effort: a busy or missing progress file costs the entry only.
    (void)writeProgress('C', kProgressAtStaged);

    MoveBestEffort("packages", "TarqUpgradePackages");
    MoveBestEffort("indexdb.txz", "TarqUpgradeIndexdb.txz");
    MoveBestEffort("tarqhdpack_img.txz", "TarqUpgradeTarqhdpackImg.txz");
    MoveSasTool();
    return 0;
}
