/*
 * System-call seam of the file writers and of the BIOS update.
 *
 * The key/value, section and atomic-rewrite code (and the BIOS update, for
 * uname and mknod) never calls these system calls directly: it goes through
 * the one table below. Production code never touches the table, so every
 * entry is the plain libc function. A test may replace single entries (for
 * instance make the third write() fail with ENOSPC, or rename() fail with
 * EXDEV) to drive the failure paths that a healthy disk never takes, then put
 * the defaults back with VLIBCSysSeamReset().
 *
 * The table is process-wide and unguarded: change it only while no other
 * thread is inside the library.
 *
 * What stays outside the table, and why
 *   - readdir(3) and closedir(3) of the stale-temporary sweep: a failing
 *     readdir reads as the end of the folder and the sweep is best effort, so
 *     a test gains nothing over making opendir fail.
 *   - fcntl(F_DUPFD_CLOEXEC) of the rewrite's lock and the close of that
 *     duplicate: a missing duplicate only lets another rewriter's sweep see
 *     the temporary file unlocked a moment early (it is still too young to
 *     count as stale); routing that close through the table would also shift
 *     the count of close() calls a test aims at.
 *   - The scratch-file helper (vlibc/scratch_file.h) works on openat/unlinkat
 *     relative to a folder descriptor; its tests plant real files, links and
 *     FIFOs instead.
 */
#ifndef VLIBC_SYS_SEAM_H
#define VLIBC_SYS_SEAM_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VLIBCSysSeam {
    /* open(2); mode is used only with O_CREAT. */
    int (*open)(const char *path, int flags, mode_t mode);
    /* read(2) and write(2): the seam users retry EINTR and short counts. */
    ssize_t (*read)(int fd, void *buf, size_t len);
    ssize_t (*write)(int fd, const void *buf, size_t len);
    /* fsync(2) of a temporary file, a rewritten file or a folder. */
    int (*fsync)(int fd);
    /* rename(2) of a temporary file over its target. */
    int (*rename)(const char *from, const char *to);
    /* Copying the target's owner, group and permission bits. */
    int (*fchown)(int fd, uid_t uid, gid_t gid);
    int (*fchmod)(int fd, mode_t mode);
    /* close(2); a failed close of a written file counts as a failed write.
     * The descriptor owner of vlibc/fd.h closes through this entry too. */
    int (*close)(int fd);
    /* mkstemp(3) of "<target>.XXXXXX". */
    int (*mkstemp)(char *tmpl);
    /* Status of the target (follows symbolic links) and of open files. */
    int (*stat)(const char *path, struct stat *st);
    int (*fstat)(int fd, struct stat *st);
    /* Removal of a temporary file on a failure path. */
    int (*unlink)(const char *path);
    /* uname(2): kernel release and machine name. The BIOS update chooses its
     * flash tool and driver by them, so tests present other kernels here. */
    int (*uname)(struct utsname *buf);
    /* mknod(2) of the device nodes the BIOS flash tools open. */
    int (*mknod)(const char *path, mode_t mode, dev_t dev);
    /* lstat(2) and readlink(2): the atomic rewrite resolves a target that is
     * a symbolic link hop by hop. */
    int (*lstat)(const char *path, struct stat *st);
    ssize_t (*readlink)(const char *path, char *buf, size_t len);
    /* opendir(3) of the target's folder, swept for temporary files that
     * killed writers left behind. */
    DIR *(*opendir)(const char *path);
    /* flock(2): a rewrite locks its temporary file; the sweep removes only
     * files nobody holds locked. */
    int (*flock)(int fd, int operation);
} VLIBCSysSeam;

/* The table in use. Entries are never null. */
extern VLIBCSysSeam vlibcSys;

/* Restores every entry to the libc function. */
void VLIBCSysSeamReset(void);

#ifdef __cplusplus
}
#endif

#endif
