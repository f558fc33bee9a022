/*
 * Turns a stored track into GeoJSON, GPX or CSV text. The constructor lays the text out as a list
 * of sections, each a fixed head, a count of items and the method that writes one item; next()
 * then walks the list and appends a piece per call, so a long track needn't be built as one
 * string. section_, index_ and head_given_ hold the place between calls. The fixes must be in
 * ascending order of rx_ms, on which summarize() and fix_at() rely.
 */
#include "track_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "json_text.h"
#include "utc_time.h"

namespace gps_map {

namespace {

constexpr double EARTH_RADIUS_M = 6371008.8;

void append_double(std::string *out, double v, int decimals)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    out->append(buf);
}

// GPX's longitude is below 180: the meridian of 180 is written as -180.
int64_t gpx_lon(int64_t lon_e6)
{
    return lon_e6 == 180000000 ? -180000000 : lon_e6;
}

} // namespace

// Great-circle distance by the haversine formula, from millionths of a degree. One degree of
// latitude, 1000000, gives about 111195 m. A step across the 180 meridian needs no special case:
// the squared sine is the same for 359 degrees as for 1.
double distance_m(int64_t lat1_e6, int64_t lon1_e6, int64_t lat2_e6, int64_t lon2_e6)
{
    const double rad = M_PI / 180e6;
    double p1 = lat1_e6 * rad, p2 = lat2_e6 * rad;
    double dp = p2 - p1, dl = (lon2_e6 - lon1_e6) * rad;
    double a = std::sin(dp / 2) * std::sin(dp / 2) + std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2);
    // Rounding can bring the root just above 1 for opposite points, where asin() would give NaN.
    return 2 * EARTH_RADIUS_M * std::asin(std::min(1.0, std::sqrt(a)));
}

// A stop is a run of fixes slower than stop_speed_e6 that lasts at least stop_ms from its first to
// its last slow fix, and it is placed at the first. With stop_ms 300000, slow fixes at 0, 200000
// and 400000 and a fast one at 500000 give a stop from 0 to 400000.
TrackSummary summarize(const std::vector<StoredFix> &fixes, int64_t stop_speed_e6, int64_t stop_ms)
{
    TrackSummary s;
    size_t run = 0; // the first fix of the slow run in progress, valid when slow
    bool slow = false;
    auto end_run = [&](size_t last) {
        if (slow && fixes[last].rx_ms - fixes[run].rx_ms >= stop_ms) {
            s.stops.push_back({fixes[run].rx_ms, fixes[last].rx_ms, fixes[run].lat_e6, fixes[run].lon_e6});
        }
        slow = false;
    };
    for (size_t i = 0; i < fixes.size(); ++i) {
        const StoredFix &f = fixes[i];
        if (i > 0) {
            s.distance_m += distance_m(fixes[i - 1].lat_e6, fixes[i - 1].lon_e6, f.lat_e6, f.lon_e6);
        }
        s.max_speed_e6 = i == 0 ? f.speed_e6 : std::max(s.max_speed_e6, f.speed_e6);
        if (f.speed_e6 < stop_speed_e6) {
            if (!slow) {
                slow = true;
                run = i;
            }
        } else if (slow) {
            end_run(i - 1);
        }
    }
    // A track that ends while slow has no faster fix to close its run. slow is true only after a
    // fix, so size() - 1 can't wrap.
    if (slow) {
        end_run(fixes.size() - 1);
    }
    return s;
}

void append_xml_text(std::string *out, const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = utf8_length(s, i);
        // A length of 0 is taken as a byte that starts no valid sequence. It is replaced alone and
        // the scan goes on at the next byte, so the good text after it is kept.
        if (n == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) {
            out->append("\xEF\xBF\xBD");
            ++i;
            continue;
        }
        switch (c) {
        case '&':
            out->append("&amp;");
            break;
        case '<':
            out->append("&lt;");
            break;
        case '>':
            out->append("&gt;");
            break;
        case '"':
            out->append("&quot;");
            break;
        case '\'':
            out->append("&apos;");
            break;
        default:
            // U+FFFE and U+FFFF are not XML characters either.
            if (n == 3 && c == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                static_cast<unsigned char>(s[i + 2]) >= 0xBE) {
                out->append("\xEF\xBF\xBD");
            } else {
                out->append(s, i, n);
            }
        }
        i += n;
    }
}

