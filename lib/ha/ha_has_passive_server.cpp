// HAHasPassiveServer: whether the high-availability pair has a passive node,
// from the cluster's node status words.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

#include "ha/ha.h"
#include "ha_internal.h"
#include "vlibc/file.h"
#include "vlibc/proc.h"
#include "vlibc/trusted_path.h"
#include "vlibc/fd.h"

namespace {

enum StateBits : unsigned {
    kUnclean = 0x02,
    kOnline = 0x04,
    kOffline = 0x08,
    kStandby = 0x10,
    kOnFail = 0x20,
    kPending = 0x40,
};

constexpr struct {
    const char *word;
    unsigned bit;
} kWords[] = {
    {"UNCLEAN", kUnclean}, {"ONLINE", kOnline}, {"OFFLINE", kOffline},
    {"STANDBY", kStandby}, {"ONFAIL", kOnFail}, {"PENDING", kPending},
};

// A daemon runs when its pid file names a live process.
bool DaemonRuns(const char *pidFile)
{
    FILE *fp = fopen(pidFile, "re");
    if (!fp)
        return false;
    unsigned pid = 0;
    const bool read = fscanf(fp, "%u", &pid) == 1 && pid > 0;
    fclose(fp);
    return read && VLIBCProcExists(static_cast<pid_t>(pid)) == 1;
}

bool ClusterDaemonsUp()
{
    const bool corosync = DaemonRuns(ha::kCorosyncPid);
    const bool pacemaker = DaemonRuns(ha::kPacemakerPid);
    if (corosync != pacemaker)
        HA_LOG("ERROR", LOG_ERR, "ERROR. corosync:%d. pcmk:%d.", corosync ? 1 : 0, pacemaker ? 1 : 0);
    return corosync && pacemaker;
}

// State bits of one host from the node status file ("<host>:<words>").
unsigned HostBits(const std::string &host)
{
    // Written by the HA service in "/tmp/ha": another user's file there
    // would forge node states, so only root's counts (else no bits).
    std::ifstream in;
    {
        const vlibc::Fd fd(VLIBCTrustedOpen(ha::kNodeStatus, VLIBC_TRUSTED_FILE));
        if (!fd.ok())
            return 0;
        char path[64];
        // 64 bytes always hold "/proc/self/fd/<int>": the call cannot fail here.
        (void)VLIBCTrustedFdPath(fd.get(), path, sizeof path);
        in.open(path); // its own descriptor: the checked one closes at the brace
    }
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.compare(0, colon, host) != 0 || colon != host.size())
            continue;
        const std::string words = line.substr(colon + 1);
        unsigned bits = 0;
        for (const auto &w : kWords)
            if (words.find(w.word) != std::string::npos)
                bits |= w.bit;
        return bits;
    }
    return 0;
}

// Node state of node A (index 0) or B (index 1) of a running cluster.
int NodeState(int index)
{
    char host[256] = "";
    if (VLIBCFileGetKeyValue(ha::kHaConf, index == 0 ? ha::kNodeAKey : ha::kNodeBKey, host, sizeof host, 0) <= 0 ||
        !host[0])
        return 2;
    const unsigned bits = HostBits(host);
    if (bits & kOnFail)
        return 7;
    if (bits == kOffline || bits == (kOffline | kUnclean))
        return 6;
    if (bits & kOffline)
        return 5;
    if (bits == kOnline)
        return 3;
    if (bits & kOnline)
        return 4;
    return 0;
}

int ClusterState()
{
    // Node states 1 and 2 stand for "not running" on nodes A and B, so a
    // cluster that does not run maps to 4 either way.
    if (!HAIsRunning() || !ClusterDaemonsUp())
        return 4;
    const int a = NodeState(0);
    const int b = NodeState(1);
    if (a == 1 || b == 1)
        return 4;
    if (a == 3 && b == 3)
        return 1;
    if (a == 7 || b == 7)
        return 3;
    if ((a == 3 && b == 2) || (a == 2 && b == 3))
        return 5;
    return 2;
}

} // namespace

extern "C" int HAHasPassiveServer(void)
{
    switch (ClusterState()) {
    case 1:
    case 2:
        return 1;
    case 5:
        return 0;
    default:
        return -1;
    }
}
