// How the virtualization-cluster operations run the cluster's tools, and the
// marker that forces an incompatible upgrade.
#include "ccc_internal.h"
#include "ha/ccc.h"
#include "vlibc/file.h"
#include "vlibc/proc.h"
#include "vlibc/trusted_path.h"

namespace ccc {

int RunTool(const char *path, const char *arg1, const char *arg2)
{
    // The default flags give the tool null standard streams, a clean
    // environment and its own session: it cannot write into our output nor
    // inherit our lock files.
    return VLIBCExecl(path, VLIBC_FORK_DEFAULT, arg1, arg2, static_cast<const char *>(nullptr));
}

bool ForcedIncompatible()
{
    // In "/tmp": only a marker root made counts.
    return VLIBCTrustedPresent(CCC_FORCE_INCOMPATIBLE_MARKER) == 1;
}

} // namespace ccc
