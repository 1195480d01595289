// VLIBCProcSignalByPidFile: signal the process named by a pid file.
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <climits>
#include <csignal>
#include <cstdio>

extern "C" int VLIBCProcSignalByPidFile(const char *path, int signo)
{
    if (!path) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    FILE *f = std::fopen(path, "re");
    if (!f) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    unsigned pid = 0;
    const int got = std::fscanf(f, "%u\n", &pid);
    std::fclose(f);
    // 0 and values that turn negative as a pid_t are not process ids: kill()
    // would read them as "my process group" or "every process I may signal".
    if (got != 1 || pid == 0 || pid > static_cast<unsigned>(INT_MAX)) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    if (kill(static_cast<pid_t>(pid), signo) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_SYSCALL);
        return -1;
    }
    return 0;
}
