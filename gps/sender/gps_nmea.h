// Parsing of an intake item (host id, ",", RMC sentence) and its conversion into a fix.
#pragma once

#include <cstdint>

#include "gps_fix.h"

struct gps_device;

constexpr int GPS_FIELD_LEN = 60;
constexpr int GPS_FIELD_NUM = 15;

struct strctgps {
    const char *host_id; // in the item text: the identifier before the sentence
    gps_device *device;  // set by the worker once the host is registered
    char longitude[GPS_FIELD_LEN];
    char latitude[GPS_FIELD_LEN];
    char date_time[GPS_FIELD_LEN];
    char status[GPS_FIELD_LEN];
    char speed[GPS_FIELD_LEN];
    char course[GPS_FIELD_LEN];
    char altitude[GPS_FIELD_LEN];
    char lat_hemisphere; // 'N', 'S' or 0
    char lon_hemisphere; // 'E', 'W' or 0
    // The numbers of the fields above, read once by the parse (which refuses a field beyond the
    // range of a double); the coordinates as magnitudes, their hemispheres apart.
    double longitude_value;
    double latitude_value;
    double speed_value;
    double course_value;
    double altitude_value;
};


// 1 accepted, 0 refused. Refused silently, each counted by its reason: a field of the first
// GPS_FIELD_NUM that does not fit its slot, a bad checksum, an empty latitude, a header other
// than "$" + a talker of two upper-case letters + "RMC", a status other than "A", an FAA mode
// other than "A", "D", "E", "F", "R", "P", "S", "M" or none ("N": not valid). Counted (refused_number) and logged at level 2 at most once a second: a
// numeric field beyond the range of a double. An accepted item's host identifier is left in
// rec->host_id for the worker to register. The item text is cut at its commas. The sentence is taken from the item's last "$", which a comma must
// precede; the host identifier is all the text before that comma, commas included.
int gps_sender_parse_rmc(char *item, strctgps *rec);
int gps_sender_to_gpsvalue(const strctgps *rec, gpsvalue *fix);

// The number at the start of text as gps_read_decimal reads it; 0 when there is none and when
// it is beyond the range of a double.
double gps_text_number(const char *text);
// Whether an RMC sentence (from its "$") passes the checksum test: no "*" at all, or exactly
// one "*" followed by two hexadecimal digits that end the text and equal the XOR of the bytes
// between "$" and "*".
bool gps_nmea_checksum_ok(const char *sentence);
