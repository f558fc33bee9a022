// Forwarding of fixes to platform links.
//
// Runs on the worker thread only. The device's last_upload_time is the rate limit it shares with
// the HTTP upload, which runs on the same thread. One rate decision is taken per fix, and when
// the fix passes, one JSON text and one package are built and the same package goes to every
// platform link: a per-link decision would let the first link take every fix and starve the
// others.
#include "gps_forward.h"

#include <chrono>
#include <cstdint>
#include <cstring>

#include "gps_data_package.h"
#include "gps_fix.h"
#include "gps_fix_gate.h"
#include "gps_fix_json.h"
#include "gps_local_time.h"
#include "gps_log.h"
#include "gps_log_gate.h"
#include "gps_registry.h"
#include "gps_stats.h"

namespace {

// A link that refuses every send (its peer gone, its queue full) until its close arrives would
// otherwise have a line written per fix.
gps_log_gate s_send_failed_log{std::chrono::seconds(1)};

// The text for the longest identifier and time text, every byte escaped; below the package's limit.
constexpr std::size_t FIX_TEXT_SIZE = gps_fix_json_max_size(GPS_DEVICE_ID_LEN, sizeof(gpsvalue::time));
static_assert(FIX_TEXT_SIZE < MP_MAX_DATA_LEN);

// The fix as the platform receives it; the keys are in the order platforms parse them.
std::size_t fix_to_json(const gpsvalue *fix, int64_t now, char (&text)[FIX_TEXT_SIZE])
{
    char time_text[MIN_STR_TIME_LEN];
    gps_local_time_text(now, time_text);
    const gps_fix_json_fields fields{fix->device->id, fix->longitude, fix->latitude, fix->status,
                                     fix->speed,      fix->direction, fix->altitude, time_text};
    return gps_fix_json_write(text, sizeof text, fields);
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

    char jso_string[FIX_TEXT_SIZE];
    const std::size_t text_len = fix_to_json(fix, now, jso_string);
    if (text_len == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "jso_string == NULL");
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
            gps_stat_add(gps_stat::forward_sends_failed);
            if (const uint64_t failed = s_send_failed_log.count()) {
                GPS_LOG(LOG_LEVEL_FAILURE, "ms_send_package failed%s", gps_log_more(failed).c_str());
            }
        }
    }
}
