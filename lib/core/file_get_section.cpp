// VLIBCFileGetSection: the pairs of one section of a section file, into a hash.
#include <fcntl.h>
#include <string>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

// Lines before the first header named `section` are skipped. From that header on, pairs go into
// the hash until the next line starting with '[' stops the read, so only the first section of that
// name is read.
extern "C" int VLIBCFileGetSection(const char *path, const char *section, SzHash **hash)
{
    if (!path || !section || !hash || !*hash) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    const std::string_view wanted(section);
    bool inside = false;
    std::string k, v;
    const int rc = ForEachFileLine(path, [&](std::string_view line, bool) {
        std::string_view name, key, value;
        if (!inside) {
            inside = ParseHeader(line, name) && name == wanted;
            return LineStep::Next;
        }
        if (!line.empty() && line[0] == '[')
            return LineStep::Stop;
        if (!SplitPair(line, key, value))
            return LineStep::Next;
        // The views are copied into strings because VLIBCSzHashSetValue takes zero-terminated C
        // strings, and the views point into the reader's buffer without a terminator.
        k.assign(key);
        v.assign(value);
        return VLIBCSzHashSetValue(hash, k.c_str(), v.c_str()) < 0 ? LineStep::Fail : LineStep::Next;
    });
    // The count is the hash's total after the read, so pairs already in *hash count too. A hash
    // holding 2 pairs that gains 3 new keys gives 5.
    return rc < 0 ? -1 : (*hash)->count;
}
