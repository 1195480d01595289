// Patching the high-availability handler: a working copy of the handler
// script, changed and put back on both nodes.
#include <unistd.h>

#include "ha_handler.h"
#include "hooks_internal.h"
#include "vlibc/log.h"
#include "vlibc/scratch_file.h"
#include "vlibc/fd.h"

namespace hooks {

bool HAPackageInstalled() { return access(kHAPackageInfo, F_OK) == 0; }

namespace {

// The working copy lives at a fixed name under /tmp: claim it as a new file
// of our own first, so that "cp" cannot be led through a planted link.
bool FreshCopyTarget() { return vlibc::Fd(VLIBCScratchFileOpen(kHandlerCopy, 0, 0755)).ok(); }

} // namespace

int PrepareHandlerCopy(const HAForm &form, Peer *peer)
{
    const auto status = ReadWord(form.tarqha, {"--status"});
    if (!status) {
        VLIBC_LOG_ERR("Failed to get HA status");
        return -1;
    }
    if (*status != "healthy") {
        VLIBC_LOG_ERR("HA is not healthy(%s), skip run pre hook", status->c_str());
        return 0;
    }
    const auto name = ReadWord(form.tarqha, {"--remote-name"});
    if (!name) {
        VLIBC_LOG_ERR("Failed to get remote host name");
        return -1;
    }
    const auto ip = ReadLine(form.tarqha, {"--remote-drbdip"});
    if (!ip) {
        VLIBC_LOG_ERR("Failed to get remote drbd ip");
        return -1;
    }
    if (!FreshCopyTarget() || Run("/bin/cp", {"-f", form.handler, kHandlerCopy}) != 0) {
        VLIBC_LOG_ERR("Failed to recover file: %s", form.handler);
        return -1;
    }
    peer->name = *name;
    peer->ip = *ip;
    return 1;
}

int SedHandlerCopy(const char *script)
{
    if (Run("/bin/sed", {"-i", script, kHandlerCopy}) != 0) {
        VLIBC_LOG_ERR("Failed to sed file: %s", kHandlerCopy);
        return -1;
    }
    return 0;
}

int PushHandlerCopy(const HAForm &form, const Peer &peer)
{
    const std::string dest = "root@" + peer.ip + "::tarqha_root";
    // "-R" keeps the path, so the copy lands at /tmp/ha/handle_ais.sh under
    // the peer's module root. No shell is involved, and the destination
    // always starts with "root@", so the address cannot become an option.
    if (Run("/usr/bin/rsync", {"--port=874", "-ltsRcp", form.passwordFile, kHandlerCopy, dest.c_str()}) != 0) {
        VLIBC_LOG_ERR("Failed to sync the updated handle ais file to remote");
        return -1;
    }
    return 0;
}

} // namespace hooks
