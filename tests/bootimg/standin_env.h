// Puts the process in a world where "/usr/bin/cksum" is the stand-in tool
// (the appliance's cksum accepts "-o 3"; the host's does not) and "/tmp" is
// its own tmpfs, so "/tmp/cksum.tmp" never meets another process's copy.
// Used by the in-process tests, the fuzz target and the benchmark of the
// checksum lists. Needs root; call while the process has one thread.
#pragma once

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace tarq::test {

// `keepHostCksum`: when not empty, the host's cksum is first copied there
// (a path under /tmp) so that it can still be run as a peer.
inline bool UseStandinCksum(const std::string &standin, std::string *why, const std::string &keepHostCksum = {})
{
    const auto fail = [&](const std::string &what) {
        *why = what + ": " + std::strerror(errno);
        return false;
    };
    if (unshare(CLONE_NEWNS) != 0)
        return fail("unshare(CLONE_NEWNS) (needs root)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("make / private");
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return fail("tmpfs on /tmp");
    if (!keepHostCksum.empty()) {
        const std::string cmd = "cp /usr/bin/cksum '" + keepHostCksum + "'";
        if (system(cmd.c_str()) != 0)
            return fail("copy host cksum");
    }
    if (mount(standin.c_str(), "/usr/bin/cksum", nullptr, MS_BIND, nullptr) != 0)
        return fail("bind " + standin + " on /usr/bin/cksum");
    return true;
}

} // namespace tarq::test
