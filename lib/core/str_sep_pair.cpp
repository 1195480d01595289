// VLIBCStrSepPair: splits a pair line into its trimmed key and value.
#include <string>

#include "file_util.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

using namespace vlibc::detail;

extern "C" int VLIBCStrSepPair(const char *line, SzList **list)
{
    std::string_view key, value;
    if (!line || !list || !*list || !SplitPair(line, key, value)) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    std::string k(key), v(value);
    if (VLIBCSzListPush(list, k.c_str()) < 0 || VLIBCSzListPush(list, v.c_str()) < 0)
        return -1;
    return 0;
}
