// UPDTCksumFileWrite: writes the checksum list holding the line of one file.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "storage/cksum.h"
#include "updater/cksum_line.h"
#include "vlibc/log.h"

// Asks TARQCksumLineGet to build the line of `name` with TARQ_CKSUM_BIN and writes that line as
// the whole list; the list path is taken from the working directory, which is why WriteChecksum
// changes into the staged archive's folder first.
int UPDTCksumFileWrite(const char *name)
{
    std::string line;
    if (TARQCksumLineGet(TARQ_CKSUM_BIN, name, &line) != 0)
        return -1;
    // Mode "w" empties any older list, so it ends holding only this line; "e" opens it
    // close-on-exec.
    FILE *f = fopen(TARQ_CKSUM_LIST, "we");
    if (!f) {
        VLIBC_LOG_ERR("Failed to open file %s", TARQ_CKSUM_LIST);
        VLIBC_LOG_ERR("Failed to write checksum file");
        return -1;
    }
    bool ok = true;
    if (fwrite(line.data(), 1, line.size(), f) != line.size()) {
        VLIBC_LOG_ERR("writing unequal bytes to file");
        ok = false;
    } else if (fflush(f) != 0) {
        VLIBC_LOG_ERR("Failed to flush file: %m");
        ok = false;
    } else if (fsync(fileno(f)) != 0) {
        VLIBC_LOG_ERR("Failed to sync file: %m");
        ok = false;
    }
    // Closes on every path, but a close error is only reported when no earlier step failed.
    if (fclose(f) != 0 && ok) {
        VLIBC_LOG_ERR("Failed to close file: %m");
        ok = false;
    }
    if (!ok) {
        VLIBC_LOG_ERR("Failed to write checksum file");
        return -1;
    }
    return 0;
}
