// A device's track out of the history, as the operator takes it away: GeoJSON (with distance,
// stops and maximum speed, which the page shows), GPX 1.1 and CSV. The text is made in pieces,
// so that a long track is sent as it is written and never held whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history.h"

namespace gps_map {

struct Stop {
    int64_t from_ms, to_ms; // rx of the run's first and last fix
    int64_t lat_e6, lon_e6; // the run's first fix
};

struct TrackSummary {
    double distance_m = 0;
    int64_t max_speed_e6 = 0;
    std::vector<Stop> stops;
};

// A stop: a run of consecutive fixes slower than stop_speed_e6 (millionths of a knot) that lasts
// stop_ms or more, from its first fix's rx to its last's.
TrackSummary summarize(const std::vector<StoredFix> &fixes, int64_t stop_speed_e6, int64_t stop_ms);

// Great-circle distance in metres on a sphere of the Earth's mean radius.
double distance_m(int64_t lat1_e6, int64_t lon1_e6, int64_t lat2_e6, int64_t lon2_e6);

enum class TrackFormat { geojson, gpx, csv };

struct TrackRequest {
    std::string id;
    int64_t from_ms = 0, to_ms = 0;
    TrackFormat format = TrackFormat::geojson;
    int64_t stop_speed_e6 = 1000000; // 1 knot
    int64_t stop_ms = 60000;
};

class TrackText {
  public:
    TrackText(TrackRequest r, TrackResult t);
    // Appends the next piece (about budget bytes or more) to *out; false when everything was given.
    bool next(std::string *out, size_t budget = 1 << 16);
    const char *content_type() const;
    std::string file_name() const; // ID_FROM_TO.EXT, ID's unsafe bytes as "_"
    // The fixes, once the text is sent (for History::give_back).
    std::vector<StoredFix> take_fixes() { return std::move(t_.fixes); }

  private:
    struct Section {
        std::string head;
        size_t count = 0;
        void (TrackText::*item)(size_t i, std::string *out) = nullptr;
    };
    void geojson_sections();
    void gpx_sections();
    void csv_sections();
    void coordinate(size_t i, std::string *out);
    void rx(size_t i, std::string *out);
    void fix_time(size_t i, std::string *out);
    void speed(size_t i, std::string *out);
    void course(size_t i, std::string *out);
    void status(size_t i, std::string *out);
    void stop(size_t i, std::string *out);
    void outrange_feature(size_t i, std::string *out);
    void gpx_waypoint(size_t i, std::string *out);
    void gpx_point(size_t i, std::string *out);
    void csv_line(size_t i, std::string *out);
    // The fix before (or at) an out-of-range event: where the device was. -1: none.
    long fix_at(int64_t rx_ms) const;

    const TrackRequest r_;
    TrackResult t_;
    TrackSummary summary_;
    std::vector<Section> sections_;
    size_t section_ = 0, index_ = 0;
    bool head_given_ = false;
};

// XML text: the five special characters as entities; bytes that are not well-formed UTF-8 or
// not allowed in XML 1.0 as U+FFFD.
void append_xml_text(std::string *out, const std::string &s);

} // namespace gps_map
