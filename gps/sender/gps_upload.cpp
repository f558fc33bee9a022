// The worker's side of the HTTP upload, the upload's settings for tests, and the helpers of the
// form and the log.
#include "gps_upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "gps_fix_gate.h"
#include "gps_log.h"
#include "gps_nmea.h"
#include "gps_stats.h"
#include "gps_uploader.h"
#include "os_support.h"

namespace {

// Each setting is an atomic of its own, so a reader running beside a setter may get one new and
// one old value of a pair. Relaxed order is enough because no other data is published through
// them.
std::atomic<long> s_timeout_ms{GPS_UPLOAD_TIMEOUTS_DEFAULT.total_ms};
std::atomic<long> s_connect_timeout_ms{GPS_UPLOAD_TIMEOUTS_DEFAULT.connect_ms};
std::atomic<long> s_backoff_first_ms{GPS_UPLOAD_BACKOFF_DEFAULT.first_ms};
std::atomic<long> s_backoff_max_ms{GPS_UPLOAD_BACKOFF_DEFAULT.max_ms};

constexpr long SYNC_TIMEOUT_MS = 5000;

} // namespace

// Turns a parsed value into a self-contained record for the uploader. The null checks come first
// because the device is dereferenced below, and the gate is asked only while the uploader runs. A
// rate-limited fix is dropped without a log line.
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
    // Copies the full width of fix.id, so the device's id array must be at least that wide. An id
    // that fills it loses its last character to the NUL.
    std::memcpy(fix.id, gpsdata->device->id, sizeof fix.id);
    fix.id[sizeof fix.id - 1] = '\0';
    fix.longitude = gpsdata->longitude;
    fix.latitude = gpsdata->latitude;
    fix.status = gpsdata->status;
    fix.speed = gpsdata->speed;
    fix.direction = gpsdata->direction;
    // Uses the time the gate filled in, so the clock is not read a second time here.
    fix.now = gate.now;
    gps_stat_add(gps_stat::fixes_uploaded);
    gps_uploader_hand(fix);
}

void gps_sender_upload_idle()
{
    gps_uploader_sync(SYNC_TIMEOUT_MS);
}

// The libcurl write callback: any return other than the chunk's byte count makes libcurl fail the
// transfer. Missing buffers therefore fail it, while returning n accepts the chunk even if little
// or nothing of it was stored.
std::size_t gps_sender_curl_write(void *ptr, std::size_t size, std::size_t nmemb, void *userdata)
{
    auto *response = static_cast<http_response *>(userdata);
    if (response == nullptr || response->data == nullptr) {
        return 0;
    }
    // Tests by division, since the product itself could wrap around.
    if (size != 0 && nmemb > SIZE_MAX / size) {
        return 0;
    }
    const std::size_t n = size * nmemb;
    if (n == 0) {
        return 0;
    }
    if (ptr == nullptr) {
        return 0;
    }
    // The body is not used: what passes the cap is taken and thrown away, since refusing it would
    // fail the transfer and post the batch again.
    const std::size_t len = static_cast<std::size_t>(response->len);
    const std::size_t cap = static_cast<std::size_t>(GPS_UPLOAD_RESPONSE_CAP);
    // One byte under the cap is held back for the NUL. With a cap of 100 and 90 bytes stored, a
    // 20-byte chunk keeps 9. The first test also stops the unsigned subtraction from wrapping.
    const std::size_t kept = len >= cap - 1 ? 0 : std::min(n, cap - 1 - len);
    if (kept == 0) {
        return n;
    }
    // Room is needed for the kept bytes plus the NUL, hence <=. With size 16, length 10 and 30
    // bytes to keep, the size doubles to 32 (22 free, too few) and then 64. The size must start
    // above zero, or doubling would never end.
    if (static_cast<std::size_t>(response->size) - len <= kept) {
        std::size_t grown = static_cast<std::size_t>(response->size);
        while (grown - len <= kept) {
            grown *= 2;
        }
        // The result goes to a local first: when realloc fails, the old block is still valid and
        // still owned by the response.
        char *data = static_cast<char *>(std::realloc(response->data, grown));
        if (data == nullptr) {
            return n; // kept short; the transfer goes on
        }
        response->data = data;
        response->size = static_cast<int32_t>(grown);
    }
    std::memcpy(response->data + len, ptr, kept);
    response->len = static_cast<int32_t>(len + kept);
    response->data[response->len] = '\0';
    return n;
}

int gps_upload_start()
{
    // libcurl's global set-up is not thread-safe and must happen once before any handle; it is
    // never undone, since the module may be started again and other code in the process may
    // use libcurl too.
    static const CURLcode s_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    // The result is held for the life of the process, so after a failed set-up each later start
    // fails too, without a retry.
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

gps_upload_timeouts gps_upload_get_timeouts()
{
    return {s_timeout_ms.load(std::memory_order_relaxed), s_connect_timeout_ms.load(std::memory_order_relaxed)};
}

void gps_upload_set_timeouts(gps_upload_timeouts timeouts)
{
    s_timeout_ms.store(timeouts.total_ms, std::memory_order_relaxed);
    s_connect_timeout_ms.store(timeouts.connect_ms, std::memory_order_relaxed);
}

void gps_upload_set_backoff(gps_upload_backoff backoff)
{
    s_backoff_first_ms.store(backoff.first_ms, std::memory_order_relaxed);
    s_backoff_max_ms.store(backoff.max_ms, std::memory_order_relaxed);
}

gps_upload_backoff gps_upload_backoff_get()
{
    return {s_backoff_first_ms.load(std::memory_order_relaxed), s_backoff_max_ms.load(std::memory_order_relaxed)};
}

// Syncs with the uploader before counting. A stopped uploader gives 0, the same answer as nothing
// pending.
int gps_upload_pending()
{
    if (!gps_uploader_running()) {
        return 0;
    }
    gps_uploader_sync(SYNC_TIMEOUT_MS);
    return gps_uploader_open_count();
}

// Polls until drained. The deadline is tested only at the top of a round, so the call can overrun
// it by one sync and one sleep; a timeout of zero or less returns false without looking. An
// uploader that stops meanwhile also gives false.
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

std::string gps_form_urlencode(std::string_view text)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Worst case: each byte becomes three characters, so the loop never reallocates.
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        // Unsigned, so that bytes from 0x80 up give table indexes 0 to 15 below: 0xE9 becomes %E9.
        // Bytes are encoded singly, so a multi-byte UTF-8 character yields several escapes.
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '*' || c == '-' || c == '.' || c == '_';
        if (unreserved) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

// Drops the user and password part and leaves the rest as it was: "user:pw@host/a@b" becomes
// "host/a@b".
std::string gps_url_without_userinfo(std::string_view url)
{
    const std::size_t scheme_end = url.find("://");
    const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    // The authority ends at the first of these characters, so an @ in the path, query or fragment
    // is not mistaken for the end of the credentials.
    std::size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) {
        authority_end = url.size();
    }
    // Searches from the right because a password may itself hold an unescaped @. The position is
    // relative to the authority, which is why its start is added back below.
    const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    std::string out(url.substr(0, authority));
    out += url.substr(authority + at + 1);
    return out;
}
