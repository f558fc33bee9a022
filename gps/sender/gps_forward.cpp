// Forwarding of fixes to platform links.
//
// Runs on the worker thread only. The device's last_upload_time is the rate limit it shares with
// the HTTP upload, which runs on the same thread. One rate decision is taken per fix, and when
// the fix passes, one JSON text and one package are built and the same package goes to every
// platform link: a per-link decision would let the first link take every fix and starve the
// others.
#include "gps_forward.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "dvr_time.h"
#include "gps_clock.h"
#include "gps_log.h"
#include "gps_nmea.h"
#include "gps_rate_limit.h"
#include "gps_registry.h"
#include "gps_sender.h"

namespace {

constexpr uint32_t SEND_DATA_LEN = 65535;
constexpr uint8_t PLATFORM_SEQ_HI = 130;
constexpr uint8_t PLATFORM_SEQ_LO = 1;
constexpr uint32_t PLATFORM_DATA_VALUE = 3;

// The package's work area, allocated once per thread that forwards (in practice: the worker).
struct forward_work {
    uint8_t send_data[SEND_DATA_LEN];
    package send_package;
};

forward_work *work_area()
{
    thread_local std::unique_ptr<forward_work> t_work;
    if (!t_work) {
        t_work.reset(new (std::nothrow) forward_work);
    }
    return t_work.get();
}

// The fix as the platform receives it; the keys are in the order platforms parse them.
json_object *fix_to_json(const gpsvalue *fix, int64_t now)
{
    json_object *jso_gps = json_object_new_object();
    if (jso_gps == nullptr) {
        GPS_FATAL("is_error(jso_gps)");
    }
    dvr_time local{};
    time_t_to_dvr_time(now, &local);
    char time_text[MIN_STR_TIME_LEN] = {};
    const int time_len = MIN_STR_TIME_LEN;
    dvr_time_to_str(&local, time_text, &time_len);

    json_object_object_add(jso_gps, "host_id", json_object_new_string(fix->device->id));
    json_object_object_add(jso_gps, "longitude", json_object_new_double(fix->longitude));
    json_object_object_add(jso_gps, "latitude", json_object_new_double(fix->latitude));
    json_object_object_add(jso_gps, "status", json_object_new_int(fix->status));
    json_object_object_add(jso_gps, "speed", json_object_new_double(fix->speed));
    json_object_object_add(jso_gps, "direction", json_object_new_double(fix->direction));
    json_object_object_add(jso_gps, "altitude", json_object_new_double(fix->altitude));
    json_object_object_add(jso_gps, "time", json_object_new_string(time_text));
    return jso_gps;
}

// Builds the send-response package carrying text as its type-8 attribute. 0 when it does not fit.
int build_package(forward_work *work, const char *text, std::size_t text_len)
{
    std::memset(work->send_data, 0, sizeof(work->send_data));
    std::memset(&work->send_package, 0, sizeof(work->send_package));
    uint8_t value[sizeof(PLATFORM_DATA_VALUE)];
    std::memcpy(value, &PLATFORM_DATA_VALUE, sizeof(value));
    if (!mp_build_package_send_res(work->send_data, SEND_DATA_LEN, PLATFORM_SEQ_HI, PLATFORM_SEQ_LO, value,
                                   sizeof(value), &work->send_package)) {
        GPS_FATAL("!mp_build_package_send_res");
    }
    MpAttrData *attr = mp_add_attr(&work->send_package);
    if (attr == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "attr == NULL");
        return 0;
    }
    const std::size_t attr_len = sizeof(MpAttrData) + text_len + 1;
    const std::size_t room =
        SEND_DATA_LEN - static_cast<std::size_t>(reinterpret_cast<uint8_t *>(attr) - work->send_data);
    if (attr_len > room || attr_len > UINT16_MAX) {
        GPS_LOG(LOG_LEVEL_FAILURE, "attr_len > room || attr_len > UINT16_MAX");
        return 0;
    }
    attr->head.type = MP_ATTR_DATA;
    attr->head.zero = 0;
    attr->head.len = static_cast<uint16_t>(attr_len);
    std::memcpy(mp_attr_data(attr), text, text_len + 1);
    if (!mp_commit_package(&work->send_package)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!mp_commit_package");
        return 0;
    }
    return 1;
}

} // namespace

void gps_sender_send_to_platform(mslink_t *const *links, int count, const gpsvalue *fix)
{
    if (links == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "links == NULL");
        return;
    }
    if (fix == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "fix == NULL");
        return;
    }
    if (fix->device == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "fix->device == NULL");
        return;
    }
    if (count <= 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "count <= 0");
        return;
    }
    if (gps_sender_find_dev(fix->device->id) == nullptr) {
        log_buf_lock();
        log_buf_date();
        log_buf_msg("[info] ");
        log_buf_msg("file: %s line: %d ", gps_detail::base_name(__FILE__), __LINE__);
        log_buf_msg_unlock("gps_sender_find_dev return null");
        return;
    }

    const int64_t now = gps_clock_now();
    gps_upload_settings settings;
    gps_sender_settings(&settings);
    if (!gps_rate_limit_pass(fix->device, now, settings.interval)) {
        return;
    }

    forward_work *work = work_area();
    if (work == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "work == NULL");
        return;
    }
    json_object *jso_gps = fix_to_json(fix, now);
    std::size_t text_len = 0;
    const char *jso_string = json_object_to_json_string_length(jso_gps, JSON_C_TO_STRING_SPACED, &text_len);
    if (jso_string == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "jso_string == NULL");
        json_object_put(jso_gps);
        return;
    }
    if (build_package(work, jso_string, text_len)) {
        for (int i = 0; i < count; ++i) {
            if (links[i] == nullptr) {
                GPS_LOG(LOG_LEVEL_FAILURE, "links[i] == NULL");
                continue;
            }
            if (!ms_send_package(links[i], &work->send_package)) {
                GPS_LOG(LOG_LEVEL_FAILURE, "ms_send_package failed");
            }
        }
    }
    json_object_put(jso_gps);
}
