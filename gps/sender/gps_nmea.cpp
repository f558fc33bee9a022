// RMC parsing and conversion. Example item, as the intake queues it:
//   NVR01,$GPRMC,080309.000,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A*6B
// gives 121.50945 E, 31.45205 N, "2024-05-17 08:03:09", 10.5 knots, 90 degrees.
#include "gps_nmea.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "dvr_time.h"
#include "gps_clock.h"
#include "gps_hex.h"
#include "gps_log.h"
#include "gps_log_gate.h"
#include "gps_number.h"
#include "gps_stats.h"

namespace {

enum field_index {
    F_HOST = 0,
    F_HEADER = 1,
    F_TIME = 2,
    F_STATUS = 3,
    F_LAT = 4,
    F_LAT_HEMI = 5,
    F_LON = 6,
    F_LON_HEMI = 7,
    F_SPEED = 8,
    F_COURSE = 9,
    F_DATE = 10,
    F_MODE = 13, // the FAA mode of NMEA 2.3 and later, after the magnetic variation
    F_ALTITUDE = 14,
};

struct field {
    const char *text;
    std::size_t len;
};

bool equals(const field &f, const char *text, std::size_t len)
{
    return f.len == len && std::memcmp(f.text, text, len) == 0;
}

// "$", a talker of two upper-case letters (GP, GN, GL, GA, GB, BD, GQ, QZ, GI, IN, ...), "RMC".
bool is_rmc_header(const field &f)
{
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    return f.len == 6 && f.text[0] == '$' && upper(f.text[1]) && upper(f.text[2]) &&
           std::memcmp(f.text + 3, "RMC", 3) == 0;
}

// The FAA mode: absent (NMEA before 2.3), or one of autonomous, differential, estimated, float
// RTK, RTK, precise, simulator and manual. "N" says the position is not valid; any other text is
// no mode a receiver sends.
// The field may end the sentence and carry the checksum suffix ("A*6A", or "*6A" for none).
bool mode_gives_fix(const field &f)
{
    if (f.len == 0 || f.text[0] == '*') {
        return true;
    }
    if (f.len > 1 && f.text[1] != '*') {
        return false;
    }
    switch (f.text[0]) {
    case 'A':
    case 'D':
    case 'E':
    case 'F':
    case 'R':
    case 'P':
    case 'S':
    case 'M':
        return true;
    default:
        return false;
    }
}

void copy_field(char (&slot)[GPS_FIELD_LEN], const field &f)
{
    std::memcpy(slot, f.text, f.len); // f.len < GPS_FIELD_LEN: checked by the split
    slot[f.len] = '\0';
}

// Up to n characters of text (fewer when it ends earlier) into out, NUL-terminated.
void take_prefix(const char *text, std::size_t n, char *out)
{
    const std::size_t len = strnlen(text, n);
    std::memcpy(out, text, len);
    out[len] = '\0';
}

// Degrees in the first deg_digits characters, minutes in the 6 after them, as d + m / 60.
// False when a piece is beyond the range of a double.
bool read_degrees(const char *text, std::size_t deg_digits, double *value)
{
    char deg[4];
    char min[7];
    take_prefix(text, deg_digits, deg);
    const std::size_t deg_len = std::strlen(deg);
    take_prefix(text + deg_len, deg_len == deg_digits ? 6 : 0, min);
    double d = 0.0;
    double m = 0.0;
    const bool in_range = gps_read_decimal(deg, &d) && gps_read_decimal(min, &m);
    *value = in_range ? d + m / 60.0 : 0.0;
    return in_range;
}

// A coordinate with its sign: south and west are negative; zero stays 0.0, also for "-0" pieces,
// whose sum can be -0.0.
double signed_degrees(double magnitude, char hemisphere, char negative)
{
    if (magnitude == 0.0) {
        return 0.0;
    }
    return hemisphere == negative ? -magnitude : magnitude;
}

// Reads the numeric fields into rec. The name of the first field whose number is beyond the
// range of a double, or null when every one is in range.
const char *read_numbers(const field *f, strctgps *rec)
{
    if (!read_degrees(f[F_LAT].text, 2, &rec->latitude_value)) {
        return "latitude";
    }
    if (!read_degrees(f[F_LON].text, 3, &rec->longitude_value)) {
        return "longitude";
    }
    if (!gps_read_decimal(f[F_SPEED].text, &rec->speed_value)) {
        return "speed";
    }
    if (!gps_read_decimal(f[F_COURSE].text, &rec->course_value)) {
        return "course";
    }
    if (!gps_read_decimal(f[F_ALTITUDE].text, &rec->altitude_value)) {
        return "altitude";
    }
    return nullptr;
}

gps_log_gate s_overflow_log{std::chrono::seconds(1)};

// The first two characters of the local year as "%04d" writes it, from a clock value kept for
// up to one second.
struct century_cache {
    int64_t second = -1;
    char text[3] = {};
};

const char *century_now()
{
    thread_local century_cache cache;
    const int64_t now = gps_clock_now();
    if (now != cache.second) {
        dvr_time local{};
        if (time_t_to_dvr_time(now, &local)) {
            char year[8];
            std::snprintf(year, sizeof year, "%04d", static_cast<int>(local.year));
            take_prefix(year, 2, cache.text);
        } else {
            GPS_LOG(LOG_LEVEL_FAILURE, "!time_t_to_dvr_time(now, &local)");
            cache.text[0] = '\0';
        }
        cache.second = now;
    }
    return cache.text;
}

// Appends up to two characters of text (fewer where it ends) to out.
char *put_pair(char *out, const char *text)
{
    for (int i = 0; i < 2 && text[i] != '\0'; ++i) {
        *out++ = text[i];
    }
    return out;
}

} // namespace

