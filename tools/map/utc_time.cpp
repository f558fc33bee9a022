/*
 * Converts between UTC text and epoch counts with integer arithmetic alone. The parsers pass their
 * text to date_time, which checks shape and ranges and gets the day number from days_from_civil;
 * iso_utc goes the other way through civil_from_days. The two day functions must stay exact
 * inverses, or a day name would not parse back to the day it was made from.
 */
#include "utc_time.h"

#include <cstdio>

namespace gps_map {

namespace {

// Leaves *out untouched on failure. The callers ask for at most four digits, so v cannot overflow.
bool digits(const std::string &s, size_t at, size_t n, int64_t *out)
{
    if (at + n > s.size()) {
        return false;
    }
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// m must be 1 to 12, since it indexes the table. 2000 is a leap year, 1900 is not.
unsigned days_in_month(int64_t y, int64_t m)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// "YYYY-MM-DD" at 0, then sep, then "HH:MM:SS": epoch seconds.
std::optional<int64_t> date_time(const std::string &s, char sep)
{
    int64_t y, mo, d, h, mi, se;
    // The length test comes first because the separators are read at fixed places. Text after the
    // 19th character is left to the caller to judge.
    if (s.size() < 19 || !digits(s, 0, 4, &y) || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' ||
        !digits(s, 8, 2, &d) || s[10] != sep || !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) ||
        s[16] != ':' || !digits(s, 17, 2, &se)) {
        return std::nullopt;
    }
    // The month is checked before days_in_month uses it as an index. A leap second, :60, is
    // refused.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 59) {
        return std::nullopt;
    }
    return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
}

void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d)
{
    // Howard Hinnant's algorithm.
    z += 719468;
    // Eras are 400 years of 146097 days, counted from 0000-03-01. Day 0 becomes 719468: era 4, doe
    // 135080, yoe 369, doy 306, mp 10, which is 1970-01-01.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yy + (*m <= 2);
}

} // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Years run from March here, so a leap day is the last day of its year and shifts no later
    // month.
    y -= m <= 2;
    // Subtracting 399 makes the truncating division round down: year -1 falls in era -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<int64_t> parse_fix_time(const std::string &text)
{
    if (text.size() != 19) {
        return std::nullopt;
    }
    return date_time(text, ' ');
}

std::optional<int64_t> parse_iso_utc_ms(const std::string &text)
{
    auto s = date_time(text, 'T');
    if (!s) {
        return std::nullopt;
    }
    int64_t ms = 0;
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        // One to three decimals: tenths, hundredths or milliseconds.
        size_t n = 0;
        while (at + 1 + n < text.size() && text[at + 1 + n] >= '0' && text[at + 1 + n] <= '9') {
            ++n;
        }
        if (n < 1 || n > 3 || !digits(text, at + 1, n, &ms)) {
            return std::nullopt;
        }
        // Scales by the digits given: ".25" is read as 25 and becomes 250.
        for (size_t i = n; i < 3; ++i) {
            ms *= 10;
        }
        at += 1 + n;
    }
    // Exactly one character, the Z, may remain; the size test also keeps text[at] in range.
    if (at + 1 != text.size() || text[at] != 'Z') {
        return std::nullopt;
    }
    return *s * 1000 + ms;
}

std::string iso_utc(int64_t epoch_ms, bool with_ms)
{
    // Rounding down keeps in_day from 0 to 86399999 before 1970 too: -1 is day -1 and prints as
    // 1969-12-31T23:59:59.999Z.
    int64_t days = floor_div(epoch_ms, MS_PER_DAY);
    int64_t in_day = epoch_ms - days * MS_PER_DAY;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    int64_t s = in_day / 1000;
    char buf[96];
    if (with_ms) {
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y), m, d,
                      static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                      static_cast<long long>(s % 60), static_cast<long long>(in_day % 1000));
    } else {
        std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                      static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                      static_cast<long long>(s % 60));
    }
    return buf;
}

std::string day_name(int64_t epoch_ms)
{
    return iso_utc(epoch_ms, false).substr(0, 10);
}

std::optional<int64_t> parse_day_name(const std::string &text)
{
    if (text.size() != 10) {
        return std::nullopt;
    }
    auto s = date_time(text + "T00:00:00", 'T');
    if (!s) {
        return std::nullopt;
    }
    return *s * 1000;
}

} // namespace gps_map
