// Threads: the client's network thread runs libmosquitto's loop (reads, writes, keep-alive) and
// connects again after a loss; the publisher thread publishes and collects. libmosquitto is
// built with its locks, so a publish from the publisher thread is safe while the loop runs, and
// wakes the loop's wait. The callbacks run on the network thread and only queue what they
// learnt (message ids and their outcome, a lost connection) under the client's lock; the
// publisher thread turns message ids into its own numbers when it collects, after its publishes
// returned, so a report never arrives for an id not yet recorded.
#include "gps_mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "gps_log.h"
#include "gps_log_gate.h"
#include "gps_mutex.h"
#include "gps_publish.h"
#include "gps_publish_topic.h"
#include "gps_upload.h"
#include "os_support.h"

namespace {

constexpr int KEEPALIVE_S = 30;
// Messages libmosquitto keeps in flight. An MQTT 5 broker announces how many it takes (its receive
// maximum), and libmosquitto keeps to it. An MQTT 3.1.1 broker cannot: at QoS 2, where a message
// holds its place until the PUBREL, mosquitto silently drops what passes its limit (20 unless
// configured otherwise) and still acknowledges it, so at most that many are sent; at QoS 1 it
// acknowledges at once and the limit is not reached.
constexpr int INFLIGHT = 1000;
constexpr int INFLIGHT_QOS2_V311 = 20;

gps_publish_outcome outcome_of_reason(int reason)
{
    if (reason < 0x80) {
        return gps_publish_outcome::confirmed; // 0x10 "no matching subscribers" is a success too
    }
    switch (reason) {
    case MQTT_RC_TOPIC_NAME_INVALID:
    case MQTT_RC_PACKET_TOO_LARGE:
    case MQTT_RC_PAYLOAD_FORMAT_INVALID:
        return gps_publish_outcome::dropped_refused;
    default:
        return gps_publish_outcome::failed_refused; // not authorised, quota, unspecified: tried again
    }
}

class mqtt_client final : public gps_publish_client {
  public:
    explicit mqtt_client(std::function<void()> wake) : wake_(std::move(wake)) {}
    ~mqtt_client() override;

    bool start(const gps_mqtt_settings &settings, std::string *why);

    gps_publish_send send(uint64_t seq, const gps_publish_message &message) override;
    void collect(std::vector<gps_publish_report> *out) override;
    bool connected() const override { return connected_.load(std::memory_order_relaxed); }
    bool broken() const override { return false; }
    void stop(int drain_ms) override;
    const char *describe(int code) const override;

  private:
    struct event {
        enum kind { published, lost } what;
        int mid;
        int reason;
    };

    static int thread_main(void *self);
    void run();
    void wait_backoff(long ms);
    void push(const event &e);
    void take_events(std::vector<gps_publish_report> *out);

    static void on_connect(struct mosquitto *, void *self, int rc, int flags, const mosquitto_property *);
    static void on_disconnect(struct mosquitto *, void *self, int rc, const mosquitto_property *);
    static void on_publish(struct mosquitto *, void *self, int mid, int reason, const mosquitto_property *);

    std::function<void()> wake_;
    gps_mqtt_settings settings_;
    std::string url_shown_;
    struct mosquitto *mosq_ = nullptr;
    mosquitto_property *connect_props_ = nullptr;

    gps_mutex lock_;
    gps_condition changed_;
    std::vector<event> events_ OS_GUARDED_BY(lock_);
    bool stop_ OS_GUARDED_BY(lock_) = false;

    std::atomic<bool> connected_{false};
    std::atomic<bool> in_loop_{false};
    std::atomic<bool> reset_backoff_{false};
    // Publisher thread only: the messages libmosquitto holds, by its message id.
    std::unordered_map<int, uint64_t> in_flight_;
    std::vector<gps_publish_report> stopped_reports_;
    bool stopped_ = false;
    gps_log_gate connect_log_{std::chrono::seconds(1)};
    gps_log_gate send_log_{std::chrono::seconds(1)};
};

mqtt_client::~mqtt_client()
{
    stop(0);
}

const char *mqtt_client::describe(int code) const
{
    return code >= 0x80 ? mosquitto_reason_string(code) : mosquitto_strerror(code);
}

void mqtt_client::on_connect(struct mosquitto *, void *self, int rc, int flags, const mosquitto_property *)
{
    auto *c = static_cast<mqtt_client *>(self);
    if (rc == 0) {
        c->connected_.store(true, std::memory_order_relaxed);
        c->reset_backoff_.store(true, std::memory_order_relaxed);
        GPS_LOG(LOG_LEVEL_PROGRESS, "mqtt: connected to %s%s", c->url_shown_.c_str(),
                (flags & 1) != 0 ? ", the broker kept the session" : "");
        c->wake_();
        return;
    }
    // The broker closes the connection after a refusal; the loop connects again after a back-off.
    if (const uint64_t n = c->connect_log_.count()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "mqtt: %s refused the connection: %s (%llu tries since the last line)",
                c->url_shown_.c_str(),
                c->settings_.version == 5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc),
                static_cast<unsigned long long>(n));
    }
}

