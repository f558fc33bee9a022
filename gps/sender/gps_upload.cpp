// The HTTP upload of fixes to the GPS web server.
//
// Threads: gps_sender_http_upload and gps_sender_upload_idle run on the worker thread. The upload
// mutex guards the batch and its count and is never held during a transfer; the post time moves
// when a post takes the batch, under the same mutex, so a second caller can never post the same
// batch twice or an empty one. Settings (URL, interval) come from the sender's snapshot, read
// once per call.
#include "gps_upload.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gps_local_time.h"
#include "gps_clock.h"
#include "gps_log.h"
#include "gps_nmea.h"
#include "gps_rate_limit.h"
#include "gps_registry.h"
#include "gps_sender.h"
#include "os_support.h"

namespace {

const char *const FORM_CONTENT_TYPE = "Content-Type: application/x-www-form-urlencoded; charset=utf-8";

os_mutex_t s_upload_mutex;
std::atomic<bool> s_upload_started{false};
json_object *s_gps_upload_batch OS_GUARDED_BY(s_upload_mutex) = nullptr;
int s_gps_upload_count OS_GUARDED_BY(s_upload_mutex) = 0;
// Time of the last post attempt; 0 at load, so the first fix that passes is posted at once.
// Never reset, not even by a stop.
std::atomic<int64_t> s_gps_upload_time{0};

std::atomic<long> s_timeout_ms{GPS_UPLOAD_TIMEOUTS_DEFAULT.total_ms};
std::atomic<long> s_connect_timeout_ms{GPS_UPLOAD_TIMEOUTS_DEFAULT.connect_ms};

// The batch and its count, taken out of the shared state; the caller owns the batch.
struct taken_batch {
    json_object *batch;
    int count;
};

taken_batch take_batch()
{
    os_mutex_lock(&s_upload_mutex);
    const taken_batch taken{s_gps_upload_batch, s_gps_upload_count};
    s_gps_upload_batch = nullptr;
    s_gps_upload_count = 0;
    os_mutex_unlock(&s_upload_mutex);
    return taken;
}

// Takes the batch for a post at now. The post time moves with the take, so whoever looks next
// sees the attempt, however long the transfer takes. Nothing to post: nothing changes.
taken_batch take_batch_for_post(int64_t now)
{
    os_mutex_lock(&s_upload_mutex);
    const taken_batch taken{s_gps_upload_batch, s_gps_upload_count};
    if (taken.count > 0) {
        s_gps_upload_batch = nullptr;
        s_gps_upload_count = 0;
        s_gps_upload_time.store(now, std::memory_order_relaxed);
    }
    os_mutex_unlock(&s_upload_mutex);
    return taken.count > 0 ? taken : taken_batch{nullptr, 0};
}

int pending_count()
{
    os_mutex_lock(&s_upload_mutex);
    const int count = s_gps_upload_count;
    os_mutex_unlock(&s_upload_mutex);
    return count;
}

// libcurl's exact callback type, forwarding to the module's write function.
std::size_t curl_write_thunk(char *ptr, std::size_t size, std::size_t nmemb, void *userdata)
{
    return gps_sender_curl_write(ptr, size, nmemb, userdata);
}

// One POST of the batch's JSON text; failures are logged, the caller drops the batch either way.
void transfer(CURL *curl, const char *url, int count, json_object *batch, http_response *response)
{
    const char *batch_text = json_object_to_json_string(batch);
    if (batch_text == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "batch_text == NULL");
        return;
    }
    // The value is percent-encoded, so "&", "+", "%" or "=" in an identifier stay inside it and
    // the server's form decoding gives back exactly the JSON text.
    std::string body;
    try {
        body = "size=" + std::to_string(count) + "&param=" + gps_form_urlencode(batch_text) + "&Reserved=1";
    } catch (const std::bad_alloc &) {
        // Fails like a failed transfer: the caller drops the batch.
        GPS_LOG(LOG_LEVEL_FAILURE, "body == NULL");
        return;
    }
    curl_slist *headers = curl_slist_append(nullptr, FORM_CONTENT_TYPE);
    if (headers == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "headers == NULL");
        return;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, s_timeout_ms.load(std::memory_order_relaxed));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, s_connect_timeout_ms.load(std::memory_order_relaxed));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_write_thunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, response);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (curl_easy_perform(curl) != CURLE_OK) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_easy_perform(curl) != CURLE_OK, %s, %s",
                gps_url_without_userinfo(url).c_str(), body.c_str());
    }
    curl_slist_free_all(headers);
}

// A post attempt: the batch is dropped and the post time moves to now, whatever the outcome.
void post_batch(int64_t now, const char *url)
{
    const taken_batch taken = take_batch_for_post(now);
    if (taken.batch == nullptr) {
        return;
    }
    http_response response{};
    response.data = static_cast<char *>(std::malloc(GPS_UPLOAD_RESPONSE_INITIAL));
    if (response.data == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "response.data == NULL");
    } else {
        response.data[0] = '\0';
        response.len = 0;
        response.size = GPS_UPLOAD_RESPONSE_INITIAL;
        CURL *curl = curl_easy_init();
        if (curl != nullptr) {
            transfer(curl, url, taken.count, taken.batch, &response);
            curl_easy_cleanup(curl);
        }
        std::free(response.data);
    }
    json_object_put(taken.batch);
}

bool post_period_passed(int64_t now)
{
    return static_cast<double>(now - s_gps_upload_time.load(std::memory_order_relaxed)) >=
           GPS_UPLOAD_PERIOD_S;
}

