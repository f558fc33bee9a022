// The publisher thread. It alone owns the backends (their spools and clients); the worker reaches
// it only through the hand-off, and the clients through the wake-up (gps_publish_handoff.h).
//
// A turn: take the whole hand-off, turn its items into messages (the fix's JSON text as platform
// links receive it, or the event's text), spool them in each backend that takes them, then let
// each backend collect its reports and send. Between turns the thread waits for a fix, a
// client's reports, a back-off's end or a second.
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "gps_clock.h"
#include "gps_fix_json.h"
#include "gps_kafka_client.h"
#include "gps_local_time.h"
#include "gps_log.h"
#include "gps_mqtt_client.h"
#include "gps_patrol.h"
#include "gps_publish.h"
#include "gps_publish_handoff.h"
#include "gps_publish_lane.h"

#if defined(_WIN32)
const char *const GPS_PUBLISH_KAFKA_SPOOL_DIR = "var\\platform\\gps_publish_kafka";
const char *const GPS_PUBLISH_MQTT_SPOOL_DIR = "var\\platform\\gps_publish_mqtt";
#else
const char *const GPS_PUBLISH_KAFKA_SPOOL_DIR = "var/platform/gps_publish_kafka";
const char *const GPS_PUBLISH_MQTT_SPOOL_DIR = "var/platform/gps_publish_mqtt";
#endif

namespace {

using steady = std::chrono::steady_clock;
// Woken for a few fixes, the thread lets more gather first: each turn spools a record (a
// deflate and a write) and moves the spool's cursor, which a few fixes would not pay for; 5 ms
// is far below what a fix may wait.
constexpr auto GATHER_TIME = std::chrono::milliseconds(5);
constexpr std::size_t GATHER_BELOW = 256;
constexpr int STOP_DRAIN_MS = 500;

class publisher {
  public:
    explicit publisher(gps_publish_shared &sh) : sh_(sh) {}
    void run();

  private:
    void apply(const gps_publish_settings &s);
    void take(std::vector<gps_publish_item> &items, std::size_t start);
    void text_of(const gps_publish_item &item, gps_publish_message *m);
    void wake()
    {
        {
            gps_lock guard(sh_.lock);
            sh_.woken = true;
        }
        sh_.wake.notify_one();
    }

