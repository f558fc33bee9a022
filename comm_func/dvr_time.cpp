// Calendar records and time texts. Local-time conversions go through the platform seam's
// re-entrant breakdowns and the standard mktime; nothing here keeps state.
#include "dvr_time.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cf_platform.h"
#include "comm_log.h"

namespace {

constexpr const char *DASHED_FORMAT = "%04d-%02d-%02d %02d:%02d:%02d";
constexpr const char *COMPACT_FORMAT = "%04d%02d%02d%02d%02d%02d";

// mktime over calendar fields as the texts and records carry them (full year, month from 1).
int32_t local_fields_to_time_t(int year, int month, int day, int hour, int minute, int second, int dst)
{
    // mktime carries fields that are out of range into their neighbours, so month 0 becomes
    // December of the year before. A negative dst lets it decide whether daylight saving applies.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = dst;
    return static_cast<int32_t>(std::mktime(&tm));
}

int32_t record_to_time_t(const dvr_time &t, int dst)
{
    return local_fields_to_time_t(t.year, t.month, t.day, t.hour, t.minute, t.second, dst);
}

int32_t text_to_time_t(const char *text, const char *scan_format)
{
    int f[6] = {0, 0, 0, 0, 0, 0}; // a field the text lacks stays 0
    (void)std::sscanf(text, scan_format, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    // Missing fields reach mktime as 0 and are carried: "2024-01" has day 0, which is 2023-12-31
    // 00:00:00 local time.
    return local_fields_to_time_t(f[0], f[1], f[2], f[3], f[4], f[5], -1);
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1 to 12).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // Counts years from March, so that a leap day is the last day of its year. January and
    // February belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // Rounds down to a whole 400-year era for negative years as well: year -1 falls in era -1 with
    // yoe 399. Plain division would give era 0 and a negative yoe.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the March-based year. March is month 0 and February 11, and (153 * month + 2) / 5 is
    // the number of days before that month: 0 for March, 31 for April.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and the constant moves day 0 to 1970-01-01. That date has era 4, yoe
    // 369 and doy 306, so doe is 135080, and 584388 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

// Common body of the two text writers. The format must take six ints, from year to second. Each
// refusal returns 0 before buf is touched, and the minimum length applies to the shorter compact
// text too.
int format_time_t(int32_t t, char *buf, int len, const char *format)
{
    if (buf == nullptr) {
        CF_LOG(LOG_LEVEL_DETAIL, "strtime == NULL");
        return 0;
    }
    if (len < MIN_STR_TIME_LEN) {
        CF_LOG(LOG_LEVEL_DETAIL, "len < MIN_STR_TIME_LEN");
        return 0;
    }
    std::tm tm{};
    if (!cf_platform::local_time(static_cast<int64_t>(t), &tm)) {
        CF_LOG(LOG_LEVEL_FAILURE, "!local_time(t, &tm)");
        return 0;
    }
    // A 32-bit value lies between 1901 and 2038, so the text always has its 19 or 14 characters.
    std::snprintf(buf, static_cast<size_t>(len), format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return 1;
}

// The decimal number at text[pos, pos + width), reading only characters before end.
uint16_t fixed_group(const char *text, size_t end, size_t pos, size_t width)
{
    // The array starts zeroed and the widths in use are 2 and 4, so the digits are always followed
    // by a zero. A group wholly past the end stays empty and reads as 0.
    char group[8] = {0};
    for (size_t i = 0; i < width && pos + i < end; ++i) {
        group[i] = text[pos + i];
    }
    return static_cast<uint16_t>(std::strtol(group, nullptr, 10));
}

} // namespace

extern "C" {

// Returns 1 on success. On 0 the record is unchanged, since its fields are filled only after the
// breakdown has succeeded.
int time_t_to_dvr_time(int64_t t, dvr_time *out)
{
    if (out == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "time_t_to_dvr_time dvr_time == NULL");
        return 0;
    }
    std::tm tm{};
    if (!cf_platform::local_time(t, &tm)) {
        CF_LOG(LOG_LEVEL_FAILURE, "!local_time(t, &tm)");
        return 0;
    }
    out->year = static_cast<uint16_t>(tm.tm_year + 1900);
    out->month = static_cast<uint16_t>(tm.tm_mon + 1);
    out->day = static_cast<uint16_t>(tm.tm_mday);
    out->hour = static_cast<uint16_t>(tm.tm_hour);
    out->minute = static_cast<uint16_t>(tm.tm_min);
    out->second = static_cast<uint16_t>(tm.tm_sec);
    return 1;
}

int dvr_time_to_str(const dvr_time *t, char *buf, const int *len)
{
    if (t == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "vod_time == NULL");
        return 0;
    }
    if (buf == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "szTime == NULL");
        return 0;
    }
    if (len == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "len == NULL");
        return 0;
    }
    if (*len < MIN_STR_TIME_LEN) {
        CF_LOG(LOG_LEVEL_FAILURE, "len < MIN_STR_TIME_LEN");
        return 0;
    }
    char text[64]; // six 16-bit fields need at most 35 characters
    const int text_len = std::snprintf(text, sizeof text, DASHED_FORMAT, t->year, t->month, t->day, t->hour,
                                       t->minute, t->second);
    // snprintf returns the length without the terminating zero, hence >=. A five-digit year makes
    // 20 characters and needs a len of 21. Printing into text first keeps buf untouched on
    // refusal.
    if (text_len >= *len) {
        CF_LOG(LOG_LEVEL_FAILURE, "text_len >= *len");
        return 0;
    }
    std::memcpy(buf, text, static_cast<size_t>(text_len) + 1);
    return 1;
}

