// HAIsRunning / HAIsActiveNode: the high-availability service's state, cached
// across processes by marker files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ha/ha.h"
#include "ha_internal.h"
#include "vlibc/file.h"
#include "vlibc/scratch_file.h"
#include "vlibc/trusted_path.h"
#include "vlibc/fd.h"

namespace ha {

bool MarkerPresent(const char *path) { return VLIBCTrustedPresent(path) == 1; }

// The temporary Fd closes the descriptor at the end of the statement; only whether the open worked
// is kept.
bool TouchMarker(const char *path) { return vlibc::Fd(VLIBCScratchFileOpen(path, VLIBC_SCRATCH_KEEP, 0644)).ok(); }

bool KeyIsYes(const char *path, const char *key) { return VLIBCFileCheckKeyValue(path, key, "yes", 0) == 1; }

} // namespace ha

// The running marker is checked first, so it wins when both markers exist. The configuration is
// read only when neither marker is present, and only a "not running" answer is written back as a
// marker.
extern "C" int HAIsRunning(void)
{
    if (ha::MarkerPresent(ha::kRunningMarker))
        return 1;
    if (ha::MarkerPresent(ha::kNotRunningMarker))
        return 0;
    if (ha::KeyIsYes(ha::kDefaultsConf, "support_ha") && ha::KeyIsYes(ha::kConf, "runha"))
        return 1;
    // A failed touch is ignored; the next call then reads the configuration again.
    ha::TouchMarker(ha::kNotRunningMarker);
    return 0;
}

// The role marker is only looked at when the service runs.
extern "C" int HAIsActiveNode(void) { return HAIsRunning() && ha::MarkerPresent(ha::kRoleActive) ? 1 : 0; }
