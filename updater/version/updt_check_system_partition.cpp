// UPDTCheckSystemPartition: whether the system partition can hold the
// extracted patch (a partition that can still be resized counts as large
// enough).
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "storage/boot_lock.h"
#include "storage/partition.h"
#include "updater/analyze.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/fd.h"

namespace {

// Added to every request: needing 200000 KiB makes the check demand 210240 KiB.
constexpr int64_t kMarginKiB = 10240;
constexpr uint64_t kOldSystemSizes[] = {530082, 273042};
constexpr uint64_t kDataStartLimit = 1333331;
constexpr uint64_t kCreditedKiB = 361431;

// The function-local static reads the file once per process and reuses the answer afterwards.
bool SupportRaid()
{
    static const bool answer = VLIBCFileCheckKeyValue("/etc.defaults/tarqinfo.conf", "supportraid", "yes", 0) == 1;
    return answer;
}

} // namespace

// Counts as resizable only when the data partition (7 on TARQIsAliNvx models, 3 otherwise) starts
// beyond kDataStartLimit and the system partition's sector count equals one of kOldSystemSizes. A
// failed partition lookup gives false.
bool UPDTIsSystemPartitionResizable(uint64_t systemSectors)
{
    const int dataPart = TARQIsAliNvx() ? 7 : 3;
    uint64_t start = 0;
    if (RCPartitionConfigs("/dev/sda", dataPart, &start, nullptr) < 0) {
        VLIBC_LOG_ERR("RCPartitionConfigs(/dev/sda%d) failed", dataPart);
        return false;
    }
    if (start <= kDataStartLimit) {
        VLIBC_LOG_ERR("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return false;
    }
    for (uint64_t size : kOldSystemSizes)
        if (systemSectors == size)
            return true;
    return false;
}

bool UPDTCheckSystemPartition(int64_t neededKiB)
{
    const long long need = neededKiB + kMarginKiB;
    unsigned long available = 0;
    // On RAID models, the size of /dev/md0 comes from BLKGETSIZE64 in bytes and is divided by 1024
    // to give KiB.
    if (SupportRaid()) {
        const vlibc::Fd fd(open("/dev/md0", O_RDONLY | O_CLOEXEC));
        if (!fd.ok()) {
            VLIBC_LOG_ERR("Failed to open [%s]", "/dev/md0");
            return false;
        }
        uint64_t bytes = 0;
        const int rc = ioctl(fd.get(), BLKGETSIZE64, &bytes);
        if (rc != 0) {
            VLIBC_LOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
            return false;
        }
        available = static_cast<unsigned long>(bytes / 1024);
    } else {
        const int sysPart = TARQIsAliNvx() ? 5 : 1;
        const int64_t sectors = RCPartitionConfigs("/dev/sda", sysPart, nullptr, nullptr);
        if (sectors < 0) {
            VLIBC_LOG_ERR("RCPartitionConfigs(/dev/sda%d) failed", sysPart);
            return false;
        }
        // Sectors are halved to give KiB, so 4980736 sectors give 2490368. A resizable partition
        // is credited with the fixed kCreditedKiB instead: 530082 sectors count as 361431 KiB, not
        // 265041.
        available = UPDTIsSystemPartitionResizable(static_cast<uint64_t>(sectors))
                        ? kCreditedKiB
                        : static_cast<unsigned long>(sectors / 2);
    }
    if (static_cast<long long>(available) < need) {
        VLIBC_LOG_ERR("System Partition is not sufficient. (%lu < %lld)", available, need);
        return false;
    }
    return true;
}
