// VLIBCFSFreeBytes: bytes an unprivileged writer may still use on a file system.
#include <sys/statfs.h>

#include "vlibc/error.h"
#include "vlibc/fs.h"

extern "C" int VLIBCFSFreeBytes(const char *path, uint64_t *bytes)
{
    if (!path || !bytes) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    struct statfs st;
    if (statfs(path, &st) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_STAT);
        return -1;
    }
    *bytes = static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
    return 0;
}
