// The publisher against Debian's mosquitto, started by the test on a loopback port (under Wine,
// the one scripts/windows-test.sh starts): every fix at every QoS and protocol version, the
// retained last position of each device, hostile identifiers in topics, and a broker that stops
// for seconds and starts again.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gps_publish.h"
#include "gps_publish_topic.h"
#include "gps_sender.h"
#include "gps_stats.h"
#include "support/brokers.h"
#include "support/outputs_env.h"

namespace {

using namespace std::chrono_literals;
using gps_test::BrokerMessage;

constexpr auto LONG = 60s;

int seq_of(const std::string &value)
{
    const std::size_t at = value.find("\"speed\": ");
    return at == std::string::npos ? -1 : std::atoi(value.c_str() + at + 9);
}

std::string host_id_of(const std::string &value)
{
    const std::size_t at = value.find("\"host_id\": \"");
    return at == std::string::npos ? "" : value.substr(at + 12, value.find('"', at + 12) - at - 12);
}

class PublishMqttTest : public ::testing::Test {
  protected:
    PublishMqttTest() { gps_publish_set_backoff({50, 400}); }
    ~PublishMqttTest() override
    {
        env_.reset();
        gps_publish_set_backoff({1000, 60000});
    }

    std::string settings(const std::string &members) const
    {
        return R"({"mqtt":{"url":")" + broker_.url() + R"(",)" + members + "}}";
    }
    void start(const std::string &publish_json) { env_.emplace("", publish_json); }
    void publish(const std::vector<std::string> &ids, int first, int n)
    {
        for (int i = first; i < first + n; ++i) {
            for (const std::string &id : ids) {
                gpsvalue fix = gps_test::make_fix(env_->device(id.c_str()));
                fix.speed = i;
                gps_publish_fix(&fix);
            }
            gps_publish_flush(); // as the worker does after each block
        }
    }
    static uint64_t mqtt(gps_backend_stat s) { return gps_backend_stat_get(gps_backend::mqtt, s); }
    bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout = LONG)
    {
        return gps_test::wait_until(pred, timeout);
    }

    gps_test::MqttBroker broker_;
    gps_test::LogCapture log_;
    std::optional<gps_test::SenderEnv> env_;
};

// Ids with the bytes that would change a topic, at each QoS and both protocol versions: every
// fix arrives, on its device's topic, with the value the publisher made.
TEST_F(PublishMqttTest, EveryFixArrivesOnItsDevicesTopicAtEachQosAndVersion)
{
    const std::vector<std::string> ids = {"NVR/01", "+#", "$x%", "\xb9\xfa"};
    int run = 0;
    for (const char *version : {"3.1.1", "5"}) {
        for (int qos = 0; qos <= 2; ++qos, ++run) {
            SCOPED_TRACE(std::string("MQTT ") + version + ", QoS " + std::to_string(qos));
            const std::string prefix = "run" + std::to_string(run);
            gps_test::MqttReader reader(broker_.port(), prefix + "/#", 2, "reader-" + prefix, false);
            ASSERT_TRUE(reader.wait_subscribed(LONG));
            start(settings(R"("topic":")" + prefix + R"(/{id}/pos","qos":)" + std::to_string(qos) +
                           R"(,"version":")" + version + R"(","client_id":"pub-)" + prefix + "\""));
            ASSERT_TRUE(gps_publish_on());
            // QoS 0 waits for the connection (a message for none would be lost).
            ASSERT_TRUE(wait_until([] { return gps_stats_backend(gps_backend::mqtt).connected == 1; }));
            publish(ids, 0, 40);
            const uint64_t confirmed = mqtt(gps_backend_stat::confirmed);
            const std::vector<BrokerMessage> got = reader.wait_for(ids.size() * 40, LONG);
            ASSERT_EQ(got.size(), ids.size() * 40) << "confirmed " << mqtt(gps_backend_stat::confirmed) - confirmed
                                                   << " published " << mqtt(gps_backend_stat::published);
            // Each device's fixes on its own topic, once each, in order.
            std::map<std::string, int> next;
            for (const BrokerMessage &m : got) {
                EXPECT_EQ(seq_of(m.value), next[m.topic]++) << m.topic;
            }
            std::map<std::string, int> expected;
            for (const std::string &id : ids) {
                expected[gps_mqtt_topic(prefix + "/{id}/pos", id)] = 40;
            }
            EXPECT_EQ(next, expected);
            env_.reset();
        }
    }
}

