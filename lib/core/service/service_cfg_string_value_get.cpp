// VLIBCServiceCfgStringValueGet: one top-level string of a service's combined
// configuration.
#include <cstring>

#include "service_internal.h"
#include "vlibc/error.h"
#include "vlibc/service.h"

using namespace vlibc::service;

extern "C" int VLIBCServiceCfgStringValueGet(const char *service, const char *key, char *buffer, int size)
{
    // A size of 1 is accepted and yields an empty string.
    if (!key || !buffer || size <= 0) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    JsonPtr root(VLIBCServiceCfgRootObjectGet(service));
    if (!root)
        return -1;
    json_object *value = nullptr;
    // An absent key returns 0 with the buffer untouched, and 1 only when the buffer was written.
    if (!json_object_object_get_ex(root.get(), key, &value))
        return 0;
    if (!json_object_is_type(value, json_type_string)) {
        VLIBC_SET_ERR(VLIBC_ERR_FORMAT);
        return -1;
    }
    const char *text = json_object_get_string(value);
    // Copies at most size-1 bytes and always terminates: "abcdef" with size 4 gives "abc".
    const size_t n = strnlen(text, static_cast<size_t>(size) - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return 1;
}
