// The report file of the compatibility check. It sits at a fixed name in
// the world-writable /tmp and is written as root, so a name planted there
// (a link to a system file, a FIFO) must never be written through: the
// first write of a run claims the name with the fixed-name file helper (a
// new empty file of ours, created with O_EXCL|O_NOFOLLOW); the key/value
// setter then only ever replaces that file.
#include <cerrno>
#include <unistd.h>

#include "precheck_internal.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/scratch_file.h"
#include "vlibc/fd.h"

namespace updt::precheck {

namespace {

bool gCreated = false;

bool CreateFresh()
{
    // Removes whatever is at the name and creates a new file of ours there,
    // never following a link; readable by the user interface whatever the umask.
    return vlibc::Fd(VLIBCScratchFileOpen(kReportPath, 0, 0644)).ok();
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
