// Faults around a running host: a client that leaves inside a package, a client that stops
// reading, a flood of garbage bytes, a receiver's server that vanishes and comes back, a
// receiver that sends a JSON object. At a pace under the queue limit the host keeps serving the
// others and loses none of their fixes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <asio.hpp>
#include <filesystem>
#include <random>
#include <thread>

#include "support/e2e_host.h"
#include "support/nmea_reference.h"
#include "test_platform.h"

using namespace e2e;

namespace {

using tcp = asio::ip::tcp;

std::string sentinel()
{
    return with_checksum("GPRMC,235959.00,A,0101.0000,N,00101.0000,E,0.0,0.0,010199,,,A") + "\r\n";
}

// The first half of a stream and the rest, cut at a line end.
std::pair<std::string, std::string> halves(const std::string &s)
{
    size_t cut = s.find('\n', s.size() / 2);
    cut = cut == std::string::npos ? s.size() : cut + 1;
    return {s.substr(0, cut), s.substr(cut)};
}

// Accepts one connection within the timeout.
bool accept_within(tcp::acceptor &a, tcp::socket &s, std::chrono::milliseconds timeout)
{
    pollfd p{a.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    std::error_code ec;
    a.accept(s, ec);
    return !ec;
}

class FaultsE2E : public HostTest {
  protected:
    int64_t recorder_counter(int index, const std::string &name)
    {
        return host_.counter("recorders." + std::to_string(index) + "." + name);
    }
    bool wait_counter(const std::function<bool()> &pred,
                      std::chrono::seconds timeout = std::chrono::seconds(20))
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
};

TEST_F(FaultsE2E, HostKeepsServingTheOthersAndLosesNoneOfTheirFixes)
{
    asio::io_context io;
    tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    uint16_t net_port = pick_port();
    ASSERT_NE(net_port, 0);
    auto net_server = std::make_unique<tcp::acceptor>(io, tcp::endpoint(loopback.address(), net_port));

    std::string steady = read_file(data_path("nmea/telit-he910.log")) + sentinel();
    write_file(dir_ + "/steady.pending", steady);
    std::string net_stream = receiver_stream(read_file(data_path("nmea/gpsdf.log"))) + sentinel();
    std::string rx_stream = receiver_stream(read_file(data_path("nmea/bu353s4.log"))) + sentinel();
    const std::string json_line = " {\"cmd\":\"update_config\"}\r\n";

    // A small send queue, kernel buffer and stall timeout, so that a peer that stops reading is
    // found out soon; the healthy pace (about 70 fixes a second) stays well under the queue limit.
    ASSERT_TRUE(host_.start(
        {"--send-queue-bytes", "32768", "--link-sndbuf", "4096", "--send-stall-timeout", "0.5", "--recorder",
         "STEADY=file:" + dir_ + "/steady.log,speed=30,wait=1,pieces=1-64,backoff=20,backoff-max=40", "--recorder",
         "NET=tcp:127.0.0.1:" + std::to_string(net_port) + ",backoff=50,backoff-max=100", "--recorder",
         "RX=listen:127.0.0.1:0", "--recorder",
         "LOOP=file:" + data_path("nmea/bundg_zeus_9.log") + ",speed=40,loop,pieces=100"}))
        << host_.log();
    std::string rx_endpoint = host_.recorder_endpoint("RX");
    ASSERT_FALSE(rx_endpoint.empty());
    uint16_t rx_port = static_cast<uint16_t>(std::stoi(rx_endpoint.substr(rx_endpoint.rfind(':') + 1)));

    auto healthy = start_client(host_, {"--id", Host::LOCAL_ID, "--subscribe", "STEADY,NET,RX,LOOP"});
    auto slow = start_client(host_, {"--id", Host::LOCAL_ID, "--subscribe", "STEADY,NET,RX,LOOP", "--rcvbuf",
                                     "2048", "--stop-reading-after", "3"});
    ASSERT_TRUE(wait_logged_in(*healthy, 1));
    ASSERT_TRUE(wait_logged_in(*slow, 1));
    std::filesystem::rename(dir_ + "/steady.pending", dir_ + "/steady.log");

    // Clients that leave inside a package.
    for (int i = 0; i < 5; ++i) {
        tcp::socket s(io);
        s.connect(tcp::endpoint(loopback.address(), host_.link_port()));
        auto req = gps_test::login_request(Host::LOCAL_ID, 32779);
        asio::write(s, asio::buffer(req.data(), req.size() / 2 + i));
    }
    // A flood of garbage.
    {
        tcp::socket s(io);
        s.connect(tcp::endpoint(loopback.address(), host_.link_port()));
        std::vector<uint8_t> junk(256 * 1024);
        std::mt19937 rng(11);
        for (auto &b : junk) {
            b = static_cast<uint8_t>(rng());
        }
        junk[0] = 0;
        std::error_code ec;
        asio::write(s, asio::buffer(junk), ec); // the host may hang up before the end
    }

    // The NMEA server: the first half, then it vanishes; the host retries until it is back.
    auto [net_first, net_rest] = halves(net_stream);
    {
        tcp::socket conn(io);
        ASSERT_TRUE(accept_within(*net_server, conn, std::chrono::seconds(10)));
        asio::write(conn, asio::buffer(net_first));
        ASSERT_TRUE(wait_counter(
            [&, n = net_first.size()] { return recorder_counter(1, "bytes_pushed") == static_cast<int64_t>(n); }));
        net_server.reset(); // no one listens any more, then the connection goes
    }
    ASSERT_TRUE(wait_counter([&] { return recorder_counter(1, "source_failures") >= 3; }))
        << "refused reconnections";
    tcp::acceptor net_again(io);
    std::error_code ec;
    net_again.open(tcp::v4(), ec);
    net_again.set_option(asio::socket_base::reuse_address(true), ec);
    net_again.bind(tcp::endpoint(loopback.address(), net_port), ec);
    ASSERT_FALSE(ec) << ec.message();
    net_again.listen();
    tcp::socket net_conn(io);
    ASSERT_TRUE(accept_within(net_again, net_conn, std::chrono::seconds(10))) << "the host came back";
    asio::write(net_conn, asio::buffer(net_rest));

    // The receiver on the listening port: half, a JSON object alone, then it reconnects.
    auto [rx_first, rx_rest] = halves(rx_stream);
    {
        tcp::socket rx(io);
        rx.connect(tcp::endpoint(loopback.address(), rx_port));
        asio::write(rx, asio::buffer(rx_first));
        ASSERT_TRUE(wait_counter(
            [&, n = rx_first.size()] { return recorder_counter(2, "bytes_pushed") == static_cast<int64_t>(n); }));
        asio::write(rx, asio::buffer(json_line));
        ASSERT_TRUE(wait_counter([&] { return host_.counter("module.receiver_objects_skipped") == 1; }))
            << "a JSON object from a receiver is skipped, never run as a command";
    }
    tcp::socket rx_again(io);
    ASSERT_TRUE(wait_counter([&] {
        std::error_code cec;
        rx_again.close(cec);
        rx_again.connect(tcp::endpoint(loopback.address(), rx_port), cec);
        return !cec;
    }));
    asio::write(rx_again, asio::buffer(rx_rest));

    // Every fix of the finite sources reaches the healthy client, in order.
    std::map<std::string, std::vector<ExpectedFix>> expected = {
        {"STEADY", expected_fixes("STEADY", receiver_stream(steady))},
        {"NET", expected_fixes("NET", net_stream)},
        {"RX", expected_fixes("RX", rx_stream)}};
    auto all_in = [&](const std::vector<std::string> &l) {
        for (const auto &[id, fixes] : expected) {
            if (count_with(l, event_of(id)) < fixes.size()) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(healthy->wait_for(all_in, std::chrono::seconds(60))) << host_.log();
    ASSERT_TRUE(wait_counter([&] { return host_.counter("host.links_closed_not_reading") >= 1; }))
        << "the client that stopped reading is closed";

    auto lines = healthy->lines();
    for (const auto &[id, fixes] : expected) {
        auto events = lines_of_kind(lines, "event", "data.obj.id", id);
        ASSERT_EQ(events.size(), fixes.size()) << id;
        for (size_t i = 0; i < fixes.size(); ++i) {
            SCOPED_TRACE(id + ": " + fixes[i].sentence);
            EXPECT_NEAR(events[i].num("data.obj.Lat"), fixes[i].latitude, 1.1e-6);
            EXPECT_NEAR(events[i].num("data.obj.Lon"), fixes[i].longitude, 1.1e-6);
            if (fixes[i].time_known) {
                EXPECT_EQ(events[i].str("data.obj.Time"), fixes[i].time);
            }
        }
    }
    EXPECT_EQ(count_kind(lines, "closed"), 0u) << "the healthy client was never closed";

    JsonDoc c = host_.counters();
    EXPECT_EQ(c.integer("host.links_closed_not_reading"), 1);
    EXPECT_EQ(c.integer("host.links_closed_overflow"), 0);
    EXPECT_GE(c.integer("host.links_closed_garbage"), 1);
    EXPECT_GE(c.integer("host.links_closed_by_peer"), 5) << "the clients that left inside a package";
    EXPECT_EQ(c.integer("module.receiver_objects_skipped"), 1);
    EXPECT_TRUE(host_.log().find("a command in receiver output is not run") != std::string::npos);
    EXPECT_GE(c.integer("recorders.1.source_starts"), 2) << "NET connected again";
    EXPECT_GE(c.integer("recorders.2.source_starts"), 2) << "RX took the second stream";
    EXPECT_TRUE(host_.running());
    EXPECT_EQ(host_.stop(), 0);
}

} // namespace
