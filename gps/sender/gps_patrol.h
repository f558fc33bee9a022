// Patrol supervision: devices that must cover a minimum distance in every window.
#pragma once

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

int init_outrange_list(adt_dlist_t *list);
patrol *gps_sender_find_patrol(const char *id);
void gps_sender_check_outrange(const gpsvalue *fix);
int gps_sender_send_outrange_event(int64_t t, const char *id);
// Frees every record of a patrol list, then the list.
void gps_patrol_list_free(adt_dlist_t *list);
