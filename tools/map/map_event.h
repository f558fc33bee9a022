// The events gps-map takes from the host: a position event ({"event":12,...}) and the
// out-of-range broadcast ({"event":96,...}), read from their data text into plain values.
#pragma once

#include <cstdint>
#include <string>

namespace gps_map {

struct MapEvent {
    enum class Kind { position, outrange, other, invalid };
    Kind kind = Kind::invalid;
    std::string id;
    int64_t rx_ms = 0; // when gps-map received it (epoch ms, its own clock): set by the reader
    // position
    int64_t lat_e6 = 0, lon_e6 = 0, speed_e6 = 0, course_e6 = 0; // degrees, knots, degrees
    int32_t status = 0;
    std::string fix_time;         // the receiver's time text, as the event gives it
    bool has_fix_time_s = false;  // fix_time read as "YYYY-MM-DD HH:MM:SS"
    int64_t fix_time_s = 0;       // then: epoch seconds (UTC)
    int64_t event_time = 0;       // the event's "time" (epoch seconds; for out-of-range: the fix's)
};

// Reads the data text. Kind::other: an event of another number (not an error); Kind::invalid:
// *refusal names the condition.
MapEvent read_map_event(const char *text, size_t len, std::string *refusal);

} // namespace gps_map
