// Mount-table question shared by the probe programs that run inside the
// appliance sandbox (no GoogleTest here: the probes are plain programs).
#pragma once

#include <fstream>
#include <string>

namespace tarq::test {

// True when /proc/mounts lists a mount on exactly this path.
inline bool IsMountPoint(const char *path)
{
    std::ifstream mounts("/proc/mounts");
    std::string dev, dir, rest;
    while (mounts >> dev >> dir && std::getline(mounts, rest))
        if (dir == path)
            return true;
    return false;
}

} // namespace tarq::test
