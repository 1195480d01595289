// Loop devices for the sandbox's images.
//
// Attach: LOOP_CTL_GET_FREE, then LOOP_CONFIGURE (one atomic call carrying
// offset, size limit and LO_FLAGS_AUTOCLEAR); tests run in parallel, so a
// device that another process grabbed between the two calls (EBUSY) is
// skipped and we ask again. Kernels without LOOP_CONFIGURE get
// LOOP_SET_FD + LOOP_SET_STATUS64.
//
// Release: auto-clear detaches the device at its last close, which is when
// our descriptor is closed AND the sandbox's mount namespace (with any mount
// of the device) is gone. That teardown is asynchronous in the kernel, so we
// wait for /sys/block/loopN/loop/backing_file to stop naming our image. A
// crashed caller closes the descriptor by dying, so the device still goes.
#include "internal.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace tarq::sandbox::detail {
namespace {

// Opens /dev/loopN; when the host /dev lacks the node, makes one in nodeDir.
int OpenLoop(int n, const std::string &nodeDir)
{
    std::string path = "/dev/loop" + std::to_string(n);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    std::string devText;
    unsigned maj = 7, min = unsigned(n);
    if (ReadWholeFile("/sys/block/loop" + std::to_string(n) + "/dev", &devText))
        sscanf(devText.c_str(), "%u:%u", &maj, &min);
    std::string node = nodeDir + "/loop" + std::to_string(n);
    unlink(node.c_str());
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(maj, min)) != 0)
        return -1;
    fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    unlink(node.c_str());
    return fd;
}

std::string BackingFile(int n)
{
    std::string s;
    if (!ReadWholeFile("/sys/block/loop" + std::to_string(n) + "/loop/backing_file", &s))
        return "";
    while (!s.empty() && (s.back() == '\n'))
        s.pop_back();
    return s;
}

} // namespace

bool LoopAttach(const std::string &image, uint64_t offset, uint64_t sizeLimit, const std::string &nodeDir,
                LoopDevice *out, std::string *error)
{
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0) {
        *error = Errno("cannot open /dev/loop-control");
        return false;
    }
    int img = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (img < 0) {
        *error = Errno("cannot open image " + image);
        close(ctl);
        return false;
    }
    bool ok = false;
    for (int attempt = 0; attempt < 64 && !ok; ++attempt) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) {
            *error = Errno("no free loop device");
            break;
        }
        int fd = OpenLoop(n, nodeDir);
        if (fd < 0) {
            *error = Errno("cannot open loop device " + std::to_string(n));
            continue;
        }
        loop_config cfg{};
        cfg.fd = unsigned(img);
        cfg.info.lo_offset = offset;
        cfg.info.lo_sizelimit = sizeLimit;
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        strncpy(reinterpret_cast<char *>(cfg.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
        int rc = ioctl(fd, LOOP_CONFIGURE, &cfg);
        if (rc != 0 && (errno == EINVAL || errno == ENOTTY)) {
            rc = ioctl(fd, LOOP_SET_FD, img);
            if (rc == 0 && ioctl(fd, LOOP_SET_STATUS64, &cfg.info) != 0) {
                ioctl(fd, LOOP_CLR_FD, 0);
                rc = -1;
            }
        }
        if (rc != 0) {
            *error = Errno("cannot bind loop device " + std::to_string(n));
            close(fd);
            if (errno == EBUSY)
                continue; // another process took it first
            break;
        }
        struct stat st;
        fstat(fd, &st);
        out->fd = fd;
        out->number = n;
        out->dev = st.st_rdev;
        out->image = image;
        ok = true;
    }
    close(img);
    close(ctl);
    if (ok)
        error->clear();
    return ok;
}

bool LoopRelease(LoopDevice *loop, std::string *error)
{
    if (loop->number < 0)
        return true;
    if (loop->fd >= 0) {
        close(loop->fd);
        loop->fd = -1;
    }
    char real[PATH_MAX];
    std::string ours = realpath(loop->image.c_str(), real) ? real : loop->image;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool cleared = false;
    while (true) {
        std::string backing = BackingFile(loop->number);
        // Gone, or already reused by someone else for another image.
        if (backing.empty() || (backing != ours && backing.rfind(ours + " (deleted)", 0) != 0))
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            if (!cleared) {
                // Last resort: ask for the detach explicitly (it happens at
                // the last close if something still holds the device).
                int fd = OpenLoop(loop->number, "/tmp");
                if (fd >= 0) {
                    ioctl(fd, LOOP_CLR_FD, 0);
                    close(fd);
                }
                cleared = true;
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                continue;
            }
            *error = "loop device " + std::to_string(loop->number) + " is still bound to " + ours;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    loop->number = -1;
    return true;
}

} // namespace tarq::sandbox::detail
