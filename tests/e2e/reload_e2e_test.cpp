// SIGHUP reloads the host's own configuration: recorders added, removed and changed start, stop
// and restart while the untouched one's stream goes on over the same connection; settings that
// need a restart are named and kept; a configuration with an error is refused whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "support/e2e_host.h"
#include "support/nmea_reference.h"
#include "support/process.h"

using namespace e2e;

namespace {

using tcp = asio::ip::tcp;

bool wait_until(const std::function<bool()> &pred, std::chrono::seconds timeout = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// n fixes of a receiver, one a second from second `from` of the day.
std::string fixes(int from, int n)
{
    std::string out;
    for (int i = from; i < from + n; ++i) {
        char body[96];
        std::snprintf(body, sizeof body, "GPRMC,%02d%02d%02d.00,A,4807.0380,N,01131.0000,E,1.0,45.0,010125,,,A",
                      i / 3600 % 24, i / 60 % 60, i % 60);
        out += with_checksum(body) + "\r\n";
    }
    return out;
}

std::string config(const std::string &recorders, int threads)
{
    return "{\"threads\":" + std::to_string(threads) + ",\"recorders\":[" + recorders + "]}";
}

class ReloadE2E : public HostTest {
  protected:
    std::string recorder(const std::string &id, const std::string &source)
    {
        return "{\"id\":\"" + id + "\",\"source\":\"" + source + "\"}";
    }
    // The recorders' members of ctl counters, by id.
    JsonDoc counters_of(const std::string &id)
    {
        JsonDoc c = host_.counters();
        for (int i = 0; c.has("recorders." + std::to_string(i)); ++i) {
            if (c.str("recorders." + std::to_string(i) + ".id") == id) {
                return JsonDoc(json_object_to_json_string(c.get("recorders." + std::to_string(i))));
            }
        }
        return JsonDoc("null");
    }
    bool log_has(const std::string &text)
    {
        return wait_until([&] { return host_.log().find(text) != std::string::npos; });
    }
};

TEST_F(ReloadE2E, RecordersComeGoAndRestartWhileTheUntouchedStreamGoesOn)
{
    const std::string capture = data_path("nmea/bu353s4.log");
    const std::string cfg = dir_ + "/host.json";
    const std::string keep = recorder("KEEP", "listen:127.0.0.1:0");
    write_file(cfg, config(keep + "," + recorder("GONE", "file:" + capture + ",speed=20,loop") + "," +
                               recorder("CHANGE", "file:" + capture + ",speed=20,loop"),
                           4));
    ASSERT_TRUE(host_.start({"--config", cfg})) << host_.log();
    auto client = start_client(host_, {"--id", Host::LOCAL_ID, "--subscribe", "KEEP"});
    ASSERT_TRUE(wait_logged_in(*client, 1));

    // The receiver of KEEP: one connection for the whole test.
    std::string endpoint = host_.recorder_endpoint("KEEP");
    asio::io_context io;
    tcp::socket receiver(io);
    receiver.connect({asio::ip::make_address("127.0.0.1"),
                      static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)))});
    asio::write(receiver, asio::buffer(fixes(3600, 5)));
    ASSERT_TRUE(client->wait_for([](const auto &l) { return count_with(l, event_of("KEEP")) >= 5; },
                                 std::chrono::seconds(20)))
        << host_.log();
    ASSERT_TRUE(wait_until([&] { return counters_of("GONE").integer("pieces_pushed") > 0; }));
    int64_t keep_bytes = counters_of("KEEP").integer("bytes_pushed");

    // GONE goes, CHANGE gets another pace, NEW comes; KEEP stays as it was; threads would need a
    // restart.
    write_file(cfg, config(recorder("NEW", "file:" + capture + ",speed=20,loop") + "," + keep + "," +
                               recorder("CHANGE", "file:" + capture + ",speed=10,loop"),
                           2));
    ASSERT_EQ(host_.signal(SIGHUP), 0);
    ASSERT_TRUE(log_has("SIGHUP: recorders: NEW added; GONE removed; CHANGE restarted; 1 unchanged")) << host_.log();
    EXPECT_TRUE(log_has("SIGHUP: settings that need a restart keep their values until then: threads (4; then 2)"));
    EXPECT_TRUE(log_has("SIGHUP: update_config pushed (the module answered {\"ret\":0}), log reopened"))
        << "then the module's files, as before";

    std::string status_text;
    ASSERT_EQ(host_.ctl({"status"}, &status_text), 0) << status_text;
    JsonDoc status(status_text);
    EXPECT_FALSE(status.has("recorders.GONE")) << status.text();
    EXPECT_NE(status.str("recorders.CHANGE.source").find("speed=10"), std::string::npos) << status.text();
    EXPECT_TRUE(status.has("recorders.NEW")) << status.text();
    EXPECT_EQ(status.str("recorders.KEEP.endpoint"), endpoint) << "KEEP was not restarted";
    EXPECT_TRUE(wait_until([&] { return counters_of("NEW").integer("pieces_pushed") > 0; })) << host_.log();
    EXPECT_FALSE(counters_of("GONE").ok() && counters_of("GONE").has("id")) << "its counters went with it";

    // The same connection goes on feeding KEEP: its events arrive and its counters were kept.
    asio::write(receiver, asio::buffer(fixes(3700, 5)));
    EXPECT_TRUE(client->wait_for([](const auto &l) { return count_with(l, event_of("KEEP")) >= 10; },
                                 std::chrono::seconds(20)))
        << host_.log();
    JsonDoc k = counters_of("KEEP");
    EXPECT_EQ(k.integer("source_starts"), 1) << k.text();
    EXPECT_GT(k.integer("bytes_pushed"), keep_bytes) << k.text();
    EXPECT_EQ(k.str("state"), "running") << k.text();

    // A configuration with an error changes nothing and says why.
    write_file(cfg, config(keep, 4) + ",");
    ASSERT_EQ(host_.signal(SIGHUP), 0);
    EXPECT_TRUE(log_has("SIGHUP: the configuration is refused and the running one stays: config " + cfg + ":1:"))
        << host_.log();
    std::string out;
    ASSERT_EQ(host_.ctl({"status"}, &out), 0);
    JsonDoc after(out);
    EXPECT_TRUE(after.has("recorders.NEW") && after.has("recorders.CHANGE") && after.has("recorders.KEEP"))
        << after.text();
    asio::write(receiver, asio::buffer(fixes(3800, 5)));
    EXPECT_TRUE(client->wait_for([](const auto &l) { return count_with(l, event_of("KEEP")) >= 15; },
                                 std::chrono::seconds(20)));

    // A recorder that cannot start is named and left out; the others go on.
    write_file(cfg, config(keep + "," + recorder("MISSING", "file:" + dir_ + "/no-such.log"), 4));
    ASSERT_EQ(host_.signal(SIGHUP), 0);
    EXPECT_TRUE(log_has("SIGHUP: recorders: NEW, CHANGE removed; recorder MISSING: cannot open " + dir_ +
                        "/no-such.log: No such file or directory (add wait=1 to the source to wait for it); 1 unchanged"))
        << host_.log();
    EXPECT_TRUE(host_.running());
    client->stop(SIGTERM);
    EXPECT_EQ(host_.stop(), 0) << "a clean stop after the reloads";
}

} // namespace
