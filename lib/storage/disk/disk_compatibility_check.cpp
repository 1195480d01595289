// TARQDiskCompatibilityCheck: one drive against the installed databases.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "disk_compat_internal.h"
#include "disk_sysfs.h"
#include "storage/disk_compat.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/fd.h"

namespace {

constexpr const char *kDbPattern = "/var/lib/disk-compatibility/*.db";
// 16 << 20 is 16,777,216 bytes.
constexpr off_t kMaxDbBytes = 16 << 20;

// The whole file, or false when it cannot be read or is too large to be ours.
bool ReadDb(const char *path, std::string *out)
{
    // O_NOFOLLOW refuses a symbolic link as the last path step; O_NONBLOCK keeps the open from
    // waiting on a FIFO, which the S_ISREG test then refuses.
    const vlibc::Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.ok())
        return false;
    struct stat st {};
    bool ok = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxDbBytes;
    out->clear();
    char buf[65536];
    while (ok) {
        const ssize_t n = vlibc::ReadSome(fd.get(), buf, sizeof buf);
        // Zero is end of file and success; a negative count is a read error and fails.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out->append(buf, static_cast<size_t>(n));
        // The limit is checked again while reading, because the file can grow after fstat.
        ok = out->size() <= static_cast<size_t>(kMaxDbBytes);
    }
    return ok;
}

} // namespace

// Returns 1 when compatible, 0 when at least one intact database has no matching row, and -1 for a
// bad name, an unreadable model or no intact database.
extern "C" int TARQDiskCompatibilityCheck(const char *device, int buildNumber)
{
    // The name is joined into a sysfs path, so only a single plain path step is accepted.
    if (!tarq::storage::IsPlainDeviceName(device)) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    std::string model, firmware;
    if (!tarq::storage::ReadSysBlockAttr(device, "model", &model)) {
        VLIBC_LOG_ERR("Failed to read the model of %s", device);
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    // A drive without a revision attribute can only match "*" rows.
    tarq::storage::ReadSysBlockAttr(device, "rev", &firmware);

    glob_t matches{};
    // When glob fails, including when nothing matches, the loop never runs, intact stays 0 and the
    // result is -1.
    const int g = glob(kDbPattern, 0, nullptr, &matches);
    int intact = 0;
    bool compatible = false;
    std::vector<tarq::storage::DiskCompatRow> rows;
    std::string text, why;
    // The search stops at the first match; unreadable or damaged files are skipped.
    for (size_t i = 0; g == 0 && i < matches.gl_pathc && !compatible; ++i) {
        const char *path = matches.gl_pathv[i];
        if (!ReadDb(path, &text)) {
            VLIBC_LOG_ERR("Failed to read disk compatibility database %s", path);
            continue;
        }
        if (!tarq::storage::ParseDiskCompatDb(text, &rows, &why)) {
            VLIBC_LOG_ERR("Damaged disk compatibility database %s: %s", path, why.c_str());
            continue;
        }
        // Only parsed databases count, so damaged files alone can never produce a "not compatible"
        // answer of 0.
        ++intact;
        compatible = tarq::storage::DiskCompatRowsMatch(rows, model, firmware, buildNumber);
    }
    globfree(&matches);
    if (compatible)
        return 1;
    if (intact == 0) {
        VLIBC_LOG_ERR("No intact disk compatibility database in %s", kDbPattern);
        VLIBC_SET_ERR(VLIBC_ERR_NOT_FOUND);
        return -1;
    }
    VLIBC_LOG_ERR("Disk %s (%s, firmware %s) is not compatible with build %d", device, model.c_str(), firmware.c_str(),
                  buildNumber);
    return 0;
}