// Reads by position, not by separator: the characters at 4, 7, 10, 13 and 16 are never looked at,
// so "2024-05-06T07:08:09" works as well. A short text still returns 1, with its missing fields 0.
int str_to_dvr_time(const char *text, dvr_time *out)
{
    if (text == nullptr || out == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "szTime == NULL || vod_time == NULL");
        return 0;
    }
    // Finding the end first keeps the later groups from reading past the terminating zero of a
    // short text.
    const size_t end = strnlen(text, 19);
    out->year = fixed_group(text, end, 0, 4);
    out->month = fixed_group(text, end, 5, 2);
    out->day = fixed_group(text, end, 8, 2);
    out->hour = fixed_group(text, end, 11, 2);
    out->minute = fixed_group(text, end, 14, 2);
    out->second = fixed_group(text, end, 17, 2);
    return 1;
}

// Gives -1, 0 or 1 for earlier, equal or later. A null pointer gives -2, so a caller that tests
// only for a negative result would take it as earlier.
int dvr_time_compare(const dvr_time *a, const dvr_time *b)
{
    if (a == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "time1 == NULL");
        return -2;
    }
    if (b == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "time2 == NULL");
        return -2;
    }
    // Ordered from the largest unit to the smallest, so the first field that differs settles the
    // result.
    const uint16_t fa[6] = {a->year, a->month, a->day, a->hour, a->minute, a->second};
    const uint16_t fb[6] = {b->year, b->month, b->day, b->hour, b->minute, b->second};
    for (int i = 0; i < 6; ++i) {
        if (fa[i] != fb[i]) {
            return fa[i] < fb[i] ? -1 : 1;
        }
    }
    return 0;
}

int32_t dvr_time_to_time_t(const dvr_time *t)
{
    if (t == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "msg: dvr_time_to_time_t dvr_time == NULL");
        return -1;
    }
    return record_to_time_t(*t, -1);
}

// dst goes to mktime as it is: positive reads the fields as daylight time, 0 as standard time, and
// a negative value leaves the choice to mktime.
int32_t dvr_time_to_time_t_dst(const dvr_time *t, int dst)
{
    if (t == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "msg: dvr_time_to_time_t dvr_time == NULL");
        return -1;
    }
    return record_to_time_t(*t, dst);
}

// Gives the same result as dvr_time_to_time_t; only the log text for a null pointer differs.
int32_t local_dvr_time_to_time_t(const dvr_time *t)
{
    if (t == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "dvr_time == NULL");
        return -1;
    }
    return record_to_time_t(*t, -1);
}

int32_t utc_dvr_time_to_time_t(const dvr_time *t)
{
    if (t == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "dvr_time == NULL");
        return -1;
    }
    // Computed from the calendar directly: a round trip through the local zone is off by the
    // daylight-saving offset whenever the UTC fields fall under another offset than the record.
    return static_cast<int32_t>(utc_fields_to_time64(t->year, t->month, t->day, t->hour, t->minute, t->second));
}

int64_t utc_fields_to_time64(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                             int64_t second)
{
    // Counting whole months lets a month out of range carry into the year: month 13 of 2023 is
    // month count 24288, which is January 2024.
    const int64_t months = year * 12 + (month - 1);
    // Rounds down for negative counts too, which keeps m between 1 and 12 as days_from_civil
    // requires. A count of -1 gives year -1 and month 12.
    const int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
    const int64_t m = months - y * 12 + 1;
    // The day is added to the first of the month, so day 0 is the last day of the month before and
    // extra days run on into the next.
    const int64_t days = days_from_civil(y, m, 1) + (day - 1);
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

int32_t str_to_time_t(const char *text)
{
    if (text == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "time == NULL");
        return -1;
    }
    return text_to_time_t(text, "%4d-%2d-%2d %2d:%2d:%2d");
}

int32_t compact_str_to_time_t(const char *text)
{
    if (text == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "time == NULL");
        return -1;
    }
    // With no separators, the widths alone split the digits: "20240506070809" gives 2024, 5, 6, 7,
    // 8 and 9.
    return text_to_time_t(text, "%4d%2d%2d%2d%2d%2d");
}

int time_t_to_str(int32_t t, char *buf, int len) { return format_time_t(t, buf, len, DASHED_FORMAT); }

int time_t_to_compact_str(int32_t t, char *buf, int len) { return format_time_t(t, buf, len, COMPACT_FORMAT); }

} // extern "C"
