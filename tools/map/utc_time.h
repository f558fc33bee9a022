// UTC times as this program reads and writes them, without the C library's time zone state:
// the receiver's "YYYY-MM-DD HH:MM:SS", ISO 8601 with Z in requests and exports, day names of
// the history files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gps_map {

// Days since 1970-01-01 of a proleptic Gregorian date (negative before it).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

// "2024-05-17 12:35:19" (the event's Time) to epoch seconds; nothing when it is not that shape
// or names no real date and time.
std::optional<int64_t> parse_fix_time(const std::string &text);

// "2024-05-17T12:35:19Z" or "2024-05-17T12:35:19.250Z" to epoch milliseconds; nothing otherwise.
std::optional<int64_t> parse_iso_utc_ms(const std::string &text);

// Epoch milliseconds as "2024-05-17T12:35:19.250Z"; with_ms false: "2024-05-17T12:35:19Z"
// (the milliseconds dropped, towards the past).
std::string iso_utc(int64_t epoch_ms, bool with_ms);

// "2024-05-17" of the day holding epoch_ms; and back, the day's first millisecond.
std::string day_name(int64_t epoch_ms);
std::optional<int64_t> parse_day_name(const std::string &text);

constexpr int64_t MS_PER_DAY = 86400000;

// Floor division, for times before 1970.
inline int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

} // namespace gps_map
