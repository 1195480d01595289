// Flat-file readers on arbitrary bytes: the value length reported must match
// what lands in the buffer, nothing may be written past it, the line reader
// must hand back exactly the file's bytes, and a key just set reads back.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/szlist.h"
#include "vlibc/sys_seam.h"

namespace {

std::string g_path;

void Fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void WriteInput(const uint8_t *data, size_t size)
{
    FILE *f = std::fopen(g_path.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        Fail("cannot write the input file");
}

void CheckGet(const char *key, int size, int flags)
{
    // Exactly `size` bytes on the heap, so any overflow is an ASan report.
    std::vector<char> buf(static_cast<size_t>(size));
    char *p = size ? buf.data() : nullptr;
    VLIBCErrSet(0, nullptr, 0);
    int rc = VLIBCFileGetKeyValue(g_path.c_str(), key, p, size, flags);
    if (rc > 0) {
        if (rc > size || std::strlen(p) + 1 != static_cast<size_t>(rc))
            Fail("result is not strlen + 1 within the buffer");
    } else if (rc == 0) {
        if (VLIBCErrGet() != VLIBC_ERR_NOT_FOUND)
            Fail("absent key without 0x2000");
    } else if (VLIBCErrGet() != VLIBC_ERR_BUF_SMALL) {
        Fail("unexpected failure code");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_path.empty()) {
        char tmpl[] = "/tmp/kv_reader_fuzz.XXXXXX";
        if (!mkdtemp(tmpl))
            Fail("mkdtemp");
        g_path = std::string(tmpl) + "/input.conf";
        // Durability is not under test here; fsync would only slow fuzzing.
        vlibcSys.fsync = [](int) { return 0; };
    }
    WriteInput(data, size);

    // Keys: fixed ones plus the input's own first key, so matches happen.
    std::string own(reinterpret_cast<const char *>(data), size);
    own = own.substr(0, std::min(own.find('='), own.find('\n')));
    own = own.c_str(); // up to a zero byte
    char trimmed[256];
    std::string ownTrimmed = own.substr(0, sizeof trimmed - 1);
    std::strcpy(trimmed, ownTrimmed.c_str());
    VLIBCStrTrimSpace(trimmed, nullptr);
    const char *keys[] = {"k", "key", "#k", "", trimmed};
    for (const char *key : keys)
        for (int bufSize : {0, 1, 2, 9, 4096})
            for (int flags : {0, VLIBC_KV_FLAG_LAST_MATCH})
                CheckGet(key, bufSize, flags);
    (void)VLIBCFileCheckKeyValue(g_path.c_str(), trimmed, "yes", 2); // any answer; it must not crash

    // The lines read back are the file, in pieces of at most 1023 bytes.
    if (!std::memchr(data, 0, size)) {
        SzList *list = VLIBCSzListAlloc(512);
        if (VLIBCFileReadLines(g_path.c_str(), &list) != 0)
            Fail("ReadLines failed");
        std::string joined;
        for (int i = 0; i < list->count; ++i) {
            const char *piece = VLIBCSzListGet(list, i);
            size_t len = std::strlen(piece);
            if (len == 0 || len > 1023)
                Fail("ReadLines piece length");
            joined += piece;
        }
        if (joined != std::string(reinterpret_cast<const char *>(data), size))
            Fail("ReadLines lost or changed bytes");
        VLIBCSzListFree(list);
    }

    // Whatever the file held, a key just set reads back as set.
    if (VLIBCFileSetKeyValue(g_path.c_str(), "fuzzkey", "fuzz value", nullptr) != 1)
        Fail("SetKeyValue failed");
    char value[32];
    if (VLIBCFileGetKeyValue(g_path.c_str(), "fuzzkey", value, sizeof value, 0) != 11 ||
        std::strcmp(value, "fuzz value") != 0)
        Fail("set value does not read back");
    return 0;
}
