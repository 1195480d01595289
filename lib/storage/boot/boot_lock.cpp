// The boot partition lock and mounts.
//
// "/tmp/bootmnt" sits in a folder every user may write, so it is used only as
// root made it (vlibc/trusted_path.h): anything else found there is replaced
// by a folder of root's before a partition is mounted, the mount goes onto
// the checked folder's descriptor, and an unmount happens only when
// "/proc/self/mountinfo" shows a boot partition device on top of that very
// folder (UMOUNT_NOFOLLOW: a link planted at the name is never followed to
// another file system).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include "storage/boot_lock.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/trusted_path.h"

namespace {

// Whether this process holds the lock through a successful mount, so that
// repeated or unpaired unmounts never give it back twice.
bool g_lockHeld = false;

#define BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Set when the last wait for the lock ran out (another process held it for
// the whole bound): the mount must then not go ahead without the lock.
bool g_lockTimedOut = false;

// Seconds to wait for the boot lock. The longest legitimate hold is one mount
// of an update's boot phase (backup and install of the images, tens of MB
// onto a small flash partition): seconds, some tens on the slowest boot
// media. Three times that still shows a stuck holder within a minute,
// instead of an update that hangs forever (docs/design-notes.md).
constexpr int kLockWaitSeconds = 60;

// Within one mount-with-retries (TARQBootMountRetry): the process whose hold
// already outlasted a whole wait of an earlier attempt, 0 when none. A later
// attempt that finds the same process still holding the lock gives up at
// once instead of waiting another minute for it (five attempts would wait
// five minutes for a holder that never lets go).
bool g_inRetry = false;
int g_outlastedHolder = 0;

bool SemOp(short delta)
{
    int semId = -1;
    if (!TARQBootSemGet(&semId)) {
        syslog(LOG_ERR, "TARQBootSemGet fail\n");
        return false;
    }
    struct sembuf op = {0, delta, SEM_UNDO};
    if (delta < 0 && g_inRetry && g_outlastedHolder != 0) {
        struct sembuf now = {0, delta, SEM_UNDO | IPC_NOWAIT};
        if (semop(semId, &now, 1) == 0)
            return true;
        // The last process to change the semaphore is still the one that
        // took it before the earlier wait ran out.
        if (errno == EAGAIN && semctl(semId, 0, GETPID) == g_outlastedHolder) {
            BOOT_LOG("boot lock still held by process %d, which outlasted an earlier wait of this mount: not "
                     "waiting again",
                     g_outlastedHolder);
            g_lockTimedOut = true;
            return false;
        }
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kLockWaitSeconds;
    while (true) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
        if (left.tv_sec < 0)
            left = {0, 0};
        if (semtimedop(semId, &op, 1, &left) == 0)
            return true;
        // A signal during the wait is not a failure to take the lock.
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN && delta < 0) {
            // The process that last changed the semaphore took it and still
            // holds it (a holder that died would have given it back).
            const int holder = semctl(semId, 0, GETPID);
            BOOT_LOG("boot lock still held by process %d after %d s, giving up", holder, kLockWaitSeconds);
            g_lockTimedOut = true;
            if (g_inRetry)
                g_outlastedHolder = holder;
            return false;
        }
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return false;
    }
}

// Major and minor numbers of the file system mounted on top at `mountPoint`
// according to "/proc/self/mountinfo"; false when nothing is mounted there.
bool TopMountAt(const char *mountPoint, dev_t *dev)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        // "<id> <parent> <major>:<minor> <root> <mount point> ...", the mount
        // point with blanks and backslashes written as octal escapes.
        unsigned major = 0, minor = 0;
        char point[4096];
        if (std::sscanf(line.c_str(), "%*d %*d %u:%u %*s %4095s", &major, &minor, point) != 3)
            continue;
        if (std::strcmp(point, mountPoint) == 0) {
            *dev = makedev(major, minor);
            found = true; // later lines are mounted over earlier ones
        }
    }
    return found;
}

