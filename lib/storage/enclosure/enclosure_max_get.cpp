// TARQEnclosureMaxGet: how many expansion units the model supports.
#include <cstdlib>

#include "storage/enclosure.h"
#include "vlibc/file.h"

extern "C" int TARQEnclosureMaxGet(void)
{
    char value[32] = "";
    if (VLIBCFileGetKeyValue("/etc.defaults/tarqinfo.conf", TARQ_ENCLOSURE_MAX_KEY, value, sizeof value, 0) <= 0)
        return 0;
    return atoi(value);
}
