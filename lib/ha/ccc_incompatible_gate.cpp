// The gate both virtualization-cluster pre-checks share: an incompatible
// upgrade already under way, or a version the cluster cannot mix.
#include "ccc_internal.h"
#include "ha/ccc.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace ccc {

bool IncompatibleGate(const char *kind, int *result)
{
    VLIBC_LOG_ERR("CCC host upgrade pre-%schecking...", kind);
    *result = 0;
    if (CCCIsIncompatibleUpgrading()) {
        VLIBC_LOG_ERR("Cluster is already under incompatible upgrading during pre-%scheck", kind);
        return true;
    }
    const int version = CCCCheckCompatibleVersion();
    if (!ForcedIncompatible()) {
        if (version == 0)
            return true;
        if (version != 2) {
            VLIBC_LOG_ERR("Failed to check compatible version [%d]", version);
            *result = -1;
            return true;
        }
    }
    VLIBC_LOG_ERR("New version NVX is INCOMPATIBLE");
    if (VLIBCFileIsRegular(CCC_TOOL) != 1) {
        *result = -1;
        return true;
    }
    return false;
}

} // namespace ccc
