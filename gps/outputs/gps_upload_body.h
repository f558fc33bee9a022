// What the upload writes: a fix as a record of its spool, the connection a device's fixes take,
// and the form body of a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gps_registry.h"

struct gps_spool_unit;

// What the upload keeps of a fix that passed the rate limit.
struct gps_upload_fix {
    char id[GPS_DEVICE_ID_LEN];
    double longitude;
    double latitude;
    int32_t status;
    double speed;
    double direction;
    int64_t now; // when it passed: the batch decision's clock and the object's "Time"
};

// The kind of the upload's records in its spool: one fix.
constexpr uint8_t GPS_UPLOAD_RECORD_FIX = 1;
// A fix's record: longitude, latitude, speed, direction (IEEE doubles), status (32 bits), all
// little-endian, then the id's bytes; the time is the record's own.
constexpr std::size_t GPS_UPLOAD_RECORD_MAX = 4 * 8 + 4 + GPS_DEVICE_ID_LEN;
std::size_t gps_upload_fix_record(const gps_upload_fix &fix, char (&out)[GPS_UPLOAD_RECORD_MAX]);
bool gps_upload_fix_from_record(std::string_view data, int64_t made, gps_upload_fix *fix);

// The connection of a device: FNV-1a (32 bits) of its id's bytes, modulo the connections. The
// same id takes the same connection in every run with as many connections.
int gps_upload_lane_of(const char *id, int connections);

// The form body of a batch: "size=<n>&param=<JSON text>&Reserved=1", the JSON text that of
// json-c (its default form) for the array of the fix objects ("id", "Lon", "Lat", "Status",
// "Speed", "Direction", "Time": the local time when the fix passed), percent-encoded as the
// form's value. A batch of the spool's first format is its body as it was spooled. false, with
// nothing to post, when the unit holds no fix.
bool gps_upload_body(const gps_spool_unit &unit, std::string *body);

// Text encoded as an application/x-www-form-urlencoded value: ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte becomes "%XX".
std::string gps_form_urlencode(std::string_view text);
void gps_form_urlencode_append(std::string_view text, std::string *out);
