// What the worker and the publisher thread share: the hand-off of fixes and events, the
// settings to apply, and the thread's wake-up. Allocated when the publisher first starts and
// freed by the sender's stop, after the worker has stopped, so no exit handler ever frees it
// under a running thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "gps_mutex.h"
#include "gps_publish_record.h"
#include "gps_publish_settings.h"
#include "gps_registry.h"

struct gps_publish_item {
    char id[GPS_DEVICE_ID_LEN];
    gps_publish_kind kind;
    int32_t status;
    double longitude;
    double latitude;
    double speed;
    double direction;
    double altitude;
    int64_t now;       // the clock at the hand-off (a fix's "time"), or the event's time
    int64_t handed_us; // the steady clock at the hand-off, for the latency to the confirmation
};

struct gps_publish_shared {
    gps_mutex lock;
    gps_condition wake;
    // The items from start on wait; those before start were dropped (the hand-off was full).
    std::vector<gps_publish_item> items OS_GUARDED_BY(lock);
    std::size_t start OS_GUARDED_BY(lock) = 0;
    bool woken OS_GUARDED_BY(lock) = false; // a client has reports, or a test asks for a turn
    bool stop OS_GUARDED_BY(lock) = false;
    gps_publish_settings settings OS_GUARDED_BY(lock);
    uint64_t version OS_GUARDED_BY(lock) = 0; // moves with every change of the settings

    std::atomic<bool> idle{false};    // the thread waits with nothing to do
    std::atomic<bool> drained{false}; // after its last turn: nothing spooled, nothing in flight
    std::atomic<uint64_t> turns{0};
    std::atomic<bool> in_loop{false};
};

// The publisher thread's entry; its argument is the gps_publish_shared.
int thr_gps_publisher(void *shared);

// Folders of the backends' spools.
extern const char *const GPS_PUBLISH_KAFKA_SPOOL_DIR;
extern const char *const GPS_PUBLISH_MQTT_SPOOL_DIR;
