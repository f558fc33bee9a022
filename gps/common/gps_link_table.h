// The link table: one gpslink record per logged-in message-service link, in a fixed array.
//
// Records are never freed, only marked free, so other threads may keep their addresses. The
// worker thread reads index, mslink and type without the table lock; those are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "msg_service.h"
#include "os_support.h"

constexpr int MAX_LINK_NUM = 8000;

enum : int32_t {
    GPS_LINK_TYPE_NONE = 0,
    GPS_LINK_TYPE_LOGIN_GPS = 1,
    GPS_LINK_TYPE_LOGIN_DEVICE = 2,
    GPS_LINK_TYPE_LOGIN_PLATFORM = 3,
};

enum : int32_t {
    GPS_LINK_STATUS_INIT = 0,
    GPS_LINK_STATUS_ACCEPTING = 1,
    GPS_LINK_STATUS_ESTABLISHED = 2,
    GPS_LINK_STATUS_CLOSED = -1,
};

constexpr std::size_t GPS_LINK_DEVID_LEN = 64;

struct gpslink {
    std::atomic<mslink_t *> mslink{nullptr};
    std::atomic<int32_t> type{GPS_LINK_TYPE_NONE};
    std::atomic<int32_t> status{GPS_LINK_STATUS_INIT};
    uint32_t serial = 0;
    std::atomic<int32_t> index{-1};
    char dev_id[GPS_LINK_DEVID_LEN] = {};
    adt_dlist_node_t *node = nullptr;         // node in its device's host list (device logins)
    adt_dlist_t *subscribed_ids = nullptr;    // elements: char* heap copies of device ids
};

// Start of the module: initialises the table lock (once per process) and marks every slot
// free. At a start after a cleanup every record still in use is released first. Returns 0
// when the lock cannot be initialised ("os_mutex_init() failed" is logged by the caller).
int gps_link_table_start();

gpslink *gps_link_alloc(mslink_t *mslink);
int gps_link_release(gpslink *link);

// Inspection for the worker and for tests.
gpslink *gps_link_slot(int index); // the record at a slot, used or free
uint32_t gps_link_count();         // records in use

// The platform links (type GPS_LINK_TYPE_LOGIN_PLATFORM, in use, with a link handle), in slot
// order: the links a scan of all slots would find, without walking them. Writes at most max
// handles and returns how many it wrote.
int gps_link_platform_links(mslink_t **out, int max);
// Sets a record's type when its login is accepted; a platform record also joins the set of
// platform records (release takes it out again).
void gps_link_set_type(gpslink *link, int32_t type);
