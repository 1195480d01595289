// The report file of the compatibility check. It sits at a fixed name in
// the world-writable /tmp and is written as root, so a name planted there
// (a link to a system file, a FIFO) must never be written through: the
// first write of a run removes whatever is at the name and creates a new
// empty file with O_EXCL|O_NOFOLLOW; the key/value setter then only ever
// replaces that file of ours.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "precheck_internal.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace updt::precheck {

namespace {

bool gCreated = false;

bool CreateFresh()
{
    // A name planted again between the removal and the creation makes
    // O_EXCL fail; one more round covers a plain leftover, a persistent
    // re-planter just gets no report.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (unlink(kReportPath) != 0 && errno != ENOENT) {
            VLIBC_SET_ERR(VLIBC_ERR_OPEN);
            return false;
        }
        const int fd = open(kReportPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            VLIBC_SET_ERR(VLIBC_ERR_OPEN);
            return false;
        }
        // Readable by the user interface whatever the umask.
        const bool ok = fchmod(fd, 0644) == 0;
        close(fd);
        if (!ok) {
            VLIBC_SET_ERR(VLIBC_ERR_WRITE);
            unlink(kReportPath);
            return false;
        }
        return true;
    }
    VLIBC_SET_ERR(VLIBC_ERR_OPEN);
    return false;
}

} // namespace

void ReportRemove()
{
    gCreated = false;
    if (unlink(kReportPath) != 0 && errno != ENOENT)
        VLIBC_LOG_ERR("Failed to remove %s, err=%m", kReportPath);
}

void ReportSet(const char *key, const char *value)
{
    if (!gCreated)
        gCreated = CreateFresh();
    if (!gCreated || VLIBCFileSetKeyValue(kReportPath, key, value, "%s=%s\n") < 0)
        VLIBC_LOG_ERR("Failed to set key value " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
}

} // namespace updt::precheck
