// The command requests of GPS client links: "subscribe" and "unsubscribe".
//
// A subscription lives on two sides that must agree: the device's host list holds the record's
// address (so delivery reaches the link) and the record's subscribed_ids holds a copy of the
// identifier (so the link's release can undo the subscription). Sides are changed one list
// lock at a time, never two together; the release holds subscribed_ids before host_list.
//
// Commands of one link never overlap with its close: the message service delivers one link's
// events one at a time, so subscribed_ids is not destroyed under a running command.
#include "gps_subscribe.h"

#include <cstdlib>
#include <cstring>

#include "gps_host_list.h"
#include "gps_log.h"
#include "gps_registry.h"
#include "gps_reply_area.h"
#include "gps_ret_reply.h"
#include "json_ext.h"

namespace {

constexpr uint8_t ROUTE_ATTRS[] = {MP_ATTR_DEVID, MP_ATTR_ROUTE2, MP_ATTR_ROUTE3, MP_ATTR_ROUTE4};

// The answer echoes attributes 1 to 4 and 7 of the request; a request without them is refused.
bool has_answer_attrs(const package *pkg)
{
    for (uint8_t type : ROUTE_ATTRS) {
        if (mp_get_attr(pkg, type) == nullptr) {
            GPS_LOG(LOG_LEVEL_FAILURE, "mp_get_attr(package, %d) == NULL", type);
            return false;
        }
    }
    const MpAttrData *serial = mp_get_attr(pkg, MP_ATTR_CMD_SERIAL);
    if (serial == nullptr || mp_attr_data_len(serial) < sizeof(uint32_t)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "mp_get_attr(package, 7) == NULL || mp_attr_data_len(serial) < 4");
        return false;
    }
    return true;
}

uint32_t cmd_serial(const package *pkg)
{
    MpAttrData *attr = mp_get_attr(pkg, MP_ATTR_CMD_SERIAL);
    uint32_t serial = 0;
    if (attr != nullptr && mp_attr_data_len(attr) >= sizeof serial) {
        std::memcpy(&serial, mp_attr_data(attr), sizeof serial);
    }
    return serial;
}

void answer(gpslink *link, const package *request, int ret)
{
    char text[32];
    const auto n = static_cast<uint32_t>(gps_write_ret_reply(text, sizeof text, ret));

    gps_reply_area area;
    if (mp_build_package_ret_cmd_chs(area.send_data, GPS_SEND_DATA_LEN, 0, request->head[MP_HEAD_SEQ_HI],
                                     request->head[MP_HEAD_SEQ_LO], mp_get_attr(request, MP_ATTR_ROUTE4),
                                     mp_get_attr(request, MP_ATTR_ROUTE3),
                                     mp_get_attr(request, MP_ATTR_ROUTE2),
                                     mp_get_attr(request, MP_ATTR_DEVID), cmd_serial(request), 1, 0, n, 0,
                                     text, n, &area.send_package) == 0) {
        GPS_FATAL("mp_build_package_ret_cmd_chs() failed");
    }
    if (ms_send_package(link->mslink.load(std::memory_order_relaxed), &area.send_package) == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "ms_send_package() failed");
    }
}

// The checks both commands make before they run; false ends the command without an answer.
bool command_may_run(gpslink *link, package *pkg, json_object *param)
{
    if (link == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpslink == NULL");
        return false;
    }
    if (pkg == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "package == NULL");
        return false;
    }
    if (link->type.load(std::memory_order_relaxed) != GPS_LINK_TYPE_LOGIN_GPS) {
        GPS_LOG(LOG_LEVEL_FAILURE, "(gpslink.type != GPS_LINK_TYPE_LOGIN_GPS");
        return false;
    }
    if (param == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "jso_param == NULL || is_error(jso_param)");
        return false;
    }
    return true;
}

// "dev_ids" of the param object when it is an array, else null.
json_object *dev_ids_of(json_object *param)
{
    json_object *ids = json_object_object_get(param, "dev_ids");
    return json_object_is_type(ids, json_type_array) ? ids : nullptr;
}

// Runs fn for the text of each element of "dev_ids", in array order; an element without text is
// logged and skipped. The command's result: 0 when "dev_ids" was an array, else -1. A record
// without its subscribed_ids list could not undo its subscriptions: it gets none.
template <typename Fn> int for_each_dev_id(gpslink *link, json_object *param, Fn fn)
{
    if (link->subscribed_ids == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpslink->subscribed_ids == NULL");
        return -1;
    }
    json_object *ids = dev_ids_of(param);
    if (ids == nullptr) {
        return -1;
    }
    const size_t count = json_object_array_length(ids);
    for (size_t i = 0; i < count; ++i) {
        const char *id = json_object_get_string(json_object_array_get_idx(ids, i));
        if (id == nullptr) {
            GPS_LOG(LOG_LEVEL_FAILURE, "link_ip == NULL");
            continue;
        }
        fn(id);
    }
    return 0;
}

