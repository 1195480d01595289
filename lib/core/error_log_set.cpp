// VLIBCErrorLogSet: appends one line of text to a log file.
#include <cstdio>
#include <unistd.h>

#include "vlibc/error.h"

extern "C" int VLIBCErrorLogSet(const char *path, const char *text)
{
    if (!path || !text) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // Mode "a" creates a missing file and puts every write at its end, so the lines already there
    // are kept.
    FILE *fp = std::fopen(path, "a");
    if (!fp) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    if (std::fputs(text, fp) == EOF || std::fputc('\n', fp) == EOF) {
        VLIBC_SET_ERR(VLIBC_ERR_WRITE);
        std::fclose(fp);
        return -1;
    }
    // The line counts as written only once fflush has handed it to the kernel and fsync has made
    // it durable.
    if (std::fflush(fp) != 0 || fsync(fileno(fp)) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_WRITE);
        std::fclose(fp);
        return -1;
    }
    if (std::fclose(fp) != 0) {
        VLIBC_SET_ERR(VLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}
