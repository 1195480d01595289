// sfdisk (partition lister): answers only "-l -uS -N<n> <disk>" with one line
// for partition <n> of the disk's MBR partition table:
//
//   <device> <start sector> <end sector> <size in sectors> <type, hex>
//
// e.g. "/dev/sda1 2048 4982527 4980480 fd". Partitions 1-4 are the primary
// entries; 5 and up are the logical partitions found by walking the chain of
// extended boot records inside the extended partition. Sectors are 512 bytes.
// Any other use, an unreadable table or an empty slot fails with a message on
// standard error and exit status 1, so a caller never mistakes it for a size.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "vlibc/fd.h"

namespace {

constexpr unsigned kSector = 512;
constexpr int kMaxLogical = 128; // guards against a looping EBR chain

struct Entry {
    unsigned type = 0;
    uint64_t start = 0; // absolute sector
    uint64_t size = 0;
};

__attribute__((format(printf, 1, 2))) int Fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("sfdisk: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    return 1;
}

uint32_t Le32(const unsigned char *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Reads the boot record at `sector`; false when unreadable or unsigned.
bool ReadRecord(int fd, uint64_t sector, unsigned char (&rec)[kSector])
{
    ssize_t n = pread(fd, rec, kSector, off_t(sector * kSector));
    return n == ssize_t(kSector) && rec[510] == 0x55 && rec[511] == 0xAA;
}

Entry Slot(const unsigned char (&rec)[kSector], int i, uint64_t base)
{
    const unsigned char *e = rec + 446 + 16 * i;
    Entry out;
    out.type = e[4];
    out.start = base + Le32(e + 8);
    out.size = Le32(e + 12);
    return out;
}

bool IsExtended(unsigned type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// Finds partition `number`; returns false when the slot does not exist.
bool Find(int fd, int number, Entry *found, std::string *why)
{
    unsigned char mbr[kSector];
    if (!ReadRecord(fd, 0, mbr)) {
        *why = "no valid MBR partition table";
        return false;
    }
    if (number <= 4) {
        *found = Slot(mbr, number - 1, 0);
        return true;
    }
    const Entry *ext = nullptr;
    Entry slots[4];
    for (int i = 0; i < 4; ++i) {
        slots[i] = Slot(mbr, i, 0);
        if (!ext && IsExtended(slots[i].type) && slots[i].size)
            ext = &slots[i];
    }
    if (!ext) {
        *why = "no extended partition";
        return false;
    }
    uint64_t ebr = ext->start;
    for (int n = 5; n < 5 + kMaxLogical; ++n) {
        unsigned char rec[kSector];
        if (!ReadRecord(fd, ebr, rec)) {
            *why = "broken extended boot record chain";
            return false;
        }
        if (n == number) {
            *found = Slot(rec, 0, ebr);
            return true;
        }
        Entry next = Slot(rec, 1, ext->start);
        if (!IsExtended(next.type) || next.size == 0)
            break;
        ebr = next.start;
    }
    found->type = 0; // past the end of the chain: an empty slot
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bool list = false, sectors = false;
    int number = 0;
    const char *disk = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "-l") == 0 || strcmp(a, "--list") == 0) {
            list = true;
        } else if (strcmp(a, "-uS") == 0) {
            sectors = true;
        } else if (strncmp(a, "-N", 2) == 0) {
            const char *v = a[2] ? a + 2 : (i + 1 < argc ? argv[++i] : "");
            char *end = nullptr;
            long n = strtol(v, &end, 10);
            if (!*v || *end || n < 1 || n > 4 + kMaxLogical)
                return Fail("bad partition number '%s'", v);
            number = int(n);
        } else if (a[0] == '-') {
            return Fail("unsupported option '%s' (only -l -uS -N<n> <disk> is offered)", a);
        } else if (!disk) {
            disk = a;
        } else {
            return Fail("more than one disk given ('%s', '%s')", disk, a);
        }
    }
    if (!list || !sectors || !number || !disk)
        return Fail("%s", "usage: sfdisk -l -uS -N<n> <disk>");

    const vlibc::Fd fd(open(disk, O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return Fail("cannot open %s: %s", disk, strerror(errno));
    Entry e;
    std::string why;
    if (!Find(fd.get(), number, &e, &why))
        return Fail("%s: %s", disk, why.c_str());
    if (e.type == 0 || e.size == 0)
        return Fail("%s: partition %d is empty", disk, number);
    char numText[16];
    snprintf(numText, sizeof numText, "%d", number);

    // Device names of disks that end in a digit take a "p" (loop0p1, md0p1).
    std::string dev = disk;
    if (!dev.empty() && dev.back() >= '0' && dev.back() <= '9')
        dev += 'p';
    dev += numText;
    printf("%s %llu %llu %llu %x\n", dev.c_str(), (unsigned long long)e.start,
           (unsigned long long)(e.start + e.size - 1), (unsigned long long)e.size, e.type);
    return fflush(stdout) == 0 ? 0 : 1;
}
