// The uploader thread. It alone owns the open batch, the spool and the HTTP client; the worker
// reaches it only through the hand-off, under the hand-off lock, and a wake-up of its wait.
//
// Every batch is written to the spool when it is made, and posts are taken from the spool's
// head, so the server receives the batches in the order they were made, and a batch leaves the
// spool only once the server took it (2xx) or refused it for good (a 4xx other than 408 and
// 429). Transport errors, time-outs, 408, 429 and any other status are retried after a back-off.
#include "gps_uploader.h"

#include <json-c/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "gps_clock.h"
#include "gps_forever.h"
#include "gps_http_post.h"
#include "gps_local_time.h"
#include "gps_log.h"
#include "gps_log_gate.h"
#include "gps_mutex.h"
#include "gps_settings.h"
#include "gps_spool.h"
#include "gps_stats.h"
#include "os_support.h"

namespace {

using steady = std::chrono::steady_clock;
constexpr auto GATHER_TIME = std::chrono::milliseconds(2);

// Written by the uploader, read by tests; never reset, not even by a stop, so the first fix
// after loading is posted at once and a restart keeps the 40-second rhythm.
std::atomic<int64_t> s_gps_upload_time{0};

std::atomic<long> s_timeout_ms{GPS_UPLOAD_TIMEOUTS_DEFAULT.total_ms};
std::atomic<long> s_connect_timeout_ms{GPS_UPLOAD_TIMEOUTS_DEFAULT.connect_ms};
std::atomic<long> s_backoff_first_ms{GPS_UPLOAD_BACKOFF_DEFAULT.first_ms};
std::atomic<long> s_backoff_max_ms{GPS_UPLOAD_BACKOFF_DEFAULT.max_ms};

gps_mutex s_handoff_lock;
gps_forever<std::deque<gps_upload_fix>> s_handoff OS_GUARDED_BY(s_handoff_lock);
gps_log_gate s_handoff_drop_log{std::chrono::seconds(1)};

std::atomic<bool> s_running{false};
std::atomic<bool> s_stop{false};
gps_mutex s_loop_lock;
gps_condition s_loop_left;
bool s_in_loop OS_GUARDED_BY(s_loop_lock) = false;
std::atomic<int> s_open_count{0};
std::atomic<bool> s_drained{true};
std::atomic<bool> s_idle{false}; // waiting with no post under way
gps_http_client *s_client = nullptr; // created before the thread starts, freed after it ends
os_thread_t s_thread;

gps_mutex s_turn_lock;
gps_condition s_turn_done;
uint64_t s_turns OS_GUARDED_BY(s_turn_lock) = 0;

// A batch is closed once 40 seconds have passed since the previous one.
bool period_passed(int64_t now)
{
    return static_cast<double>(now - s_gps_upload_time.load(std::memory_order_relaxed)) >= GPS_UPLOAD_PERIOD_S;
}

struct open_batch {
    json_object *array = nullptr;
    int count = 0;
};

// The form body of a batch: the count, the JSON text percent-encoded as the form's value.
bool batch_body(const open_batch &batch, std::string *body)
{
    const char *text = json_object_to_json_string(batch.array);
    if (text == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "batch_text == NULL");
        return false;
    }
    try {
        *body = "size=" + std::to_string(batch.count) + "&param=" + gps_form_urlencode(text) + "&Reserved=1";
    } catch (const std::bad_alloc &) {
        GPS_LOG(LOG_LEVEL_FAILURE, "body == NULL");
        return false;
    }
    return true;
}

json_object *fix_to_json(const gps_upload_fix &fix)
{
    json_object *jso_temp = json_object_new_object();
    if (jso_temp == nullptr) {
        return nullptr;
    }
    char time_text[MIN_STR_TIME_LEN];
    gps_local_time_text(fix.now, time_text);
    json_object_object_add(jso_temp, "id", json_object_new_string(fix.id));
    json_object_object_add(jso_temp, "Lon", json_object_new_double(fix.longitude));
    json_object_object_add(jso_temp, "Lat", json_object_new_double(fix.latitude));
    json_object_object_add(jso_temp, "Status", json_object_new_int(fix.status));
    json_object_object_add(jso_temp, "Speed", json_object_new_double(fix.speed));
    json_object_object_add(jso_temp, "Direction", json_object_new_double(fix.direction));
    json_object_object_add(jso_temp, "Time", json_object_new_string(time_text));
    return jso_temp;
}

class uploader {
  public:
    explicit uploader(gps_http_client &client) : client_(client) {}

    void run();

  private:
    void take_handoff();
    void add_fix(const gps_upload_fix &fix);
    void close_batch(int64_t now);
    void idle_check(int64_t now);
    void post_next();
    void finish_post(const gps_post_outcome &out);
    void fail_post();
    int wait_ms() const;

