// The link table.
//
// Who touches what:
//  - The table lock guards the free-slot search with the record's initialisation, the count,
//    the serial counter, the first-free hint and the freeing of a slot. No list lock is taken
//    while it is held.
//  - type, status, dev_id, node and subscribed_ids are written by the thread that delivers the
//    link's events. The message service delivers one link's events one at a time, so a command
//    and the close of the same link never overlap: release may destroy subscribed_ids without
//    a command still walking it.
//  - The worker reads platform links through the platform set below, never by walking the
//    slots. index, mslink and type are atomics so that any reader outside the lock is sound.
//
// The platform set: the slot numbers of the records whose type became PLATFORM, kept sorted
// under a lock of its own, so the worker gets the platform links in slot order in time
// proportional to their number. A login adds its record after setting the type; a release
// takes the record out at its start, before the link's other state is undone.
#include "gps_link_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gps_host_list.h"
#include "gps_log.h"
#include "gps_registry.h"

namespace {

gpslink s_links[MAX_LINK_NUM];
os_mutex_t s_table_lock;
std::atomic<uint32_t> s_count{0}; // changed only under the table lock
uint32_t s_serial OS_GUARDED_BY(s_table_lock) = 0;
int s_first_free OS_GUARDED_BY(s_table_lock) = 0; // every slot below it is in use
bool s_lock_ready = false; // the lock is initialised once per process and reused

os_mutex_t s_platform_lock;
int32_t s_platform_slots[MAX_LINK_NUM] OS_GUARDED_BY(s_platform_lock); // sorted
int s_platform_count OS_GUARDED_BY(s_platform_lock) = 0;

// The locks are made once per process and never destroyed: a process that ends without
// gps_cleanup runs its exit handlers while the worker still takes them.
bool slot_in_range(int32_t index) { return index >= 0 && index < MAX_LINK_NUM; }

void platform_remove(int32_t slot)
{
    os_mutex_lock(&s_platform_lock);
    int32_t *end = s_platform_slots + s_platform_count;
    int32_t *at = std::lower_bound(s_platform_slots, end, slot);
    if (at != end && *at == slot) {
        std::memmove(at, at + 1, static_cast<size_t>(end - at - 1) * sizeof *at);
        --s_platform_count;
    }
    os_mutex_unlock(&s_platform_lock);
}

// Undoes every subscription of a GPS client record. The subscribed_ids lock is held while
// device host-list locks are taken one at a time (subscribed_ids before host_list).
void unbind_subscriptions(gpslink *link)
{
    adt_dlist_t *ids = link->subscribed_ids;
    adt_dlist_lock(ids);
    adt_dlist_node_t *node = adt_dlist_head(ids);
    while (node != nullptr) {
        char *text = *static_cast<char **>(adt_dlist_getdata(node));
        if (text != nullptr) {
            gps_subscribe_unbind_device(text, link);
            std::free(text);
        }
        node = adt_dlist_delete_ex(ids, node);
    }
    adt_dlist_unlock(ids);
}

void unbind_device_login(gpslink *link)
{
    gps_device *dev = gps_sender_find_dev(link->dev_id);
    if (dev != nullptr && link->node != nullptr) {
        gps_host_list_remove_node(dev, link->node);
    }
}

} // namespace

int gps_link_table_start()
{
    if (!s_lock_ready) {
        if (os_mutex_init(&s_table_lock, 0) == 0) {
            return 0;
        }
        if (os_mutex_init(&s_platform_lock, 0) == 0) {
            os_mutex_destroy(&s_table_lock);
            return 0;
        }
        s_lock_ready = true;
    }
    // A start after a cleanup: the records of the earlier run are released as their close
    // would have released them, and their links forget them.
    for (int i = 0; i < MAX_LINK_NUM; ++i) {
        gpslink *link = &s_links[i];
        if (link->index.load(std::memory_order_acquire) != i) {
            continue;
        }
        mslink_t *mslink = link->mslink.load(std::memory_order_relaxed);
        gps_link_release(link);
        if (mslink != nullptr && mslink_get_udata(mslink) == link) {
            mslink_set_udata(mslink, nullptr);
        }
    }
    os_mutex_lock(&s_table_lock);
    for (auto &link : s_links) {
        link.index.store(-1, std::memory_order_release);
    }
    s_count.store(0, std::memory_order_relaxed);
    s_first_free = 0;
    os_mutex_unlock(&s_table_lock);
    os_mutex_lock(&s_platform_lock);
    s_platform_count = 0;
    os_mutex_unlock(&s_platform_lock);
    return 1;
}

