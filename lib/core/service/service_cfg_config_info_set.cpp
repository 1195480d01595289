// VLIBCServiceCfgConfigInfoSet: writes one list item of a service to the
// override or runtime file it belongs to (temporary file and rename).
#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "service_internal.h"
#include "vlibc/atomic_rewrite.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/service.h"

using namespace vlibc::service;

namespace {

// Creates a folder and its parents with mode 0755; an existing folder is fine.
int TARQFSMkdirP(const std::string &dir)
{
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            VLIBC_SET_ERR(0x8300);
            return -1;
        }
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        VLIBC_SET_ERR(0x8300);
        return -1;
    }
    return 0;
}

// Writes the object as indented JSON through the atomic rewrite, so readers
// never see a partial file.
int WriteJsonFile(const std::string &path, json_object *obj)
{
    const char *text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY);
    if (!text) {
        VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
        return -1;
    }
    const int rc = VLIBCAtomicRewriteWith(path.c_str(), 0, 0644, [&](VLIBCAtomicFile *out) {
        return VLIBCAtomicFileWriteStr(out, text) == 0 && VLIBCAtomicFileWriteStr(out, "\n") == 0 ? 0 : -1;
    });
    return rc == 1 ? 0 : -1;
}

} // namespace

extern "C" int VLIBCServiceCfgConfigInfoSet(const char *service, int flag, const SzList *list)
{
    const ItemRow *first = nullptr;
    for (const ItemRow &row : kItems)
        if ((row.flag & flag) && !first)
            first = &row;
    if (!first || !list || !ValidName(service)) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    JsonPtr root = LoadOptional(service, first->writtenTo);
    if (!root) {
        VLIBC_LOG_ERR("Failed to get json object for set service config info");
        return -1;
    }
    for (const ItemRow &row : kItems) {
        if (!(row.flag & flag))
            continue;
        json_object *parent = root.get();
        if (row.parent) {
            if (!json_object_object_get_ex(root.get(), row.parent, &parent) ||
                !json_object_is_type(parent, json_type_object)) {
                parent = json_object_new_object();
                if (!parent || json_object_object_add(root.get(), row.parent, parent) != 0) {
                    VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
                    return -1;
                }
            }
        }
        json_object_object_del(parent, row.key);
        if (list->count == 0)
            continue;
        json_object *array = json_object_new_array();
        if (!array) {
            VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
            return -1;
        }
        for (int i = 0; i < list->count; ++i)
            json_object_array_add(array, json_object_new_string(VLIBCSzListGet(list, i)));
        if (json_object_object_add(parent, row.key, array) != 0) {
            json_object_put(array);
            VLIBC_SET_ERR(VLIBC_ERR_NOMEM);
            return -1;
        }
    }
    const std::string path = ServicePath(service, first->writtenTo);
    const std::string dir = path.substr(0, path.rfind('/'));
    if (TARQFSMkdirP(dir) != 0) {
        VLIBC_LOG_ERR("TARQFSMkdirP(%s) failed. " VLIBC_ERR_FMT " (%m)", dir.c_str(), VLIBC_ERR_ARGS);
        return -1;
    }
    // A folder where the file belongs could never be replaced: renaming the
    // new file over it is the step that fails, so the record names that step
    // (0x2800) rather than the atomic rewrite's own refusal of a folder target.
    if (struct stat st; stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        VLIBC_SET_ERR(VLIBC_ERR_RENAME);
        return -1;
    }
    if (WriteJsonFile(path, root.get()) != 0)
        return -1;
    if (chmod(path.c_str(), 0644) != 0)
        VLIBC_LOG_ERR("Fail to chmod [%s]. errno=%m", path.c_str());
    return 0;
}
