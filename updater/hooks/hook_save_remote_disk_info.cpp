// Hook: keeps the peer node's disk description for the next boot.
#include <unistd.h>

#include "ha/ha.h"
#include "hooks_internal.h"
#include "updater/hooks.h"
#include "vlibc/log.h"
#include "vlibc/trusted_path.h"
#include "vlibc/fd.h"

namespace {
constexpr const char *kRemoteInfo = "/tmp/ha/info_hd.remote";
} // namespace

int32_t HookSaveRemoteDiskInfo()
{
    if (!HAIsRunning())
        return 0;
    // Keeping the peer's disk description is a convenience for the next
    // boot; its absence must not stop an update.
    // The file is copied only when it is root's, in root's "/tmp/ha", reached
    // without links: a link planted there by another user would have root
    // copy any file to where that user may read it. Nothing on the way can
    // be changed by another user once checked, so cp reaches the same file.
    const bool trusted = vlibc::Fd(VLIBCTrustedOpen(kRemoteInfo, VLIBC_TRUSTED_FILE)).ok();
    if (!trusted || hooks::Run("/bin/cp", {"--", kRemoteInfo, "/var/lib/ha/info_hd.remote"}) != 0)
        VLIBC_LOG_ERR("Failed to copy /tmp/ha/info_hd.remote");
    return 0;
}
