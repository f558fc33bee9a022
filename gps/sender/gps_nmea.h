// Parsing of an intake item (host id, ",", RMC sentence) and its conversion into a fix.
#pragma once

#include <cstdint>

struct gps_device;

constexpr int GPS_FIELD_LEN = 60;
constexpr int GPS_FIELD_NUM = 15;

struct strctgps {
    gps_device *device;
    char longitude[GPS_FIELD_LEN];
    char latitude[GPS_FIELD_LEN];
    char date_time[GPS_FIELD_LEN];
    char status[GPS_FIELD_LEN];
    char speed[GPS_FIELD_LEN];
    char course[GPS_FIELD_LEN];
    char altitude[GPS_FIELD_LEN];
    char lat_hemisphere;  // 'N', 'S' or 0
    char lon_hemisphere;  // 'E', 'W' or 0
};

struct gpsvalue {
    gps_device *device;
    double longitude;  // decimal degrees; west is negative
    double latitude;   // decimal degrees; south is negative
    char time[24];     // "YYYY-MM-DD hh:mm:ss", the sentence's UTC date and time
    int32_t status;
    double speed;      // knots
    double direction;  // degrees
    double altitude;
};

int gps_sender_parse_rmc(char *item, strctgps *rec);
int gps_sender_to_gpsvalue(const strctgps *rec, gpsvalue *fix);
