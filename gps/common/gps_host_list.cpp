// A device's host list and the delivery of one data text to every link in it.
//
// The delivery runs on the worker thread while logins, subscriptions and releases change the same host list
// on message-service threads. The walk and every send happen under the list's own lock, so a
// release that takes a record out of the list waits until the package has gone out; sends
// never block. The package is built once per call, and not at all for an empty list.
#include "gps_host_list.h"

#include <cstring>

#include "gps_data_package.h"
#include "gps_link_table.h"
#include "gps_log.h"
#include "gps_registry.h"

bool gps_host_list_add(gps_device *dev, gpslink *link)
{
    bool ok = true;
    adt_dlist_lock(dev->host_list);
    adt_dlist_node_t *node = adt_dlist_head(dev->host_list);
    while (node != nullptr) {
        gpslink *element = *static_cast<gpslink **>(adt_dlist_getdata(node));
        if (element == nullptr) {
            GPS_LOG(LOG_LEVEL_FAILURE, "gpslink == NULL");
            node = adt_dlist_delete_ex(dev->host_list, node);
            continue;
        }
        if (element == link) {
            break;
        }
        node = adt_dlist_next(node);
    }
    if (node == nullptr) {
        gpslink *element = link;
        if (adt_dlist_add(dev->host_list, nullptr, &element) == nullptr) {
            GPS_LOG(LOG_LEVEL_FAILURE, "adt_dlist_add(dev->host_list) == NULL");
            ok = false;
        }
    }
    adt_dlist_unlock(dev->host_list);
    return ok;
}

adt_dlist_node_t *gps_host_list_append(gps_device *dev, gpslink *link)
{
    adt_dlist_lock(dev->host_list);
    gpslink *element = link;
    adt_dlist_node_t *node = adt_dlist_add(dev->host_list, nullptr, &element);
    adt_dlist_unlock(dev->host_list);
    return node;
}

void gps_host_list_remove(gps_device *dev, gpslink *link)
{
    adt_dlist_lock(dev->host_list);
    for (adt_dlist_node_t *node = adt_dlist_head(dev->host_list); node != nullptr;
         node = adt_dlist_next(node)) {
        if (*static_cast<gpslink **>(adt_dlist_getdata(node)) == link) {
            adt_dlist_delete(dev->host_list, node);
            break;
        }
    }
    adt_dlist_unlock(dev->host_list);
}

void gps_host_list_remove_node(gps_device *dev, adt_dlist_node_t *node)
{
    adt_dlist_lock(dev->host_list);
    adt_dlist_delete(dev->host_list, node);
    adt_dlist_unlock(dev->host_list);
}

int gps_subscribe_unbind_device(const char *id, gpslink *link)
{
    if (id == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "devid == NULL");
        return 0;
    }
    if (link == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "link == NULL");
        return 0;
    }
    gps_device *dev = gps_sender_find_dev(id);
    if (dev != nullptr) {
        gps_host_list_remove(dev, link);
    }
    return 1;
}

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