gpslink *gps_link_alloc(mslink_t *mslink)
{
    gpslink *found = nullptr;
    os_mutex_lock(&s_table_lock);
    if (s_count.load(std::memory_order_relaxed) < static_cast<uint32_t>(MAX_LINK_NUM)) {
        for (int i = s_first_free; i < MAX_LINK_NUM; ++i) {
            gpslink *link = &s_links[i];
            if (link->index.load(std::memory_order_relaxed) != -1) {
                continue;
            }
            link->mslink.store(mslink, std::memory_order_relaxed);
            link->type.store(GPS_LINK_TYPE_NONE, std::memory_order_relaxed);
            link->status.store(GPS_LINK_STATUS_INIT, std::memory_order_relaxed);
            link->serial = s_serial++;
            std::memset(link->dev_id, 0, sizeof link->dev_id);
            link->node = nullptr;
            link->subscribed_ids = adt_dlist_create(sizeof(char *)); // null is tolerated
            // Last, with release order: a reader that sees the slot in use sees its fields.
            link->index.store(i, std::memory_order_release);
            s_count.fetch_add(1, std::memory_order_relaxed);
            s_first_free = i + 1;
            found = link;
            break;
        }
    }
    os_mutex_unlock(&s_table_lock);
    return found;
}

int gps_link_release(gpslink *link)
{
    if (link == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpslink == NULL");
        return 0;
    }
    const int32_t index = link->index.load(std::memory_order_acquire);
    if (!slot_in_range(index)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpslink->index < 0 || gpslink->index >= MAX_LINK_NUM");
        return 0;
    }
    // One atomic step, so that of two releases racing on one record only one goes on.
    if (link->status.exchange(GPS_LINK_STATUS_CLOSED) == GPS_LINK_STATUS_CLOSED) {
        return 1;
    }
    platform_remove(index);

    switch (link->type.load(std::memory_order_relaxed)) {
    case GPS_LINK_TYPE_LOGIN_GPS:
        if (link->subscribed_ids != nullptr) {
            unbind_subscriptions(link);
        }
        break;
    case GPS_LINK_TYPE_LOGIN_DEVICE:
        unbind_device_login(link);
        break;
    default:
        break;
    }
    if (link->subscribed_ids != nullptr) {
        adt_dlist_destroy(link->subscribed_ids);
        link->subscribed_ids = nullptr;
    }

    os_mutex_lock(&s_table_lock);
    link->index.store(-1, std::memory_order_release);
    s_count.fetch_sub(1, std::memory_order_relaxed);
    s_first_free = std::min(s_first_free, static_cast<int>(index));
    os_mutex_unlock(&s_table_lock);
    return 1;
}

gpslink *gps_link_slot(int index) { return slot_in_range(index) ? &s_links[index] : nullptr; }

uint32_t gps_link_count() { return s_count.load(std::memory_order_relaxed); }

void gps_link_set_type(gpslink *link, int32_t type)
{
    if (link == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpslink == NULL");
        return;
    }
    link->type.store(type, std::memory_order_relaxed);
    if (type != GPS_LINK_TYPE_LOGIN_PLATFORM) {
        return;
    }
    const int32_t index = link->index.load(std::memory_order_acquire);
    if (!slot_in_range(index) || &s_links[index] != link) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpslink->index < 0 || gpslink->index >= MAX_LINK_NUM");
        return;
    }
    os_mutex_lock(&s_platform_lock);
    int32_t *end = s_platform_slots + s_platform_count;
    int32_t *at = std::lower_bound(s_platform_slots, end, index);
    if (at == end || *at != index) {
        std::memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof *at);
        *at = index;
        ++s_platform_count;
    }
    os_mutex_unlock(&s_platform_lock);
}

int gps_link_platform_links(mslink_t **out, int max)
{
    if (out == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "out == NULL");
        return 0;
    }
    int n = 0;
    os_mutex_lock(&s_platform_lock);
    for (int i = 0; i < s_platform_count && n < max; ++i) {
        const gpslink &link = s_links[s_platform_slots[i]];
        // The same test as a scan of the slots would make.
        if (link.index.load(std::memory_order_acquire) != s_platform_slots[i] ||
            link.type.load(std::memory_order_relaxed) != GPS_LINK_TYPE_LOGIN_PLATFORM) {
            continue;
        }
        mslink_t *mslink = link.mslink.load(std::memory_order_relaxed);
        if (mslink != nullptr) {
            out[n++] = mslink;
        }
    }
    os_mutex_unlock(&s_platform_lock);
    return n;
}
