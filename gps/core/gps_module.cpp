// The module's shell: the exported start and stop, the message-service event handler and the
// first dispatch of login requests by login kind.
//
// Every event arrives on a message-service thread. The handler keeps no state and takes no lock;
// the operations it calls take the locks they need. The service delivers one link's events one
// at a time, and the cleanup's unbind returns only after the running handler calls have.
#include "gps_module.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "gps_log.h"
#include "gps_login.h"
#include "gps_push_cmd.h"
#include "gps_sender.h"
#include "gps_subscribe.h"

namespace {
const gps_module_calls s_default_calls = {
    .link_table_start = gps_link_table_start,
    .sender_init = gps_sender_init,
    .sender_cleanup = gps_sender_cleanup,
    .login_gps = gps_login_gps,
    .login_platform = gps_login_platform,
    .login_device = gps_login_device,
    .deal_send_req = gps_deal_send_req,
    .deal_cmd_req = gps_deal_cmd_req,
    .deal_push_msg = deal_nvr_push_msg,
    .link_release = gps_link_release,
};
std::atomic<const gps_module_calls *> s_calls{&s_default_calls};

const gps_module_calls &calls()
{
    return *s_calls.load(std::memory_order_acquire);
}

// The requested device id must end within its attribute, or the handshakes would read past it.
bool login_dev_id_ok(package *pkg)
{
    MpAttrData *dev_id = mp_get_attr(pkg, MP_ATTR_DEVID);
    if (dev_id == NULL) {
        GPS_LOG(LOG_LEVEL_FAILURE, "dev_id == NULL");
        return false;
    }
    if (std::memchr(mp_attr_data(dev_id), 0, mp_attr_data_len(dev_id)) == NULL) {
        GPS_LOG(LOG_LEVEL_FAILURE, "memchr(dev_id, 0, dev_id_len) == NULL");
        return false;
    }
    return true;
}
} // namespace

const gps_module_calls &gps_module_default_calls()
{
    return s_default_calls;
}

const gps_module_calls *gps_module_use_calls(const gps_module_calls *table)
{
    return s_calls.exchange(table != NULL ? table : &s_default_calls, std::memory_order_acq_rel);
}

extern "C" GPS_EXPORT int gps_startup(void)
{
    if (!calls().link_table_start()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "os_mutex_init() failed");
        return 0;
    }
    if (!calls().sender_init()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!gps_sender_init()");
        return 0;
    }
    // Last: no event may reach the module before the sender runs.
    if (!ms_bind_client_event(MODULE_GPS, on_gps_module_event)) {
        GPS_FATAL("!ms_bind_client_event(MODULE_GPS, on_gps_module_event)");
    }
    return 1;
}

extern "C" GPS_EXPORT int gps_cleanup(void)
{
    // Unbind first, so that no event is handled against the sender's destroyed locks and lists.
    if (!ms_bind_client_event(MODULE_GPS, NULL)) {
        GPS_FATAL("!ms_bind_client_event(MODULE_GPS, NULL)");
    }
    calls().sender_cleanup();
    return 1;
}

void on_gps_module_event(mslink_t *mslink, int ev, void *arg)
{
    if (ev == MS_CLIENT_EV_NONE) {
        return;
    }
    if (ev == MS_CLIENT_EV_PUSH) {
        calls().deal_push_msg(static_cast<const char *>(arg));
        return;
    }
    gpslink *link = static_cast<gpslink *>(mslink_get_udata(mslink));
    if (ev == MS_CLIENT_EV_CLOSE) {
        if (link != NULL) {
            gps_link_closed(link);
        }
        return;
    }
    if (ev != MS_CLIENT_EV_READ) {
        GPS_FATAL("ev != MS_CLIENT_EV_READ");
    }
    package *pkg = static_cast<package *>(arg);
    if (pkg == NULL) {
        GPS_FATAL("package == NULL");
    }
    switch (pkg->head[MP_HEAD_CODE]) {
    case MP_CODE_LOGIN_REQ:
        gps_deal_login_req(mslink, pkg);
        break;
    case MP_CODE_SEND_REQ:
        calls().deal_send_req(link, pkg); // link may be null: the handler checks it
        break;
    case MP_CODE_CMD_REQ:
        calls().deal_cmd_req(link, pkg);
        break;
    default:
        break;
    }
}

void gps_link_closed(gpslink *link)
{
    if (link == NULL) {
        return;
    }
    calls().link_release(link);
}

void gps_deal_login_req(mslink_t *mslink, package *pkg)
{
    if (mslink == NULL) {
        GPS_LOG(LOG_LEVEL_FAILURE, "mslink == NULL");
        return;
    }
    if (pkg == NULL) {
        GPS_LOG(LOG_LEVEL_FAILURE, "package == NULL");
        return;
    }
    MpAttrData *login_kind = mp_get_attr(pkg, MP_ATTR_LOGIN_KIND);
    if (login_kind == NULL) {
        GPS_LOG(LOG_LEVEL_FAILURE, "login_kind == NULL");
        return;
    }
    if (mp_attr_data_len(login_kind) < 2) {
        GPS_LOG(LOG_LEVEL_FAILURE, "mp_attr_data_len(login_kind) < 2");
        return;
    }
    uint16_t kind;
    std::memcpy(&kind, mp_attr_data(login_kind), sizeof kind);
    switch (kind) {
    case MP_LOGIN_DEVICE:
        if (login_dev_id_ok(pkg)) {
            calls().login_device(mslink, pkg);
        }
        break;
    case MP_LOGIN_GPS:
        if (login_dev_id_ok(pkg)) {
            calls().login_gps(mslink, pkg);
        }
        break;
    case MP_LOGIN_PLATFORM:
        if (login_dev_id_ok(pkg)) {
            calls().login_platform(mslink, pkg);
        }
        break;
    default:
        GPS_LOG(LOG_LEVEL_FAILURE, "default");
        break;
    }
}
