// UPDTCksumLineGet: the line of one file in a checksum list.
#include <cstdio>
#include <string>

#include "storage/cksum.h"
#include "updater/cksum_line.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

int UPDTCksumLineGet(const char *cksumPath, const char *name, std::string *line)
{
    if (!cksumPath || !name || !line)
        return -1;
    // "--": a file named like an option is still a file name.
    FILE *pipe = VLIBCPopenl(cksumPath, "r", "-o", "3", "--", name, nullptr);
    if (!pipe) {
        VLIBC_LOG_ERR("cksum popen failed!");
        return -1;
    }
    // Keep the last output line, without its line feed.
    std::string last, cur;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
        for (size_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                last = cur;
                cur.clear();
            } else {
                cur += buf[i];
            }
        }
    }
    if (!cur.empty())
        last = cur;
    // A cksum that failed printed nothing usable: the line would describe
    // nothing, so it is refused rather than written.
    const int status = VLIBCPclose(pipe);
    TARQCksumSampleInfo s;
    if (status != 0 || last.empty() || TARQCksumSample(name, -1, &s) != 0) {
        VLIBC_LOG_ERR("Failed to calculate checksum of %s", name);
        return -1;
    }
    char tail[64];
    snprintf(tail, sizeof tail, " %ld %ld\n", static_cast<long>(s.size + s.offset), static_cast<long>(s.sum));
    *line = last + tail;
    return 0;
}
