/*
 * Turns the JSON text of one event into a MapEvent. read_map_event() parses the text, insists on
 * an event number and a text id, then branches on the number; a position must pass range checks
 * before its values become millionths. The result starts out invalid and gets another kind only
 * after the checks of its branch, so a refusal leaves it invalid.
 */
#include "map_event.h"

#include <json-c/json.h>

#include <cmath>

#include "json_read.h"
#include "json_text.h"
#include "utc_time.h"

namespace gps_map {

namespace {

constexpr int EVENT_POSITION = 12;
constexpr int EVENT_OUTRANGE = 96;
// Speeds and courses beyond this are no reading of a receiver (and would not fit millionths).
constexpr double MAX_MAGNITUDE = 1e9;

} // namespace

MapEvent read_map_event(const char *text, size_t len, std::string *refusal)
{
    MapEvent e;
    json_object *root = json_parse_text(text, len);
    // json_member() accepts a null object, so a failed parse or a missing "obj" ends up in the one
    // check below.
    json_object *ev = json_member(root, "event");
    json_object *obj = json_member(root, "obj");
    json_object *id = json_member(obj, "id");
    if (ev == nullptr || id == nullptr || !json_object_is_type(id, json_type_string)) {
        json_object_put(root);
        *refusal = "no \"event\" or no \"obj\".\"id\" text";
        return e;
    }
    // Copied by length, since the text belongs to root and is released at the end.
    e.id.assign(json_object_get_string(id), static_cast<size_t>(json_object_get_string_len(id)));
    e.event_time = json_object_get_int64(json_member(root, "time"));
    int kind = json_object_get_int(ev);
    if (kind == EVENT_POSITION) {
        // A Speed or Direction that is missing or no number keeps the 0 set here and refuses
        // nothing. At the bound, 1e9 becomes 1e15 millionths, which still fits int64_t.
        double lat = 0, lon = 0, speed = 0, course = 0;
        if (!json_number(obj, "Lat", &lat) || !json_number(obj, "Lon", &lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180) {
            *refusal = "no Lat or Lon number, or |Lat| > 90 || |Lon| > 180";
        } else if ((json_number(obj, "Speed", &speed) && std::fabs(speed) > MAX_MAGNITUDE) ||
                   (json_number(obj, "Direction", &course) && std::fabs(course) > MAX_MAGNITUDE)) {
            *refusal = "|Speed| > 1e9 || |Direction| > 1e9";
        } else {
            e.kind = MapEvent::Kind::position;
            // A latitude of -33.5 becomes -33500000.
            e.lat_e6 = to_e6(lat);
            e.lon_e6 = to_e6(lon);
            e.speed_e6 = to_e6(speed);
            e.course_e6 = to_e6(course);
            json_object *status = json_member(obj, "Status");
            e.status = status != nullptr ? json_object_get_int(status) : 0;
            json_object *time = json_member(obj, "Time");
            if (time != nullptr && json_object_is_type(time, json_type_string)) {
                e.fix_time = json_object_get_string(time);
                // A time that cannot be parsed stays as text with has_fix_time_s false; the event
                // still counts as a position.
                if (auto s = parse_fix_time(e.fix_time)) {
                    e.has_fix_time_s = true;
                    e.fix_time_s = *s;
                }
            }
        }
    } else if (kind == EVENT_OUTRANGE) {
        e.kind = MapEvent::Kind::outrange;
    } else {
        e.kind = MapEvent::Kind::other;
    }
    // Releases the members along with root, so none of the pointers above may be used after this.
    json_object_put(root);
    return e;
}

} // namespace gps_map
