/*
 * Gives tests a private mount namespace and scratch tmpfs mounts inside it.
 * EnterPrivateMountNamespace must succeed first: it sets the flag MakeScratch checks and mounts
 * the tmpfs on /mnt that holds every overlay's upper and work folders. A shared counter numbers
 * those folders.
 */
#include "private_mounts.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarq::test {
namespace {

std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

constexpr const char *kLayersRoot = "/mnt";
bool g_entered = false;
// Counts the overlays made so far, so each one gets a fresh /mnt/overlayN folder.
int g_overlays = 0;

} // namespace

bool EnterPrivateMountNamespace(std::string *why)
{
    // A second call succeeds without doing anything.
    if (g_entered)
        return true;
    if (geteuid() != 0) {
        *why = "needs root for a private mount namespace";
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        *why = Errno("unshare(CLONE_NEWNS)");
        return false;
    }
    // Recursive private propagation keeps every later mount in this namespace from reaching the
    // host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = Errno("make / private");
        return false;
    }
    // Overlay layers live on a tmpfs of this namespace, mounted over /mnt,
    // so creating them never writes to the host.
    if (mount("tmpfs", kLayersRoot, "tmpfs", 0, "size=128m,mode=0700") != 0) {
        *why = Errno(std::string("tmpfs on ") + kLayersRoot);
        return false;
    }
    g_entered = true;
    return true;
}

bool MakeScratch(const std::string &path, std::string *why)
{
    namespace fs = std::filesystem;
    if (!g_entered) {
        *why = "not in a private mount namespace";
        return false;
    }
    std::error_code ec;
    // An existing path only gets the tmpfs over it. A missing one first needs a writable place in
    // which to create it.
    if (!fs::exists(path, ec)) {
        fs::path ancestor = fs::path(path).parent_path();
        // The walk goes up until a path exists, and / always does. For example, /usr/tarq/run with
        // only /usr present overlays /usr.
        while (!fs::exists(ancestor, ec))
            ancestor = ancestor.parent_path();
        const std::string layers = std::string(kLayersRoot) + "/overlay" + std::to_string(g_overlays++);
        if (mkdir(layers.c_str(), 0700) != 0) {
            *why = Errno("mkdir " + layers);
            return false;
        }
        const std::string upper = layers + "/upper", work = layers + "/work";
        mkdir(upper.c_str(), 0755);
        mkdir(work.c_str(), 0755);
        const std::string opts = "lowerdir=" + ancestor.string() + ",upperdir=" + upper + ",workdir=" + work;
        // The ancestor is both the lower layer and the mount point. Its old content stays visible,
        // while new folders land in the upper layer on the /mnt tmpfs.
        if (mount("overlay", ancestor.c_str(), "overlay", 0, opts.c_str()) != 0) {
            *why = Errno("overlay on " + ancestor.string());
            return false;
        }
        fs::create_directories(path, ec);
        if (ec) {
            *why = "create " + path + ": " + ec.message();
            return false;
        }
    }
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
        *why = Errno("tmpfs on " + path);
        return false;
    }
    return true;
}

// Only the tmpfs at path is detached; an overlay made for it stays mounted.
void DropScratch(const std::string &path) { umount2(path.c_str(), MNT_DETACH); }

} // namespace tarq::test
