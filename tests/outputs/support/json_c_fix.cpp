/*
 * Builds reference JSON texts with json-c itself, one for a whole fix and one for a lone double,
 * to compare other writers against. Each function builds an object, copies its text and releases
 * the object.
 */
#include "json_c_fix.h"

#include <json-c/json.h>

namespace gps_test {

std::string json_c_fix_text(const gps_fix_json_fields &f)
{
    json_object *obj = json_object_new_object();
    // The order of these calls is the order of the keys in the text. Each add hands the value over
    // to obj, so the single put below frees them all.
    json_object_object_add(obj, "host_id", json_object_new_string(f.host_id));
    json_object_object_add(obj, "longitude", json_object_new_double(f.longitude));
    json_object_object_add(obj, "latitude", json_object_new_double(f.latitude));
    json_object_object_add(obj, "status", json_object_new_int(f.status));
    json_object_object_add(obj, "speed", json_object_new_double(f.speed));
    json_object_object_add(obj, "direction", json_object_new_double(f.direction));
    json_object_object_add(obj, "altitude", json_object_new_double(f.altitude));
    json_object_object_add(obj, "time", json_object_new_string(f.time));
    std::size_t len = 0;
    const char *text = json_object_to_json_string_length(obj, JSON_C_TO_STRING_SPACED, &len);
    // The text belongs to obj and must be copied before the put.
    std::string copy(text, len);
    json_object_put(obj);
    return copy;
}

std::string json_c_number_text(double value)
{
    // An integral value keeps a fraction: 90 gives "90.0".
    json_object *obj = json_object_new_double(value);
    std::size_t len = 0;
    const char *text = json_object_to_json_string_length(obj, JSON_C_TO_STRING_PLAIN, &len);
    std::string copy(text, len);
    json_object_put(obj);
    return copy;
}

} // namespace gps_test
