// The worker's side of the HTTP upload: the rate decision and the hand-off of a fix, the start
// and stop, and the waits that tests use.
#include "gps_upload.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>

#include "gps_fix.h"
#include "gps_fix_gate.h"
#include "gps_log.h"
#include "gps_stats.h"
#include "gps_uploader.h"
#include "os_support.h"

namespace {

constexpr long SYNC_TIMEOUT_MS = 5000;

} // namespace

void gps_sender_http_upload(const gpsvalue *gpsdata)
{
    if (gpsdata == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpsdata == NULL");
        return;
    }
    if (gpsdata->device == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gpsdata->device == NULL");
        return;
    }
    if (!gps_uploader_running()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!s_upload_started");
        return;
    }
    gps_gate_pass gate{};
    switch (gps_fix_gate(gpsdata, &gate)) {
    case gps_gate::unregistered:
        GPS_LOG(LOG_LEVEL_FAILURE, "gps_sender_find_dev return null");
        return;
    case gps_gate::limited:
        return;
    case gps_gate::pass:
        break;
    }
    gps_upload_fix fix{};
    std::memcpy(fix.id, gpsdata->device->id, sizeof fix.id);
    fix.id[sizeof fix.id - 1] = '\0';
    fix.longitude = gpsdata->longitude;
    fix.latitude = gpsdata->latitude;
    fix.status = gpsdata->status;
    fix.speed = gpsdata->speed;
    fix.direction = gpsdata->direction;
    fix.now = gate.now;
    gps_stat_add(gps_stat::fixes_uploaded);
    gps_uploader_hand(fix);
}

void gps_sender_upload_idle()
{
    gps_uploader_sync(SYNC_TIMEOUT_MS);
}

int gps_upload_start()
{
    // libcurl's global set-up is not thread-safe and must happen once before any handle; it is
    // never undone, since the module may be started again and other code in the process may
    // use libcurl too.
    static const CURLcode s_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (s_curl_init != CURLE_OK) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK");
        return 0;
    }
    return gps_uploader_start();
}

void gps_upload_stop()
{
    gps_uploader_stop();
}

int gps_upload_pending()
{
    if (!gps_uploader_running()) {
        return 0;
    }
    gps_uploader_sync(SYNC_TIMEOUT_MS);
    return gps_uploader_open_count();
}

bool gps_upload_wait_drained(long timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        if (!gps_uploader_running()) {
            return false;
        }
        gps_uploader_sync(SYNC_TIMEOUT_MS);
        if (gps_uploader_drained()) {
            return true;
        }
        os_sleep(5);
    }
    return false;
}
