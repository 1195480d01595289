// VLIBCServiceIsPackage: whether a service's configuration marks it as a
// package's (`is_package` exactly "yes").
#include <cstring>

#include "service_internal.h"
#include "vlibc/service.h"

using namespace vlibc::service;

extern "C" int VLIBCServiceIsPackage(const char *service)
{
    JsonPtr root(VLIBCServiceCfgRootObjectGet(service));
    if (!root)
        return 0;
    json_object *value = nullptr;
    if (!json_object_object_get_ex(root.get(), "is_package", &value) || !json_object_is_type(value, json_type_string))
        return 0;
    // Exactly "yes": "Yes" or "yes " do not make a package.
    return strcmp(json_object_get_string(value), "yes") == 0 ? 1 : 0;
}
