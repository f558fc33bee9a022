// The worker's side of the publisher, and its start, reload and stop.
//
// Threads: gps_publish_fix and gps_publish_event run on the worker; the start and the stop on the
// thread that starts and stops the module; the reload on a message-service thread. One lock
// (s_control) keeps start, reload and stop apart; the worker only reads s_on and the shared
// state's pointer, which stays valid from the first start to the sender's stop.
#include "gps_publish.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "gps_clock.h"
#include "gps_fix.h"
#include "gps_log.h"
#include "gps_log_gate.h"
#include "gps_publish_handoff.h"
#include "gps_stats.h"
#include "os_support.h"

namespace {

std::atomic<bool> s_on{false};
std::atomic<gps_publish_shared *> s_shared{nullptr};
std::atomic<long> s_backoff_first_ms{1000};
std::atomic<long> s_backoff_max_ms{60000};
gps_log_gate s_drop_log{std::chrono::seconds(1)};
std::atomic<uint64_t> s_dropped_held{0}; // dropped since the last line

gps_mutex s_control;
bool s_thread_running OS_GUARDED_BY(s_control) = false;

int64_t steady_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The worker's fixes of one intake block, handed over together at its end: one lock and one
// look at the clocks per block instead of per fix. Each thread that publishes has its own.
thread_local std::vector<gps_publish_item> t_staged;

void hand(gps_publish_shared *sh, std::vector<gps_publish_item> &items)
{
    const int64_t now = gps_clock_now();
    const int64_t us = steady_us();
    uint64_t fixes = 0;
    for (gps_publish_item &item : items) {
        if (item.kind == gps_publish_kind::fix) {
            item.now = now; // the fix's "time": the moment it is handed over
            ++fixes;
        }
        item.handed_us = us;
    }
    gps_publish_stat_add(gps_publish_stat::fixes, fixes);
    gps_publish_stat_add(gps_publish_stat::events, items.size() - fixes);
    bool was_empty = false;
    uint64_t dropped = 0;
    {
        gps_lock guard(sh->lock);
        was_empty = sh->items.size() == sh->start;
        sh->items.insert(sh->items.end(), items.begin(), items.end());
        const std::size_t waiting = sh->items.size() - sh->start;
        if (waiting > GPS_PUBLISH_HANDOFF_MAX) {
            dropped = waiting - GPS_PUBLISH_HANDOFF_MAX; // the oldest go
            sh->start += dropped;
        }
        if (sh->start >= GPS_PUBLISH_HANDOFF_MAX) {
            sh->items.erase(sh->items.begin(), sh->items.begin() + static_cast<std::ptrdiff_t>(sh->start));
            sh->start = 0;
        }
    }
    items.clear();
    if (dropped > 0) {
        gps_publish_stat_add(gps_publish_stat::handoff_dropped, dropped);
        s_dropped_held.fetch_add(dropped, std::memory_order_relaxed);
        if (s_drop_log.pass()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "publish hand-off full, %llu oldest fixes dropped",
                    static_cast<unsigned long long>(s_dropped_held.exchange(0, std::memory_order_relaxed)));
        }
    }
    // Only a thread with nothing to do needs waking: a busy one takes the whole hand-off next.
    if (was_empty && sh->idle.load(std::memory_order_seq_cst)) {
        sh->wake.notify_one();
    }
}

// Starts the thread with these settings. Called with s_control held.
bool start_thread(const gps_publish_settings &settings) OS_REQUIRES(s_control)
{
    gps_publish_shared *sh = s_shared.load(std::memory_order_acquire);
    if (sh == nullptr) {
        sh = new gps_publish_shared;
        s_shared.store(sh, std::memory_order_release);
    }
    {
        gps_lock guard(sh->lock);
        sh->settings = settings;
        ++sh->version;
        sh->stop = false;
    }
    sh->in_loop.store(true, std::memory_order_release);
    os_thread_t thread{};
    if (!os_thread_create(&thread, 0, thr_gps_publisher, sh)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!os_thread_create(&s_publish_thread, 0, thr_gps_publisher, NULL)");
        sh->in_loop.store(false, std::memory_order_release);
        return false;
    }
    os_thread_detach(&thread);
    s_thread_running = true;
    s_on.store(true, std::memory_order_release);
    return true;
}

void stop_thread() OS_REQUIRES(s_control)
{
    if (!s_thread_running) {
        return;
    }
    gps_publish_shared *sh = s_shared.load(std::memory_order_acquire);
    s_on.store(false, std::memory_order_release);
    {
        gps_lock guard(sh->lock);
        sh->stop = true;
    }
    sh->wake.notify_all();
    while (sh->in_loop.load(std::memory_order_acquire)) {
        os_sleep(1);
    }
    s_thread_running = false;
}

