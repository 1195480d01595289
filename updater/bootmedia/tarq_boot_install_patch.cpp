// TARQBootInstallPatch: puts the patch's boot images and their list onto the
// mounted boot partition 2.
//
// The order is chosen so that a power cut or a kill leaves the partition with
// one whole set, the old or the new, for as short a time as possible:
//   1. each image is copied beside the one in place under a temporary name
//      (".<name>.new") and fsynced, so its data is on the disk before any name
//      points at it;
//   2. the new list is written the same way;
//   3. the images are renamed into place, the list last, and the folder, then
//      the partition, is synced: the renames change one directory block,
//      which the disk gets in one write after the images it names; the old
//      images keep a second name until then and are emptied before they are
//      unlinked, so no disk state on the way is one a boot's `e2fsck -p`
//      cannot repair alone (SwitchToNewSet, RemoveSideFile).
// Between the first and the last rename the partition holds new images under
// the old list (it verifies as neither set); that is a few system calls, where
// copying in place spans the writing of every image. The partition's folder
// is assumed to fit one block (a handful of names), as boot partitions do. A partition without room
// for both sets is written in place as before (each image still fsynced before
// the list that names it), and the log says so. A failure removes the side
// files, leaving the old set in place; the caller restores from the backup
// whatever was already renamed.
//
// Sections of this file, in order:
//   - list lines: which files the partition must not keep, the renamed line
//     of an image whose partition name differs (AppendRenamedLine);
//   - side files: temporary and old names, fsyncs, removal, the room check,
//     the switch to the new set (SidePath ... SwitchToNewSet);
//   - the steps: step 1 per image (InstallImage), steps 2 and 3
//     (InstallListAndSwitch), and TARQBootInstallPatch, which checks, prepares
//     the run and calls them in order.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "storage/boot_lock.h"
#include "storage/cksum.h"
#include "updater/boot.h"
#include "updater/boot_image.h"
#include "updater/settings.h"
#include "updater/staging.h"
#include "updater/updt_exec.h"
#include "updater/version.h"
#include "vlibc/error.h"
#include "vlibc/fd.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/scratch_file.h"
#include "vlibc/shell_quote.h"

namespace {

using vlibc::Fd;

// Files the partition must not keep: the update program and its version
// record, and the system archive unless the model boots from eMMC.
bool IsRemovalClass(const TARQBootImage &e)
{
    return strcmp(e.patchName, "updater") == 0 || strcmp(e.patchName, "VERSION") == 0 ||
           (strcmp(e.patchName, "hda1.tgz") == 0 && !gUpdateSettings.emmcBoot);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Flags for the list's grep: as the fork routine's default, but in the patch
// folder (the working directory) rather than "/".
constexpr int kGrepFlags = VLIBC_FORK_DEFAULT & ~VLIBC_FORK_CHDIR_ROOT;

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
    return vlibc::WriteAll(tmpList, out.data(), out.size());
}

// The name beside `bootName` on the partition under which the new copy is
// written before it is renamed into place ("new"), and the second name the
// old image keeps while it is replaced ("old").
std::string SidePath(const char *bootName, const char *suffix)
{
    return std::string(TARQ_BOOT_MOUNT_POINT "/.") + bootName + "." + suffix;
}

std::string FinalPath(const char *bootName) { return std::string(TARQ_BOOT_MOUNT_POINT "/") + bootName; }

// fsync of a file we just wrote (never through a link).
bool SyncFile(const std::string &path)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd.get() >= 0 && fsync(fd.get()) == 0;
}

