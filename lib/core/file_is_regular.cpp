// VLIBCFileIsRegular, VLIBCFileIsRegularNoLink: whether a path names a
// regular file.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/fd.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

extern "C" int VLIBCFileIsRegular(const char *path)
{
    struct stat st {};
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

extern "C" int VLIBCFileIsRegularNoLink(const char *path)
{
    if (!path)
        return 0;
    // O_PATH with O_NOFOLLOW opens a link itself, so fstat sees what the name
    // holds; what is checked is the object the descriptor names.
    vlibc::Fd fd(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return 1;
    VLIBC_LOG_ERR("%s is not a regular file: not taken as one", path);
    return 0;
}
