// Threads: librdkafka does its network work on threads of its own; this client is called only by
// the publisher thread, which serves librdkafka's callbacks (delivery reports, errors, statistics)
// in collect() through rd_kafka_poll. Only the queue's wake-up (and librdkafka's log callback)
// run on librdkafka's threads.
#include "gps_kafka_client.h"

#include <json-c/json.h>
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "gps_log.h"
#include "gps_log_gate.h"

namespace {

// Chosen for a steady stream of small messages from many devices: a few milliseconds of
// batching and lz4 (cheap to compress, about a third of a fix's size on the wire). A property of
// the settings file replaces any of these.
constexpr const char *TUNING[][2] = {
    {"linger.ms", "5"},
    {"compression.codec", "lz4"},
    {"statistics.interval.ms", "1000"}, // the brokers' connection state
};

gps_publish_outcome outcome_of(rd_kafka_resp_err_t err)
{
    switch (err) {
    case RD_KAFKA_RESP_ERR_NO_ERROR:
        return gps_publish_outcome::confirmed;
    case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT:
        return gps_publish_outcome::failed_timeout;
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR_NETWORK_EXCEPTION:
    case RD_KAFKA_RESP_ERR__PURGE_QUEUE:
    case RD_KAFKA_RESP_ERR__PURGE_INFLIGHT:
    case RD_KAFKA_RESP_ERR__DESTROY:
        return gps_publish_outcome::failed_connection;
    case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_INVALID_MSG:
    case RD_KAFKA_RESP_ERR_INVALID_MSG_SIZE:
    case RD_KAFKA_RESP_ERR_INVALID_RECORD:
        return gps_publish_outcome::dropped_refused;
    case RD_KAFKA_RESP_ERR__FATAL:
        return gps_publish_outcome::failed_other;
    default:
        return gps_publish_outcome::failed_refused;
    }
}

class kafka_client final : public gps_publish_client {
  public:
    explicit kafka_client(std::function<void()> wake) : wake_(std::move(wake)) {}
    ~kafka_client() override { stop(0); }

    bool start(const gps_kafka_settings &settings, std::string *why);

    gps_publish_send send(uint64_t seq, const gps_publish_message &message) override;
    void collect(std::vector<gps_publish_report> *out) override;
    bool connected() const override { return connected_.load(std::memory_order_relaxed); }
    bool broken() const override { return rk_ != nullptr && rd_kafka_fatal_error(rk_, nullptr, 0) != RD_KAFKA_RESP_ERR_NO_ERROR; }
    void stop(int drain_ms) override;
    const char *describe(int code) const override { return rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(code)); }

  private:
    static void on_delivery(rd_kafka_t *, const rd_kafka_message_t *m, void *opaque);
    static void on_error(rd_kafka_t *, int err, const char *reason, void *opaque);
    static void on_log(const rd_kafka_t *rk, int level, const char *fac, const char *buf);
    static int on_stats(rd_kafka_t *, char *json, size_t len, void *opaque);
    static void on_event(rd_kafka_t *, void *opaque);

    std::function<void()> wake_;
    rd_kafka_t *rk_ = nullptr;
    rd_kafka_queue_t *main_queue_ = nullptr;
    rd_kafka_topic_t *fixes_ = nullptr;
    rd_kafka_topic_t *events_ = nullptr;
    std::vector<gps_publish_report> reports_; // filled by the callbacks that collect() serves
    std::atomic<bool> connected_{false};
    gps_log_gate error_log_{std::chrono::seconds(1)};
};

void kafka_client::on_delivery(rd_kafka_t *, const rd_kafka_message_t *m, void *opaque)
{
    auto *self = static_cast<kafka_client *>(opaque);
    self->reports_.push_back(gps_publish_report{reinterpret_cast<uintptr_t>(m->_private), outcome_of(m->err),
                                                static_cast<int>(m->err)});
}

void kafka_client::on_error(rd_kafka_t *rk, int err, const char *reason, void *opaque)
{
    auto *self = static_cast<kafka_client *>(opaque);
    if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
        self->connected_.store(false, std::memory_order_relaxed);
    }
    if (const uint64_t n = self->error_log_.count()) {
        // librdkafka's reason names brokers and the error, never a credential.
        GPS_LOG(LOG_LEVEL_FAILURE, "kafka: %s (%s; %llu errors since the last line)",
                rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err)), reason != nullptr ? reason : "",
                static_cast<unsigned long long>(n));
    }
    (void)rk;
}

// librdkafka's own lines, at most one a second per client and level: its errors and warnings as
// failures, the rest as details.
void kafka_client::on_log(const rd_kafka_t *rk, int level, const char *fac, const char *buf)
{
    (void)rk;
    static gps_log_gate s_gate{std::chrono::seconds(1)};
    if (s_gate.pass()) {
        GPS_LOG(level <= 4 ? LOG_LEVEL_FAILURE : LOG_LEVEL_DETAIL, "kafka: %s: %s", fac, buf);
    }
}

// The statistics name each broker and its state: the client is connected while a broker of the
// cluster (not a bootstrap address alone) is up.
int kafka_client::on_stats(rd_kafka_t *, char *json, size_t len, void *opaque)
{
    auto *self = static_cast<kafka_client *>(opaque);
    json_tokener *tok = json_tokener_new();
    json_object *o = tok != nullptr ? json_tokener_parse_ex(tok, json, static_cast<int>(len)) : nullptr;
    bool up = false;
    json_object *brokers = nullptr;
    if (o != nullptr && json_object_object_get_ex(o, "brokers", &brokers) && json_object_is_type(brokers, json_type_object)) {
        json_object_object_foreach(brokers, name, broker)
        {
            (void)name;
            json_object *state = nullptr;
            json_object *nodeid = nullptr;
            if (json_object_object_get_ex(broker, "state", &state) && json_object_object_get_ex(broker, "nodeid", &nodeid) &&
                json_object_get_int(nodeid) >= 0 && std::strcmp(json_object_get_string(state), "UP") == 0) {
                up = true;
            }
        }
    }
    json_object_put(o);
    if (tok != nullptr) {
        json_tokener_free(tok);
    }
    self->connected_.store(up, std::memory_order_relaxed);
    return 0; // librdkafka frees the text
}

