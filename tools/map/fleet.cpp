#include "fleet.h"

#include <json-c/json.h>

#include <cmath>

namespace gps_map {

namespace {

constexpr int EVENT_POSITION = 12;
constexpr int EVENT_OUTRANGE = 96;

std::string text_of(json_object *o)
{
    std::string s = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(o);
    return s;
}

json_object *member(json_object *o, const char *key)
{
    json_object *v = nullptr;
    return o != nullptr && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

bool number(json_object *o, const char *key, double *out)
{
    json_object *v = member(o, key);
    if (v == nullptr || !(json_object_is_type(v, json_type_double) || json_object_is_type(v, json_type_int))) {
        return false;
    }
    *out = json_object_get_double(v);
    return std::isfinite(*out);
}

// Six decimals, as the event carries them: the page shows what was sent, not a rounding of it.
json_object *six_decimals(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return json_object_new_double_s(v, buf);
}

} // namespace

Fleet::Device *Fleet::device(const std::string &id, std::string *refusal)
{
    auto it = devices_.find(id);
    if (it != devices_.end()) {
        return &it->second;
    }
    if (devices_.size() >= limits_.max_devices) {
        ++counters_.refused_devices;
        *refusal = "devices >= max_devices";
        return nullptr;
    }
    return &devices_[id];
}

std::string Fleet::device_json(const std::string &id, const Device &d, Clock::time_point now,
                               bool with_track) const
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "id", json_object_new_string(id.c_str()));
    json_object_object_add(o, "has_fix", json_object_new_boolean(d.has_fix));
    if (d.has_fix) {
        json_object_object_add(o, "lat", six_decimals(d.lat));
        json_object_object_add(o, "lon", six_decimals(d.lon));
        json_object_object_add(o, "speed", six_decimals(d.speed));
        json_object_object_add(o, "course", six_decimals(d.course));
        json_object_object_add(o, "status", json_object_new_int(d.status));
        json_object_object_add(o, "time", json_object_new_string(d.fix_time.c_str()));
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - d.received).count();
        json_object_object_add(o, "age", json_object_new_int64(age));
    }
    json_object_object_add(o, "quiet", json_object_new_boolean(d.quiet));
    json_object_object_add(o, "outrange", json_object_new_int64(static_cast<int64_t>(d.outrange)));
    if (d.outrange > 0) {
        json_object_object_add(o, "outrange_time", json_object_new_int64(d.last_outrange_time));
    }
    if (with_track) {
        json_object *t = json_object_new_array();
        for (const Point &p : d.track) {
            json_object *pt = json_object_new_array();
            json_object_array_add(pt, six_decimals(p.lat));
            json_object_array_add(pt, six_decimals(p.lon));
            json_object_array_add(t, pt);
        }
        json_object_object_add(o, "track", t);
    }
    return text_of(o);
}

std::optional<std::string> Fleet::apply(const std::string &data_json, Clock::time_point now, std::string *refusal)
{
    std::string ignored;
    if (refusal == nullptr) {
        refusal = &ignored;
    }
    json_object *root = json_tokener_parse(data_json.c_str());
    json_object *ev = member(root, "event");
    json_object *obj = member(root, "obj");
    json_object *id_obj = member(obj, "id");
    std::optional<std::string> message;
    if (ev == nullptr || id_obj == nullptr || !json_object_is_type(id_obj, json_type_string)) {
        json_object_put(root);
        std::lock_guard<std::mutex> lock(mu_);
        ++counters_.invalid_events;
        *refusal = "no \"event\" or no \"obj\".\"id\" text";
        return message;
    }
    std::string id = json_object_get_string(id_obj);
    int kind = json_object_get_int(ev);
    std::lock_guard<std::mutex> lock(mu_);
    if (kind == EVENT_POSITION) {
        double lat = 0, lon = 0, speed = 0, course = 0;
        json_object *time = member(obj, "Time");
        if (!number(obj, "Lat", &lat) || !number(obj, "Lon", &lon) || std::fabs(lat) > 90 || std::fabs(lon) > 180) {
            ++counters_.invalid_events;
            *refusal = "no Lat or Lon number, or |Lat| > 90 || |Lon| > 180";
        } else if (Device *d = device(id, refusal)) {
            number(obj, "Speed", &speed);
            number(obj, "Direction", &course);
            d->has_fix = true;
            d->lat = lat;
            d->lon = lon;
            d->speed = speed;
            d->course = course;
            d->status = json_object_get_int(member(obj, "Status"));
            d->fix_time = time != nullptr ? json_object_get_string(time) : "";
            d->received = now;
            d->quiet = false;
            d->track.push_back({lat, lon});
            while (d->track.size() > limits_.track_points) {
                d->track.pop_front();
            }
            ++counters_.events;
            message = "{\"type\":\"fix\",\"device\":" + device_json(id, *d, now, false) + "}";
        }
    } else if (kind == EVENT_OUTRANGE) {
        int64_t t = json_object_get_int64(member(root, "time"));
        if (Device *d = device(id, refusal)) {
            ++d->outrange;
            d->last_outrange_time = t;
            outrange_.push_back({id, t});
            while (outrange_.size() > limits_.outrange_kept) {
                outrange_.pop_front();
            }
            ++counters_.outrange;
            message = "{\"type\":\"outrange\",\"device\":" + device_json(id, *d, now, false) + "}";
        }
    } else {
        ++counters_.invalid_events;
        *refusal = "event is neither 12 nor 96";
    }
    json_object_put(root);
    return message;
}

std::vector<std::string> Fleet::sweep(Clock::time_point now)
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (auto &[id, d] : devices_) {
        if (d.has_fix && !d.quiet && now - d.received >= limits_.quiet_after) {
            d.quiet = true;
            out.push_back("{\"type\":\"quiet\",\"device\":" + device_json(id, d, now, false) + "}");
        }
    }
    return out;
}

std::string Fleet::set_link(const std::string &state)
{
    json_object *o = json_object_new_object();
    json_object_object_add(o, "type", json_object_new_string("link"));
    json_object_object_add(o, "state", json_object_new_string(state.c_str()));
    std::lock_guard<std::mutex> lock(mu_);
    link_ = state;
    return text_of(o);
}

std::string Fleet::snapshot(Clock::time_point now) const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::string s = "{\"type\":\"snapshot\",\"track_points\":" + std::to_string(limits_.track_points) +
                    ",\"quiet_after\":" + std::to_string(limits_.quiet_after.count()) +
                    ",\"outrange_kept\":" + std::to_string(limits_.outrange_kept) + ",\"link\":";
    json_object *link = json_object_new_string(link_.c_str());
    s += text_of(link);
    s += ",\"devices\":[";
    bool first = true;
    for (const auto &[id, d] : devices_) {
        s += first ? "" : ",";
        first = false;
        s += device_json(id, d, now, true);
    }
    s += "],\"outrange\":[";
    first = true;
    for (const Outrange &o : outrange_) {
        json_object *e = json_object_new_object();
        json_object_object_add(e, "id", json_object_new_string(o.id.c_str()));
        json_object_object_add(e, "time", json_object_new_int64(o.time));
        s += first ? "" : ",";
        first = false;
        s += text_of(e);
    }
    s += "]}";
    return s;
}

Counters Fleet::counters() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return counters_;
}

} // namespace gps_map
