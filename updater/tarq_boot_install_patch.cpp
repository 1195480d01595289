#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "storage/boot_lock.h"
#include "storage/cksum.h"
#include "updater/boot.h"
#include "updater/boot_image.h"
#include "updater/settings.h"
#include "updater/staging.h"
#include "updater/updt_exec.h"
#include "updater/version.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/scratch_file.h"
#include "vlibc/shell_quote.h"

namespace {

// Files the partition must not keep: the update program and its version
// record, and the system archive unless the model boots from eMMC.
bool IsRemovalClass(const TARQBootImage &e)
{
    return strcmp(e.patchName, "updater") == 0 || strcmp(e.patchName, "VERSION") == 0 ||
           (strcmp(e.patchName, "hda1.tgz") == 0 && !gUpdateSettings.emmcBoot);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Closes a descriptor at scope end.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Flags for the list's grep: as the fork routine's default, but in the patch
// folder (the working directory) rather than "/".
constexpr int kGrepFlags = VLIBC_FORK_DEFAULT & ~VLIBC_FORK_CHDIR_ROOT;

bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Appends to the temporary list every line of the patch's list whose name field is
// exactly `patchName`, with that field rewritten to `bootName` (CRC, size,
// key and sum stay as they are). False when the list cannot be read or
// written, or has no such line.
bool AppendRenamedLine(const char *patchName, const char *bootName, int tmpList)
{
    FILE *in = fopen(TARQ_CKSUM_LIST, "re");
    if (!in)
        return false;
    std::string out;
    char line[512];
    while (fgets(line, sizeof line, in)) {
        // Name = third field: runs of blanks separate fields.
        const char *p = line;
        const char *nameStart = nullptr;
        const char *nameEnd = nullptr;
        for (int field = 0; field < 3; ++field) {
            while (IsBlank(*p))
                ++p;
            if (*p == '\0' || *p == '\n' || (field == 0 && *p == '#'))
                break;
            const char *start = p;
            while (*p && *p != '\n' && !IsBlank(*p))
                ++p;
            if (field == 2) {
                nameStart = start;
                nameEnd = p;
            }
        }
        if (!nameStart || std::string(nameStart, nameEnd) != patchName)
            continue;
        out.append(line, static_cast<size_t>(nameStart - line));
        out += bootName;
        out += nameEnd;
        if (out.back() != '\n')
            out += '\n';
    }
    const bool readOk = !ferror(in);
    fclose(in);
    if (!readOk || out.empty())
        return false;
    return WriteAll(tmpList, out);
}

} // namespace

int TARQBootInstallPatch(TARQBootImage *table, int count, bool smallUpdate)
{
    if (!table || count < 0)
        return -1;
    SystemVersionInfo sys{};
    PatchVersionInfo patch{};
    int result = 0;
    if (UPDTGetSystemInfo("/", &sys, &result) != 0) {
        VLIBC_LOG_ERR("Failed to get sys (/) info");
        return result;
    }
    const char *patchDir = gUpdateSettings.patchDir[0] ? gUpdateSettings.patchDir : ".";
    if (UPDTGetPatchInfo(patchDir, &patch, &result) != 0) {
        VLIBC_LOG_ERR("Failed to get patch (%s) info", patchDir);
        return result;
    }

    // The partition's new list is collected in "/tmp", a folder everyone may
    // write: the file is created anew by us and filled through its
    // descriptor, so nothing planted at the name is ever written through.
    const std::string tmpList = std::string("/tmp/") + TARQ_CKSUM_LIST + ".tmp";
    Fd listFd(VLIBCScratchFileOpen(tmpList.c_str(), 0, 0644));
    if (listFd.get() < 0) {
        VLIBC_LOG_ERR("Fail to create %s" VLIBC_ERR_FMT, tmpList.c_str(), VLIBC_ERR_ARGS);
        return -1;
    }

    for (int i = 0; i < count; ++i) {
        const TARQBootImage &e = table[i];
        if (e.present != 1 || strcmp(e.bootName, TARQ_CKSUM_LIST) == 0)
            continue;
        std::string cmd;
        if (IsRemovalClass(e)) {
            cmd = VLIBCShellFormat("/bin/rm -f -- %q/%q", {TARQ_BOOT_MOUNT_POINT, e.patchName});
            VLIBC_LOG_ERR("file [%s/%s] is being removed", TARQ_BOOT_MOUNT_POINT, e.patchName);
        } else {
            // The patch's list names the file by its patch name: grepping it
            // for a different partition name would find no line.
            const bool renamed = strcmp(e.bootName, e.patchName) != 0;
            if (!smallUpdate && renamed) {
                const std::string what = std::string(e.patchName) + " in " + TARQ_CKSUM_LIST + " as " + e.bootName;
                if (!AppendRenamedLine(e.patchName, e.bootName, listFd.get())) {
                    VLIBC_LOG_ERR("Fail to get checksum. [%s]", what.c_str());
                    return -1;
                }
                VLIBC_LOG_ERR("checksum generated by [%s]", what.c_str());
            } else if (!smallUpdate) {
                // Every line of the patch's list that mentions the image
                // (case-insensitive, as a basic regular expression; "-e" so
                // that a name beginning with "-" stays a pattern). The
                // command text below is only what the log line shows: grep
                // itself runs without a shell, writing into the descriptor of
                // the list we created anew, so no redirect follows a link.
                const std::string grep =
                    VLIBCShellFormat("/bin/grep -i -e %q -- %q >> %q", {e.bootName, TARQ_CKSUM_LIST, tmpList});
                if (VLIBCExecOut("/bin/grep", kGrepFlags, listFd.get(), "-i", "-e", e.bootName, "--", TARQ_CKSUM_LIST,
                                 static_cast<char *>(nullptr)) != 0) {
                    VLIBC_LOG_ERR("Fail to get checksum. [%s]", grep.c_str());
                    return -1;
                }
                VLIBC_LOG_ERR("checksum generated by [%s]", grep.c_str());
            }
            if (renamed) {
                const std::string target = std::string(TARQ_BOOT_MOUNT_POINT "/") + e.bootName;
                cmd = VLIBCShellFormat("/bin/cp -f -- %q %q", {e.patchName, target});
                VLIBC_LOG_ERR("file [%s] is being copied to [%s]", e.patchName, target.c_str());
            } else {
                cmd = VLIBCShellFormat("/bin/cp -f -- %q %q", {e.patchName, TARQ_BOOT_MOUNT_POINT});
                VLIBC_LOG_ERR("file [%s] is being copied to [%s]", e.patchName, TARQ_BOOT_MOUNT_POINT);
            }
        }
        if (UPDTShellRaw(cmd.c_str()) != 0) {
            VLIBC_LOG_ERR("fail to install patch.");
            return -1;
        }
        VLIBC_LOG_ERR("file [%s/%s] process done.", TARQ_BOOT_MOUNT_POINT,
                      IsRemovalClass(e) ? e.patchName : e.bootName);
    }

    if (!smallUpdate) {
        const std::string cmd =
            VLIBCShellFormat("/bin/cp -f -- %q %q", {tmpList, TARQ_BOOT_MOUNT_POINT "/" TARQ_CKSUM_LIST});
        const int ret = UPDTExecute(cmd.c_str());
        if (ret != 0) {
            VLIBC_LOG_ERR("Cmd [%s] fail, ret = %d [%m]", cmd.c_str(), ret);
            return -1;
        }
        VLIBC_LOG_ERR("checksum file updated by [%s]", cmd.c_str());
    }

    const int ret = TARQSyncCmd(1);
    if (ret < 0) {
        VLIBC_LOG_ERR("TARQSyncCmd() fail, ret = %d", ret);
        return -1;
    }
    return 0;
}
