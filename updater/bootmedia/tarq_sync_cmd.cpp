// TARQSyncCmd: flush every file system, optionally between two dumps of the
// system status (so that a sync stuck in D state shows up in the dumps).
#include "updater/staging.h"

#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

constexpr const char *kDumpTool = "/usr/tarq/sbin/tarq_system_dump";
constexpr const char *kSync = "/bin/sync";

// 0 when the dump tool ran and exited with 0; a negative value otherwise.
int TARQSysStatusDump()
{
    const int ret = VLIBCExecl(kDumpTool, VLIBC_FORK_DEFAULT, "DState", static_cast<char *>(nullptr));
    if (ret == 0)
        return 0;
    return ret < 0 ? ret : -ret;
}

} // namespace

int TARQSyncCmd(int dump)
{
    if (dump) {
        const int ret = TARQSysStatusDump();
        if (ret < 0) {
            VLIBC_LOG_ERR("TARQSysStatusDump() failed");
            return ret;
        }
    }
    const int ret = VLIBCExecl(kSync, VLIBC_FORK_DEFAULT, static_cast<char *>(nullptr));
    if (ret < 0) {
        VLIBC_LOG_ERR("VLIBCExecl(%s)i failed", kSync);
        return ret;
    }
    if (dump) {
        const int dumpRet = TARQSysStatusDump();
        if (dumpRet < 0) {
            VLIBC_LOG_ERR("TARQSysStatusDump() failed");
            return dumpRet;
        }
    }
    return 0;
}
