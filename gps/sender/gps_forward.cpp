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

#include "gps_local_time.h"
#include "gps_data_package.h"
#include "gps_fix_gate.h"
#include "gps_log.h"
#include "gps_nmea.h"
#include "gps_registry.h"
#include "gps_stats.h"

namespace {

// The fix as the platform receives it; the keys are in the order platforms parse them.
json_object *fix_to_json(const gpsvalue *fix, int64_t now)
{
    json_object *jso_gps = json_object_new_object();
    if (jso_gps == nullptr) {
        GPS_FATAL("is_error(jso_gps)");
    }
    char time_text[MIN_STR_TIME_LEN];
    gps_local_time_text(now, time_text);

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
    gps_gate_pass gate{};
    switch (gps_fix_gate(fix, &gate)) {
    case gps_gate::unregistered:
        log_buf_lock();
        log_buf_date();
        log_buf_msg("[info] ");
        log_buf_msg("file: %s line: %d ", gps_detail::base_name(__FILE__), __LINE__);
        log_buf_msg_unlock("gps_sender_find_dev return null");
        return;
    case gps_gate::limited:
        return;
    case gps_gate::pass:
        break;
    }
    const int64_t now = gate.now;

    json_object *jso_gps = fix_to_json(fix, now);
    std::size_t text_len = 0;
    const char *jso_string = json_object_to_json_string_length(jso_gps, JSON_C_TO_STRING_SPACED, &text_len);
    if (jso_string == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "jso_string == NULL");
        json_object_put(jso_gps);
        return;
    }
    if (text_len >= MP_MAX_DATA_LEN) {
        GPS_LOG(LOG_LEVEL_FAILURE, "text_len >= MP_MAX_DATA_LEN");
        json_object_put(jso_gps);
        return;
    }
    const package *pkg = gps_build_data_package(GPS_DATA_KIND_PLATFORM_FIX, jso_string, text_len);
    if (pkg == nullptr) {
        GPS_FATAL("!mp_build_package_send_res");
    }
    gps_stat_add(gps_stat::fixes_forwarded);
    for (int i = 0; i < count; ++i) {
        if (links[i] == nullptr) {
            GPS_LOG(LOG_LEVEL_FAILURE, "links[i] == NULL");
            continue;
        }
        if (!ms_send_package(links[i], pkg)) {
            GPS_LOG(LOG_LEVEL_FAILURE, "ms_send_package failed");
        }
    }
    json_object_put(jso_gps);
}
