// CCCIsRunning: whether this machine belongs to a virtualization cluster.
#include "ccc_internal.h"
#include "ha/ccc.h"
#include "vlibc/file.h"

extern "C" int CCCIsRunning(void)
{
    ccc::PrivilegedSection root;
    return VLIBCFileCheckKeyValue(CCC_INFO_CONF, "runccc", "yes", 0) == 1 ? 1 : 0;
}