// With retain, a subscriber that comes later gets each device's last position at once.
TEST_F(PublishMqttTest, RetainedLastPositionsReachALateSubscriber)
{
    start(settings(R"("topic":"fleet/{id}","qos":1,"retain":true,"client_id":"pub-retain")"));
    const std::vector<std::string> ids = {"R1", "R2", "R/3"};
    publish(ids, 0, 25);
    ASSERT_TRUE(gps_publish_wait_drained(60000));
    gps_test::MqttReader late(broker_.port(), "fleet/+", 1, "reader-late", false);
    const std::vector<BrokerMessage> got = late.wait_for(ids.size(), LONG);
    ASSERT_EQ(got.size(), ids.size());
    std::set<std::string> topics;
    for (const BrokerMessage &m : got) {
        EXPECT_TRUE(m.retained);
        EXPECT_EQ(seq_of(m.value), 24) << "the last fix of " << m.topic;
        topics.insert(m.topic);
    }
    EXPECT_EQ(topics, (std::set<std::string>{"fleet/R1", "fleet/R2", "fleet/R%2F3"}));
}

// The broker stops for seconds: the fixes wait in the spool and reach a subscriber with a
// persistent session once the broker is back, every device's in the order made; the publisher's
// session (MQTT 5: one that never expires) is still there.
TEST_F(PublishMqttTest, ABrokerStoppedForSecondsLosesNothing)
{
    if (!gps_test::MqttBroker::can_restart()) {
        GTEST_SKIP() << "the broker is not this test's to stop (Wine)";
    }
    const uint64_t confirmed_before = mqtt(gps_backend_stat::confirmed);
    auto reader = std::make_unique<gps_test::MqttReader>(broker_.port(), "out/#", 1, "reader-outage", true);
    ASSERT_TRUE(reader->wait_subscribed(LONG));
    start(settings(R"("topic":"out/{id}","qos":1,"version":"5","client_id":"pub-outage")"));
    const std::vector<std::string> ids = {"O1", "O2"};
    publish(ids, 0, 50);
    ASSERT_TRUE(wait_until([&] { return mqtt(gps_backend_stat::confirmed) - confirmed_before >= 100; }));
    broker_.stop();
    ASSERT_TRUE(wait_until([] { return gps_stats_backend(gps_backend::mqtt).connected == 0; }));
    publish(ids, 50, 150);
    ASSERT_TRUE(wait_until([] { return gps_stats_backend_spool(gps_backend::mqtt).batches > 0; }));
    log_.clear();
    std::this_thread::sleep_for(2s); // the outage: seconds without a broker, not a synchronisation
    broker_.start();
    ASSERT_TRUE(gps_publish_wait_drained(60000));
    EXPECT_TRUE(log_.contains_text("the broker kept the session")) << "the MQTT 5 session outlived the outage";
    // Every fix once at least (a resend may repeat some), the first time of each in its order.
    std::map<std::string, int> next;
    const auto count_in_order = [&](const std::vector<BrokerMessage> &got) {
        next.clear();
        for (const BrokerMessage &m : got) {
            const int seq = seq_of(m.value);
            int &n = next[host_id_of(m.value)];
            if (seq == n) {
                ++n;
            } else if (seq > n) {
                ADD_FAILURE() << "a gap before fix " << seq << " of " << m.topic;
                return true;
            }
        }
        return next["O1"] == 200 && next["O2"] == 200;
    };
    reader->wait_until(count_in_order, LONG);
    EXPECT_EQ(next["O1"], 200);
    EXPECT_EQ(next["O2"], 200);
}

} // namespace
