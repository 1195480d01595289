// The JSON answers the pre-update hooks read: the local web API's KPTI
// setting and the peer's answer file. Both come from other programs (the
// peer's through a file in "/tmp/ha"), so any text must give a plain yes or
// no, never more.
#include <json-c/json.h>
#include <string>

#include "hooks_internal.h"

namespace hooks {

int ParseKptiSetting(const std::string &output, bool *enabled)
{
    json_object *root = json_tokener_parse(output.c_str());
    json_object *data = nullptr, *flag = nullptr;
    const bool ok = root != nullptr && json_object_is_type(root, json_type_object) &&
                    json_object_object_get_ex(root, "data", &data) && json_object_is_type(data, json_type_object) &&
                    json_object_object_get_ex(data, "enable_spectre_meltdown_mitigation", &flag) &&
                    json_object_is_type(flag, json_type_boolean);
    if (ok)
        *enabled = json_object_get_boolean(flag);
    json_object_put(root);
    return ok ? 0 : -1;
}

bool WebApiSucceeded(const std::string &answer)
{
    json_object *root = json_tokener_parse(answer.c_str());
    json_object *success = nullptr;
    const bool ok = root != nullptr && json_object_is_type(root, json_type_object) &&
                    json_object_object_get_ex(root, "success", &success) &&
                    json_object_is_type(success, json_type_boolean) && json_object_get_boolean(success);
    json_object_put(root);
    return ok;
}

} // namespace hooks
