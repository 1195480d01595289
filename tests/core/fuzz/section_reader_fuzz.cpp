// Section-file readers on arbitrary bytes: every section the enumeration
// names can be read, GetSectionValue agrees with GetSection key by key, and
// no buffer is overrun.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/szlist.h"

namespace {

// One folder per process, made on the first input; every input overwrites the same file.
std::string g_path;

void Fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_path.empty()) {
        char tmpl[] = "/tmp/section_reader_fuzz.XXXXXX";
        if (!mkdtemp(tmpl))
            Fail("mkdtemp");
        g_path = std::string(tmpl) + "/input.conf";
    }
    FILE *f = std::fopen(g_path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        Fail("cannot write the input file");
    // Inputs holding a zero byte are still read, so overruns show up, but the key-by-key
    // comparison below is skipped for them.
    const bool plainText = !std::memchr(data, 0, size);

    SzList *names = VLIBCSzListAlloc(512);
    int count = VLIBCFileEnumSection(g_path.c_str(), &names);
    // A failed enumeration, -1, leaves the count unchecked; the names already in the list are
    // still read.
    if (count >= 0 && count != names->count)
        Fail("EnumSection count");
    // At most 16 sections, and below at most 16 keys, per input bound the work.
    for (int i = 0; i < names->count && i < 16; ++i) {
        const std::string name = VLIBCSzListGet(names, i);
        SzHash *hash = VLIBCSzHashCreate(512);
        int pairs = VLIBCFileGetSection(g_path.c_str(), name.c_str(), &hash);
        // The returned count must equal the pairs held, and EnumKey must list the same number of
        // keys.
        if (pairs < 0 || pairs != hash->count)
            Fail("GetSection count");
        SzList *keys = VLIBCSzListAlloc(512);
        if (VLIBCSzHashEnumKey(hash, &keys) != pairs)
            Fail("EnumKey count");
        for (int bufSize : {1, 4, 4096}) {
            // Exactly bufSize bytes on the heap, so an overrun is a sanitizer report.
            std::vector<char> buf(static_cast<size_t>(bufSize));
            if (pairs == 0) {
                // A section with no pairs, like [empty] in the section test, must be refused with
                // VLIBC_ERR_SECTION.
                if (VLIBCFileGetSectionValue(g_path.c_str(), name.c_str(), "k", buf.data(), bufSize) != -1 ||
                    VLIBCErrGet() != VLIBC_ERR_SECTION)
                    Fail("empty section not reported");
                continue;
            }
            for (int k = 0; k < keys->count && k < 16; ++k) {
                const char *key = VLIBCSzListGet(keys, k);
                int rc = VLIBCFileGetSectionValue(g_path.c_str(), name.c_str(), key, buf.data(), bufSize);
                if (!plainText)
                    continue;
                if (rc != 0)
                    Fail("key of GetSection not found by GetSectionValue");
                const std::string want = VLIBCSzHashGetValue(hash, key);
                // The value must fit with its terminator and equal the first bufSize-1 bytes of
                // GetSection's value; with bufSize 1 both sides are empty.
                if (std::strlen(buf.data()) >= static_cast<size_t>(bufSize) ||
                    want.compare(0, static_cast<size_t>(bufSize) - 1, buf.data()) != 0)
                    Fail("GetSectionValue disagrees with GetSection");
            }
        }
        VLIBCSzListFree(keys);
        VLIBCSzHashFree(hash);
    }
    VLIBCSzListFree(names);
    return 0;
}
