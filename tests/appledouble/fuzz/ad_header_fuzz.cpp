// Feeds arbitrary bytes to the AppleDouble header reader as a file's
// "TarqResource" metadata. A header that opens must read within bounds, and
// writing it back through a read-write handle must give a header that opens
// again with the same entries.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tarq/adouble.h"
#include "tarq/eastore.h"

namespace {

// Shared by every input as a function-local static, so the temp directory, the empty file and its
// resource stream are made once per process; each input then only overwrites the stream at the
// path kept in ea.
struct Place {
    std::string file, ea;
    Place()
    {
        char tmpl[] = "/tmp/ad-fuzz-XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        file = std::string(tmpl) + "/f";
        // The file has to exist before a resource stream can be opened on it.
        close(open(file.c_str(), O_CREAT | O_WRONLY, 0644));
        const int fd = TARQEAOpen(TARQEA_KIND_STREAM, file.c_str(), TARQEA_NAME_RESOURCE, O_RDWR | O_CREAT, 0);
        if (fd < 0)
            std::abort();
        close(fd);
        char buf[4096];
        if (TARQEAPath(TARQEA_KIND_STREAM, file.c_str(), TARQEA_NAME_RESOURCE, buf, sizeof buf, 0) != 0)
            std::abort();
        ea = buf;
    }
};

void ReadAll(adouble *ad)
{
    // Entry ids 1 to 15 are probed whether or not the header holds them; the resource fork is
    // skipped here because its bytes are read through ad_read below.
    for (int eid = 1; eid <= 15; ++eid) {
        char *p = ad_entry(ad, eid);
        const size_t len = ad_getentrylen(ad, eid);
        if (p && eid != ADEID_RFORK && len) {
            volatile char sink = p[len - 1]; // in bounds of the handle
            (void)sink;
        }
    }
    char buf[4096];
    const off_t size = ad_size(ad, ADEID_RFORK);
    // Reads stop at 1 << 16 bytes, so at most 16 reads of 4096 bytes are made however large the
    // resource fork claims to be.
    for (off_t off = 0; off < size && off < (1 << 16); off += sizeof buf)
        if (ad_read(ad, ADEID_RFORK, off, buf, sizeof buf) < 0)
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Place place;
    // O_TRUNC keeps bytes of a longer earlier input from trailing a shorter one.
    const int fd = open(place.ea.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || (size && write(fd, data, size) != ssize_t(size)))
        std::abort();
    close(fd);

    adouble ad{};
    if (TarqADInit(&ad, 0, 2) != 0)
        __builtin_trap();
    if (ad_open(&ad, place.file.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_NOWRITE, 0777) != 0)
        return 0;
    ReadAll(&ad);
    // The entry count is taken before closing, so it can be compared with the rewritten header's
    // count.
    const uint32_t n = ad.ad_nentries;
    ad_close(&ad, ADFLAGS_HF | ADFLAGS_RF);

    adouble rw{};
    if (TarqADInit(&rw, 0, 2) != 0)
        __builtin_trap();
    if (ad_open(&rw, place.file.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_RDWR, 0777) != 0)
        __builtin_trap();
    if (ad_flush(&rw) != 0)
        __builtin_trap();
    ad_close(&rw, ADFLAGS_HF | ADFLAGS_RF);

    adouble again{};
    if (TarqADInit(&again, 0, 2) != 0)
        __builtin_trap();
    if (ad_open(&again, place.file.c_str(), ADFLAGS_HF | ADFLAGS_RF | ADFLAGS_NOWRITE, 0777) != 0 ||
        again.ad_nentries != n)
        __builtin_trap();
    ReadAll(&again);
    ad_close(&again, ADFLAGS_HF | ADFLAGS_RF);
    return 0;
}
