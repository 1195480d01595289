// VLIBCFileTouch: makes a path a regular file, created empty when missing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

extern "C" int VLIBCFileTouch(const char *path)
{
    if (!path) {
        VLIBC_LOG_ERR("Bad parameters");
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    if (VLIBCFileIsRegular(path))
        return 0;
    // No O_TRUNC: should a regular file appear meanwhile it keeps its content.
    // O_NONBLOCK: a FIFO without a reader fails instead of hanging.
    int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        VLIBC_LOG_ERR("file exist: %s, errno=%m", path);
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    close(fd);
    return 0;
}