double gps_text_number(const char *text)
{
    if (text == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "text == NULL");
        return 0.0;
    }
    double value = 0.0;
    gps_read_decimal(text, &value);
    return value;
}

bool gps_nmea_checksum_ok(const char *sentence)
{
    if (sentence == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "sentence == NULL");
        return false;
    }
    const char *star = std::strchr(sentence, '*');
    if (star == nullptr) {
        return true;
    }
    const int hi = gps_hex_value(star[1]);
    const int lo = hi < 0 ? -1 : gps_hex_value(star[2]);
    if (lo < 0 || star[3] != '\0') {
        return false; // also refuses a second "*"
    }
    unsigned sum = 0;
    for (const char *p = sentence + (sentence[0] == '$' ? 1 : 0); p < star; ++p) {
        sum ^= static_cast<unsigned char>(*p);
    }
    return sum == static_cast<unsigned>(hi * 16 + lo);
}

int gps_sender_parse_rmc(char *item, strctgps *rec)
{
    if (rec == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "rec == NULL");
        return 0;
    }
    if (item == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "item == NULL");
        return 0;
    }
    // The sentence starts at the item's last "$": a queued sentence holds no "$" after its
    // first byte, while the host identifier before it may hold anything, commas and "$" too.
    char *sentence = std::strrchr(item, '$');
    if (sentence == nullptr || sentence == item || sentence[-1] != ',' || !gps_nmea_checksum_ok(sentence)) {
        gps_stat_add(gps_stat::refused_checksum);
        return 0;
    }
    const std::size_t id_len = static_cast<std::size_t>(sentence - 1 - item);
    if (id_len >= static_cast<std::size_t>(GPS_FIELD_LEN)) {
        gps_stat_add(gps_stat::refused_field_too_long);
        return 0;
    }
    sentence[-1] = '\0';

    // Split the sentence at its commas; the fields after the first GPS_FIELD_NUM are dropped.
    field f[GPS_FIELD_NUM] = {};
    f[F_HOST] = field{item, id_len};
    int taken = 1;
    char *p = sentence;
    for (;;) {
        char *comma = std::strchr(p, ',');
        const std::size_t len = comma != nullptr ? static_cast<std::size_t>(comma - p) : std::strlen(p);
        if (taken < GPS_FIELD_NUM) {
            if (len >= static_cast<std::size_t>(GPS_FIELD_LEN)) {
                gps_stat_add(gps_stat::refused_field_too_long);
                return 0; // no field of an RMC sentence is that long
            }
            f[taken++] = field{p, len};
        }
        if (comma == nullptr) {
            break;
        }
        *comma = '\0';
        p = comma + 1;
    }
    for (int i = taken; i < GPS_FIELD_NUM; ++i) {
        f[i] = field{"", 0};
    }

    if (f[F_LAT].len == 0) {
        gps_stat_add(gps_stat::refused_no_latitude);
        return 0;
    }
    if (!is_rmc_header(f[F_HEADER])) {
        gps_stat_add(gps_stat::refused_header);
        return 0;
    }
    if (!equals(f[F_STATUS], "A", 1)) {
        gps_stat_add(gps_stat::refused_status);
        return 0;
    }
    if (!mode_gives_fix(f[F_MODE])) {
        gps_stat_add(gps_stat::refused_mode);
        return 0;
    }

    if (const char *name = read_numbers(f, rec); name != nullptr) {
        gps_stat_add(gps_stat::refused_number);
        if (s_overflow_log.pass()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "number out of range: %s (%llu refused so)", name,
                    static_cast<unsigned long long>(gps_stat_get(gps_stat::refused_number)));
        }
        return 0;
    }

    rec->host_id = f[F_HOST].text;
    rec->device = nullptr;
    copy_field(rec->longitude, f[F_LON]);
    copy_field(rec->latitude, f[F_LAT]);
    const std::size_t date_len = f[F_DATE].len;
    const std::size_t time_len =
        std::min(f[F_TIME].len, static_cast<std::size_t>(GPS_FIELD_LEN - 1) - date_len);
    std::memcpy(rec->date_time, f[F_DATE].text, date_len);
    std::memcpy(rec->date_time + date_len, f[F_TIME].text, time_len);
    rec->date_time[date_len + time_len] = '\0';
    copy_field(rec->status, f[F_STATUS]);
    copy_field(rec->speed, f[F_SPEED]);
    copy_field(rec->course, f[F_COURSE]);
    copy_field(rec->altitude, f[F_ALTITUDE]);
    rec->lat_hemisphere = equals(f[F_LAT_HEMI], "N", 1) ? 'N' : equals(f[F_LAT_HEMI], "S", 1) ? 'S' : '\0';
    rec->lon_hemisphere = equals(f[F_LON_HEMI], "E", 1) ? 'E' : equals(f[F_LON_HEMI], "W", 1) ? 'W' : '\0';
    return 1;
}

