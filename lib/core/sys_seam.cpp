// Default entries of the system-call seam: thin forwards to libc. open() is
// variadic in libc, so it gets a fixed-signature wrapper.
#include "vlibc/sys_seam.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The mode is always forwarded; open ignores it unless the flags create a file.
int SysOpen(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t SysRead(int fd, void *buf, size_t len) { return ::read(fd, buf, len); }
ssize_t SysWrite(int fd, const void *buf, size_t len) { return ::write(fd, buf, len); }
int SysFsync(int fd) { return ::fsync(fd); }
int SysRename(const char *from, const char *to) { return ::rename(from, to); }
int SysFchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
int SysFchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int SysClose(int fd) { return ::close(fd); }
// mkostemp with O_CLOEXEC keeps temporary-file descriptors from surviving an exec.
int SysMkstemp(char *tmpl) { return ::mkostemp(tmpl, O_CLOEXEC); }
int SysStat(const char *path, struct stat *st) { return ::stat(path, st); }
int SysFstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int SysUnlink(const char *path) { return ::unlink(path); }
int SysUname(struct utsname *buf) { return ::uname(buf); }
int SysMknod(const char *path, mode_t mode, dev_t dev) { return ::mknod(path, mode, dev); }
int SysLstat(const char *path, struct stat *st) { return ::lstat(path, st); }
ssize_t SysReadlink(const char *path, char *buf, size_t len) { return ::readlink(path, buf, len); }
DIR *SysOpendir(const char *path) { return ::opendir(path); }
int SysFlock(int fd, int operation) { return ::flock(fd, operation); }

// Positional initialisation: the order must follow the field order of VLIBCSysSeam, or functions
// land in the wrong members.
constexpr VLIBCSysSeam kDefaults = {
    SysOpen, SysRead,  SysWrite,  SysFsync, SysRename, SysFchown, SysFchmod,   SysClose,   SysMkstemp,
    SysStat, SysFstat, SysUnlink, SysUname, SysMknod,  SysLstat,  SysReadlink, SysOpendir, SysFlock,
};

} // namespace

extern "C" {

// A plain global initialised to the libc forwards. Replacing one member changes what any code
// calling through that member reaches, for the whole process.
VLIBCSysSeam vlibcSys = kDefaults;

// Copies the defaults back whole, undoing every replaced member at once.
void VLIBCSysSeamReset(void) { vlibcSys = kDefaults; }
}
