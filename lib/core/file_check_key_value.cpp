// VLIBCFileCheckKeyValue: whether a key of a flat file holds an expected value
// (case ignored), with a default for an absent key.
#include <strings.h>
#include <syslog.h>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

extern "C" int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int defaultValue)
{
    char value[512];
    int rc = VLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
    if (rc < 0) {
        VLIBC_LOG(LOG_DEBUG, "VLIBCFileGetKeyValue(%s) failed " VLIBC_ERR_FMT, path ? path : "(null)", VLIBC_ERR_ARGS);
        return 0;
    }
    if (rc == 0)
        return defaultValue;
    if (!expected) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return 0;
    }
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}
