// Validation of service definitions and the JSON file loaders.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "service_internal.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/fd.h"

namespace vlibc::service {
namespace {

// The key is looked up in the named parent object, or in the root when parent is null. Keys absent
// from the table are never checked.
struct Rule {
    const char *key;
    const char *parent;
    json_type type;
    bool required;
};

// Checked in this order; the first failing rule decides the log line.
constexpr Rule kRules[] = {
    {"service_name", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_tarqservice", nullptr, json_type_array, false},
    {"conflict_tarqservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// A missing parent skips its optional rules, but fails a required one. A parent present with a
// non-object value fails even for optional keys: "required_resource": 5 fails at the volume rule.
bool CheckRules(json_object *root)
{
    for (const Rule &r : kRules) {
        json_object *parent = root;
        if (r.parent) {
            if (!json_object_object_get_ex(root, r.parent, &parent)) {
                if (!r.required)
                    continue;
                VLIBC_LOG_ERR("required object [%s] is not exist", r.parent);
                return false;
            }
            if (!json_object_is_type(parent, json_type_object)) {
                VLIBC_LOG_ERR("[%s] is not a json type object", r.parent);
                return false;
            }
        }
        json_object *value = nullptr;
        if (!json_object_object_get_ex(parent, r.key, &value)) {
            if (!r.required)
                continue;
            VLIBC_LOG_ERR("required key [%s] not exist", r.key);
            return false;
        }
        if (!json_object_is_type(value, r.type)) {
            VLIBC_LOG_ERR("[%s] json type is not correct", r.key);
            return false;
        }
        // Applies to optional keys too: "sysv": [] rejects the whole definition.
        if (r.type == json_type_array && json_object_array_length(value) == 0) {
            VLIBC_LOG_ERR("[%s] json array is empty", r.key);
            return false;
        }
    }
    return true;
}

// kMissing is returned only when open fails with ENOENT. Every other open or read failure is
// kError.
enum class ReadResult { kOk, kMissing, kError };

// Reads a whole file; the service files are small JSON documents.
ReadResult ReadFile(const std::string &path, std::string &out)
{
    const vlibc::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok())
        return errno == ENOENT ? ReadResult::kMissing : ReadResult::kError;
    out.clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = vlibc::ReadSome(fd.get(), buf, sizeof buf);
        // The partial text in out is left behind, and callers do not use it on kError.
        if (n < 0)
            return ReadResult::kError; // the owner's close keeps errno
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return ReadResult::kOk;
}

// Parses a whole text as one JSON value; trailing garbage makes it invalid.
JsonPtr Parse(const std::string &text)
{
    // The tokener takes an int length, so longer text is refused rather than truncated.
    if (text.size() > INT_MAX)
        return nullptr;
    json_tokener *tok = json_tokener_new();
    if (!tok)
        return nullptr;
    JsonPtr obj(json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size())));
    // An incomplete value such as "{" does not end in success and is rejected. char_offset marks
    // where the value ended: in "{} x", parsing stops after "{}" and the 'x' makes the text
    // invalid.
    bool ok = obj && json_tokener_get_error(tok) == json_tokener_success;
    if (ok) {
        // Only whitespace may follow the value.
        for (size_t i = tok->char_offset; i < text.size(); ++i)
            if (!strchr(" \t\r\n", text[i])) {
                ok = false;
                break;
            }
    }
    json_tokener_free(tok);
    // On failure the JsonPtr frees any parsed value.
    return ok ? std::move(obj) : nullptr;
}

} // namespace

bool ValidName(const char *service)
{
    // Rejects null, empty, any '/', "." and ".."; every other name passes, such as "a..b".
    if (!service || !*service || strchr(service, '/') || !strcmp(service, ".") || !strcmp(service, "..")) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return false;
    }
    return true;
}

std::string ServicePath(const char *service, FileType type)
{
    // kPathFormats[type] is "<folder>/%s.cfg".
    const std::string_view format = kPathFormats[type];
    // Drops the trailing "%s.cfg" (6 characters) and appends the name: kOverride with "nfs" gives
    // "/usr/tarq/etc/tarqservice.override/nfs.cfg". The name itself is not checked here.
    return std::string(format.substr(0, format.size() - 6)) + service + ".cfg";
}

JsonPtr LoadValidDefinition(const std::string &path)
{
    std::string text;
    // Read outcomes map to records: missing gives 0x0700, other failures give VLIBC_ERR_SYSCALL.
    switch (ReadFile(path, text)) {
    case ReadResult::kMissing:
        VLIBC_SET_ERR(0x0700);
        return nullptr;
    case ReadResult::kError:
        VLIBC_SET_ERR(VLIBC_ERR_SYSCALL);
        return nullptr;
    case ReadResult::kOk:
        break;
    }
    JsonPtr root = Parse(text);
    if (!root) {
        VLIBC_LOG_ERR("[%s] is not a json format file.", path.c_str());
        VLIBC_SET_ERR(VLIBC_ERR_FORMAT);
        return nullptr;
    }
    // CheckRules has already logged which rule failed. This only adds the file and the record.
    if (!CheckRules(root.get())) {
        VLIBC_LOG_ERR("[%s] CheckFromat failed", path.c_str());
        VLIBC_SET_ERR(VLIBC_ERR_FORMAT);
        return nullptr;
    }
    return root;
}

JsonPtr LoadOptional(const char *service, FileType type)
{
    const std::string path = ServicePath(service, type);
    std::string text;
    // Missing, unreadable or unparseable files are all treated as empty. Unparseable text stays on
    // disk; only a file that parses to a non-object is deleted.
    if (ReadFile(path, text) == ReadResult::kOk) {
        JsonPtr obj = Parse(text);
        if (obj && json_object_is_type(obj.get(), json_type_object))
            return obj;
        if (obj) {
            VLIBC_LOG_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]", service,
                          static_cast<int>(type), path.c_str());
            // The unlink result is ignored, and the object still counts as empty.
            unlink(path.c_str());
        }
    }
    // The caller owns the returned object, and the write path fills it and saves it back.
    JsonPtr empty(json_object_new_object());
    if (!empty)
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
    return empty;
}

} // namespace vlibc::service
