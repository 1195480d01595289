// VLIBCFileTouch: makes a path a regular file, created empty when missing.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/scratch_file.h"
#include "vlibc/fd.h"

extern "C" int VLIBCFileTouch(const char *path)
{
    if (!path) {
        VLIBC_LOG_ERR("Bad parameters");
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // A regular file of ours with one name is already what a touch makes; it
    // keeps its content and mode.
    struct stat st;
    const bool found = lstat(path, &st) == 0;
    if (found && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1)
        return 0;
    // A folder is never removed to make room, as opening it for writing
    // never could.
    if (found && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        VLIBC_LOG_ERR("file exist: %s, errno=%m", path);
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    // Anything else (a link, a FIFO, another user's file) is replaced by a new
    // empty file through the fixed-name helper: the touched names sit in
    // folders others may write ("<volume>/tarq_exp_fw_updated" with the
    // volume "/tmp"), where creating through a planted link would let a user
    // choose what root creates. The mode is what open(0666) under the umask
    // would have given: the file is a marker whose presence is all that is
    // read, made anew by root (O_CREAT|O_EXCL|O_NOFOLLOW in the helper), so
    // no user can have chosen what it is or where it points.
    const mode_t mask = umask(0);
    umask(mask);
    const vlibc::Fd fd(VLIBCScratchFileOpen(path, 0, 0666 & ~mask));
    if (!fd.ok()) {
        VLIBC_LOG_ERR("file exist: %s, errno=%m", path);
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    return 0;
}
