// TARQBootRestorePatch: puts the saved boot images back as the backup record
// describes them.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "updater/boot_backup_record.h"
#include "storage/boot_lock.h"
#include "updater/boot.h"
#include "updater/boot_image.h"
#include "updater/settings.h"
#include "vlibc/fd.h"
#include "vlibc/log.h"
#include "vlibc/shell_quote.h"

namespace {

using updt::BootBackupEntry;

// The record is a few hundred bytes; anything larger is not one.
constexpr size_t kMaxRecord = 64 * 1024;

bool ReadRecord(const std::string &path, std::vector<BootBackupEntry> *out)
{
    vlibc::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok())
        return false;
    // One byte more than a record may hold tells a larger file apart.
    std::string text(kMaxRecord + 1, '\0');
    const ssize_t n = vlibc::ReadAll(fd.get(), text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) > kMaxRecord)
        return false;
    text.resize(static_cast<size_t>(n));
    return updt::BootBackupRecordParse(text, out);
}

const BootBackupEntry *Find(const std::vector<BootBackupEntry> &record, const char *name)
{
    for (const auto &r : record)
        if (r.name == name)
            return &r;
    return nullptr;
}

// The copy is still the regular file of the size the backup wrote.
bool Intact(const std::string &saved, int64_t size)
{
    struct stat st;
    return lstat(saved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size &&
           access(saved.c_str(), R_OK) == 0;
}

int RemoveTarget(const std::string &target)
{
    const int result = unlink(target.c_str());
    // Already absent is the state wanted, not a failure.
    return result != 0 && errno == ENOENT ? 0 : result;
}

} // namespace

int TARQBootRestorePatch(const TARQBootImage *table, int count)
{
    if (!table || count < 0)
        return -1;
    const std::string dir = std::string(gUpdateSettings.volume) + "/" + kBootBackupDir;
    std::vector<BootBackupEntry> record;
    const bool haveRecord = ReadRecord(dir + "/" + kBootBackupRecord, &record);
    if (!haveRecord)
        VLIBC_LOG_ERR("no backup record in %s: no image is deleted or copied back", dir.c_str());

    // First every file the install may have written goes (new images, a
    // partial one cut short by a full partition), so that the old set, which
    // fitted before, fits again when it is copied back. A file the backup
    // found but could not save, or whose copy is damaged, stays: what the
    // install left is better than no image at all.
    std::vector<bool> copyBack(static_cast<size_t>(count), false);
    std::vector<bool> failed(static_cast<size_t>(count), false);
    for (int i = 0; i < count; ++i) {
        const TARQBootImage &e = table[i];
        if (e.present != 1) {
            VLIBC_LOG_ERR("Skip restoring [%s]", e.bootName);
            continue;
        }
        VLIBC_LOG_ERR("Restoring [%s]", e.bootName);
        const std::string saved = dir + "/" + e.bootName;
        const std::string target = std::string(TARQ_BOOT_MOUNT_POINT "/") + e.bootName;
        const BootBackupEntry *r = haveRecord ? Find(record, e.bootName) : nullptr;
        const bool absent = r && r->state == BootBackupEntry::State::kAbsent;
        const bool savedOk = r && r->state == BootBackupEntry::State::kSaved && Intact(saved, r->size);
        if (!absent && !savedOk) {
            failed[i] = true;
            continue;
        }
        const int result = RemoveTarget(target);
        VLIBC_LOG_ERR("Removing file [%s], result[%d]", target.c_str(), result);
        if (result != 0)
            failed[i] = true;
        else
            copyBack[i] = savedOk;
    }

    for (int i = 0; i < count; ++i) {
        if (!copyBack[i])
            continue;
        const TARQBootImage &e = table[i];
        const std::string saved = dir + "/" + e.bootName;
        const std::string target = std::string(TARQ_BOOT_MOUNT_POINT "/") + e.bootName;
        const std::string cp = VLIBCShellFormat("/bin/cp -f -- %q %q", {saved, target});
        const int result = cp.empty() ? -1 : UPDTShellRaw(cp.c_str());
        VLIBC_LOG_ERR("Copying file [%s] as [%s], result[%d]", saved.c_str(), target.c_str(), result);
        if (result != 0) {
            // A cut image must not pass for the old one.
            RemoveTarget(target);
            failed[i] = true;
        }
    }

    bool anyFailed = false;
    for (int i = 0; i < count; ++i) {
        if (failed[i]) {
            VLIBC_LOG_ERR("Restore [%s] fail, remove it from tarqboot", table[i].bootName);
            anyFailed = true;
        }
    }
    return anyFailed ? -1 : 0;
}
