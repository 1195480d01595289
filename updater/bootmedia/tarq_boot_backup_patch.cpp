// TARQBootBackupPatch: saves the boot images the install is about to replace,
// with the record that tells the restore what it found.
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "updater/boot_backup_record.h"
#include "storage/boot_lock.h"
#include "storage/cksum.h"
#include "updater/boot.h"
#include "updater/boot_image.h"
#include "updater/settings.h"
#include "vlibc/fd.h"
#include "vlibc/log.h"
#include "vlibc/shell_quote.h"

namespace {

using updt::BootBackupEntry;

// Writes `name` as a new file of the fresh backup folder and makes the
// folder's content durable before the install starts changing the partition.
bool WriteNewFile(const std::string &dir, const char *name, const std::string &text)
{
    const std::string path = dir + "/" + name;
    vlibc::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.ok())
        return false;
    const bool ok = vlibc::WriteAll(fd.get(), text.data(), text.size()) && syncfs(fd.get()) == 0;
    return fd.Close() == 0 && ok;
}

// True when the folder holds the whole backup of an update that was cut
// short after its backup: a record that names every image of this table, and
// every saved copy still the regular file of the size recorded. The boot
// partition may then hold half-installed or new images, and that backup is the
// only copy of the set the partition held before; taking a new one would
// overwrite it with the images a rollback must undo. A folder that a
// finished update was removing fails the check (its copies go first).
// The whole content of a small regular file (never through a link), or
// nothing when it is missing, unreadable or larger than 64 KiB.
std::optional<std::string> ReadSmallFile(const std::string &path)
{
    const vlibc::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok())
        return std::nullopt;
    struct stat st;
    std::string text;
    char buf[1024];
    ssize_t n = -1;
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
        while ((n = vlibc::ReadSome(fd.get(), buf, sizeof buf)) > 0 && text.size() < 64 * 1024)
            text.append(buf, static_cast<size_t>(n));
    if (n != 0)
        return std::nullopt;
    return text;
}

bool KeepsEarlierBackup(const std::string &dir, const TARQBootImage *table, int count)
{
    struct stat folder;
    if (lstat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return false; // a link at the folder's name is never followed
    // Only a retry of the same update: the backup of another one (a failed
    // update of another patch, or one that finished and was cut short while
    // removing its folder) shows a partition state this update never saw.
    const auto madeFor = ReadSmallFile(dir + "/" + kBootBackupPatchList);
    const auto ours = ReadSmallFile(TARQ_CKSUM_LIST);
    if (!madeFor || !ours || ours->empty() || *madeFor != *ours)
        return false;
    const auto text = ReadSmallFile(dir + "/" + kBootBackupRecord);
    std::vector<BootBackupEntry> record;
    if (!text || !updt::BootBackupRecordParse(*text, &record))
        return false;
    for (int i = 0; i < count; ++i) {
        if (table[i].present != 1)
            continue;
        const BootBackupEntry *found = nullptr;
        for (const auto &r : record)
            if (r.name == table[i].bootName)
                found = &r;
        if (!found || found->state == BootBackupEntry::State::kUnsaved)
            return false;
        struct stat st;
        if (found->state == BootBackupEntry::State::kSaved &&
            (lstat((dir + "/" + found->name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != found->size))
            return false;
    }
    return true;
}

} // namespace

int TARQBootBackupPatch(const TARQBootImage *table, int count)
{
    if (!table || count < 0)
        return -1;
    const char *volume = gUpdateSettings.volume;
    const std::string dir = std::string(volume) + "/" + kBootBackupDir;
    if (KeepsEarlierBackup(dir, table, count)) {
        VLIBC_LOG_ERR("keeping the backup of an update that did not finish in %s", dir.c_str());
        return 0;
    }
    // A folder left by an earlier update that ended before its rollback
    // holds copies of another partition state: none of it may be restored.
    // The folder is made anew (mkdir fails on anything at its name), so no
    // copy goes through a link planted in an old one.
    const std::string mkVolume = VLIBCShellFormat("/bin/mkdir -p -- %q", {volume});
    if (TARQBootBackupRemove() != 0 || mkVolume.empty() || UPDTShellRaw(mkVolume.c_str()) != 0 ||
        mkdir(dir.c_str(), 0755) != 0) {
        VLIBC_LOG_ERR("fail to create %s.", kBootBackupDir);
        return -1;
    }

    std::vector<BootBackupEntry> record;
    for (int i = 0; i < count; ++i) {
        const TARQBootImage &e = table[i];
        if (e.present != 1)
            continue;
        const std::string src = std::string(TARQ_BOOT_MOUNT_POINT "/") + e.bootName;
        BootBackupEntry r{e.bootName, BootBackupEntry::State::kAbsent, 0};
        struct stat st;
        if (lstat(src.c_str(), &st) != 0 && errno == ENOENT) {
            // The patch brings a file the partition does not hold: the
            // restore deletes it. A missing required image is worth a
            // line in the log, but the images after it are still saved.
            if (e.required == 1)
                VLIBC_LOG_ERR("fail to backup images. %s", (src + " is not on the boot partition").c_str());
            record.push_back(r);
            continue;
        }
        const std::string dst = dir + "/" + e.bootName;
        const std::string cp = VLIBCShellFormat("/bin/cp -f -- %q %q", {src, dst});
        struct stat saved;
        if (!cp.empty() && UPDTShellRaw(cp.c_str()) == 0 && lstat(dst.c_str(), &saved) == 0 && S_ISREG(saved.st_mode)) {
            r.state = BootBackupEntry::State::kSaved;
            r.size = saved.st_size;
            record.push_back(r);
            continue;
        }
        // A cut copy must not pass for a saved image.
        unlink(dst.c_str());
        VLIBC_LOG_ERR("fail to backup images. %s", cp.c_str());
        // Without its old copy a required image could not be rolled back:
        // the update stops here, before anything on the partition changed.
        if (e.required == 1)
            return -1;
        // An optional one is left to the install; the restore keeps
        // whatever is then at its name.
        r.state = BootBackupEntry::State::kUnsaved;
        record.push_back(r);
    }
    // The patch's list first, the record last: a folder without its
    // record is never kept or restored from.
    const auto patchList = ReadSmallFile(TARQ_CKSUM_LIST);
    if (patchList && !WriteNewFile(dir, kBootBackupPatchList, *patchList))
        VLIBC_LOG_ERR("fail to backup images. %s/%s [%m]", dir.c_str(), kBootBackupPatchList);
    if (!WriteNewFile(dir, kBootBackupRecord, updt::BootBackupRecordFormat(record))) {
        VLIBC_LOG_ERR("fail to backup images. %s/%s [%m]", dir.c_str(), kBootBackupRecord);
        return -1;
    }
    return 0;
}
