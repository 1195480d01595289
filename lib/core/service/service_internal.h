// Shared pieces of the service configuration store: file locations, the
// validation and list-item tables, and the JSON loaders.
#pragma once

#include <json-c/json.h>

#include <memory>
#include <string>

namespace vlibc::service {

inline constexpr const char *kDefinitionDir = "/usr/tarq/etc/tarqservice.d";
inline constexpr const char *kErrorDir = "/usr/tarq/etc/tarqservice.d/error";
inline constexpr const char *kPathFormats[3] = {
    "/usr/tarq/etc/tarqservice.d/%s.cfg",
    "/usr/tarq/etc/tarqservice.override/%s.cfg",
    "/run/tarqservice/service/%s.cfg",
};

enum FileType { kDefinition = 0, kOverride = 1, kRuntime = 2 };

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

struct ItemRow {
    int flag;
    const char *key;
    const char *parent; // nullptr: the root object
    FileType writtenTo;
};

inline constexpr ItemRow kItems[] = {
    {0x001, "volume", "required_resource", kOverride},
    {0x002, "share", "required_resource", kOverride},
    {0x080, "custom", nullptr, kRuntime},
    {0x004, "upstart", "init_job_map", kOverride},
    {0x008, "sysv", "init_job_map", kOverride},
    {0x010, "required_tarqservice", nullptr, kOverride},
    {0x020, "conflict_tarqservice", nullptr, kOverride},
    {0x040, "firewall_section_map", nullptr, kOverride},
    {0x100, "request_service", nullptr, kOverride},
};

// True (and the record untouched) for a usable service name; otherwise sets
// 0x0D00. Names become file names, so nothing that could leave the folder passes.
bool ValidName(const char *service);

// Path of a service's file of the given type.
std::string ServicePath(const char *service, FileType type);

// Reads and validates a definition file. Null with the record set when the
// file is unreadable (0x0700 missing, 0x8100 other), not JSON or invalid (0x4000).
JsonPtr LoadValidDefinition(const std::string &path);

// Loads an override or runtime file alone: missing or unparseable gives an
// empty object; a parsed non-object is deleted and counts as empty. Null only
// when no object could be allocated (0x0200).
JsonPtr LoadOptional(const char *service, FileType type);

} // namespace vlibc::service
