// gps-host publishing to a broker that is away: the host is killed (SIGKILL) while fixes stream
// in, started again once the broker is back, and every fix that was on disk before the kill
// reaches the broker, in the order made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "support/brokers.h"
#include "support/e2e_host.h"
#include "support/nmea_reference.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int SENTENCES = 6000;

// A capture of RMC sentences one second apart whose speeds count them: sentence i has the speed
// i / 1000 knots, so a fix read from a broker tells which sentence it was.
std::string counting_capture()
{
    std::string out;
    for (int i = 1; i <= SENTENCES; ++i) {
        const int t = i % 86400;
        char body[160];
        std::snprintf(body, sizeof body, "GPRMC,%02d%02d%02d.00,A,3127.1230,N,12130.5670,E,%d.%03d,90.0,170524,,,A",
                      t / 3600, t / 60 % 60, t % 60, i / 1000, i % 1000);
        out += with_checksum(body) + "\r\n";
    }
    return out;
}

int seq_of(const std::string &value)
{
    const std::size_t at = value.find("\"speed\": ");
    return at == std::string::npos ? -1 : static_cast<int>(std::lround(std::atof(value.c_str() + at + 9) * 1000));
}

class PublishE2E : public HostTest {
  protected:
    // Streams the capture (1000 fixes a second) while the broker is away; a third of the way
    // through, reads how many fixes the worker had handed over, waits until those are on disk,
    // and kills the host while the rest still streams in.
    int64_t stream_then_kill(const std::string &backend)
    {
        write_file(dir_ + "/cap.log", counting_capture());
        EXPECT_TRUE(host_.start({"--recorder", "KILL-1=file:" + dir_ + "/cap.log,speed=1000,max-gap=1"})) << host_.log();
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (host_.counter("module.publish_fixes") < SENTENCES / 3 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        const int64_t handed = host_.counter("module.publish_fixes");
        while (host_.counter("module." + backend + "_spooled") < handed && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_GE(host_.counter("module." + backend + "_spooled"), handed) << host_.log();
        EXPECT_EQ(host_.counter("module." + backend + "_confirmed"), 0) << "the broker is away";
        host_.kill();
        return handed;
    }

    // The fixes read form the capture from its start: each sequence number at least once (a
    // resend may repeat some), first seen in order, none missing below the end of what came.
    static int contiguous(const std::vector<gps_test::BrokerMessage> &got)
    {
        int next = 1;
        for (const gps_test::BrokerMessage &m : got) {
            const int seq = seq_of(m.value);
            if (seq == next) {
                ++next;
            } else if (seq > next) {
                ADD_FAILURE() << "fix " << next << " is missing (then came " << seq << ")";
                return next - 1;
            }
        }
        return next - 1;
    }
};

TEST_F(PublishE2E, KafkaKillDuringAnOutageLosesNothingThatWasSpooled)
{
    gps_test::KafkaMock mock;
    mock.create_topic("gps.fixes", 3);
    mock.down();
    std::filesystem::create_directories(host_.workdir() + "/var/platform");
    write_file(host_.workdir() + "/var/platform/gps_publish.json",
               R"({"kafka":{"brokers":")" + mock.bootstraps() + R"(","topic":"gps.fixes"}})");
    const int64_t handed = stream_then_kill("kafka");
    ASSERT_GT(handed, 0);

    mock.up();
    ASSERT_TRUE(host_.start({})) << host_.log();
    gps_test::KafkaReader reader(mock.bootstraps(), "gps.fixes");
    const auto until = std::chrono::steady_clock::now() + 60s;
    int got = 0;
    while (got < handed && std::chrono::steady_clock::now() < until) {
        got = contiguous(reader.read_until(static_cast<std::size_t>(handed), 1s));
    }
    EXPECT_GE(got, handed) << "every fix on disk at the kill reaches the broker";
    for (const gps_test::BrokerMessage &m : reader.read_until(0, 0s)) {
        ASSERT_EQ(m.key, "KILL-1");
    }
    EXPECT_EQ(host_.stop(), 0);
}

TEST_F(PublishE2E, MqttKillDuringAnOutageLosesNothingThatWasSpooled)
{
    gps_test::MqttBroker broker;
    // A subscriber with a session of its own, which the broker keeps while it is away.
    auto reader = std::make_unique<gps_test::MqttReader>(broker.port(), "gps/#", 1, "e2e-reader", true);
    ASSERT_TRUE(reader->wait_subscribed(30s));
    broker.stop();
    std::filesystem::create_directories(host_.workdir() + "/var/platform");
    write_file(host_.workdir() + "/var/platform/gps_publish.json",
               R"({"mqtt":{"url":")" + broker.url() + R"(","topic":"gps/{id}","qos":1,"client_id":"e2e-host"}})");
    const int64_t handed = stream_then_kill("mqtt");
    ASSERT_GT(handed, 0);

    broker.start();
    ASSERT_TRUE(host_.start({})) << host_.log();
    int got = 0;
    reader->wait_until(
        [&](const std::vector<gps_test::BrokerMessage> &all) {
            got = contiguous(all);
            return got >= handed;
        },
        60s);
    EXPECT_GE(got, handed) << "every fix on disk at the kill reaches the broker";
    EXPECT_EQ(host_.stop(), 0);
}

} // namespace