// True when a boot partition (either one: they share the mount point) is the
// top mount at the mount point. Device names come from "/dev", which only
// root can change.
bool BootPartitionOnTop(const char *mountPoint)
{
    dev_t top = 0;
    if (!TopMountAt(mountPoint, &top))
        return false;
    for (const char *device : {TARQBootDevice(), TARQFactoryDevice()}) {
        struct stat st;
        if (stat(device, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == top)
            return true;
    }
    return false;
}

// Unmounts the boot partition on top of the mount point, if that is what is
// there. Anything else mounted there is never touched.
bool UnmountBootPartition(const char *mountPoint)
{
    if (!BootPartitionOnTop(mountPoint))
        return false;
    return umount2(mountPoint, UMOUNT_NOFOLLOW) == 0;
}

void SemRelease()
{
    if (!SemOp(1))
        syslog(LOG_ERR, "Signal fail");
}

// Writes one byte to the writer count: "1" raises it, "0" lowers it.
enum class FlagResult { kOk, kOpenFailed, kShortWrite };
FlagResult WriteInstallFlag(char byte)
{
    const int fd = open(TARQ_INSTALL_FLAG, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return FlagResult::kOpenFailed;
    const bool ok = write(fd, &byte, 1) == 1;
    close(fd);
    return ok ? FlagResult::kOk : FlagResult::kShortWrite;
}

} // namespace

extern "C" int TARQBootSemGet(int *semId)
{
    if (!semId)
        return 0;
    int id = semget(TARQ_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        if (semctl(id, 0, SETVAL, 1) != 0)
            return 0;
        *semId = id;
        return 1;
    }
    if (errno != EEXIST)
        return 0;
    *semId = semget(TARQ_BOOT_SEM_KEY, 1, 0666);
    return 1;
}

extern "C" int TARQBootLock(void)
{
    int semId = -1;
    if (!TARQBootSemGet(&semId)) {
        syslog(LOG_ERR, "TARQBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (!SemOp(-1)) {
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    switch (WriteInstallFlag('1')) {
    case FlagResult::kOk:
        return 1;
    case FlagResult::kOpenFailed:
        BOOT_LOG("failed to open %s", TARQ_INSTALL_FLAG);
        break;
    case FlagResult::kShortWrite:
        BOOT_LOG("failed to inc refcnt on %s", TARQ_INSTALL_FLAG);
        break;
    }
    SemRelease();
    return 0;
}

extern "C" int TARQBootUnlock(void)
{
    int result = 1;
    switch (WriteInstallFlag('0')) {
    case FlagResult::kOk:
        break;
    case FlagResult::kOpenFailed:
        BOOT_LOG("failed to open %s", TARQ_INSTALL_FLAG);
        result = 0;
        break;
    case FlagResult::kShortWrite:
        BOOT_LOG("failed to dec refcnt on %s", TARQ_INSTALL_FLAG);
        result = 0;
        break;
    }
    SemRelease();
    return result;
}

extern "C" int TARQBootDevMount(const char *device, const char *mountPoint)
{
    if (!device || !mountPoint)
        return -1;
    // A folder of root's that nobody else can change, made anew when a link,
    // a file or another user's folder was planted at the name; the mount goes
    // onto that folder's descriptor, so no later swap of the name counts.
    const int dirFd = VLIBCTrustedDirMake(mountPoint, 0755);
    if (dirFd < 0) {
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    char target[64];
    VLIBCTrustedFdPath(dirFd, target, sizeof target);
    int rc = mount(device, target, "ext2", MS_SILENT, nullptr);
    // Busy means someone else has it: trying another file system type
    // would not help and could only confuse the next step.
    if (rc != 0 && errno != EBUSY)
        rc = mount(device, target, "vfat", MS_SILENT, nullptr);
    const int err = errno;
    close(dirFd);
    errno = err;
    if (rc == 0)
        return 0;
    if (errno != EBUSY)
        BOOT_LOG("failed to mount boot device %s %s (errno:%d)", device, mountPoint, errno);
    return -1;
}

extern "C" int TARQBootMountOp(const char *device, int op)
{
    if (!device)
        device = TARQBootDevice();
    if (op == 1) {
        // A lock that cannot be taken was logged; the mount goes ahead,
        // except when another process held it for the whole wait: mounting
        // then would put two writers on the partition.
        g_lockTimedOut = false;
        const bool locked = TARQBootLock() == 1;
        if (!locked && g_lockTimedOut)
            return -1;
        // Every user unmounts before it gives the lock back, so with the lock
        // held a boot partition still mounted here was left by a holder that
        // died (the semaphore came back through SEM_UNDO, the mount did not).
        // Mounting the same partition over it would fail with EBUSY and stop
        // every later update.
        for (int stale = 0; locked && stale < 8 && UnmountBootPartition(TARQ_BOOT_MOUNT_POINT); ++stale)
            BOOT_LOG("removed a stale mount of %s", TARQ_BOOT_MOUNT_POINT);
        if (TARQBootDevMount(device, TARQ_BOOT_MOUNT_POINT) != 0) {
            if (locked)
                TARQBootUnlock();
            return -1;
        }
        g_lockHeld = locked;
        return 0;
    }
    UnmountBootPartition(TARQ_BOOT_MOUNT_POINT);
    if (g_lockHeld) {
        g_lockHeld = false;
        TARQBootUnlock();
    }
    return 0;
}

extern "C" int TARQFactoryMount(void) { return TARQBootMountOp(TARQFactoryDevice(), 1); }
extern "C" int TARQFactoryUmount(void) { return TARQBootMountOp(TARQFactoryDevice(), 0); }
extern "C" int TARQBootMount(void) { return TARQBootMountOp(TARQBootDevice(), 1); }
extern "C" int TARQBootUmount(void) { return TARQBootMountOp(TARQBootDevice(), 0); }

extern "C" int TARQBootMountRetry(void)
{
    // The memory of a holder that outlasted a wait lasts for these attempts
    // only: a later mount waits for whoever holds the lock then.
    struct RetryScope {
        RetryScope()
        {
            g_inRetry = true;
            g_outlastedHolder = 0;
        }
        ~RetryScope()
        {
            g_inRetry = false;
            g_outlastedHolder = 0;
        }
    } scope;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (TARQBootMount() == 0)
            return 1;
        TARQBootUmount();
    }
    return 0;
}

extern "C" int TARQBootUmountRetry(void)
{
    for (int attempt = 0; attempt < 5; ++attempt)
        if (TARQBootUmount() == 0)
            return 1;
    return 0;
}
