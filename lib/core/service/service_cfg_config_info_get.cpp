// VLIBCServiceCfgConfigInfoGet: the strings of one list item of a service's
// combined configuration.
#include "service_internal.h"
#include "vlibc/error.h"
#include "vlibc/service.h"

using namespace vlibc::service;

// The flag may select several items at once: 0x003 picks both volume and share, while 0 or bits
// matching no row fail with 0x0D00 semantics of a bad parameter. The list must already exist, and
// found strings are appended to it.
extern "C" int VLIBCServiceCfgConfigInfoGet(const char *service, int flag, SzList **list)
{
    bool known = false;
    for (const ItemRow &row : kItems)
        known = known || (row.flag & flag);
    if (!known || !list || !*list) {
        VLIBC_SET_ERR(VLIBC_ERR_BAD_PARAM);
        return -1;
    }
    JsonPtr root(VLIBCServiceCfgRootObjectGet(service));
    if (!root)
        return -1;
    for (const ItemRow &row : kItems) {
        if (!(row.flag & flag))
            continue;
        json_object *parent = root.get();
        // A missing parent object means the item is simply not set and is skipped, but a parent
        // that exists and is not an object fails the whole call.
        if (row.parent && !json_object_object_get_ex(root.get(), row.parent, &parent))
            continue;
        if (!json_object_is_type(parent, json_type_object)) {
            VLIBC_SET_ERR(VLIBC_ERR_FORMAT);
            return -1;
        }
        json_object *array = nullptr;
        if (!json_object_object_get_ex(parent, row.key, &array) || !json_object_is_type(array, json_type_array))
            continue;
        const size_t n = json_object_array_length(array);
        for (size_t i = 0; i < n; ++i) {
            json_object *elem = json_object_array_get_idx(array, i);
            if (!json_object_is_type(elem, json_type_string))
                continue;
            const char *text = json_object_get_string(elem);
            // A text already in the list is not pushed again, whether it came from an earlier call
            // or another selected row. So 0x00C lists a job named in both upstart and sysv only
            // once.
            if (VLIBCSzListFind(*list, text) >= 0)
                continue;
            // On a failed push, the strings added so far stay in the list.
            if (VLIBCSzListPush(list, text) < 0)
                return -1;
        }
    }
    return 0;
}