void mqtt_client::on_disconnect(struct mosquitto *, void *self, int, const mosquitto_property *)
{
    auto *c = static_cast<mqtt_client *>(self);
    c->connected_.store(false, std::memory_order_relaxed);
    c->push(event{event::lost, 0, 0});
}

void mqtt_client::on_publish(struct mosquitto *, void *self, int mid, int reason, const mosquitto_property *)
{
    static_cast<mqtt_client *>(self)->push(event{event::published, mid, reason});
}

void mqtt_client::push(const event &e)
{
    bool first = false;
    {
        gps_lock guard(lock_);
        first = events_.empty();
        events_.push_back(e);
    }
    changed_.notify_all();
    if (first) {
        wake_();
    }
}

bool mqtt_client::start(const gps_mqtt_settings &settings, std::string *why)
{
    static std::once_flag s_init;
    std::call_once(s_init, [] { mosquitto_lib_init(); }); // never undone: the module may start again
    settings_ = settings;
    url_shown_ = gps_url_without_userinfo(settings.url);
    mosq_ = mosquitto_new(settings.client_id.c_str(), false, this);
    if (mosq_ == nullptr) {
        *why = "mqtt: no client (mosquitto_new)";
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, settings.version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(mosq_, settings.version == 4 && settings.qos == 2 ? INFLIGHT_QOS2_V311 : INFLIGHT);
    mosquitto_threaded_set(mosq_, true);
    if (!settings.username.empty() &&
        mosquitto_username_pw_set(mosq_, settings.username.c_str(),
                                  settings.password.empty() ? nullptr : settings.password.c_str()) != MOSQ_ERR_SUCCESS) {
        *why = "mqtt: username or password refused by libmosquitto";
        return false;
    }
    mosquitto_connect_v5_callback_set(mosq_, on_connect);
    mosquitto_disconnect_v5_callback_set(mosq_, on_disconnect);
    mosquitto_publish_v5_callback_set(mosq_, on_publish);
    if (settings.version == 5) {
        // A session the broker keeps for ever: what was in flight survives any outage.
        mosquitto_property_add_int32(&connect_props_, MQTT_PROP_SESSION_EXPIRY_INTERVAL, UINT32_MAX);
    }
    in_loop_.store(true, std::memory_order_release);
    os_thread_t thread{};
    if (!os_thread_create(&thread, 0, thread_main, this)) {
        in_loop_.store(false, std::memory_order_release);
        *why = "mqtt: no network thread (os_thread_create)";
        return false;
    }
    os_thread_detach(&thread);
    return true;
}

int mqtt_client::thread_main(void *self)
{
    static_cast<mqtt_client *>(self)->run();
    static_cast<mqtt_client *>(self)->in_loop_.store(false, std::memory_order_release); // the last touch
    return 0;
}

void mqtt_client::wait_backoff(long ms)
{
    gps_lock guard(lock_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && changed_.wait_until(lock_, until)) {
    }
}

void mqtt_client::run()
{
    bool first = true;
    long backoff_ms = 0;
    for (;;) {
        {
            gps_lock guard(lock_);
            if (stop_) {
                return;
            }
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (first) {
            // libmosquitto has no asynchronous connect that takes MQTT 5 properties. Its
            // synchronous one keeps them before it looks at the port, so a port it refuses (-1)
            // leaves the session's properties in place without a blocking connect; the
            // asynchronous connect and every reconnect send them. (The session test of the MQTT
            // tests checks that the broker keeps the session across a reconnect.)
            if (connect_props_ != nullptr) {
                mosquitto_connect_bind_v5(mosq_, settings_.host.c_str(), -1, KEEPALIVE_S, nullptr, connect_props_);
            }
            rc = mosquitto_connect_bind_async(mosq_, settings_.host.c_str(), settings_.port, KEEPALIVE_S, nullptr);
            first = false;
        } else {
            rc = mosquitto_reconnect_async(mosq_);
        }
        while (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop(mosq_, 1000, 1);
            if (reset_backoff_.exchange(false, std::memory_order_relaxed)) {
                backoff_ms = 0;
            }
        }
        connected_.store(false, std::memory_order_relaxed);
        push(event{event::lost, 0, 0});
        {
            gps_lock guard(lock_);
            if (stop_) {
                return;
            }
        }
        if (const uint64_t n = connect_log_.count()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "mqtt: no connection to %s: %s (%llu tries since the last line)", url_shown_.c_str(),
                    rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc),
                    static_cast<unsigned long long>(n));
        }
        const gps_upload_backoff limits = gps_publish_backoff_get();
        backoff_ms = backoff_ms == 0 ? limits.first_ms : std::min(backoff_ms * 2, limits.max_ms);
        wait_backoff(backoff_ms);
    }
}

