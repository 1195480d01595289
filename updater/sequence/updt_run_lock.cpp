// UPDTRunLockTake: one changing run of the updater at a time.
//
// Two updates at once would take turns on the boot partitions (the boot lock)
// but nothing else: the second one's rollback could put back the images the
// first one had just installed. Every run mode that changes the appliance
// (normal update, -b, -f, -k) therefore takes an exclusive flock on
// "/run/tarqupdate.lock" first and keeps it until the process ends; the kernel
// drops it when the holder exits or is killed, so a retry after a crash is
// never refused by a stale lock. The file holds the holder's pid, for the log
// line of a refused run.
//
// Why "/run" and not a fixed name in "/tmp": only root can create names in
// "/run", so no user can plant a file, a link or a FIFO there, nor hold a
// flock on a file of their own under the lock's name. The file is opened
// as it is (never removed and re-created): every run must lock the same inode.
#include "updater/sequence.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/fd.h"
#include "vlibc/log.h"

namespace {

constexpr const char *kRunFolder = "/run";
constexpr const char *kLockName = "tarqupdate.lock";
// "%10d\n": always the same length, so rewriting it never leaves a window
// in which a reader sees an empty or shorter file.
constexpr size_t kPidField = 11;
// The lock is held for the life of the process: the descriptor is never closed.
int gLockFd = -1;

// The folder, opened without following a link; made when it is missing (a
// minimal installation environment). It must be root's and writable by root
// alone, else anyone could plant the lock file.
int OpenRunFolder()
{
    int dfd = open(kRunFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0 && errno == ENOENT && (mkdir(kRunFolder, 0755) == 0 || errno == EEXIST))
        dfd = open(kRunFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        VLIBC_LOG_ERR("cannot open %s for the run lock [%s]", kRunFolder, strerror(errno));
        return -1;
    }
    struct stat st {};
    if (fstat(dfd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VLIBC_LOG_ERR("%s may be written by others than root: no run lock there", kRunFolder);
        close(dfd);
        return -1;
    }
    return dfd;
}

// The pid the holder wrote, or 0 when it is not there (yet). A holder writes
// it right after taking the lock; a reader that comes in between waits a
// little for it.
long HolderPid(int fd)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        char text[kPidField + 1] = "";
        const ssize_t n = pread(fd, text, kPidField, 0);
        if (n == static_cast<ssize_t>(kPidField)) {
            char *end = nullptr;
            const long pid = std::strtol(text, &end, 10);
            if (pid > 0 && end && *end == '\n')
                return pid;
        }
        usleep(5000);
    }
    return 0;
}

} // namespace

int UPDTRunLockTake()
{
    if (gLockFd >= 0)
        return 0;
    vlibc::Fd dir(OpenRunFolder());
    if (dir.get() < 0)
        return kUPDTAnotherUpdateRunning;
    // Only root can remove the name; should a root tool do so between our
    // open and our flock, the lock would sit on an inode no other run opens.
    // Such a lock is dropped and taken again on the file now at the name.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // flock needs only a descriptor, which read permission gives: a
        // file others can open is a lock any user can hold forever.
        vlibc::Fd lock(openat(dir.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat st {};
        if (lock.get() < 0 || fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            VLIBC_LOG_ERR("cannot open the run lock %s/%s [%s]", kRunFolder, kLockName,
                          lock.get() < 0 ? strerror(errno) : "not a regular file of ours");
            return kUPDTAnotherUpdateRunning;
        }
        // One left wider by an older version is narrowed: fchmod on the very
        // descriptor checked above (a regular file of ours), so no planted
        // name is followed; a process that opened it before keeps its
        // descriptor until it ends.
        if ((st.st_mode & 07777) != 0600 && fchmod(lock.get(), 0600) != 0) {
            VLIBC_LOG_ERR("cannot narrow the run lock %s/%s to mode 0600 [%s]", kRunFolder, kLockName, strerror(errno));
            return kUPDTAnotherUpdateRunning;
        }
        if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                VLIBC_LOG_ERR("cannot lock the run lock %s/%s [%s]", kRunFolder, kLockName, strerror(errno));
                return kUPDTAnotherUpdateRunning;
            }
            const long pid = HolderPid(lock.get());
            if (pid > 0)
                VLIBC_LOG_ERR("another update is running (pid %ld holds %s/%s): this one does not start", pid,
                              kRunFolder, kLockName);
            else
                VLIBC_LOG_ERR("another update is running (pid unknown, %s/%s is held): this one does not start",
                              kRunFolder, kLockName);
            return kUPDTAnotherUpdateRunning;
        }
        struct stat now {};
        if (fstatat(dir.get(), kLockName, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino)
            continue;  // the name moved on: lock what it names now
        char text[32]; // a pid has at most 7 digits (pid_max 4194304): 11 bytes
        std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
        if (pwrite(lock.get(), text, kPidField, 0) != static_cast<ssize_t>(kPidField) ||
            ftruncate(lock.get(), kPidField) != 0) // the pid is only for the log line of a refused run
            VLIBC_LOG_ERR("cannot write the pid into the run lock [%s]", strerror(errno));
        gLockFd = lock.release();
        return 0;
    }
    VLIBC_LOG_ERR("the run lock %s/%s keeps being replaced", kRunFolder, kLockName);
    return kUPDTAnotherUpdateRunning;
}
