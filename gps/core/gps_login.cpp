// The login handshakes, the reject answer, the device binding and the send request.
//
// Each runs on the thread that delivers the link's event and writes the record's fields without
// the table lock; the message service delivers one link's events one at a time. type and status
// are set after the answer is built and before it is sent.
#include "gps_login.h"

#include <cstring>

#include "gps_host_list.h"
#include "gps_log.h"
#include "gps_registry.h"
#include "gps_reply_area.h"

namespace {

constexpr uint32_t LOGIN_DATA_LEN = 100;

// The requested device id of a login request: attribute 1, NUL-terminated within its data.
const char *requested_dev_id(const package *pkg)
{
    MpAttrData *attr = mp_get_attr(pkg, MP_ATTR_DEVID);
    if (attr == nullptr) {
        return nullptr;
    }
    const size_t len = mp_attr_data_len(attr);
    const uint8_t *data = mp_attr_data(attr);
    if (len == 0 || std::memchr(data, '\0', len) == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const char *>(data);
}

const char *checked_dev_id(const package *pkg)
{
    const char *id = requested_dev_id(pkg);
    if (id == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "req_dev_id == NULL");
    }
    return id;
}

uint8_t seq_hi(const package *pkg) { return pkg->head[MP_HEAD_SEQ_HI]; }
uint8_t seq_lo(const package *pkg) { return pkg->head[MP_HEAD_SEQ_LO]; }

void build_accept(gps_reply_area &area, const package *request)
{
    static const uint8_t login_data[LOGIN_DATA_LEN] = {};
    if (mp_build_package_accept_res(area.send_data, GPS_SEND_DATA_LEN, seq_hi(request), seq_lo(request),
                                    login_data, LOGIN_DATA_LEN, &area.send_package) == 0) {
        GPS_FATAL("!mp_build_package_accept_res()");
    }
}

// The handshakes of links that log in to this server's GPS service itself: GPS clients and
// platform links. They differ only in the type the record gets.
void login_to_local_service(mslink_t *mslink, package *pkg, int32_t type)
{
    if (mslink == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "mslink == NULL");
        return;
    }
    if (pkg == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "package == NULL");
        return;
    }
    if (mslink_get_udata(mslink) != nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "mslink_get_udata(mslink) != NULL");
        return;
    }
    const char *dev_id = checked_dev_id(pkg);
    if (dev_id == nullptr) {
        return;
    }
    char local_id[MS_DEVID_LEN] = {};
    if (ms_get_local_devid(local_id) == 0) {
        local_id[MS_DEVID_LEN - 1] = '\0';
        GPS_LOG(LOG_LEVEL_FAILURE, "!ms_get_local_devid:%s", local_id);
        return;
    }
    local_id[MS_DEVID_LEN - 1] = '\0';
    if (std::strcmp(dev_id, local_id) != 0) {
        if (reject_req_res(mslink, GPS_REJECT_DEVID_MISMATCH) == 1) {
            GPS_LOG(LOG_LEVEL_FAILURE, "login error  dev_id = %s", dev_id);
        } else {
            GPS_LOG(LOG_LEVEL_FAILURE, "!reject_req_res");
        }
        return;
    }
    gpslink *link = gps_link_alloc(mslink);
    if (link == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpslink == NULL");
        return;
    }
    mslink_set_udata(mslink, link);

    gps_reply_area area;
    build_accept(area, pkg);
    gps_link_set_type(link, type);
    link->status.store(GPS_LINK_STATUS_ACCEPTING, std::memory_order_relaxed);
    if (ms_send_package(mslink, &area.send_package) == 0) {
        gps_link_release(link);
        mslink_set_udata(mslink, nullptr);
        GPS_LOG(LOG_LEVEL_FAILURE, "!ms_send_package");
    }
}

// The reject of a device login, in the handshake's own words.
void reject_device_login(mslink_t *mslink, gps_reply_area &area)
{
    char local_id[MS_DEVID_LEN] = {};
    if (ms_get_local_devid(local_id) == 0) {
        local_id[MS_DEVID_LEN - 1] = '\0';
        GPS_LOG(LOG_LEVEL_FAILURE, "!ms_get_local_devid(%s)", local_id);
        return;
    }
    local_id[MS_DEVID_LEN - 1] = '\0';
    area.clear();
    if (mp_build_package_reject_res(area.send_data, GPS_SEND_DATA_LEN, GPS_REJECT_BIND_FAILED, local_id,
                                    &area.send_package) == 0) {
        GPS_FATAL("!mp_build_package_reject_res");
    }
    if (ms_send_package(mslink, &area.send_package) == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!ms_send_package( mslink, &send_package )");
    }
}

} // namespace

