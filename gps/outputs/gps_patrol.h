// Patrol supervision: devices that must cover a minimum distance in every window.
//
// The patrol list in force and its read-write lock are in gps_patrol_state.h (gps_sender_patrol_list,
// gps_sender_patrol_rwlock). The check runs on the worker thread under the read side; a
// configuration update replaces the list under the write side, so no check sees a freed record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_support.h"

struct gpsvalue;

constexpr int GPS_EVENT_OUTRANGE = 96;
constexpr int GPS_PATROL_ID_LEN = 64;

struct patrol {
    char id[GPS_PATROL_ID_LEN];
    int64_t last_time;
    double last_lon;
    double last_lat;
    int32_t outtime;
    int32_t outrange;
    int32_t elapsed;
    double distance;
    int32_t drift_speed;
    int32_t drift_alarm;
};

extern const char *const GPS_PATROL_CONFIG_PATH;

// Loads the patrol file into list and indexes the list by id (also when the loading stopped at a
// faulty entry: what was read is in force).
int init_outrange_list(adt_dlist_t *list);
// Call with the read side of the patrol lock held; the record stays valid while it is held. The
// first record of the id, in one hash lookup whatever the list's length; a list that was not
// filled by init_outrange_list, or changed since, is walked.
patrol *gps_sender_find_patrol(const char *id);
void gps_sender_check_outrange(const gpsvalue *fix);
int gps_sender_send_outrange_event(int64_t t, const char *id);
// The out-of-range event's text ({"event":96,"time":...,"obj":{"id":"..."}}) into out; its
// length, or 0 when it does not fit.
std::size_t gps_outrange_event_text(char *out, std::size_t size, int64_t t, const char *id);
// Frees every record of a patrol list, its index, then the list. A list init_outrange_list
// filled is freed only here, so no index outlives its list.
void gps_patrol_list_free(adt_dlist_t *list);

// The ground distance between two positions (decimal degrees) in whole meters, as the check
// counts a hop: truncated toward zero, so a hop under 1 meter counts 0.
int32_t gps_patrol_hop_meters(double last_lon, double last_lat, double lon, double lat);
// A dashed time text ("YYYY-MM-DD hh:mm:ss") read as UTC, in seconds since 1970; fields the text
// lacks count 0 and out-of-range fields carry over, as a calendar normalises them.
int64_t gps_patrol_utc_time(const char *text);