json_object *fix_to_json(const gpsvalue *fix, int64_t now)
{
    json_object *jso_temp = json_object_new_object();
    if (jso_temp == nullptr) {
        return nullptr;
    }
    char time_text[MIN_STR_TIME_LEN];
    gps_local_time_text(now, time_text);

    json_object_object_add(jso_temp, "id", json_object_new_string(fix->device->id));
    json_object_object_add(jso_temp, "Lon", json_object_new_double(fix->longitude));
    json_object_object_add(jso_temp, "Lat", json_object_new_double(fix->latitude));
    json_object_object_add(jso_temp, "Status", json_object_new_int(fix->status));
    json_object_object_add(jso_temp, "Speed", json_object_new_double(fix->speed));
    json_object_object_add(jso_temp, "Direction", json_object_new_double(fix->direction));
    json_object_object_add(jso_temp, "Time", json_object_new_string(time_text));
    return jso_temp;
}

// Appends the fix object to the batch; returns the new count, or 0 when the fix was dropped.
int add_to_batch(json_object *jso_temp)
{
    int count = 0;
    os_mutex_lock(&s_upload_mutex);
    if (s_gps_upload_batch == nullptr) {
        s_gps_upload_batch = json_object_new_array();
    }
    if (s_gps_upload_batch == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "s_gps_upload_batch == NULL");
        json_object_put(jso_temp);
    } else if (json_object_array_add(s_gps_upload_batch, jso_temp) != 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "json_object_array_add(s_gps_upload_batch, jso_temp) != 0");
        json_object_put(jso_temp);
    } else {
        count = ++s_gps_upload_count;
    }
    os_mutex_unlock(&s_upload_mutex);
    return count;
}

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
    if (!s_upload_started.load(std::memory_order_acquire)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!s_upload_started");
        return;
    }
    if (gps_sender_find_dev(gpsdata->device->id) == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gps_sender_find_dev return null");
        return;
    }
    const int64_t now = gps_clock_now();
    gps_upload_settings settings;
    gps_sender_settings(&settings);
    if (!gps_rate_limit_pass(gpsdata->device, now, settings.interval)) {
        return;
    }
    json_object *jso_temp = fix_to_json(gpsdata, now);
    if (jso_temp == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "jso_temp == NULL");
        return;
    }
    const int count = add_to_batch(jso_temp);
    if (count == 0) {
        return;
    }
    if (post_period_passed(now) || count >= GPS_UPLOAD_BATCH_MAX) {
        post_batch(now, settings.url);
    }
}

void gps_sender_upload_idle()
{
    if (!s_upload_started.load(std::memory_order_acquire) || pending_count() == 0) {
        return;
    }
    const int64_t now = gps_clock_now();
    if (!post_period_passed(now)) {
        return;
    }
    gps_upload_settings settings;
    gps_sender_settings(&settings);
    if (std::strstr(settings.url, "http://") == nullptr) {
        // The upload was switched off while fixes waited: they have nowhere to go.
        GPS_LOG(LOG_LEVEL_FAILURE, "strstr(url, \"http://\") == NULL");
        json_object_put(take_batch().batch);
        return;
    }
    post_batch(now, settings.url);
}

std::size_t gps_sender_curl_write(void *ptr, std::size_t size, std::size_t nmemb, void *userdata)
{
    auto *response = static_cast<http_response *>(userdata);
    if (response == nullptr || response->data == nullptr) {
        return 0;
    }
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
    // len and size are 32-bit: a body that would not fit them (with its NUL) ends the transfer.
    const std::size_t len = static_cast<std::size_t>(response->len);
    if (n >= static_cast<std::size_t>(INT32_MAX) - len) {
        return 0;
    }
    if (static_cast<std::size_t>(response->size) - len <= n) {
        std::size_t grown = static_cast<std::size_t>(response->size);
        while (grown - len <= n) {
            grown *= 2;
        }
        if (grown > static_cast<std::size_t>(INT32_MAX)) {
            grown = static_cast<std::size_t>(INT32_MAX);
        }
        char *data = static_cast<char *>(std::realloc(response->data, grown));
        if (data == nullptr) {
            return 0;
        }
        response->data = data;
        response->size = static_cast<int32_t>(grown);
    }
    std::memcpy(response->data + len, ptr, n);
    response->len = static_cast<int32_t>(len + n);
    response->data[response->len] = '\0';
    return n;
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
    if (s_upload_started.load(std::memory_order_acquire)) {
        return 1;
    }
    if (!os_mutex_init(&s_upload_mutex, 0)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!os_mutex_init(&s_upload_mutex, 0)");
        return 0;
    }
    s_upload_started.store(true, std::memory_order_release);
    return 1;
}

void gps_upload_stop()
{
    if (!s_upload_started.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    // A batch still waiting cannot be posted any more; release it with the mutex.
    json_object_put(take_batch().batch);
    os_mutex_destroy(&s_upload_mutex);
}

gps_upload_timeouts gps_upload_get_timeouts()
{
    return {s_timeout_ms.load(std::memory_order_relaxed),
            s_connect_timeout_ms.load(std::memory_order_relaxed)};
}

void gps_upload_set_timeouts(gps_upload_timeouts timeouts)
{
    s_timeout_ms.store(timeouts.total_ms, std::memory_order_relaxed);
    s_connect_timeout_ms.store(timeouts.connect_ms, std::memory_order_relaxed);
}

int gps_upload_pending()
{
    if (!s_upload_started.load(std::memory_order_acquire)) {
        return 0;
    }
    return pending_count();
}

std::string gps_form_urlencode(std::string_view text)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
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

std::string gps_url_without_userinfo(std::string_view url)
{
    const std::size_t scheme_end = url.find("://");
    const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) {
        authority_end = url.size();
    }
    const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    std::string out(url.substr(0, authority));
    out += url.substr(authority + at + 1);
    return out;
}