gps_publish_send mqtt_client::send(uint64_t seq, const gps_publish_message &message)
{
    const bool is_event = message.kind == gps_publish_kind::event;
    // Messages wait for a connection: libmosquitto would keep those of QoS 1 and 2, but before its
    // first connection without their retain flag, and QoS 0 would be lost.
    if (!connected()) {
        return gps_publish_send::busy;
    }
    const std::string topic = gps_mqtt_topic(is_event ? settings_.events_topic : settings_.topic, message.key);
    int mid = 0;
    const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(message.value.size()),
                                        message.value.data(), settings_.qos, settings_.retain && !is_event, nullptr);
    // A connection lost since the look above: at QoS 1 and 2 libmosquitto keeps the message and
    // sends it once connected again, so it counts as taken.
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && settings_.qos > 0)) {
        in_flight_[mid] = seq;
        return gps_publish_send::taken;
    }
    if (rc == MOSQ_ERR_NO_CONN) {
        return gps_publish_send::busy;
    }
    if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_PAYLOAD_SIZE ||
        rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_QOS_NOT_SUPPORTED) {
        if (const uint64_t n = send_log_.count()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "mqtt: a message refused by libmosquitto: %s (%llu since the last line)",
                    mosquitto_strerror(rc), static_cast<unsigned long long>(n));
        }
        return gps_publish_send::refused;
    }
    if (const uint64_t n = send_log_.count()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "mqtt: a message not taken: %s (%llu since the last line)", mosquitto_strerror(rc),
                static_cast<unsigned long long>(n));
    }
    return gps_publish_send::failed;
}

void mqtt_client::take_events(std::vector<gps_publish_report> *out)
{
    std::vector<event> taken;
    {
        gps_lock guard(lock_);
        taken.swap(events_);
    }
    for (const event &e : taken) {
        if (e.what == event::published) {
            const auto it = in_flight_.find(e.mid);
            if (it != in_flight_.end()) {
                out->push_back(gps_publish_report{it->second, outcome_of_reason(e.reason), e.reason});
                in_flight_.erase(it);
            }
        } else if (settings_.qos == 0) {
            // What was queued for the lost connection is gone (QoS 1 and 2 are kept and sent again).
            for (const auto &[mid, seq] : in_flight_) {
                out->push_back(gps_publish_report{seq, gps_publish_outcome::failed_connection, MOSQ_ERR_CONN_LOST});
            }
            in_flight_.clear();
        }
    }
}

void mqtt_client::collect(std::vector<gps_publish_report> *out)
{
    out->insert(out->end(), stopped_reports_.begin(), stopped_reports_.end());
    stopped_reports_.clear();
    if (mosq_ != nullptr) {
        take_events(out);
    }
}

void mqtt_client::stop(int drain_ms)
{
    if (stopped_ || mosq_ == nullptr) {
        return;
    }
    stopped_ = true;
    // What is in flight gets a moment to be confirmed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_ms);
    while (!in_flight_.empty() && connected() && std::chrono::steady_clock::now() < until) {
        take_events(&stopped_reports_);
        gps_lock guard(lock_);
        if (events_.empty()) {
            changed_.wait_until(lock_, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
        }
    }
    {
        gps_lock guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    mosquitto_disconnect(mosq_); // wakes the loop
    while (in_loop_.load(std::memory_order_acquire)) {
        os_sleep(1);
    }
    take_events(&stopped_reports_);
    for (const auto &[mid, seq] : in_flight_) {
        stopped_reports_.push_back(gps_publish_report{seq, gps_publish_outcome::failed_connection, MOSQ_ERR_CONN_LOST});
    }
    in_flight_.clear();
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    mosquitto_property_free_all(&connect_props_);
    connected_.store(false, std::memory_order_relaxed);
}

} // namespace

std::unique_ptr<gps_publish_client> gps_mqtt_client_make(const gps_mqtt_settings &settings,
                                                        std::function<void()> wake, std::string *why)
{
    auto client = std::make_unique<mqtt_client>(std::move(wake));
    if (!client->start(settings, why)) {
        return nullptr;
    }
    return client;
}
