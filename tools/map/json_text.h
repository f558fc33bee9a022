// Writing JSON by hand where the map writes a lot of it (every update, every export): strings
// escaped as JSON requires, and numbers kept in millionths written back with six decimals, so
// that what an event carried comes back digit for digit.
#pragma once

#include <cstdint>
#include <string>

namespace gps_map {

// Appends s as a JSON string (quotes included). Bytes that are not well-formed UTF-8 become
// U+FFFD, so the result is always valid JSON.
void append_json_string(std::string *out, const std::string &s);

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when there is none.
size_t utf8_length(const std::string &s, size_t i);

// Appends v/1e6 with exactly six decimals ("-117.090600").
void append_e6(std::string *out, int64_t v);

void append_int(std::string *out, int64_t v);

// The millionths of a JSON number as the event gives it: rounded to the nearest.
int64_t to_e6(double v);

} // namespace gps_map