int gps_sender_to_gpsvalue(const strctgps *rec, gpsvalue *fix)
{
    if (rec == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "rec == NULL");
        return 0;
    }
    if (fix == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "fix == NULL");
        return 0;
    }
    fix->device = rec->device;
    fix->longitude = signed_degrees(rec->longitude_value, rec->lon_hemisphere, 'W');
    fix->latitude = signed_degrees(rec->latitude_value, rec->lat_hemisphere, 'S');

    // ddmmyy and hhmmss; a fraction of a second is dropped, short fields give short pieces.
    char date[7] = {};
    char time[7] = {};
    take_prefix(rec->date_time, 6, date);
    take_prefix(rec->date_time + std::strlen(date), 6, time);

    char *out = fix->time;
    for (const char *c = century_now(); *c != '\0'; ++c) {
        *out++ = *c;
    }
    out = put_pair(out, date + 4);
    *out++ = '-';
    out = put_pair(out, date + 2);
    *out++ = '-';
    out = put_pair(out, date);
    *out++ = ' ';
    out = put_pair(out, time);
    *out++ = ':';
    out = put_pair(out, time + 2);
    *out++ = ':';
    out = put_pair(out, time + 4);
    *out = '\0';

    fix->status = rec->status[0] == 'A' ? 1 : 0;
    fix->speed = rec->speed_value;
    fix->direction = rec->course_value;
    fix->altitude = rec->altitude_value;
    return 1;
}
