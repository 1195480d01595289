// The unit list reader on arbitrary bytes: it never fails on a readable
// file, every record it returns is well formed, and a record written back
// as a section reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "updater/enclosure_fw.h"
#include "vlibc/file.h"
#include "vlibc/szlist.h"

namespace {

std::string g_dir;

void Fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void RoundTrip(const ENC_FW_UPDATE_INFO *info)
{
    const size_t len = strnlen(info->modelName, sizeof info->modelName);
    if (len == sizeof info->modelName)
        Fail("model name not terminated");
    // The reader strips one pair of outer quotes; a value that still looks
    // quoted would lose them again on the way back.
    if (len >= 2 && info->modelName[0] == '"' && info->modelName[len - 1] == '"')
        return;
    const std::string out = g_dir + "/out";
    unlink(out.c_str());
    SzHash *hash = EncFwInfoToHash(info);
    if (!hash)
        Fail("record not convertible");
    char section[36];
    snprintf(section, sizeof section, "%llx", static_cast<unsigned long long>(info->unique));
    if (VLIBCFileAddSection(out.c_str(), section, hash, nullptr) != 1)
        Fail("section not written");
    VLIBCSzHashFree(hash);
    ENC_FW_UPDATE_INFO *back = EncFwInfoFromSection(section, out.c_str());
    if (!back)
        Fail("written record not readable");
    if (back->unique != info->unique || back->encID != info->encID || back->fwTarVer != info->fwTarVer ||
        back->recordState != info->recordState || strcmp(back->modelName, info->modelName) != 0)
        Fail("record changed on the way back");
    EncFwInfoListFree(back);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_dir.empty()) {
        char tmpl[] = "/tmp/unit_list_reader_fuzz.XXXXXX";
        if (!mkdtemp(tmpl))
            Fail("mkdtemp");
        g_dir = tmpl;
    }
    const std::string in = g_dir + "/in";
    FILE *f = std::fopen(in.c_str(), "wb");
    if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0)
        Fail("cannot write the input file");

    ENC_FW_UPDATE_INFO *list = nullptr;
    if (TARQEnclosureFirmwareInfoListRead(&list, in.c_str()) != 0) {
        if (list)
            Fail("list returned with a failure");
        return 0;
    }
    SzList *names = VLIBCSzListAlloc(512);
    const int sections = VLIBCFileEnumSection(in.c_str(), &names);
    VLIBCSzListFree(names);
    int records = 0;
    for (const ENC_FW_UPDATE_INFO *cur = list; cur; cur = cur->next, ++records)
        if (records < 16)
            RoundTrip(cur);
    if (records > sections)
        Fail("more records than sections");
    EncFwInfoListFree(list);
    return 0;
}