void show(const gps_publish_settings &s)
{
    if (s.kafka_on) {
        gps_stats_show_publish(gps_backend::kafka);
    }
    if (s.mqtt_on) {
        gps_stats_show_publish(gps_backend::mqtt);
    }
}

} // namespace

int gps_publish_start()
{
    gps_lock guard(s_control);
    gps_publish_settings settings;
    if (gps_publish_settings_read(&settings) != gps_publish_file::read || (!settings.kafka_on && !settings.mqtt_on)) {
        return 1;
    }
    show(settings);
    GPS_LOG(LOG_LEVEL_PROGRESS, "publisher on:%s%s", settings.kafka_on ? " kafka" : "", settings.mqtt_on ? " mqtt" : "");
    return start_thread(settings) ? 1 : 0;
}

void gps_publish_reload()
{
    gps_lock guard(s_control);
    gps_publish_settings settings;
    switch (gps_publish_settings_read(&settings)) {
    case gps_publish_file::refused:
        return; // logged; the settings in force stay
    case gps_publish_file::absent:
        settings = gps_publish_settings{};
        break;
    case gps_publish_file::read:
        break;
    }
    const bool on = settings.kafka_on || settings.mqtt_on;
    if (!on) {
        if (s_thread_running) {
            GPS_LOG(LOG_LEVEL_PROGRESS, "publisher off");
        }
        stop_thread();
        return;
    }
    show(settings);
    if (!s_thread_running) {
        GPS_LOG(LOG_LEVEL_PROGRESS, "publisher on:%s%s", settings.kafka_on ? " kafka" : "",
                settings.mqtt_on ? " mqtt" : "");
        start_thread(settings);
        return;
    }
    gps_publish_shared *sh = s_shared.load(std::memory_order_acquire);
    {
        gps_lock lock(sh->lock);
        if (sh->settings == settings) {
            return;
        }
        sh->settings = settings;
        ++sh->version;
        sh->woken = true;
    }
    sh->wake.notify_all();
}

void gps_publish_stop()
{
    gps_lock guard(s_control);
    stop_thread();
    // The worker has stopped (the sender's stop): nothing reads the shared state any more.
    delete s_shared.exchange(nullptr, std::memory_order_acq_rel);
}

bool gps_publish_on()
{
    return s_on.load(std::memory_order_acquire);
}

void gps_publish_fix(const gpsvalue *fix)
{
    if (!s_on.load(std::memory_order_relaxed) || fix == nullptr || fix->device == nullptr) {
        return;
    }
    gps_publish_item &item = t_staged.emplace_back();
    std::memcpy(item.id, fix->device->id, sizeof item.id);
    item.id[sizeof item.id - 1] = '\0';
    item.kind = gps_publish_kind::fix;
    item.status = fix->status;
    item.longitude = fix->longitude;
    item.latitude = fix->latitude;
    item.speed = fix->speed;
    item.direction = fix->direction;
    item.altitude = fix->altitude;
}

void gps_publish_event(int64_t t, const char *id)
{
    if (!s_on.load(std::memory_order_relaxed) || id == nullptr) {
        return;
    }
    gps_publish_item &item = t_staged.emplace_back();
    item = gps_publish_item{};
    std::strncpy(item.id, id, sizeof item.id - 1);
    item.kind = gps_publish_kind::event;
    item.now = t;
}

void gps_publish_flush()
{
    if (t_staged.empty()) {
        return;
    }
    gps_publish_shared *sh = s_shared.load(std::memory_order_acquire);
    if (sh == nullptr || !s_on.load(std::memory_order_acquire)) {
        t_staged.clear(); // the publisher went off meanwhile
        return;
    }
    hand(sh, t_staged);
}

void gps_publish_set_backoff(gps_upload_backoff backoff)
{
    s_backoff_first_ms.store(backoff.first_ms, std::memory_order_relaxed);
    s_backoff_max_ms.store(backoff.max_ms, std::memory_order_relaxed);
}

gps_upload_backoff gps_publish_backoff_get()
{
    return {s_backoff_first_ms.load(std::memory_order_relaxed), s_backoff_max_ms.load(std::memory_order_relaxed)};
}

bool gps_publish_wait_drained(long timeout_ms)
{
    gps_publish_shared *sh = s_shared.load(std::memory_order_acquire);
    if (sh == nullptr || !s_on.load(std::memory_order_acquire)) {
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        // A turn that begins after this look tells.
        const uint64_t seen = sh->turns.load(std::memory_order_acquire);
        {
            gps_lock guard(sh->lock);
            sh->woken = true;
        }
        sh->wake.notify_all();
        while (sh->turns.load(std::memory_order_acquire) < seen + 2 && std::chrono::steady_clock::now() < until) {
            os_sleep(1);
        }
        bool empty = false;
        {
            gps_lock guard(sh->lock);
            empty = sh->items.size() == sh->start;
        }
        if (empty && sh->drained.load(std::memory_order_acquire)) {
            return true;
        }
        os_sleep(5);
    }
    return false;
}
