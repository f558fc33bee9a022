// The publisher against librdkafka's mock cluster, in this process: what reaches the topic (key,
// value, partition, order), a cluster that goes away and comes back, produce requests that fail,
// a restart with messages in the spool, and settings files refused at the start and on an update.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gps_forward.h"
#include "gps_patrol.h"
#include "gps_publish.h"
#include "gps_publish_handoff.h"
#include "gps_publish_settings.h"
#include "gps_sender.h"
#include "gps_stats.h"
#include "support/brokers.h"
#include "support/outputs_env.h"

namespace {

using namespace std::chrono_literals;
using gps_test::BrokerMessage;

constexpr auto LONG = 60s; // generous: CI runs on two busy cores

// The counters live as long as the process: each test reads what moved since it began.
uint64_t s_base[static_cast<int>(gps_backend_stat::count_)];

uint64_t kafka(gps_backend_stat s)
{
    return gps_backend_stat_get(gps_backend::kafka, s) - s_base[static_cast<int>(s)];
}

// Kafka's Java client: murmur2 of the key, made positive, modulo the partitions. The producer's
// murmur2_random partitioner must give the same partition for every key.
int java_partition(const std::string &key, int partitions)
{
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    const auto *data = reinterpret_cast<const unsigned char *>(key.data());
    std::size_t len = key.size();
    uint32_t h = 0x9747b28c ^ static_cast<uint32_t>(len);
    while (len >= 4) {
        uint32_t k = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    switch (len) {
    case 3:
        h ^= static_cast<uint32_t>(data[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= static_cast<uint32_t>(data[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return static_cast<int>((h & 0x7fffffff) % static_cast<uint32_t>(partitions));
}

// The speed of a fix as the publisher wrote it, "speed": N.0, which the tests use as the fix's
// sequence number.
int seq_of(const std::string &value)
{
    const std::size_t at = value.find("\"speed\": ");
    return at == std::string::npos ? -1 : std::atoi(value.c_str() + at + 9);
}

// Every device's fixes in the order made: each sequence number appears, and its first
// appearance comes after those of the numbers before it (a resend may repeat some).
void expect_each_device_in_order(const std::vector<BrokerMessage> &got, const std::map<std::string, int> &counts)
{
    std::map<std::string, int> next;
    for (const BrokerMessage &m : got) {
        const int seq = seq_of(m.value);
        int &n = next[m.key];
        if (seq == n) {
            ++n;
        } else {
            EXPECT_LT(seq, n) << "a gap before fix " << seq << " of " << m.key;
        }
    }
    for (const auto &[id, count] : counts) {
        EXPECT_EQ(next[id], count) << id;
    }
}

class PublishKafkaTest : public ::testing::Test {
  protected:
    PublishKafkaTest()
    {
        mock_.create_topic("gps.fixes", 4);
        mock_.create_topic("gps.events", 1);
        gps_publish_set_backoff({50, 400});
        for (int i = 0; i < static_cast<int>(gps_backend_stat::count_); ++i) {
            s_base[i] = gps_backend_stat_get(gps_backend::kafka, static_cast<gps_backend_stat>(i));
        }
    }
    ~PublishKafkaTest() override
    {
        env_.reset();
        gps_publish_set_backoff({1000, 60000});
    }

    std::string settings(const std::string &properties = "{}") const
    {
        return R"({"kafka":{"brokers":")" + mock_.bootstraps() +
               R"(","topic":"gps.fixes","events_topic":"gps.events","properties":)" + properties + "}}";
    }
    void start(const std::string &publish_json) { env_.emplace("", publish_json); }

    // Hands n fixes of each device to the publisher, interleaved, the speed counting from first.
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
    bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout = LONG)
    {
        return gps_test::wait_until(pred, timeout);
    }

    gps_test::KafkaMock mock_;
    gps_test::ScopedTimeZone tz_{"CST-8"};
    gps_test::TestClock clock_;
    gps_test::LogCapture log_;
    std::optional<gps_test::SenderEnv> env_;
};

TEST_F(PublishKafkaTest, EveryFixReachesTheTopicKeyedByDeviceAsPlatformLinksReceiveIt)
{
    start(settings());
    ASSERT_TRUE(gps_publish_on());
    ASSERT_TRUE(env_->set_config("http://127.0.0.1:7000/GPS/jsp/", 0));
    gps_test::TestLink platform;
    mslink_t *links[] = {platform.link()};
    const std::vector<std::string> ids = {"NVR01", "a/b+#", "\xb9\xfa-GBK", std::string(59, 'L')};
    const int per_device = 150;
    // Each fix goes to a platform link too, at the same moment: the broker's value is that text.
    std::map<std::string, std::vector<std::string>> expected;
    for (int i = 0; i < per_device; ++i) {
        if (i % 40 == 0) {
            clock_.advance(1);
        }
        for (const std::string &id : ids) {
            gpsvalue fix = gps_test::make_fix(env_->device(id.c_str()), 121.5 + i * 1e-5, -31.25);
            fix.speed = i;
            platform.clear_sent();
            gps_sender_send_to_platform(links, 1, &fix);
            ASSERT_EQ(platform.sent_count(), 1u);
            expected[id].push_back(platform.sent()[0].text(MP_ATTR_DATA));
            gps_publish_fix(&fix);
            gps_publish_flush(); // at the clock the platform link saw
        }
    }
    const std::size_t total = ids.size() * per_device;
    gps_test::KafkaReader reader(mock_.bootstraps(), "gps.fixes");
    const std::vector<BrokerMessage> &got = reader.read_until(total, LONG);
    ASSERT_EQ(got.size(), total);
    std::map<std::string, int> partition_of;
    std::map<std::string, std::size_t> next;
    for (const BrokerMessage &m : got) {
        ASSERT_EQ(expected.count(m.key), 1u) << m.key;
        const std::size_t i = next[m.key]++;
        ASSERT_LT(i, expected[m.key].size());
        EXPECT_EQ(m.value, expected[m.key][i]) << "fix " << i << " of " << m.key;
        EXPECT_EQ(m.partition, java_partition(m.key, 4)) << m.key;
    }
    ASSERT_TRUE(gps_publish_wait_drained(60000));
    EXPECT_EQ(kafka(gps_backend_stat::published), total);
    EXPECT_EQ(kafka(gps_backend_stat::confirmed), total);
    EXPECT_EQ(gps_stats_backend(gps_backend::kafka).in_flight, 0u);
    EXPECT_EQ(gps_stats_backend_spool(gps_backend::kafka).batches, 0u);
    EXPECT_GT(gps_stats_backend(gps_backend::kafka).confirm_p99_us, 0u);

    // A patrol event goes to the events topic as it is broadcast.
    gps_test::BroadcastCapture broadcasts;
    ASSERT_EQ(gps_sender_send_outrange_event(1715932989, "P\"1"), 1);
    gps_publish_flush();
    gps_test::KafkaReader events(mock_.bootstraps(), "gps.events");
    const std::vector<BrokerMessage> &ev = events.read_until(1, LONG);
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(broadcasts.broadcasts().size(), 1u);
    EXPECT_EQ(ev[0].key, "P\"1");
    EXPECT_EQ(ev[0].value, std::string(broadcasts.broadcasts()[0].text.c_str()));

    // The counters are in the module's reply, which fits the host's buffer.
    char reply[4096];
    ASSERT_GT(gps_write_stats_reply(reply, sizeof reply, clock_.now()), 0);
    EXPECT_NE(std::string(reply).find("\"kafka_confirmed\":"), std::string::npos) << reply;
    EXPECT_NE(std::string(reply).find("\"publish_fixes\":"), std::string::npos);
}

// The cluster goes away: messages time out in librdkafka and wait in the spool; once it is back
// they all reach it, every device's in the order made.
TEST_F(PublishKafkaTest, ABrokerOutageLosesNothingAndKeepsEveryDevicesOrder)
{
    start(settings(R"({"message.timeout.ms":300})"));
    mock_.down();
    const std::vector<std::string> ids = {"D1", "D2", "D3"};
    publish(ids, 0, 200);
    ASSERT_TRUE(wait_until([] { return kafka(gps_backend_stat::failed_timeout) > 0; }));
    EXPECT_GT(gps_stats_backend_spool(gps_backend::kafka).batches, 0u);
    EXPECT_EQ(kafka(gps_backend_stat::confirmed), 0u);
    publish(ids, 200, 100); // while it is away
    mock_.up();
    gps_test::KafkaReader reader(mock_.bootstraps(), "gps.fixes");
    ASSERT_TRUE(wait_until([] { return kafka(gps_backend_stat::confirmed) >= 900; })) << kafka(gps_backend_stat::confirmed);
    ASSERT_TRUE(gps_publish_wait_drained(60000));
    const std::vector<BrokerMessage> &got = reader.read_until(kafka(gps_backend_stat::confirmed), LONG);
    expect_each_device_in_order(got, {{"D1", 300}, {"D2", 300}, {"D3", 300}});
    EXPECT_TRUE(log_.contains_text("messages not confirmed in time")) << "the failures are logged";
}

// Produce requests answered with errors: those librdkafka retries itself, and one it gives up on
// (the topic not authorised), which the publisher sends again after its back-off.
TEST_F(PublishKafkaTest, ProduceErrorsAreSentAgain)
{
    start(settings());
    gps_test::KafkaReader reader(mock_.bootstraps(), "gps.fixes");
    const std::vector<std::string> ids = {"E1", "E2"};
    publish(ids, 0, 20);
    ASSERT_EQ(reader.read_until(40, LONG).size(), 40u);
    mock_.fail_produce(3, 19 /* NOT_ENOUGH_REPLICAS: retried by librdkafka */);
    publish(ids, 20, 20);
    ASSERT_TRUE(wait_until([] { return kafka(gps_backend_stat::confirmed) >= 80; }));
    mock_.fail_produce(1, 29 /* TOPIC_AUTHORIZATION_FAILED: reported */);
    publish(ids, 40, 20);
    ASSERT_TRUE(wait_until([] { return kafka(gps_backend_stat::confirmed) >= 120; }));
    ASSERT_TRUE(gps_publish_wait_drained(60000));
    EXPECT_GT(kafka(gps_backend_stat::failed_refused), 0u);
    expect_each_device_in_order(reader.read_until(kafka(gps_backend_stat::confirmed), LONG), {{"E1", 60}, {"E2", 60}});
}

// A stop while the cluster is away keeps what was not confirmed in the spool; the next start
// sends it first.
TEST_F(PublishKafkaTest, ARestartSendsWhatTheSpoolHeldFirst)
{
    start(settings());
    mock_.down();
    const std::vector<std::string> ids = {"R1", "R2"};
    publish(ids, 0, 150);
    ASSERT_TRUE(wait_until([] { return gps_stats_backend_spool(gps_backend::kafka).batches > 0; }));
    gps_sender_cleanup();
    EXPECT_FALSE(gps_publish_on());
    EXPECT_FALSE(std::filesystem::is_empty(GPS_PUBLISH_KAFKA_SPOOL_DIR));
    const uint64_t confirmed = kafka(gps_backend_stat::confirmed);
    mock_.up();
    ASSERT_EQ(gps_sender_init(), 1);
    ASSERT_TRUE(gps_publish_on());
    publish(ids, 150, 50);
    ASSERT_TRUE(wait_until([&] { return kafka(gps_backend_stat::confirmed) - confirmed >= 400; }));
    ASSERT_TRUE(gps_publish_wait_drained(60000));
    gps_test::KafkaReader reader(mock_.bootstraps(), "gps.fixes");
    expect_each_device_in_order(reader.read_until(kafka(gps_backend_stat::confirmed) - confirmed, LONG),
                                {{"R1", 200}, {"R2", 200}});
}

TEST_F(PublishKafkaTest, RefusedSettingsLeaveThePublisherOffOrAsItWas)
{
    std::string bad = settings();
    bad.replace(bad.find("gps.fixes"), 9, "gps fixes");
    start(bad);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE,
                              "kafka.topic: holds a character other than letters, digits, \".\", \"_\" and \"-\""));
    EXPECT_FALSE(gps_publish_on());
    EXPECT_FALSE(std::filesystem::exists(GPS_PUBLISH_KAFKA_SPOOL_DIR)) << "nothing of the publisher runs";
    gps_sender_cleanup();

    const auto update = [] {
        EXPECT_EQ(gps_sender_update(), 0);
        while (gps_sender_get_update_status() != 0) {
            std::this_thread::sleep_for(1ms);
        }
    };
    gps_test::write_file(GPS_PUBLISH_CONFIG_PATH, settings());
    ASSERT_EQ(gps_sender_init(), 1);
    ASSERT_TRUE(gps_publish_on());
    gps_test::write_file(GPS_PUBLISH_CONFIG_PATH, R"({"kafka":{"brokers":"h:1","topic":"t","qos":1}})");
    log_.clear();
    update();
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "kafka.qos: unknown member"));
    EXPECT_TRUE(gps_publish_on()) << "the settings in force stay";
    gps_test::KafkaReader reader(mock_.bootstraps(), "gps.fixes");
    publish({"U1"}, 0, 5);
    EXPECT_EQ(reader.read_until(5, LONG).size(), 5u);

    std::filesystem::remove(GPS_PUBLISH_CONFIG_PATH);
    update();
    EXPECT_FALSE(gps_publish_on()) << "no file: off";
    EXPECT_TRUE(std::filesystem::exists(GPS_PUBLISH_KAFKA_SPOOL_DIR)) << "its spool stays";
}

} // namespace
