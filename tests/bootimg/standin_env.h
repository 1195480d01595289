// Puts the process in a world where "/usr/bin/cksum" is the stand-in tool
// (the appliance's cksum accepts "-o 3"; the host's does not) and "/tmp" is
// its own tmpfs, so "/tmp/cksum.tmp" never meets another process's copy.
// A fuzz target passes `privateFolder` instead: only that folder gets the
// private tmpfs and the rest of "/tmp" stays the host's, so a corpus kept
// under "/tmp" stays reachable by the paths the fuzzer was given.
// Used by the in-process tests, the fuzz target and the benchmark of the
// checksum lists. Needs root; call while the process has one thread.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::test {

// `keepHostCksum`: when not empty, the host's cksum is first copied there
// (a path under /tmp) so that it can still be run as a peer.
inline bool UseStandinCksum(const std::string &standin, std::string *why, const std::string &keepHostCksum = {},
                            const std::string &privateFolder = {})
{
    const auto fail = [&](const std::string &what) {
        *why = what + ": " + std::strerror(errno);
        return false;
    };
    if (unshare(CLONE_NEWNS) != 0)
        return fail("unshare(CLONE_NEWNS) (needs root)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("make / private");
    // The host's cksum and the stand-in are reached before the private /tmp
    // hides them: the build folder itself may live under /tmp.
    const int hostCksum = keepHostCksum.empty() ? -1 : open("/usr/bin/cksum", O_RDONLY | O_CLOEXEC);
    if (!keepHostCksum.empty() && hostCksum < 0)
        return fail("open host cksum");
    if (mount(standin.c_str(), "/usr/bin/cksum", nullptr, MS_BIND, nullptr) != 0)
        return fail("bind " + standin + " on /usr/bin/cksum");
    if (!privateFolder.empty()) {
        if (mkdir(privateFolder.c_str(), 0755) != 0 && errno != EEXIST)
            return fail("mkdir " + privateFolder);
        if (mount("tmpfs", privateFolder.c_str(), "tmpfs", 0, "mode=755") != 0)
            return fail("tmpfs on " + privateFolder);
        return true;
    }
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return fail("tmpfs on /tmp");
    // A working folder under the old /tmp is gone from this view.
    if (chdir("/tmp") != 0)
        return fail("chdir /tmp");
    if (hostCksum >= 0) {
        const std::string cmd = "cp /proc/self/fd/" + std::to_string(hostCksum) + " '" + keepHostCksum +
                                "' && chmod 755 '" + keepHostCksum + "'";
        // The descriptor must survive into the shell that copies it.
        fcntl(hostCksum, F_SETFD, 0);
        const int rc = system(cmd.c_str());
        close(hostCksum);
        if (rc != 0)
            return fail("copy host cksum");
    }
    return true;
}

} // namespace tarq::test
