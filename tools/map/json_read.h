// Reading the members of a parsed JSON object (json-c) the way the map's sources need them.
#pragma once

#include <json-c/json.h>

#include <cmath>

namespace gps_map {

// The member, or nullptr when o is null or has none.
inline json_object *json_member(json_object *o, const char *key)
{
    json_object *v = nullptr;
    return o != nullptr && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// A member that is a finite number (integer or not) into *out; false otherwise.
inline bool json_number(json_object *o, const char *key, double *out)
{
    json_object *v = json_member(o, key);
    if (v == nullptr || !(json_object_is_type(v, json_type_double) || json_object_is_type(v, json_type_int))) {
        return false;
    }
    *out = json_object_get_double(v);
    return std::isfinite(*out);
}

} // namespace gps_map
