// Delivery of one data text to every link in a device's host list.
//
// Runs on the worker thread while logins, subscriptions and releases change the same host list
// on message-service threads. The walk and every send happen under the list's own lock, so a
// release that takes a record out of the list waits until the package has gone out; sends
// never block. The package is built once per call, and not at all for an empty list.
#include "gps_delivery.h"

#include <cstring>

#include "gps_data_package.h"
#include "gps_link_table.h"
#include "gps_log.h"
#include "gps_registry.h"

int gps_broadcast_data(gps_device *device, const char *data, uint32_t len)
{
    if (data == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "data == NULL");
        return 0;
    }
    if (len > MP_MAX_DATA_LEN) {
        GPS_LOG(LOG_LEVEL_FAILURE, "len > MP_MAX_DATA_LEN");
        return 0;
    }
    if (device == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "host == NULL");
        return 0;
    }
    // The attribute is sized from the text itself; a text longer than len claims must still
    // fit the work buffer.
    const size_t text_len = strnlen(data, MP_MAX_DATA_LEN);
    if (text_len >= MP_MAX_DATA_LEN) {
        GPS_LOG(LOG_LEVEL_FAILURE, "strlen(data) >= MP_MAX_DATA_LEN");
        return 0;
    }
    if (device->host_list == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "host->host_list == NULL");
        return 0;
    }
    // Without the lock: a link that enters the list just after this misses this one text.
    if (adt_dlist_empty(device->host_list)) {
        return 1;
    }
    const package *pkg = gps_build_data_package(GPS_DATA_KIND_POSITION_EVENT, data, text_len);
    if (pkg == nullptr) {
        GPS_FATAL("!mp_build_package_send_res");
    }

    adt_dlist_lock(device->host_list);
    for (adt_dlist_node_t *node = adt_dlist_head(device->host_list); node != nullptr;
         node = adt_dlist_next(node)) {
        const gpslink *link = *static_cast<gpslink **>(adt_dlist_getdata(node));
        mslink_t *mslink = link != nullptr ? link->mslink.load(std::memory_order_relaxed) : nullptr;
        if (mslink == nullptr) {
            GPS_LOG(LOG_LEVEL_FAILURE, "gpslink->mslink == NULL");
            continue;
        }
        ms_send_package(mslink, pkg); // a failed send does not stop the others
    }
    adt_dlist_unlock(device->host_list);
    return 1;
}
