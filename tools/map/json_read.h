// Parsing a text and reading the members of the JSON object (json-c) the way the map's sources
// need them.
#pragma once

#include <json-c/json.h>

#include <cmath>
#include <cstddef>

namespace gps_map {

// The JSON value of text[0, len) (no NUL needed), or nullptr; the caller puts it.
inline json_object *json_parse_text(const char *text, size_t len)
{
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr) {
        return nullptr;
    }
    json_object *root = json_tokener_parse_ex(tok, text, static_cast<int>(len));
    json_tokener_free(tok);
    return root;
}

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