    gps_http_client &client_;
    gps_spool spool_;
    open_batch batch_;
    std::string url_;  // of the post under way
    std::string body_; // of the post under way
    steady::time_point retry_at_{};
    long backoff_ms_ = 0;
};

void uploader::take_handoff()
{
    std::deque<gps_upload_fix> taken;
    {
        gps_lock guard(s_handoff_lock);
        taken.swap(*s_handoff);
    }
    for (const gps_upload_fix &fix : taken) {
        add_fix(fix);
    }
}

void uploader::add_fix(const gps_upload_fix &fix)
{
    json_object *jso_temp = fix_to_json(fix);
    if (jso_temp == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "jso_temp == NULL");
        return;
    }
    if (batch_.array == nullptr) {
        batch_.array = json_object_new_array();
    }
    if (batch_.array == nullptr || json_object_array_add(batch_.array, jso_temp) != 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "json_object_array_add(s_gps_upload_batch, jso_temp) != 0");
        json_object_put(jso_temp);
        return;
    }
    ++batch_.count;
    s_open_count.store(batch_.count, std::memory_order_relaxed);
    if (period_passed(fix.now) || batch_.count >= GPS_UPLOAD_BATCH_MAX) {
        close_batch(fix.now);
    }
}

void uploader::close_batch(int64_t now)
{
    if (batch_.count == 0) {
        return;
    }
    std::string body;
    if (batch_body(batch_, &body)) {
        gps_stat_add(gps_stat::batches_made);
        spool_.append(body, now); // a failure is counted and logged by the spool
    }
    json_object_put(batch_.array);
    batch_ = open_batch{};
    s_open_count.store(0, std::memory_order_relaxed);
    s_gps_upload_time.store(now, std::memory_order_relaxed);
}

void uploader::idle_check(int64_t now)
{
    if (batch_.count > 0 && period_passed(now)) {
        close_batch(now);
    }
}

void uploader::post_next()
{
    if (client_.busy() || spool_.empty() || steady::now() < retry_at_) {
        return;
    }
    // The URL in force now; while the upload is off, the batches stay spooled.
    const gps_upload_settings &settings = gps_settings_current();
    if (!gps_settings_upload_on(settings)) {
        return;
    }
    if (!spool_.front(&body_)) {
        return;
    }
    url_ = settings.url;
    gps_stat_add(gps_stat::posts_made);
    const gps_upload_timeouts limits = gps_upload_get_timeouts();
    if (!client_.start(url_.c_str(), body_, limits.total_ms, limits.connect_ms)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_easy_perform(curl) != CURLE_OK, %s, %s, %s",
                gps_url_without_userinfo(url_).c_str(), body_.c_str(), "no transfer could be started");
        fail_post();
    }
}

void uploader::fail_post()
{
    gps_stat_add(gps_stat::posts_failed);
    const gps_upload_backoff limits = gps_upload_backoff_get();
    backoff_ms_ = backoff_ms_ == 0 ? limits.first_ms : std::min(backoff_ms_ * 2, limits.max_ms);
    retry_at_ = steady::now() + std::chrono::milliseconds(backoff_ms_);
}

void uploader::finish_post(const gps_post_outcome &out)
{
    if (out.code != CURLE_OK) {
        GPS_LOG(LOG_LEVEL_FAILURE, "curl_easy_perform(curl) != CURLE_OK, %s, %s, %s",
                gps_url_without_userinfo(url_).c_str(), body_.c_str(), out.error);
        fail_post();
        return;
    }
    if (out.status >= 200 && out.status <= 299) {
        gps_stat_add(gps_stat::posts_ok);
        spool_.pop();
        backoff_ms_ = 0;
        return;
    }
    if (out.status >= 400 && out.status <= 499 && out.status != 408 && out.status != 429) {
        // Refused for good: posting it again would hold up every batch behind it.
        GPS_LOG(LOG_LEVEL_FAILURE, "status %ld, batch refused and dropped, %s, %s", out.status,
                gps_url_without_userinfo(url_).c_str(), body_.c_str());
        gps_stat_add(gps_stat::posts_refused);
        spool_.pop();
        backoff_ms_ = 0;
        return;
    }
    GPS_LOG(LOG_LEVEL_FAILURE, "status %ld, batch kept for a retry, %s", out.status,
            gps_url_without_userinfo(url_).c_str());
    fail_post();
}

int uploader::wait_ms() const
{
    long ms = 1000;
    if (!client_.busy() && !spool_.empty()) {
        const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(retry_at_ - steady::now()).count();
        ms = std::clamp<long>(until, 0, ms);
    }
    return static_cast<int>(ms);
}