// The sections are built from r_ and t_, as r and t have been moved from. The summary is computed
// only for GeoJSON, the one format that prints it.
TrackText::TrackText(TrackRequest r, TrackResult t) : r_(std::move(r)), t_(std::move(t))
{
    switch (r_.format) {
    case TrackFormat::geojson:
        summary_ = summarize(t_.fixes, r_.stop_speed_e6, r_.stop_ms);
        geojson_sections();
        break;
    case TrackFormat::gpx:
        gpx_sections();
        break;
    case TrackFormat::csv:
        csv_sections();
        break;
    }
}

const char *TrackText::content_type() const
{
    switch (r_.format) {
    case TrackFormat::geojson:
        return "application/geo+json";
    case TrackFormat::gpx:
        return "application/gpx+xml";
    case TrackFormat::csv:
        return "text/csv; charset=utf-8";
    }
    return "application/octet-stream";
}

// Each byte of the id outside the allowed set becomes '_', so a two-byte letter gives two: "a/é"
// gives "a___". Different ids can thus give the same name.
std::string TrackText::file_name() const
{
    std::string name;
    for (char c : r_.id) {
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        name.push_back(safe ? c : '_');
    }
    auto compact = [](int64_t ms) {
        std::string s = iso_utc(ms, false); // 2024-05-17T12:35:19Z -> 20240517T123519Z
        s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '-' || c == ':'; }), s.end());
        return s;
    };
    const char *ext = r_.format == TrackFormat::geojson ? ".geojson" : r_.format == TrackFormat::gpx ? ".gpx" : ".csv";
    return name + "_" + compact(r_.from_ms) + "_" + compact(r_.to_ms) + ext;
}

// Appends to out, without clearing it, until at least budget bytes are added or the text ends;
// false means nothing was left. The budget is checked between items, so a piece can run over it by
// a head or an item. It must be above 0, or the call returns false with text still to come.
bool TrackText::next(std::string *out, size_t budget)
{
    const size_t start = out->size();
    while (section_ < sections_.size() && out->size() - start < budget) {
        Section &s = sections_[section_];
        if (!head_given_) {
            out->append(s.head);
            head_given_ = true;
        }
        while (index_ < s.count && out->size() - start < budget) {
            (this->*s.item)(index_++, out);
        }
        // Reached also when the budget ran out on the last item, so the next call starts with the
        // next head. A section with count 0 is only its head, and its null item is never called.
        if (index_ >= s.count) {
            ++section_;
            index_ = 0;
            head_given_ = false;
        }
    }
    return out->size() > start;
}

// Gives the index of the last fix received at or before rx_ms, or -1 when there is none. With
// fixes at 10, 20, 20 and 30, the time 20 gives 2 and 5 gives -1.
long TrackText::fix_at(int64_t rx_ms) const
{
    auto it = std::upper_bound(t_.fixes.begin(), t_.fixes.end(), rx_ms,
                               [](int64_t v, const StoredFix &f) { return v < f.rx_ms; });
    return it == t_.fixes.begin() ? -1 : static_cast<long>(it - t_.fixes.begin()) - 1;
}

// --- GeoJSON

void TrackText::coordinate(size_t i, std::string *out)
{
    // GeoJSON wants longitude before latitude.
    out->append(i == 0 ? "[" : ",[");
    append_e6(out, t_.fixes[i].lon_e6);
    out->push_back(',');
    append_e6(out, t_.fixes[i].lat_e6);
    out->push_back(']');
}

// This and the four methods below write arrays parallel to the coordinates: entry i belongs to fix
// i, which is why a missing fix time is written as null and not skipped.
void TrackText::rx(size_t i, std::string *out)
{
    if (i > 0) {
        out->push_back(',');
    }
    append_int(out, t_.fixes[i].rx_ms);
}

void TrackText::fix_time(size_t i, std::string *out)
{
    if (i > 0) {
        out->push_back(',');
    }
    const StoredFix &f = t_.fixes[i];
    if (f.has_fix_time) {
        out->push_back('"');
        out->append(iso_utc(f.fix_time_s * 1000, false));
        out->push_back('"');
    } else {
        out->append("null");
    }
}

void TrackText::speed(size_t i, std::string *out)
{
    if (i > 0) {
        out->push_back(',');
    }
    append_e6(out, t_.fixes[i].speed_e6);
}

