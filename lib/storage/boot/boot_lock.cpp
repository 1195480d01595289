// The boot partition lock and mounts.
#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <syslog.h>
#include <unistd.h>

#include "storage/boot_lock.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

// Whether this process holds the lock through a successful mount, so that
// repeated or unpaired unmounts never give it back twice.
bool g_lockHeld = false;

#define BOOT_LOG(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

bool SemOp(short delta)
{
    int semId = -1;
    if (!TARQBootSemGet(&semId)) {
        syslog(LOG_ERR, "TARQBootSemGet fail\n");
        return false;
    }
    struct sembuf op = {0, delta, SEM_UNDO};
    while (semop(semId, &op, 1) != 0) {
        // A signal during the wait is not a failure to take the lock.
        if (errno == EINTR)
            continue;
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return false;
    }
    return true;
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
    if (VLIBCExecl("/bin/mkdir", 0xBB, "-p", "--", mountPoint, static_cast<const char *>(nullptr)) != 0) {
        BOOT_LOG("failed to mkdir.");
        return -1;
    }
    if (mount(device, mountPoint, "ext2", MS_SILENT, nullptr) == 0)
        return 0;
    // Busy means someone else has it: trying another file system type
    // would not help and could only confuse the next step.
    if (errno == EBUSY)
        return -1;
    if (mount(device, mountPoint, "vfat", MS_SILENT, nullptr) == 0)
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
        // A lock that cannot be taken was logged; the mount goes ahead.
        const bool locked = TARQBootLock() == 1;
        // Every user unmounts before it gives the lock back, so with the lock
        // held anything still mounted here was left by a holder that died
        // (the semaphore came back through SEM_UNDO, the mount did not).
        // Mounting the same partition over it would fail with EBUSY and stop
        // every later update.
        for (int stale = 0; locked && stale < 8 && umount(TARQ_BOOT_MOUNT_POINT) == 0; ++stale)
            BOOT_LOG("removed a stale mount of %s", TARQ_BOOT_MOUNT_POINT);
        if (TARQBootDevMount(device, TARQ_BOOT_MOUNT_POINT) != 0) {
            if (locked)
                TARQBootUnlock();
            return -1;
        }
        g_lockHeld = locked;
        return 0;
    }
    umount(TARQ_BOOT_MOUNT_POINT);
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
