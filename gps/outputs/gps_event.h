// The position-data event sent to a device's host list for every accepted fix.
#pragma once

#include <cstddef>
#include <cstdint>

struct gpsvalue;

constexpr int GPS_EVENT_DATA = 12;

void gps_sender_broadcast(const gpsvalue *fix);
// Writes the event text for fix at time now into out (NUL-terminated) and returns its length,
// or 0 when it does not fit cap bytes.
std::size_t gps_format_data_event(char *out, std::size_t cap, const gpsvalue *fix, int64_t now);