bool SyncFolderThenPartition()
{
    Fd fd(open(TARQ_BOOT_MOUNT_POINT, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd.get() >= 0 && fsync(fd.get()) == 0 && syncfs(fd.get()) == 0;
}

// Removes a file of ours so that no disk state on the way names a released
// inode or leaves one linked without a name (ext2 has no journal to order
// the folder block against the inode table): a file with no other name is
// emptied and synced first, so whatever part of the unlink the disk keeps,
// a boot's `e2fsck -p` repairs it alone (an empty unnamed inode, or a name of
// an unused one). A file that still has another name (a killed run's second
// name of an image in place) is only unlinked: emptying it would empty that
// image. True when nothing is left at the name.
bool RemoveSideFile(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
        Fd fd(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat again;
        if (fd.get() >= 0 && fstat(fd.get(), &again) == 0 && again.st_ino == st.st_ino && again.st_nlink == 1 &&
            (ftruncate(fd.get(), 0) != 0 || fsync(fd.get()) != 0))
            return false;
    }
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool IsCopied(const TARQBootImage &e)
{
    return e.present == 1 && strcmp(e.bootName, TARQ_CKSUM_LIST) != 0 && !IsRemovalClass(e);
}

// Names of the set: the copied images, then the list when it is replaced.
std::vector<const char *> SetNames(const TARQBootImage *table, int count, bool withList)
{
    std::vector<const char *> names;
    for (int i = 0; i < count; ++i)
        if (IsCopied(table[i]))
            names.push_back(table[i].bootName);
    if (withList)
        names.push_back(TARQ_CKSUM_LIST);
    return names;
}

// Removes the side files an attempt (or a killed earlier run) left, and
// makes that durable.
bool RemoveSideFiles(const TARQBootImage *table, int count)
{
    bool ok = true, any = false;
    for (const char *name : SetNames(table, count, true))
        for (const char *suffix : {"new", "old"}) {
            const std::string path = SidePath(name, suffix);
            struct stat st;
            if (lstat(path.c_str(), &st) != 0)
                continue;
            any = true;
            ok = RemoveSideFile(path) && ok;
        }
    return ok && (!any || SyncFolderThenPartition());
}

// Whether the partition has room for the new images and list beside the set
// in place: their blocks, one indirect block per (block size / 4) data blocks
// plus two, and an inode each.
bool RoomForBothSets(const TARQBootImage *table, int count)
{
    struct statvfs vfs;
    if (statvfs(TARQ_BOOT_MOUNT_POINT, &vfs) != 0)
        return false;
    const unsigned long long block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (block == 0)
        return false;
    const unsigned long long perIndirect = block / 4;
    unsigned long long blocks = 0, files = 0;
    auto add = [&](unsigned long long bytes) {
        const unsigned long long data = (bytes + block - 1) / block;
        blocks += data + data / perIndirect + 2;
        ++files;
    };
    for (int i = 0; i < count; ++i) {
        if (!IsCopied(table[i]))
            continue;
        struct stat st;
        if (stat(table[i].patchName, &st) != 0)
            return false;
        add(static_cast<unsigned long long>(st.st_size));
    }
    add(8 * 512); // the list: at most one 511-character line per image
    return vfs.f_bavail >= blocks && vfs.f_favail >= files;
}

// Puts the fsynced copies in place of the set:
//   1. each file of the set in place gets a second name (".<name>.old"), so
//      that no rename below releases an inode;
//   2. the copies are renamed into place, the list last;
//   3. the folder is fsynced (its one block switches every name at once on
//      the disk), then the partition synced;
//   4. the old files are removed by their second names (RemoveSideFile).
// Between steps 2 and 3 the partition holds new images under the old list
// (in memory); on the disk every state holds one whole set.
bool SwitchToNewSet(const TARQBootImage *table, int count, bool withList)
{
    const auto names = SetNames(table, count, withList);
    for (const char *name : names)
        if (link(FinalPath(name).c_str(), SidePath(name, "old").c_str()) != 0 && errno != ENOENT)
            return false;
    for (const char *name : names)
        if (rename(SidePath(name, "new").c_str(), FinalPath(name).c_str()) != 0)
            return false;
    if (!SyncFolderThenPartition())
        return false;
    bool ok = true;
    for (const char *name : names)
        ok = RemoveSideFile(SidePath(name, "old")) && ok;
    return ok && SyncFolderThenPartition();
}

// What one install run works with: the table, the kind of update, whether the
// new set goes beside the old one, and the new list being collected.
struct InstallRun {
    TARQBootImage *table;
    int count;
    bool smallUpdate;
    bool beside;
    int listFd;
    std::string tmpList;
};

// Step 1 for one image: a file the partition must not keep is removed;
// any other image gets its lines in the new list and is copied (under its
// temporary name, or in place) and fsynced. False after logging why.
bool InstallImage(const InstallRun &run, const TARQBootImage &e)
{
    std::string cmd;
    if (IsRemovalClass(e)) {
        cmd = VLIBCShellFormat("/bin/rm -f -- %q/%q", {TARQ_BOOT_MOUNT_POINT, e.patchName});
        VLIBC_LOG_ERR("file [%s/%s] is being removed", TARQ_BOOT_MOUNT_POINT, e.patchName);
    } else {
        // The patch's list names the file by its patch name: grepping it
        // for a different partition name would find no line.
        const bool renamed = strcmp(e.bootName, e.patchName) != 0;
        if (!run.smallUpdate && renamed) {
            const std::string what = std::string(e.patchName) + " in " + TARQ_CKSUM_LIST + " as " + e.bootName;
            if (!AppendRenamedLine(e.patchName, e.bootName, run.listFd)) {
                VLIBC_LOG_ERR("Fail to get checksum. [%s]", what.c_str());
                return false;
            }
            VLIBC_LOG_ERR("checksum generated by [%s]", what.c_str());
        } else if (!run.smallUpdate) {
            // Every line of the patch's list that mentions the image
            // (case-insensitive, as a basic regular expression; "-e" so
            // that a name beginning with "-" stays a pattern). The
            // command text below is only what the log line shows: grep
            // itself runs without a shell, writing into the descriptor of
            // the list we created anew, so no redirect follows a link.
            const std::string grep =
                VLIBCShellFormat("/bin/grep -i -e %q -- %q >> %q", {e.bootName, TARQ_CKSUM_LIST, run.tmpList});
            if (VLIBCExecOut("/bin/grep", kGrepFlags, run.listFd, "-i", "-e", e.bootName, "--", TARQ_CKSUM_LIST,
                             static_cast<char *>(nullptr)) != 0) {
                VLIBC_LOG_ERR("Fail to get checksum. [%s]", grep.c_str());
                return false;
            }
            VLIBC_LOG_ERR("checksum generated by [%s]", grep.c_str());
        }
        // The copy goes to the temporary name, or in place; the log
        // names the place the image ends up in either way.
        const std::string target = run.beside ? SidePath(e.bootName, "new") : FinalPath(e.bootName);
        cmd = VLIBCShellFormat("/bin/cp -f -- %q %q", {e.patchName, target});
        if (renamed)
            VLIBC_LOG_ERR("file [%s] is being copied to [%s]", e.patchName, FinalPath(e.bootName).c_str());
        else
            VLIBC_LOG_ERR("file [%s] is being copied to [%s]", e.patchName, TARQ_BOOT_MOUNT_POINT);
    }
    // An image's data reaches the disk before any name or list points
    // at it: cp itself leaves it in the page cache.
    if (UPDTShellRaw(cmd.c_str()) != 0 ||
        (!IsRemovalClass(e) && !SyncFile(run.beside ? SidePath(e.bootName, "new") : FinalPath(e.bootName)))) {
        VLIBC_LOG_ERR("fail to install patch.");
        return false;
    }
    VLIBC_LOG_ERR("file [%s/%s] process done.", TARQ_BOOT_MOUNT_POINT, IsRemovalClass(e) ? e.patchName : e.bootName);
    return true;
}

// Steps 2 and 3: the new list is written and fsynced like an image, then the
// new set is renamed into place, the list last. False after logging why.
bool InstallListAndSwitch(const InstallRun &run)
{
    if (!run.smallUpdate) {
        // The log shows the list's copy to its place, as the in-place order
        // runs it; beside the old set the copy goes to the temporary name
        // and the rename below puts it there.
        const std::string shown = VLIBCShellFormat("/bin/cp -f -- %q %q", {run.tmpList, FinalPath(TARQ_CKSUM_LIST)});
        const std::string cmd =
            run.beside ? VLIBCShellFormat("/bin/cp -f -- %q %q", {run.tmpList, SidePath(TARQ_CKSUM_LIST, "new")})
                       : shown;
        const int ret = UPDTExecute(cmd.c_str());
        if (ret != 0 || !SyncFile(run.beside ? SidePath(TARQ_CKSUM_LIST, "new") : FinalPath(TARQ_CKSUM_LIST))) {
            VLIBC_LOG_ERR("Cmd [%s] fail, ret = %d [%m]", shown.c_str(), ret);
            return false;
        }
        if (run.beside && !SwitchToNewSet(run.table, run.count, true)) {
            VLIBC_LOG_ERR("Cmd [%s] fail, ret = %d [%m]", shown.c_str(), -1);
            return false;
        }
        VLIBC_LOG_ERR("checksum file updated by [%s]", shown.c_str());
    } else if (run.beside && !SwitchToNewSet(run.table, run.count, false)) {
        VLIBC_LOG_ERR("fail to install patch.");
        return false;
    }
    return true;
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

    // Left by a killed run: removed before the room is measured.
    if (!RemoveSideFiles(table, count)) {
        VLIBC_LOG_ERR("fail to install patch.");
        return -1;
    }
    const bool beside = RoomForBothSets(table, count);
    if (!beside)
        VLIBC_LOG_ERR("%s cannot hold the new boot images beside the old ones: the safe order is not possible, "
                      "copying them in place",
                      TARQ_BOOT_MOUNT_POINT);
    // Every failure from here on leaves no temporary copy behind.
    auto fail = [&] {
        (void)RemoveSideFiles(table, count);
        return -1;
    };

    const InstallRun run{table, count, smallUpdate, beside, listFd.get(), tmpList};
    for (int i = 0; i < count; ++i) {
        const TARQBootImage &e = table[i];
        if (e.present != 1 || strcmp(e.bootName, TARQ_CKSUM_LIST) == 0)
            continue;
        if (!InstallImage(run, e))
            return fail();
    }
    if (!InstallListAndSwitch(run))
        return fail();
    // In place, the names of new files (a list the partition did not have)
    // and the blocks the copies freed must reach the disk as well.
    if (!beside && !SyncFolderThenPartition()) {
        VLIBC_LOG_ERR("fail to install patch.");
        return -1;
    }

    const int ret = TARQSyncCmd(1);
    if (ret < 0) {
        VLIBC_LOG_ERR("TARQSyncCmd() fail, ret = %d", ret);
        return -1;
    }
    return 0;
}
