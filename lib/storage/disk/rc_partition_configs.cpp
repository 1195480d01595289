// RCPartitionConfigs: start sector, type and size of one partition, as the
// partition lister reports them.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "storage/partition.h"
#include "vlibc/proc.h"

extern "C" int64_t RCPartitionConfigs(const char *disk, int partNo, uint64_t *start, unsigned *type)
{
    if (!disk || !*disk || partNo <= 0)
        return -1;
    const std::string device = strncmp(disk, "/dev/", 5) == 0 ? disk : std::string("/dev/") + disk;
    const std::string number = "-N" + std::to_string(partNo);
    // No shell: the disk name is one argument whatever it holds.
    FILE *out = VLIBCPopenl("/sbin/sfdisk", "r", "-l", "-uS", number.c_str(), device.c_str(),
                            static_cast<const char *>(nullptr));
    if (!out)
        return -1;
    char line[512] = "";
    const bool gotLine = fgets(line, sizeof line, out) != nullptr;
    // Drain so the lister never blocks on a full pipe before we wait for it.
    char sink[512];
    while (fgets(sink, sizeof sink, out)) {
    }
    const int status = VLIBCPclose(out);
    if (!gotLine || status != 0)
        return -1;
    char dev[256];
    uint64_t first = 0, last = 0, size = 0;
    unsigned kind = 0;
    if (sscanf(line, "%255s %" SCNu64 " %" SCNu64 " %" SCNu64 " %x", dev, &first, &last, &size, &kind) != 5 ||
        size > INT64_MAX)
        return -1;
    if (start)
        *start = first;
    if (type)
        *type = kind;
    return static_cast<int64_t>(size);
}
