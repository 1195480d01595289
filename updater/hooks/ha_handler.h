// Steps the two handler hooks share: check the cluster, learn the peer,
// refresh the working copy of the handler, change it and push it.
#pragma once

#include <string>

namespace hooks {

inline constexpr const char *kHAPackageInfo = "/var/packages/HighAvailability/INFO";
inline constexpr const char *kHandlerCopy = "/tmp/ha/handle_ais.sh";

// The two forms of a high-availability installation.
struct HAForm {
    const char *tarqha;       // HA command
    const char *handler;      // installed message handler script
    const char *passwordFile; // rsync option naming the file-sync password
};
inline constexpr HAForm kPackageHA = {"/var/packages/HighAvailability/target/sbin/tarqha",
                                      "/var/packages/HighAvailability/target/sbin/handle_ais.sh",
                                      "--password-file=/var/packages/HighAvailability/etc/confsync/rsync.pw"};
inline constexpr HAForm kBuiltinHA = {"/usr/tarq/tarqha/sbin/tarqha", "/usr/tarq/tarqha/sbin/handle_ais.sh",
                                      "--password-file=/usr/tarq/tarqha/etc/confsync/rsync.pw"};

// True when the HA package is installed (its INFO file is accessible).
bool HAPackageInstalled();

struct Peer {
    std::string name; // host name
    std::string ip;   // replication address
};

// Steps 1 to 4: 1 go on (peer filled, working copy fresh), 0 the cluster is
// not healthy (skip the hook), -1 failure (logged).
int PrepareHandlerCopy(const HAForm &form, Peer *peer);
// Applies one sed script to the working copy. 0, or -1 logged.
int SedHandlerCopy(const char *script);
// rsync of the working copy to the peer's file-sync module. 0, or -1 logged.
int PushHandlerCopy(const HAForm &form, const Peer &peer);

} // namespace hooks