void TrackText::course(size_t i, std::string *out)
{
    if (i > 0) {
        out->push_back(',');
    }
    append_e6(out, t_.fixes[i].course_e6);
}

void TrackText::status(size_t i, std::string *out)
{
    if (i > 0) {
        out->push_back(',');
    }
    append_int(out, t_.fixes[i].status);
}

void TrackText::stop(size_t i, std::string *out)
{
    const Stop &s = summary_.stops[i];
    out->append(i == 0 ? "{\"from\":" : ",{\"from\":");
    append_int(out, s.from_ms);
    out->append(",\"to\":");
    append_int(out, s.to_ms);
    out->append(",\"lat\":");
    append_e6(out, s.lat_e6);
    out->append(",\"lon\":");
    append_e6(out, s.lon_e6);
    out->append(",\"duration_s\":");
    append_double(out, static_cast<double>(s.to_ms - s.from_ms) / 1000.0, 3);
    out->push_back('}');
}

void TrackText::outrange_feature(size_t i, std::string *out)
{
    const OutrangeRow &o = t_.outrange[i];
    // The comma is unconditional because the track's own feature comes first in the list, even
    // without fixes.
    out->append(",{\"type\":\"Feature\",\"geometry\":");
    long at = fix_at(o.rx_ms);
    // An event before the first fix has no position to take; a null geometry is valid GeoJSON and
    // keeps the event.
    if (at < 0) {
        out->append("null");
    } else {
        out->append("{\"type\":\"Point\",\"coordinates\":[");
        append_e6(out, t_.fixes[static_cast<size_t>(at)].lon_e6);
        out->push_back(',');
        append_e6(out, t_.fixes[static_cast<size_t>(at)].lat_e6);
        out->append("]}");
    }
    out->append(",\"properties\":{\"kind\":\"outrange\",\"id\":");
    append_json_string(out, r_.id);
    out->append(",\"time\":");
    append_int(out, o.time);
    out->append(",\"rx\":");
    append_int(out, o.rx_ms);
    out->append("}}");
}

// Most heads close the array of the section before and open their own, so the order of the
// sections is the order of the JSON and none can be moved alone.
void TrackText::geojson_sections()
{
    const size_t n = t_.fixes.size();
    std::string head = "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\",\"geometry\":";
    // A LineString needs at least two positions, so one fix becomes a Point and none a null
    // geometry. The Point's head has no '[', since coordinate(0) writes the pair with its own
    // brackets.
    if (n == 0) {
        head += "null";
        sections_.push_back({head, 0, nullptr});
    } else if (n == 1) {
        head += "{\"type\":\"Point\",\"coordinates\":";
        sections_.push_back({head, 1, &TrackText::coordinate});
    } else {
        head += "{\"type\":\"LineString\",\"coordinates\":[";
        sections_.push_back({head, n, &TrackText::coordinate});
    }
    // Closes what the head above opened: nothing after null, the object after a Point, the array
    // and the object after a LineString.
    std::string props = n == 0 ? "" : n == 1 ? "}" : "]}";
    props += ",\"properties\":{\"id\":";
    append_json_string(&props, r_.id);
    props += ",\"from\":\"" + iso_utc(r_.from_ms, true) + "\",\"to\":\"" + iso_utc(r_.to_ms, true) + "\",\"fixes\":";
    append_int(&props, static_cast<int64_t>(n));
    props += ",\"rx\":[";
    sections_.push_back({props, n, &TrackText::rx});
    sections_.push_back({"],\"fix_time\":[", n, &TrackText::fix_time});
    sections_.push_back({"],\"speed\":[", n, &TrackText::speed});
    sections_.push_back({"],\"course\":[", n, &TrackText::course});
    sections_.push_back({"],\"status\":[", n, &TrackText::status});
    std::string tail = "],\"distance_m\":";
    append_double(&tail, summary_.distance_m, 1);
    tail += ",\"max_speed_kn\":";
    if (n > 0) {
        append_e6(&tail, summary_.max_speed_e6);
    } else {
        tail += "null";
    }
    tail += ",\"stop_kn\":";
    append_e6(&tail, r_.stop_speed_e6);
    tail += ",\"stop_s\":";
    append_double(&tail, static_cast<double>(r_.stop_ms) / 1000.0, 3);
    tail += ",\"stops\":[";
    sections_.push_back({tail, summary_.stops.size(), &TrackText::stop});
    sections_.push_back({"]}}", t_.outrange.size(), &TrackText::outrange_feature});
    sections_.push_back({"]}\n", 0, nullptr});
}

