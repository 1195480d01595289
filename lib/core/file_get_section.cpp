// VLIBCFileGetSection: the pairs of one section of a section file, into a hash.
#include <fcntl.h>
#include <string>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

extern "C" int VLIBCFileGetSection(const char *path, const char *section, SzHash **hash)
{
    if (!path || !section || !hash || !*hash) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    Fd fd(vlibcSys.open(path, O_RDONLY | O_CLOEXEC, 0));
    if (!fd.ok()) {
        VLIBC_SET_ERR(VLIBC_ERR_OPEN);
        return -1;
    }
    const std::string_view wanted(section);
    LineReader reader(fd.get());
    std::string_view line, name, key, value;
    bool hasLf = false;
    bool inside = false;
    std::string k, v;
    int rc;
    while ((rc = reader.Next(line, hasLf)) > 0) {
        if (!inside) {
            inside = ParseHeader(line, name) && name == wanted;
            continue;
        }
        if (!line.empty() && line[0] == '[')
            break;
        if (!SplitPair(line, key, value))
            continue;
        k.assign(key);
        v.assign(value);
        if (VLIBCSzHashSetValue(hash, k.c_str(), v.c_str()) < 0)
            return -1;
    }
    if (rc < 0) {
        VLIBC_SET_ERR(VLIBC_ERR_READ);
        return -1;
    }
    return (*hash)->count;
}
