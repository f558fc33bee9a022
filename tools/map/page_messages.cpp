/*
 * Builds the JSON texts of the event stream by appending piece by piece to one string. Each
 * message starts with its type and the time now; snapshot and update share append_device() and
 * append_outrange(), snapshot and link share append_link(). Commas and braces are written by hand,
 * so a new field must bring its own comma, and free text must go through append_json_string() to
 * stay valid JSON.
 */
#include "page_messages.h"

#include "json_text.h"

namespace gps_map {

namespace {

// Latitude comes first, unlike the longitude-first coordinates of GeoJSON: two points give
// [[lat,lon],[lat,lon]], none gives [].
void append_points(std::string *out, const std::vector<TrackPoint> &points)
{
    out->push_back('[');
    bool first = true;
    for (const TrackPoint &p : points) {
        out->append(first ? "[" : ",[");
        first = false;
        append_e6(out, p.lat_e6);
        out->push_back(',');
        append_e6(out, p.lon_e6);
        out->push_back(']');
    }
    out->push_back(']');
}

// Each entry but the first brings its comma in front, so an empty list is [] and no comma trails.
void append_outrange(std::string *out, const std::vector<OutrangeView> &list)
{
    out->push_back('[');
    bool first = true;
    for (const OutrangeView &o : list) {
        out->append(first ? "{\"id\":" : ",{\"id\":");
        first = false;
        append_json_string(out, o.id);
        out->append(",\"time\":");
        append_int(out, o.time);
        out->append(",\"rx\":");
        append_int(out, o.rx_ms);
        out->push_back('}');
    }
    out->push_back(']');
}

void append_bool(std::string *out, bool v)
{
    out->append(v ? "true" : "false");
}

} // namespace

void append_device(std::string *out, const DeviceView &d, bool in_snapshot)
{
    out->append("{\"id\":");
    append_json_string(out, d.id);
    out->append(",\"has_fix\":");
    append_bool(out, d.has_fix);
    // Without a fix the position fields are left out altogether, so a reader must test has_fix
    // before it uses lat or lon.
    if (d.has_fix) {
        out->append(",\"lat\":");
        append_e6(out, d.lat_e6);
        out->append(",\"lon\":");
        append_e6(out, d.lon_e6);
        out->append(",\"speed\":");
        append_e6(out, d.speed_e6);
        out->append(",\"course\":");
        append_e6(out, d.course_e6);
        out->append(",\"status\":");
        append_int(out, d.status);
        out->append(",\"time\":");
        append_json_string(out, d.fix_time);
        out->append(",\"rx\":");
        append_int(out, d.rx_ms);
    }
    out->append(",\"quiet\":");
    append_bool(out, d.quiet);
    out->append(",\"outrange\":");
    append_int(out, static_cast<int64_t>(d.outrange));
    // A reader finds outrange_time only with a count above 0.
    if (d.outrange > 0) {
        out->append(",\"outrange_time\":");
        append_int(out, d.outrange_time);
    }
    // A snapshot has "track" even when it is empty, as []; an update has "append" only when there
    // are points, so a missing key there means no new ones.
    if (in_snapshot) {
        out->append(",\"track\":");
        append_points(out, d.track);
    } else if (!d.track.empty()) {
        out->append(",\"append\":");
        append_points(out, d.track);
    }
    out->push_back('}');
}

void append_link(std::string *out, const LinkView &l)
{
    out->append("{\"state\":");
    append_json_string(out, l.state);
    out->append(",\"reason\":");
    append_json_string(out, l.reason);
    out->append(",\"since\":");
    append_int(out, l.since_ms);
    out->append(",\"host\":");
    append_json_string(out, l.host);
    out->append(",\"devices\":");
    append_int(out, static_cast<int64_t>(l.devices));
    out->append(",\"retry_at\":");
    // Zero or less means there is no retry time; null keeps it from being read as a time in 1970.
    if (l.retry_at_ms > 0) {
        append_int(out, l.retry_at_ms);
    } else {
        out->append("null");
    }
    out->append(",\"attempt\":");
    append_int(out, static_cast<int64_t>(l.attempt));
    out->append(",\"cuts\":");
    append_int(out, static_cast<int64_t>(l.cuts));
    out->push_back('}');
}

std::string snapshot_message(const FleetSnapshot &s, const LinkView &link, const FleetLimits &limits, int64_t now_ms)
{
    std::string out;
    // An estimate that saves regrowing the string, not a limit: 100 devices with 50 track points
    // each give 256 + 100 * (260 + 1200) = 146256 bytes.
    out.reserve(256 + s.devices.size() * (260 + limits.track_points * 24));
    out.append("{\"type\":\"snapshot\",\"now\":");
    append_int(&out, now_ms);
    out.append(",\"track_points\":");
    append_int(&out, static_cast<int64_t>(limits.track_points));
    out.append(",\"quiet_after\":");
    append_int(&out, limits.quiet_after.count());
    out.append(",\"outrange_kept\":");
    append_int(&out, static_cast<int64_t>(limits.outrange_kept));
    out.append(",\"link\":");
    append_link(&out, link);
    out.append(",\"devices\":[");
    bool first = true;
    for (const DeviceView &d : s.devices) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        append_device(&out, d, true);
    }
    out.append("],\"outrange\":");
    append_outrange(&out, s.outrange);
    out.push_back('}');
    return out;
}

std::string update_message(const FleetChanges &c, int64_t now_ms)
{
    std::string out;
    // As in snapshot_message(), but without room for whole tracks: 10 devices reserve 64 + 2800 =
    // 2864 bytes.
    out.reserve(64 + c.devices.size() * 280);
    out.append("{\"type\":\"update\",\"now\":");
    append_int(&out, now_ms);
    out.append(",\"devices\":[");
    bool first = true;
    for (const DeviceView &d : c.devices) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        append_device(&out, d, false);
    }
    out.append("],\"outrange\":");
    append_outrange(&out, c.outrange);
    out.push_back('}');
    return out;
}

std::string link_message(const LinkView &link, int64_t now_ms)
{
    std::string out = "{\"type\":\"link\",\"now\":";
    append_int(&out, now_ms);
    out.append(",\"link\":");
    append_link(&out, link);
    out.push_back('}');
    return out;
}

std::string stats_message(const StatsView &s, int64_t now_ms)
{
    std::string out = "{\"type\":\"stats\",\"now\":";
    append_int(&out, now_ms);
    out.append(",\"events_per_s\":");
    append_int(&out, static_cast<int64_t>(s.events_per_s));
    out.append(",\"events\":");
    append_int(&out, static_cast<int64_t>(s.events));
    out.append(",\"devices\":");
    append_int(&out, static_cast<int64_t>(s.devices));
    out.append(",\"refused\":");
    append_int(&out, static_cast<int64_t>(s.refused));
    // The history object is written also when history_on is false, so the message has the same
    // shape either way.
    out.append(",\"history\":{\"on\":");
    append_bool(&out, s.history_on);
    out.append(",\"recorded\":");
    append_int(&out, static_cast<int64_t>(s.history_recorded));
    out.append(",\"queued\":");
    append_int(&out, static_cast<int64_t>(s.history_queued));
    out.append(",\"dropped\":");
    append_int(&out, static_cast<int64_t>(s.history_dropped));
    out.append(",\"failed\":");
    append_int(&out, static_cast<int64_t>(s.history_failed));
    // Closes the history object, then the message.
    out.append("}}");
    return out;
}

} // namespace gps_map