void gps_login_gps(mslink_t *mslink, package *pkg)
{
    login_to_local_service(mslink, pkg, GPS_LINK_TYPE_LOGIN_GPS);
}

void gps_login_platform(mslink_t *mslink, package *pkg)
{
    login_to_local_service(mslink, pkg, GPS_LINK_TYPE_LOGIN_PLATFORM);
}

void gps_login_device(mslink_t *mslink, package *pkg)
{
    if (mslink == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "mslink == NULL");
        return;
    }
    if (pkg == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "package == NULL");
        return;
    }
    const char *dev_id = checked_dev_id(pkg);
    if (dev_id == nullptr) {
        return;
    }
    gps_reply_area area;

    // A link keeps one record: a second device login is refused, and the first record stays
    // bound until the link closes.
    if (mslink_get_udata(mslink) != nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "mslink_get_udata(mslink) != NULL");
        reject_device_login(mslink, area);
        return;
    }
    gpslink *link = gps_link_alloc(mslink);
    if (link == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpslink == NULL");
        reject_device_login(mslink, area);
        return;
    }
    mslink_set_udata(mslink, link);
    // At most 63 bytes fit; a longer id cannot be registered, so the binding below refuses it.
    std::strncpy(link->dev_id, dev_id, GPS_LINK_DEVID_LEN - 1);
    link->dev_id[GPS_LINK_DEVID_LEN - 1] = '\0';

    if (gps_bind_device(dev_id, link) == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!gps_bind_device");
        gps_link_release(link);
        mslink_set_udata(mslink, nullptr);
        reject_device_login(mslink, area);
        return;
    }
    build_accept(area, pkg);
    link->status.store(GPS_LINK_STATUS_ACCEPTING, std::memory_order_relaxed);
    gps_link_set_type(link, GPS_LINK_TYPE_LOGIN_DEVICE);
    if (ms_send_package(mslink, &area.send_package) == 0) {
        // The record stays bound; the close of the link releases it.
        GPS_LOG(LOG_LEVEL_FAILURE, "!ms_send_package(link, &send_package)");
    }
}

int gps_bind_device(const char *dev_id, gpslink *link)
{
    if (dev_id == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "dev_id == NULL");
        return 0;
    }
    if (link == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpslink == NULL");
        return 0;
    }
    gps_device *dev = gps_sender_find_dev(dev_id);
    if (dev == nullptr) {
        dev = gps_sender_add_dev(dev_id);
    }
    if (dev == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "dev == NULL");
        return 0;
    }
    // The node's element is written once, when it is added, by this link's own thread.
    if (link->node != nullptr && *static_cast<gpslink **>(adt_dlist_getdata(link->node)) == link) {
        return 1;
    }
    link->node = gps_host_list_append(dev, link);
    if (link->node == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "link->node == NULL");
        return 0;
    }
    return 1;
}

int reject_req_res(mslink_t *mslink, uint32_t reject_code)
{
    if (mslink == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "mslink == NULL");
        return 0;
    }
    gps_reply_area area;
    char local_id[MS_DEVID_LEN] = {};
    if (ms_get_local_devid(local_id) == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!ms_get_local_devid");
        return 0;
    }
    local_id[MS_DEVID_LEN - 1] = '\0';
    if (mp_build_package_reject_res(area.send_data, GPS_SEND_DATA_LEN, reject_code, local_id,
                                    &area.send_package) == 0) {
        GPS_FATAL("!mp_build_package_reject_res");
    }
    if (ms_send_package(mslink, &area.send_package) == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!ms_send_package");
        return 0;
    }
    return 1;
}

void gps_deal_send_req(gpslink *link, package *pkg)
{
    if (link == nullptr) {
        return;
    }
    const int32_t type = link->type.load(std::memory_order_relaxed);
    if (type <= GPS_LINK_TYPE_NONE || type > GPS_LINK_TYPE_LOGIN_PLATFORM) {
        return;
    }
    if (pkg == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "package == NULL");
        return;
    }
    if (link->status.load(std::memory_order_relaxed) != GPS_LINK_STATUS_ACCEPTING) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpslink->status != GPS_LINK_STATUS_ACCEPTING");
        return;
    }
    gps_reply_area area;
    static const uint8_t data[1] = {0}; // an empty text with its NUL
    if (mp_build_package_send_res(area.send_data, GPS_SEND_DATA_LEN, seq_hi(pkg), seq_lo(pkg), data,
                                  sizeof data, &area.send_package) == 0) {
        GPS_FATAL("!mp_build_package_send_res(......)");
    }
    link->status.store(GPS_LINK_STATUS_ESTABLISHED, std::memory_order_relaxed);
    if (ms_send_package(link->mslink.load(std::memory_order_relaxed), &area.send_package) == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!ms_send_package(gpslink->mslink, &send_package)");
    }
}
