// CCCIsIncompatibleUpgrading: whether the cluster is already in an
// incompatible upgrade.
#include "ccc_internal.h"
#include "ha/ccc.h"
#include "vlibc/file.h"

extern "C" int CCCIsIncompatibleUpgrading(void)
{
    ccc::PrivilegedSection root;
    return VLIBCFileIsRegular(CCC_INCOMPATIBLE_MARKER) == 1 ? 1 : 0;
}