    gps_publish_shared &sh_;
    std::unique_ptr<gps_publish_lane> lanes_[2];
    gps_publish_settings settings_;
    std::vector<gps_publish_message> messages_;
    int64_t time_of_text_ = -1;
    char time_text_[MIN_STR_TIME_LEN] = {};
};

void publisher::apply(const gps_publish_settings &s)
{
    const auto wake_fn = [this] { wake(); };
    struct backend_change {
        gps_backend b;
        bool on;
        bool changed;
        const char *dir;
        gps_publish_client_factory factory;
        bool events;
    };
    const gps_kafka_settings kafka = s.kafka;
    const gps_mqtt_settings mqtt = s.mqtt;
    const backend_change changes[] = {
        {gps_backend::kafka, s.kafka_on, !settings_.kafka_on || !(settings_.kafka == s.kafka), GPS_PUBLISH_KAFKA_SPOOL_DIR,
         [kafka](std::function<void()> w, std::string *why) { return gps_kafka_client_make(kafka, std::move(w), why); },
         !s.kafka.events_topic.empty()},
        {gps_backend::mqtt, s.mqtt_on, !settings_.mqtt_on || !(settings_.mqtt == s.mqtt), GPS_PUBLISH_MQTT_SPOOL_DIR,
         [mqtt](std::function<void()> w, std::string *why) { return gps_mqtt_client_make(mqtt, std::move(w), why); },
         !s.mqtt.events_topic.empty()},
    };
    for (const backend_change &c : changes) {
        std::unique_ptr<gps_publish_lane> &lane = lanes_[static_cast<int>(c.b)];
        if (!c.on) {
            if (lane != nullptr) {
                // Its spool stays on disk: what waits there is sent once the backend is set again.
                lane->stop(STOP_DRAIN_MS);
                lane.reset();
            }
            continue;
        }
        if (lane == nullptr) {
            lane = std::make_unique<gps_publish_lane>(c.b, wake_fn);
            lane->open(c.dir);
        } else if (!c.changed) {
            continue;
        }
        lane->configure(c.factory, c.events);
    }
    settings_ = s;
}

void publisher::text_of(const gps_publish_item &item, gps_publish_message *m)
{
    char text[gps_fix_json_max_size(GPS_DEVICE_ID_LEN, MIN_STR_TIME_LEN)];
    std::size_t len = 0;
    if (item.kind == gps_publish_kind::event) {
        len = gps_outrange_event_text(text, sizeof text, item.now, item.id);
    } else {
        if (item.now != time_of_text_) {
            gps_local_time_text(item.now, time_text_);
            time_of_text_ = item.now;
        }
        const gps_fix_json_fields fields{item.id,    item.longitude, item.latitude, item.status,
                                         item.speed, item.direction, item.altitude, time_text_};
        len = gps_fix_json_write(text, sizeof text, fields);
    }
    m->kind = item.kind;
    m->key.assign(item.id);
    m->value.assign(text, len);
    m->handed_us = item.handed_us;
}

void publisher::take(std::vector<gps_publish_item> &items, std::size_t start)
{
    if (items.size() <= start) {
        return;
    }
    const int64_t now = gps_clock_now();
    for (std::unique_ptr<gps_publish_lane> &lane : lanes_) {
        if (lane == nullptr) {
            continue;
        }
        messages_.clear();
        for (std::size_t i = start; i < items.size(); ++i) {
            if (items[i].kind == gps_publish_kind::event && !lane->takes_events()) {
                continue;
            }
            messages_.emplace_back();
            text_of(items[i], &messages_.back());
        }
        lane->take(messages_, now);
    }
}

void publisher::run()
{
    std::vector<gps_publish_item> taken;
    uint64_t version = 0;
    for (;;) {
        std::size_t start = 0;
        bool stopping = false;
        gps_publish_settings settings;
        bool settings_moved = false;
        {
            gps_lock guard(sh_.lock);
            taken.clear();
            taken.swap(sh_.items);
            start = sh_.start;
            sh_.start = 0;
            sh_.woken = false;
            stopping = sh_.stop;
            if (sh_.version != version) {
                version = sh_.version;
                settings = sh_.settings;
                settings_moved = true;
            }
        }
        if (settings_moved) {
            apply(settings);
        }
        take(taken, start);
        bool drained = true;
        for (std::unique_ptr<gps_publish_lane> &lane : lanes_) {
            if (lane != nullptr) {
                lane->turn();
                drained = drained && lane->drained();
            }
        }
        sh_.drained.store(drained, std::memory_order_release);
        sh_.turns.fetch_add(1, std::memory_order_acq_rel);
        if (stopping) {
            break;
        }
        steady::time_point until = steady::now() + std::chrono::seconds(1);
        for (std::unique_ptr<gps_publish_lane> &lane : lanes_) {
            if (lane != nullptr) {
                until = std::min(until, lane->next_turn());
            }
        }
        bool gather = false;
        {
            gps_lock guard(sh_.lock);
            // Idle is announced before the look at the hand-off, so a fix handed after the look
            // finds it set and wakes the wait.
            sh_.idle.store(true, std::memory_order_seq_cst);
            while (sh_.items.size() == sh_.start && !sh_.woken && !sh_.stop) {
                if (!sh_.wake.wait_until(sh_.lock, until)) {
                    break;
                }
            }
            sh_.idle.store(false, std::memory_order_seq_cst);
            // Reports alone (a client's wake-up) are taken at once.
            const std::size_t waiting = sh_.items.size() - sh_.start;
            gather = waiting > 0 && waiting < GATHER_BELOW && !sh_.woken && !sh_.stop;
        }
        if (gather) {
            std::this_thread::sleep_for(GATHER_TIME);
        }
    }
    // The stop: what waited is spooled above; the brokers get a moment for what is in flight.
    for (std::unique_ptr<gps_publish_lane> &lane : lanes_) {
        if (lane != nullptr) {
            lane->stop(STOP_DRAIN_MS);
            lane.reset();
        }
    }
}

} // namespace

int thr_gps_publisher(void *arg)
{
    auto *sh = static_cast<gps_publish_shared *>(arg);
    {
        publisher p(*sh);
        p.run();
    }
    sh->in_loop.store(false, std::memory_order_release); // the last touch of the shared state
    return 0;
}
