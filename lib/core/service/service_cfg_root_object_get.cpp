// VLIBCServiceCfgRootObjectGet: a service's combined configuration: the
// definition, then the override and the runtime file key by key.
#include <sys/stat.h>

#include "service_internal.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/service.h"

using namespace vlibc::service;

namespace {

// Copies every top-level key of `from` into `into`, replacing a key of the
// same name whole.
void MergeTopLevel(json_object *into, json_object *from)
{
    json_object_object_foreach(from, key, value) { json_object_object_add(into, key, json_object_get(value)); }
}

} // namespace

extern "C" struct json_object *VLIBCServiceCfgRootObjectGet(const char *service)
{
    if (!ValidName(service))
        return nullptr;
    const std::string path = ServicePath(service, kDefinition);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        VLIBC_LOG_ERR("service config for service [%s] is not exist", service);
        VLIBC_SET_ERR(VLIBC_ERR_NOT_FOUND);
        return nullptr;
    }
    JsonPtr root = LoadValidDefinition(path);
    if (!root) {
        VLIBC_LOG_ERR("Failed to validate service file [%s]", path.c_str());
        return nullptr;
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        VLIBC_LOG_ERR("Incorrect object format on service [%s]", service);
        VLIBC_SET_ERR(VLIBC_ERR_FORMAT);
        return nullptr;
    }
    for (FileType type : {kOverride, kRuntime}) {
        JsonPtr extra = LoadOptional(service, type);
        if (!extra)
            return nullptr;
        MergeTopLevel(root.get(), extra.get());
    }
    return root.release();
}