// --- GPX 1.1

void TrackText::gpx_waypoint(size_t i, std::string *out)
{
    const OutrangeRow &o = t_.outrange[i];
    long at = fix_at(o.rx_ms);
    if (at < 0) {
        return; // a waypoint needs a position; the GeoJSON has every event
    }
    const StoredFix &f = t_.fixes[static_cast<size_t>(at)];
    out->append("<wpt lat=\"");
    append_e6(out, f.lat_e6);
    out->append("\" lon=\"");
    append_e6(out, gpx_lon(f.lon_e6));
    out->append("\"><time>");
    out->append(iso_utc(o.rx_ms, true));
    out->append("</time><name>out of range</name><desc>fix time ");
    out->append(iso_utc(o.time * 1000, false));
    out->append("</desc><type>outrange</type></wpt>\n");
}

void TrackText::gpx_point(size_t i, std::string *out)
{
    const StoredFix &f = t_.fixes[i];
    out->append("<trkpt lat=\"");
    append_e6(out, f.lat_e6);
    out->append("\" lon=\"");
    append_e6(out, gpx_lon(f.lon_e6));
    out->append("\"><time>");
    out->append(iso_utc(f.rx_ms, true));
    out->append("</time><extensions>");
    if (f.has_fix_time) {
        out->append("<gpsmap:fix_time>");
        out->append(iso_utc(f.fix_time_s * 1000, false));
        out->append("</gpsmap:fix_time>");
    }
    out->append("<gpsmap:speed_kn>");
    append_e6(out, f.speed_e6);
    out->append("</gpsmap:speed_kn><gpsmap:course>");
    append_e6(out, f.course_e6);
    out->append("</gpsmap:course><gpsmap:status>");
    append_int(out, f.status);
    out->append("</gpsmap:status></extensions></trkpt>\n");
}

void TrackText::gpx_sections()
{
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<gpx version=\"1.1\" creator=\"gps-map\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
                       "xmlns:gpsmap=\"urn:gps-map:gpx:1\">\n<metadata><name>";
    append_xml_text(&head, r_.id);
    head += "</name><desc>fixes received from " + iso_utc(r_.from_ms, true) + " to " + iso_utc(r_.to_ms, true) +
            "</desc></metadata>\n";
    // GPX 1.1 wants waypoints before tracks, so the events go out first.
    sections_.push_back({head, t_.outrange.size(), &TrackText::gpx_waypoint});
    std::string trk = "<trk><name>";
    append_xml_text(&trk, r_.id);
    trk += "</name><trkseg>\n";
    sections_.push_back({trk, t_.fixes.size(), &TrackText::gpx_point});
    sections_.push_back({"</trkseg></trk>\n</gpx>\n", 0, nullptr});
}

// --- CSV

void TrackText::csv_line(size_t i, std::string *out)
{
    const StoredFix &f = t_.fixes[i];
    // Quoted only when the id holds a comma, a quote or a line break, with inner quotes doubled:
    // a"b gives "a""b".
    bool quote = r_.id.find_first_of(",\"\r\n") != std::string::npos;
    if (quote) {
        out->push_back('"');
        for (char c : r_.id) {
            if (c == '"') {
                out->push_back('"');
            }
            out->push_back(c);
        }
        out->push_back('"');
    } else {
        out->append(r_.id);
    }
    out->push_back(',');
    out->append(iso_utc(f.rx_ms, true));
    out->push_back(',');
    // Left empty without a fix time; the comma after it is still written, so the columns stay in
    // line.
    if (f.has_fix_time) {
        out->append(iso_utc(f.fix_time_s * 1000, false));
    }
    out->push_back(',');
    append_e6(out, f.lat_e6);
    out->push_back(',');
    append_e6(out, f.lon_e6);
    out->push_back(',');
    append_e6(out, f.speed_e6);
    out->push_back(',');
    append_e6(out, f.course_e6);
    out->push_back(',');
    append_int(out, f.status);
    out->append("\r\n");
}

void TrackText::csv_sections()
{
    sections_.push_back({"id,rx,fix_time,lat,lon,speed_kn,course,status\r\n", t_.fixes.size(), &TrackText::csv_line});
}

} // namespace gps_map
