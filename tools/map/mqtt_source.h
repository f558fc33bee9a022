// gps-map --mqtt: the fleet of every server that publishes to one MQTT broker (docs/scale-out.md).
// A subscriber (libmosquitto, QoS 1, clean session: a map needs what comes now, and the broker's
// retained messages give each device's last position at once) to the topic filters given; each
// message is a fix as the module publishes it (the platform's JSON text) or an out-of-range event,
// folded into the fleet as the host link's events are. Connected again after a loss, every
// second; the state goes to the pages as the host link's does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "event_source.h"
#include "fleet.h"
#include "history.h"
#include "link_state.h"

struct mosquitto;

namespace gps_map {

struct MqttConfig {
    std::string url; // mqtt://[user[:password]@]host[:port]
    std::vector<std::string> topics{"gps/#"};
};

// Reads the URL: host, port, user, password; false with the reason.
bool parse_mqtt_url(const std::string &url, std::string *host, int *port, std::string *user, std::string *password,
                    std::string *why);

class MqttSource final : public EventSource {
  public:
    MqttSource(const MqttConfig &cfg, Fleet &fleet, LinkState &link, History *history);
    ~MqttSource() override;

    // false with the reason when the URL is not one (checked before anything starts).
    bool init(std::string *why);
    void run() override;
    void stop() override;
    uint64_t events_received() const override { return received_.load(std::memory_order_relaxed); }
    size_t pipe_high_water() const override { return 0; }

    // One message as it came (public for the tests).
    void on_message(const char *payload, size_t len);

  private:
    MqttConfig cfg_;
    Fleet &fleet_;
    LinkState &link_;
    History *history_;
    std::string host_, user_, password_, shown_;
    int port_ = 1883;
    struct mosquitto *mosq_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> received_{0};
    std::mutex mu_;
    std::condition_variable cv_;
};

} // namespace gps_map
