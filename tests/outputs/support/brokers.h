// Real brokers for the publisher's tests: librdkafka's mock cluster in this process, and
// Debian's mosquitto started on a free loopback port (under Wine, the Linux mosquitto that
// scripts/windows-test.sh starts, named by GPS_TEST_MQTT_PORT), with a reader for each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;
struct mosquitto;

namespace gps_test {

struct BrokerMessage {
    std::string topic;
    std::string key; // Kafka
    std::string value;
    int partition = -1; // Kafka
    bool retained = false; // MQTT
};

// A mock Kafka cluster of three brokers, listening on loopback ports.
class KafkaMock {
  public:
    KafkaMock();
    ~KafkaMock();
    KafkaMock(const KafkaMock &) = delete;
    KafkaMock &operator=(const KafkaMock &) = delete;

    std::string bootstraps() const;
    void create_topic(const std::string &topic, int partitions);
    // Every broker refuses connections (and drops those it has) until up().
    void down();
    void up();
    // The next count Produce requests are answered with err (an rd_kafka_resp_err_t).
    void fail_produce(int count, int err);

  private:
    rd_kafka_s *owner_;
    rd_kafka_mock_cluster_s *cluster_;
};

// Reads a topic from its start, every partition.
class KafkaReader {
  public:
    KafkaReader(const std::string &bootstraps, const std::string &topic);
    ~KafkaReader();
    KafkaReader(const KafkaReader &) = delete;
    KafkaReader &operator=(const KafkaReader &) = delete;

    // Reads until n messages have come in all (or the timeout); all of them, in the order read.
    const std::vector<BrokerMessage> &read_until(std::size_t n, std::chrono::milliseconds timeout);

  private:
    rd_kafka_s *rk_;
    std::vector<BrokerMessage> got_;
};

// mosquitto on a loopback port: persistence on (so a subscriber's session and the retained
// messages survive a restart), no bound on queued messages.
class MqttBroker {
  public:
    MqttBroker();
    ~MqttBroker();
    MqttBroker(const MqttBroker &) = delete;
    MqttBroker &operator=(const MqttBroker &) = delete;

    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    // Stopping and starting again (same port, same persistence) is possible only where the test
    // started the broker itself (not under Wine).
    static bool can_restart();
    void stop();
    void start();

  private:
    bool start_on(int port);
    std::string dir_;
    int port_ = 0;
    long pid_ = -1;
};

// A subscriber with a session of its own (clean session off), collecting what it receives.
class MqttReader {
  public:
    MqttReader(int port, const std::string &filter, int qos, const std::string &client_id, bool persistent);
    ~MqttReader();
    MqttReader(const MqttReader &) = delete;
    MqttReader &operator=(const MqttReader &) = delete;

    bool wait_subscribed(std::chrono::milliseconds timeout);
    // Waits until n messages have come (or the timeout); all of them, in the order received.
    std::vector<BrokerMessage> wait_for(std::size_t n, std::chrono::milliseconds timeout);
    // Waits until done holds for what came (or the timeout); all of it, in the order received.
    std::vector<BrokerMessage> wait_until(const std::function<bool(const std::vector<BrokerMessage> &)> &done,
                                          std::chrono::milliseconds timeout);

  private:
    struct State;
    std::unique_ptr<State> state_;
    struct mosquitto *mosq_;
};

} // namespace gps_test
