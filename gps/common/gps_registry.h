// The device registry: one gps_device per identifier, appended in registration order and kept
// for the life of the module, so any thread may keep a record's address.
//
// Lookups take no lock: device_num is published with release order after the record is
// complete and read with acquire order, and the lookup index is published the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "os_support.h"

constexpr int MAX_DVR_NUM = 4096;
constexpr int GPS_DEVICE_ID_LEN = 60; // 59 characters and the NUL

struct patrol;

struct gps_device {
    char id[GPS_DEVICE_ID_LEN];
    int64_t last_upload_time; // seconds since 1970; read and written only by the worker
    adt_dlist_t *host_list;   // elements: gpslink* (8 bytes)
    // The worker's memo of the device's patrol record (null: no patrol device), good for the
    // patrol list of this generation and size only; generation 0 is never a list's.
    patrol *patrol_memo;
    uint64_t patrol_memo_generation;
    std::size_t patrol_memo_list_size;
};

gps_device *gps_sender_find_dev(const char *id);
gps_device *gps_sender_add_dev(const char *id);

// The sender's start and stop: the registry mutex, and the emptying at start.
int gps_registry_mutex_init();
void gps_registry_mutex_destroy();
void gps_registry_empty();

// Inspection for tests and benchmarks.
int gps_registry_count();
gps_device *gps_registry_at(int position);
// The plain linear scan, kept as the reference the index is measured against.
gps_device *gps_registry_find_linear(const char *id);
