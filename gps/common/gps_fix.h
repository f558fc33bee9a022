// A position fix as every stage after the parse takes it: the device it belongs to and the
// sentence's values converted to numbers and a time text.
#pragma once

#include <cstdint>

struct gps_device;

struct gpsvalue {
    gps_device *device;
    double longitude; // decimal degrees; west is negative
    double latitude;  // decimal degrees; south is negative
    char time[24];    // "YYYY-MM-DD hh:mm:ss", the sentence's UTC date and time
    int32_t status;
    double speed;     // knots
    double direction; // degrees
    double altitude;
};