// Puts a copy of the identifier in subscribed_ids once. false when it could not be stored.
bool add_to_subscribed_ids(gpslink *link, const char *id)
{
    adt_dlist_t *ids = link->subscribed_ids;
    bool ok = true;
    adt_dlist_lock(ids);
    adt_dlist_node_t *node = adt_dlist_head(ids);
    while (node != nullptr) {
        const char *text = *static_cast<char **>(adt_dlist_getdata(node));
        if (text == nullptr) {
            GPS_LOG(LOG_LEVEL_FAILURE, "hostid_exit == NULL");
            node = adt_dlist_delete_ex(ids, node);
            continue;
        }
        if (std::strcmp(text, id) == 0) {
            break;
        }
        node = adt_dlist_next(node);
    }
    if (node == nullptr) {
        const size_t size = std::strlen(id) + 1;
        char *copy = static_cast<char *>(std::malloc(size));
        if (copy == nullptr) {
            GPS_LOG(LOG_LEVEL_FAILURE, "copy == NULL");
            ok = false;
        } else {
            std::memcpy(copy, id, size);
            if (adt_dlist_add(ids, nullptr, &copy) == nullptr) {
                GPS_LOG(LOG_LEVEL_FAILURE, "adt_dlist_add(gpslink->subscribed_ids) == NULL");
                std::free(copy);
                ok = false;
            }
        }
    }
    adt_dlist_unlock(ids);
    return ok;
}

// Frees the first copy of the identifier in subscribed_ids, dropping null elements on the way.
void remove_from_subscribed_ids(gpslink *link, const char *id)
{
    adt_dlist_t *ids = link->subscribed_ids;
    adt_dlist_lock(ids);
    adt_dlist_node_t *node = adt_dlist_head(ids);
    while (node != nullptr) {
        char *text = *static_cast<char **>(adt_dlist_getdata(node));
        if (text == nullptr) {
            GPS_LOG(LOG_LEVEL_FAILURE, "host_lst == NULL");
            node = adt_dlist_delete_ex(ids, node);
            continue;
        }
        if (std::strcmp(text, id) == 0) {
            std::free(text);
            adt_dlist_delete(ids, node);
            break;
        }
        node = adt_dlist_next(node);
    }
    adt_dlist_unlock(ids);
}

} // namespace

void gps_deal_cmd_req(gpslink *link, package *pkg)
{
    if (link == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpslink == NULL");
        return;
    }
    if (pkg == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "package == NULL");
        return;
    }
    if (pkg->size < 8) {
        GPS_LOG(LOG_LEVEL_FAILURE, "package->size < 8");
        return;
    }
    MpAttrData *data = mp_get_attr(pkg, MP_ATTR_DATA);
    if (data == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "data == NULL");
        return;
    }
    const size_t len = mp_attr_data_len(data);
    if (len < 1 || mp_attr_data(data)[len - 1] != 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "data->data[data->head.len - sizeof(MpAttrData) - 1] != 0");
        return;
    }
    if (!has_answer_attrs(pkg)) {
        return;
    }
    json_object *jso = json_tokener_parse(reinterpret_cast<const char *>(mp_attr_data(data)));
    if (jso == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "is_error(jso)");
        return;
    }
    const char *cmd = json_object_get_field_string(jso, "cmd");
    if (cmd == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "cmd == NULL");
        json_object_put(jso);
        return;
    }
    json_object *param = json_object_object_get(jso, "param");
    if (param == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "jso_param == NULL || is_error(jso_param)");
        json_object_put(jso);
        return;
    }
    if (std::strcmp(cmd, "subscribe") == 0) {
        gps_deal_subscribe(link, pkg, param);
    } else if (std::strcmp(cmd, "unsubscribe") == 0) {
        gps_deal_unsubscribe(link, pkg, param);
    } else {
        log_buf_lock();
        log_buf_date();
        log_buf_msg("[info] ");
        log_buf_msg("file: %s line: %d ", gps_detail::base_name(__FILE__), __LINE__);
        log_buf_msg_unlock("else:%s", cmd);
    }
    json_object_put(jso);
}

void gps_deal_subscribe(gpslink *link, package *pkg, json_object *param)
{
    if (!command_may_run(link, pkg, param)) {
        return;
    }
    const int ret = for_each_dev_id(link, param, [link](const char *id) {
        if (gps_subscribe_bind_device(id, link) == 0) {
            GPS_LOG(LOG_LEVEL_FAILURE, "!gps_subscribe_bind_device");
        }
    });
    answer(link, pkg, ret);
}

void gps_deal_unsubscribe(gpslink *link, package *pkg, json_object *param)
{
    if (!command_may_run(link, pkg, param)) {
        return;
    }
    const int ret = for_each_dev_id(link, param, [link](const char *id) {
        gps_subscribe_unbind_device(id, link);
        remove_from_subscribed_ids(link, id);
    });
    answer(link, pkg, ret);
}

int gps_subscribe_bind_device(const char *id, gpslink *link)
{
    if (id == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "devid == NULL");
        return 0;
    }
    if (link == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "link == NULL");
        return 0;
    }
    if (link->subscribed_ids == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpslink->subscribed_ids == NULL");
        return 0;
    }
    gps_device *dev = gps_sender_find_dev(id);
    if (dev == nullptr) {
        dev = gps_sender_add_dev(id);
    }
    if (dev == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "dev == NULL");
        return 0;
    }
    if (!gps_host_list_add(dev, link)) {
        return 0;
    }
    if (!add_to_subscribed_ids(link, id)) {
        // A host-list entry without its identifier copy would outlive the link's release.
        gps_host_list_remove(dev, link);
        return 0;
    }
    return 1;
}