void uploader::run()
{
    if (!spool_.open(GPS_SPOOL_DIR)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "spool cannot be opened, batches are kept in memory only");
    }
    for (;;) {
        const bool stopping = s_stop.load(std::memory_order_acquire);
        take_handoff();
        idle_check(gps_clock_now());
        if (stopping) {
            // The open batch goes to the spool like any other; a post under way is abandoned
            // and its batch, still at the spool's head, is posted after the next start.
            close_batch(gps_clock_now());
            client_.abort();
            break;
        }
        gps_post_outcome out{};
        if (client_.busy() && client_.collect(&out)) {
            finish_post(out);
        }
        post_next();
        // Idle: announce it before the look at the hand-off, so that a fix handed after the look
        // finds the flag set and wakes the wait.
        const bool idle = !client_.busy();
        s_idle.store(idle, std::memory_order_seq_cst);
        bool handoff_empty = false;
        {
            gps_lock guard(s_handoff_lock);
            handoff_empty = s_handoff->empty();
        }
        s_drained.store(handoff_empty && batch_.count == 0 && spool_.empty() && idle, std::memory_order_relaxed);
        {
            gps_lock guard(s_turn_lock);
            ++s_turns;
        }
        s_turn_done.notify_all();
        if (handoff_empty) {
            client_.wait(wait_ms());
        }
        s_idle.store(false, std::memory_order_seq_cst);
        if (idle) {
            // Woken for a fix or two: let the hand-off fill a little rather than wake per fix.
            std::this_thread::sleep_for(GATHER_TIME);
        }
    }
    spool_.close();
    {
        gps_lock guard(s_turn_lock);
        ++s_turns;
    }
    s_turn_done.notify_all();
}

// The notice goes out under the lock: the stop cannot return, and the process cannot go on to
// destroy the condition, before this thread is done with it.
void set_in_loop(bool in_loop)
{
    gps_lock guard(s_loop_lock);
    s_in_loop = in_loop;
    if (!in_loop) {
        s_loop_left.notify_all();
    }
}

int thr_gps_uploader(void *)
{
    {
        uploader up(*s_client);
        up.run();
    }
    set_in_loop(false); // the last touch of the upload's state
    return 0;
}

} // namespace

int gps_uploader_start()
{
    if (s_running.load(std::memory_order_acquire)) {
        return 1;
    }
    s_client = new (std::nothrow) gps_http_client;
    if (s_client == nullptr || !s_client->init()) {
        delete s_client;
        s_client = nullptr;
        return 0;
    }
    {
        gps_lock guard(s_handoff_lock);
        s_handoff->clear();
    }
    s_stop.store(false, std::memory_order_release);
    set_in_loop(true);
    if (!os_thread_create(&s_thread, 0, thr_gps_uploader, nullptr)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!os_thread_create(&s_upload_thread, 0, thr_gps_uploader, NULL)");
        set_in_loop(false);
        delete s_client;
        s_client = nullptr;
        return 0;
    }
    os_thread_detach(&s_thread);
    s_running.store(true, std::memory_order_release);
    return 1;
}

void gps_uploader_stop()
{
    if (!s_running.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    s_stop.store(true, std::memory_order_release);
    s_client->wake();
    {
        gps_lock guard(s_loop_lock);
        while (s_in_loop) {
            s_loop_left.wait(s_loop_lock);
        }
    }
    delete s_client;
    s_client = nullptr;
}

bool gps_uploader_running()
{
    return s_running.load(std::memory_order_acquire);
}

void gps_uploader_hand(const gps_upload_fix &fix)
{
    bool was_empty = false;
    {
        gps_lock guard(s_handoff_lock);
        if (s_handoff->size() >= GPS_UPLOAD_HANDOFF_MAX) {
            s_handoff->pop_front();
            gps_stat_add(gps_stat::upload_fixes_dropped);
            if (const uint64_t dropped = s_handoff_drop_log.count()) {
                GPS_LOG(LOG_LEVEL_FAILURE, "upload hand-off full, %llu oldest fixes dropped",
                        static_cast<unsigned long long>(dropped));
            }
        }
        was_empty = s_handoff->empty();
        s_handoff->push_back(fix);
    }
    // Only an uploader with nothing to do needs waking: one that posts runs again as soon as its
    // post moves, and takes the whole hand-off then.
    if (was_empty && s_idle.load(std::memory_order_seq_cst)) {
        s_client->wake();
    }
}

bool gps_uploader_sync(long timeout_ms)
{
    if (!s_running.load(std::memory_order_acquire)) {
        return false;
    }
    uint64_t target = 0;
    {
        gps_lock lock(s_turn_lock);
        target = s_turns + 2; // a turn that begins after this call has ended
    }
    s_client->wake();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    gps_lock lock(s_turn_lock);
    while (s_turns < target) {
        if (!s_turn_done.wait_until(s_turn_lock, deadline)) {
            return s_turns >= target;
        }
    }
    return true;
}

int gps_uploader_open_count()
{
    return s_open_count.load(std::memory_order_relaxed);
}

bool gps_uploader_drained()
{
    return s_drained.load(std::memory_order_relaxed);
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
