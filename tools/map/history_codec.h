// A chunk of one device's fixes as the history stores it: each fix's values as differences from
// the fix before it, in variable-length integers (a fix at 10 Hz takes about a dozen bytes).
// Every value is an integer (millionths for degrees and knots), so a fix comes back exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gps_map {

struct StoredFix {
    int64_t rx_ms = 0;           // when gps-map received it (epoch ms)
    int64_t fix_time_s = 0;      // the receiver's time (epoch s, UTC) when has_fix_time, else 0
    int64_t event_time = 0;      // the event's "time" (epoch s)
    int64_t lat_e6 = 0, lon_e6 = 0, speed_e6 = 0, course_e6 = 0;
    int32_t status = 0;
    bool has_fix_time = false;   // the receiver's time could be read
    bool operator==(const StoredFix &) const = default;
};

// Appends f to a chunk whose last fix is prev (a default StoredFix for the first).
void encode_fix(std::string *chunk, const StoredFix &prev, const StoredFix &f);

// Appends the n fixes of a chunk to *out. False (nothing appended) when the bytes are not n
// whole fixes.
bool decode_chunk(const uint8_t *data, size_t len, size_t n, std::vector<StoredFix> *out);

} // namespace gps_map
