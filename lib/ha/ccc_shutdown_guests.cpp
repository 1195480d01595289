// CCCShutdownGuests: asks the cluster to shut its guests down.
#include "ccc_internal.h"
#include "ha/ccc.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

extern "C" void CCCShutdownGuests(void)
{
    VLIBC_LOG_ERR("Start to shutdown guests before upgrading");
    if (VLIBCFileIsRegular(CCC_GUEST_TOOL) != 1) {
        VLIBC_LOG_ERR("Failed to exec " CCC_GUEST_TOOL ", file not exist");
        return;
    }
    // The guests' own shutdown decides nothing here: the update goes on.
    if (ccc::RunTool(CCC_GUEST_TOOL, "-S") < 0)
        VLIBC_LOG_ERR("Failed to shutdown guests before upgrading");
}