void kafka_client::on_event(rd_kafka_t *, void *opaque)
{
    static_cast<kafka_client *>(opaque)->wake_();
}

bool kafka_client::start(const gps_kafka_settings &settings, std::string *why)
{
    char err[512];
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    auto set = [&](const char *name, const char *value, bool secret) {
        if (rd_kafka_conf_set(conf, name, value, err, sizeof err) != RD_KAFKA_CONF_OK) {
            *why = std::string("kafka: property ") + name + " refused" + (secret ? "" : std::string(": ") + err);
            return false;
        }
        return true;
    };
    bool ok = true;
    for (const auto &t : TUNING) {
        ok = ok && set(t[0], t[1], false);
    }
    for (const auto &[name, value] : settings.properties) {
        ok = ok && set(name.c_str(), value.c_str(), true); // a value may be a secret: never shown
    }
    ok = ok && set("bootstrap.servers", settings.brokers.c_str(), false) && set("enable.idempotence", "true", false) &&
         set("acks", "all", false) && set("partitioner", "murmur2_random", false);
    if (!ok) {
        rd_kafka_conf_destroy(conf);
        return false;
    }
    rd_kafka_conf_set_opaque(conf, this);
    rd_kafka_conf_set_dr_msg_cb(conf, on_delivery);
    rd_kafka_conf_set_error_cb(conf, on_error);
    rd_kafka_conf_set_log_cb(conf, on_log);
    rd_kafka_conf_set_stats_cb(conf, on_stats);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (rk_ == nullptr) {
        rd_kafka_conf_destroy(conf); // still ours when rd_kafka_new fails
        *why = std::string("kafka: no producer: ") + err;
        return false;
    }
    main_queue_ = rd_kafka_queue_get_main(rk_);
    rd_kafka_queue_cb_event_enable(main_queue_, on_event, this);
    fixes_ = rd_kafka_topic_new(rk_, settings.topic.c_str(), nullptr);
    if (!settings.events_topic.empty()) {
        events_ = rd_kafka_topic_new(rk_, settings.events_topic.c_str(), nullptr);
    }
    if (fixes_ == nullptr || (!settings.events_topic.empty() && events_ == nullptr)) {
        *why = "kafka: no topic handle";
        return false;
    }
    return true;
}

gps_publish_send kafka_client::send(uint64_t seq, const gps_publish_message &message)
{
    rd_kafka_topic_t *topic = message.kind == gps_publish_kind::event ? events_ : fixes_;
    if (rk_ == nullptr || topic == nullptr) {
        return gps_publish_send::refused;
    }
    const rd_kafka_resp_err_t err = rd_kafka_producev(
        rk_, RD_KAFKA_V_RKT(topic), RD_KAFKA_V_PARTITION(RD_KAFKA_PARTITION_UA),
        RD_KAFKA_V_KEY(message.key.data(), message.key.size()),
        RD_KAFKA_V_VALUE(const_cast<char *>(message.value.data()), message.value.size()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_OPAQUE(reinterpret_cast<void *>(static_cast<uintptr_t>(seq))),
        RD_KAFKA_V_END);
    switch (err) {
    case RD_KAFKA_RESP_ERR_NO_ERROR:
        return gps_publish_send::taken;
    case RD_KAFKA_RESP_ERR__QUEUE_FULL:
        return gps_publish_send::busy;
    case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE:
        return gps_publish_send::refused;
    default:
        if (const uint64_t n = error_log_.count()) {
            GPS_LOG(LOG_LEVEL_FAILURE, "kafka: a message not taken: %s (%llu since the last line)", rd_kafka_err2str(err),
                    static_cast<unsigned long long>(n));
        }
        return gps_publish_send::failed;
    }
}

void kafka_client::collect(std::vector<gps_publish_report> *out)
{
    if (rk_ != nullptr) {
        while (rd_kafka_poll(rk_, 0) > 0) {
        }
    }
    out->insert(out->end(), reports_.begin(), reports_.end());
    reports_.clear();
}

void kafka_client::stop(int drain_ms)
{
    if (rk_ == nullptr) {
        return;
    }
    // What is in flight gets a moment to be confirmed; the rest is purged and reported as lost
    // with the connection, so it stays spooled.
    if (drain_ms > 0) {
        rd_kafka_flush(rk_, drain_ms);
    }
    rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    while (rd_kafka_poll(rk_, 0) > 0) {
    }
    rd_kafka_queue_cb_event_enable(main_queue_, nullptr, nullptr);
    if (fixes_ != nullptr) {
        rd_kafka_topic_destroy(fixes_);
        fixes_ = nullptr;
    }
    if (events_ != nullptr) {
        rd_kafka_topic_destroy(events_);
        events_ = nullptr;
    }
    rd_kafka_queue_destroy(main_queue_);
    main_queue_ = nullptr;
    rd_kafka_destroy(rk_);
    rk_ = nullptr;
    connected_.store(false, std::memory_order_relaxed);
}

} // namespace

std::unique_ptr<gps_publish_client> gps_kafka_client_make(const gps_kafka_settings &settings,
                                                         std::function<void()> wake, std::string *why)
{
    auto client = std::make_unique<kafka_client>(std::move(wake));
    if (!client->start(settings, why)) {
        return nullptr;
    }
    return client;
}
