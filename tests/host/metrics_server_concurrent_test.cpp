// The metrics endpoint against clients that hold connections: idle ones and ones that send their
// request a byte at a time do not stop the scrapes, are closed at their deadlines and counted;
// a connection beyond the bound is closed at once and counted; a stop does not wait for them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "counters.h"
#include "metrics_server.h"
#include "support/host_test_support.h"
#include "support/metrics_page.h"

using namespace gps_host;
using host_test::Peer;
using host_test::wait_until;

namespace {

uint64_t load(const std::atomic<uint64_t> &v)
{
    return v.load(std::memory_order_relaxed);
}

class MetricsServerTest : public ::testing::Test {
  protected:
    void start(MetricsLimits limits)
    {
        server_ = std::make_unique<MetricsServer>(counters_, [] { return std::string("{\"ret\":0,\"posts_ok\":5}"); },
                                                  limits);
        std::string error;
        ASSERT_TRUE(server_->start("127.0.0.1", 0, &error)) << error;
    }
    // One scrape on a connection of its own; the page, or "" when it failed.
    std::string scrape()
    {
        httplib::Client client("127.0.0.1", server_->port());
        client.set_connection_timeout(5);
        client.set_read_timeout(5);
        auto res = client.Get("/metrics");
        return res && res->status == 200 ? res->body : std::string();
    }
    // A connection that sends a request a byte every 20 ms on a thread of its own (which alone
    // uses the socket) until the server closes it or the test ends.
    struct Slow {
        explicit Slow(uint16_t port) : peer(port) {}
        Peer peer;
        std::atomic<bool> closed{false};
    };
    Slow &trickle()
    {
        slows_.push_back(std::make_unique<Slow>(server_->port()));
        Slow &slow = *slows_.back();
        trickles_.emplace_back([this, &slow] {
            const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n" + std::string(2000, 'X') + "\r\n\r\n";
            for (char ch : request) {
                if (done_.load()) {
                    return;
                }
                try {
                    slow.peer.write({static_cast<uint8_t>(ch)});
                } catch (const std::exception &) {
                    slow.closed = true; // by the server
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        return slow;
    }
    ~MetricsServerTest() override
    {
        done_ = true;
        for (auto &t : trickles_) {
            t.join();
        }
        if (server_) {
            server_->stop();
        }
    }

    CounterRegistry counters_;
    std::unique_ptr<MetricsServer> server_;
    std::atomic<bool> done_{false};
    std::vector<std::unique_ptr<Slow>> slows_;
    std::vector<std::thread> trickles_;
};

TEST_F(MetricsServerTest, SlowAndIdleClientsDoNotStopScrapesAndAreClosedAtTheirDeadlines)
{
    MetricsLimits limits;
    limits.max_connections = 6;
    limits.idle_timeout = std::chrono::milliseconds(2500);
    limits.read_timeout = std::chrono::milliseconds(2500);
    start(limits);
    std::vector<std::unique_ptr<Peer>> idle;
    std::vector<Slow *> slow;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<Peer>(server_->port()));
        slow.push_back(&trickle());
    }
    // Four connections held, two slots left: scrapes go on, one at a time (each once the server
    // is done with the one before: on a busy machine its thread may lag behind the answer).
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(wait_until([&] { return server_->admitted_connections() <= 4; }, std::chrono::seconds(20)))
            << server_->admitted_connections() << " connections before scrape " << i;
        std::string page = scrape();
        ASSERT_FALSE(page.empty()) << "scrape " << i;
        EXPECT_EQ(host_test::MetricsPage::parse(page).at("gps_module_posts_ok_total"), 5);
    }
    for (auto &p : idle) {
        EXPECT_TRUE(p->closed_by_host(std::chrono::seconds(20))) << "an idle connection stays open";
    }
    for (auto &p : slow) {
        EXPECT_TRUE(wait_until([&] { return p->closed.load(); }, std::chrono::seconds(20)))
            << "a slow request stays open";
    }
    EXPECT_TRUE(wait_until([&] { return load(counters_.host().metrics_closed_timeout) == 4; }))
        << load(counters_.host().metrics_closed_timeout);
    EXPECT_EQ(load(counters_.host().metrics_refused_limit), 0u);
    EXPECT_EQ(load(counters_.host().metrics_scrapes), 5u);
    EXPECT_FALSE(scrape().empty());
}

TEST_F(MetricsServerTest, AConnectionBeyondTheBoundIsClosedAtOnceAndCounted)
{
    MetricsLimits limits;
    limits.max_connections = 3;
    limits.idle_timeout = std::chrono::seconds(60);
    start(limits);
    std::vector<std::unique_ptr<Peer>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Peer>(server_->port()));
    }
    // The three are admitted in turn; the fourth and fifth find them open.
    Peer beyond(server_->port());
    EXPECT_TRUE(beyond.closed_by_host(std::chrono::seconds(20)));
    EXPECT_TRUE(scrape().empty()) << "a scrape beyond the bound is refused too";
    EXPECT_EQ(load(counters_.host().metrics_refused_limit), 2u);
    for (auto &p : held) {
        EXPECT_FALSE(p->closed_by_host(std::chrono::milliseconds(50))) << "an admitted connection was closed";
    }
    // One of them leaves: its slot is free again.
    held.front()->close();
    EXPECT_TRUE(wait_until([&] { return !scrape().empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(load(counters_.host().metrics_closed_timeout), 0u);

    // A stop ends the held connections at once instead of waiting for their minute.
    auto began = std::chrono::steady_clock::now();
    server_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    for (size_t i = 1; i < held.size(); ++i) {
        EXPECT_TRUE(held[i]->closed_by_host(std::chrono::seconds(20)));
    }
}

} // namespace
