// Links are judged by what their peer reads: a peer that stops reading is closed (after the
// stall timeout, at the queue's hard bound, or when the host's budget is spent), while a host
// whose own I/O is held for longer than the stall timeout cuts nobody. Every link gets TCP
// keep-alive with the settings' values, and a link the kernel gives up on at its user timeout is
// closed as a keep-alive failure.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "counters.h"
#include "host_log.h"
#include "ms_host.h"
#include "support/host_test_support.h"
#include "tcp_links.h"
#include "test_platform.h"

using namespace gps_host;
using host_test::BoundModule;
using host_test::Peer;
using host_test::wait_until;

namespace {

constexpr int SMALL_BUFFER = 4096; // the kernel's buffers each side: it holds little for the peer

// Accepts every login; the link of each send request is kept for the test to send on, as the
// module's worker does from its own thread.
class LinkReadingTest : public ::testing::Test {
  protected:
    LinkReadingTest()
        : bound_([this](mslink_t *l, int k, void *a) { on_event(l, k, a); }), package_(make_package(1000))
    {
    }
    ~LinkReadingTest() override
    {
        if (server_) {
            server_->stop();
        }
    }

    static LinkSettings settings(size_t bound, unsigned stall_ms, size_t max_bytes, size_t budget)
    {
        LinkSettings s;
        s.address = "127.0.0.1";
        s.port = 0;
        s.send_queue_bytes = bound;
        s.send_stall_timeout_ms = stall_ms;
        s.send_queue_max_bytes = max_bytes;
        s.send_queue_budget_bytes = budget;
        s.socket_send_buffer = SMALL_BUFFER;
        return s;
    }

    void start(const LinkSettings &s)
    {
        server_.emplace(io_.io(), s, counters_);
        std::string error;
        ASSERT_TRUE(server_->start(&error)) << error;
    }

    // Logs the peer in and sends its send request; the link the module knows it by.
    mslink_t *open(Peer &p)
    {
        p.write(gps_test::login_request("X", 32779));
        auto answer = p.read_package();
        EXPECT_TRUE(answer.size() > MP_HEAD_LEN && answer[MP_HEAD_CODE] == MP_CODE_LOGIN_ACCEPT);
        size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            before = links_.size();
        }
        p.write(gps_test::send_request());
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> lock(mu_);
            return links_.size() == before + 1;
        }));
        std::lock_guard<std::mutex> lock(mu_);
        return links_.empty() ? nullptr : links_.back();
    }

    // Sends 1 KB packages until one is refused or count were taken; how many were taken.
    int flood(mslink_t *link, int count)
    {
        int taken = 0;
        while (taken < count && ms_send_package(link, package_.pkg()) != 0) {
            ++taken;
        }
        return taken;
    }

    // A peer that does not read (the kernel holds little for it) and one that does.
    struct StuckAndReader {
        Peer stuck;
        Peer reader;
        mslink_t *stuck_link = nullptr;
        mslink_t *reader_link = nullptr;
        explicit StuckAndReader(uint16_t port) : stuck(port, SMALL_BUFFER), reader(port) {}
    };
    // Logs both in; whether both links are open.
    bool open_both(StuckAndReader &p)
    {
        p.stuck_link = open(p.stuck);
        p.reader_link = open(p.reader);
        return p.stuck_link != nullptr && p.reader_link != nullptr;
    }

    // A reading peer beside a link that was closed still gets what it is sent.
    void expect_reader_goes_on(Peer &reader, mslink_t *link)
    {
        ASSERT_EQ(flood(link, 3), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(reader.read_package().empty());
        }
    }

    HostCounters &host() { return counters_.host(); }

    struct Built {
        std::vector<uint8_t> buf = std::vector<uint8_t>(65535);
        package out{};
        const package *pkg() const { return &out; }
    };
    static Built make_package(size_t text)
    {
        Built b;
        std::vector<uint8_t> data(text, 'x');
        EXPECT_TRUE(mp_build_package_send_res(b.buf.data(), 65535, 130, 2, data.data(),
                                              static_cast<uint32_t>(text), &b.out));
        return b;
    }

    uint16_t port() const { return server_->port(); }

    // The bytes queued on the open links, summed.
    uint64_t queued_bytes() const
    {
        uint64_t sum = 0;
        counters_.visit([](const RecorderCounters &) {},
                        [&](const LinkCounters &l) { sum += l.queued_bytes; });
        return sum;
    }

    std::atomic<int> closes_{0};

  private:
    void on_event(mslink_t *link, int kind, void *arg)
    {
        if (kind == MS_CLIENT_EV_CLOSE) {
            closes_++;
            return;
        }
        if (kind != MS_CLIENT_EV_READ) {
            return;
        }
        auto *pkg = static_cast<package *>(arg);
        if (pkg->head[MP_HEAD_CODE] == MP_CODE_LOGIN_REQ) {
            static thread_local std::vector<uint8_t> buf(65535);
            uint8_t login_data[100] = {};
            package out{};
            ASSERT_TRUE(mp_build_package_accept_res(buf.data(), 65535, pkg->head[9], pkg->head[8], login_data,
                                                    100, &out));
            ms_send_package(link, &out);
        } else if (pkg->head[MP_HEAD_CODE] == MP_CODE_SEND_REQ) {
            std::lock_guard<std::mutex> lock(mu_);
            links_.push_back(link);
        }
    }

    BoundModule bound_;
    std::mutex mu_;
    std::vector<mslink_t *> links_;

  protected:
    host_test::IoThreads io_{3};
    CounterRegistry counters_;
    std::optional<LinkServer> server_;
    Built package_;
};

// A peer that stops reading is closed by whichever rule it meets first, with a line that names
// the bytes queued, the bound and how long ago the peer read; a reading peer next to it keeps its
// link.
TEST_F(LinkReadingTest, PeerThatStopsReadingIsClosedByItsRule)
{
    struct Row {
        const char *name;
        LinkSettings settings;
        int packages; // sent (at most) to the peer that does not read
        std::atomic<uint64_t> HostCounters::*counter;
        const char *line; // a fragment of the close line
        bool refused;     // a send was refused (the bound was met by a send, not by the clock)
    };
    const Row rows[] = {
        {"stall", settings(64 * 1024, 300, 64u << 20, 512u << 20), 600,
         &HostCounters::links_closed_not_reading, "bound 65536) and nothing read by the peer for ", false},
        {"hard bound", settings(64 * 1024, 60000, 256 * 1024, 512u << 20), 100000,
         &HostCounters::links_closed_overflow, "hard bound 262144); the peer last read ", true},
        {"budget", settings(64 * 1024, 60000, 64u << 20, 128 * 1024), 100000,
         &HostCounters::links_closed_budget, "budget 131072); the peer last read ", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        gps_test::LogCapture log;
        start(row.settings);
        StuckAndReader peers(port());
        ASSERT_TRUE(open_both(peers));
        auto &[stuck, reader, stuck_link, reader_link] = peers;

        const auto t0 = std::chrono::steady_clock::now();
        const int taken = flood(stuck_link, row.packages);
        ASSERT_TRUE(wait_until([&] { return (host().*row.counter).load() == 1; }, std::chrono::seconds(10)));
        const auto closed_after = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(taken < row.packages, row.refused) << taken << " taken";
        if (!row.refused) {
            EXPECT_GE(closed_after, std::chrono::milliseconds(300)) << "not before the stall timeout";
        }
        EXPECT_TRUE(wait_until([&] { return closes_.load() == 1; })) << "the module is told";
        EXPECT_TRUE(stuck.closed_by_host());
        EXPECT_TRUE(log.contains_text(row.line));
        EXPECT_TRUE(log.contains_text(": the peer does not read"));
        EXPECT_GT(host().send_bytes_dropped.load(), 0u) << "what it held is counted as dropped";
        EXPECT_TRUE(log.contains_text(" bytes queued and not written are dropped)"));

        expect_reader_goes_on(reader, reader_link);
        EXPECT_EQ(host().links_closed_overflow + host().links_closed_not_reading + host().links_closed_budget,
                  1u);
        server_->stop();
        server_.reset();
        closes_ = 0;
        counters_.host().links_closed_overflow = 0;
        counters_.host().links_closed_not_reading = 0;
        counters_.host().links_closed_budget = 0;
        counters_.host().send_bytes_dropped = 0;
    }
}

// The host's I/O held for a second, three times the stall timeout, while the module goes on
// sending: the queue grows far past its bound, the peer read all the kernel held, and once the
// host runs again the link carries on with every package.
TEST_F(LinkReadingTest, HostThatStallsCutsNobody)
{
    start(settings(64 * 1024, 300, 64u << 20, 512u << 20));
    Peer peer(port(), SMALL_BUFFER);
    mslink_t *link = open(peer);
    ASSERT_NE(link, nullptr);

    constexpr int PACKAGES = 3000;
    std::atomic<int> read{0};
    std::thread reader([&] {
        while (read.load() < PACKAGES && !peer.read_package(std::chrono::seconds(10)).empty()) {
            read++;
        }
    });
    std::atomic<int> sent{0};
    std::atomic<bool> failed{false};
    std::thread sender([&] {
        for (int i = 0; i < PACKAGES && !failed; ++i) {
            if (ms_send_package(link, package_.pkg()) == 0) {
                failed = true;
            }
            sent++;
            if (i % 4 == 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the module's pace
            }
        }
    });

    // Every I/O thread held: the host reads and writes nothing for a second.
    ASSERT_TRUE(wait_until([&] { return sent.load() >= 200; }));
    std::mutex hold_mu;
    std::condition_variable hold_cv;
    int held = 0;
    bool release = false;
    for (int i = 0; i < 3; ++i) {
        asio::post(io_.io(), [&] {
            std::unique_lock<std::mutex> lock(hold_mu);
            ++held;
            hold_cv.notify_all();
            hold_cv.wait(lock, [&] { return release; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(hold_mu);
        ASSERT_TRUE(hold_cv.wait_for(lock, std::chrono::seconds(10), [&] { return held == 3; }));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the stall itself
    const uint64_t queued_in_stall = queued_bytes();
    {
        std::lock_guard<std::mutex> lock(hold_mu);
        release = true;
    }
    hold_cv.notify_all();

    sender.join();
    reader.join();
    EXPECT_FALSE(failed.load()) << "no send refused";
    EXPECT_EQ(read.load(), PACKAGES) << "every package reached the peer";
    EXPECT_GT(queued_in_stall, 64u * 1024) << "the queue grew past its bound during the stall";
    EXPECT_EQ(host().sends_refused.load(), 0u);
    EXPECT_EQ(host().links_closed_not_reading.load(), 0u);
    EXPECT_EQ(host().links_closed_overflow.load(), 0u);
    EXPECT_EQ(closes_.load(), 0);
}

// A peer whose machine is gone acknowledges nothing the host sends. On loopback the nearest a
// test comes to that is a peer that never reads: its window stays shut, and the kernel gives up on
// data that cannot leave for the user timeout (idle + interval x probes), as it does on data left
// unacknowledged. The link is closed as a keep-alive failure, with a line that names it, and not
// as a peer that does not read (whose stall timeout is far off); a reading peer next to it goes on.
TEST_F(LinkReadingTest, PeerThatTakesNothingIsClosedAtTheUserTimeout)
{
    gps_test::LogCapture log;
    LinkSettings s = settings(1u << 20, 600000, 64u << 20, 512u << 20);
    s.keepalive_idle_s = 1;
    s.keepalive_interval_s = 1;
    s.keepalive_probes = 1; // user timeout 2 s
    start(s);
    StuckAndReader peers(port());
    ASSERT_TRUE(open_both(peers));
    auto &[stuck, reader, stuck_link, reader_link] = peers;

    // Ten times what the kernel's buffers of both ends hold: the rest waits in the host's queue,
    // under its bound.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(flood(stuck_link, 100), 100);

    // The reading peer gets packages at the module's pace until the other link is closed.
    int to_reader = 0;
    const auto deadline = t0 + std::chrono::seconds(30);
    while (host().links_closed_keepalive.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(ms_send_package(reader_link, package_.pkg()), 1);
        ASSERT_FALSE(reader.read_package().empty()) << "package " << to_reader;
        ++to_reader;
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the module's pace
    }
    ASSERT_EQ(host().links_closed_keepalive.load(), 1u) << "closed within 30 s";
    const auto closed_after = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(closed_after, std::chrono::milliseconds(1900)) << "not before the user timeout";
    EXPECT_TRUE(wait_until([&] { return closes_.load() == 1; })) << "the module is told";
    EXPECT_EQ(host().links_closed_not_reading + host().links_closed_overflow + host().links_closed_budget +
                  host().links_closed_error + host().links_closed_by_peer,
              0u);
    EXPECT_GT(host().send_bytes_dropped.load(), 0u) << "what it held is counted as dropped";
    bool line = false;
    for (const gps_test::LogLine &l : log.lines()) {
        line = line || (l.level == LOG_LEVEL_FAILURE && l.message.find(" closed: ") != std::string::npos &&
                        l.message.find("Connection timed out: no answer from the peer's machine within 2 s "
                                       "(keep-alive)") != std::string::npos);
    }
    EXPECT_TRUE(line) << "a level 2 line names the reason";

    // The reading peer got every package and its link is still open.
    EXPECT_GT(to_reader, 0);
    expect_reader_goes_on(reader, reader_link);
    EXPECT_EQ(server_->open_links(), 1u);
    EXPECT_EQ(closes_.load(), 1);
}

// Every link's socket carries the keep-alive settings (and, for data left unacknowledged, the
// same span as its user timeout); keep-alive idle 0 turns it off.
TEST_F(LinkReadingTest, KeepAliveIsSetOnEveryLink)
{
    struct Row {
        unsigned idle, interval, probes;
    } rows[] = {{7, 3, 4}, {0, 10, 6}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.idle);
        LinkSettings s = settings(1u << 20, 10000, 64u << 20, 512u << 20);
        s.keepalive_idle_s = row.idle;
        s.keepalive_interval_s = row.interval;
        s.keepalive_probes = row.probes;
        start(s);
        Peer peer(port());
        ASSERT_NE(open(peer), nullptr);
        // The host's end of this connection, among this process's descriptors.
        int fd = -1;
        for (int i = 0; i < 4096 && fd < 0; ++i) {
            sockaddr_in local{}, remote{};
            socklen_t ll = sizeof local, rl = sizeof remote;
            if (::getsockname(i, reinterpret_cast<sockaddr *>(&local), &ll) == 0 &&
                local.sin_family == AF_INET && ntohs(local.sin_port) == port() &&
                ::getpeername(i, reinterpret_cast<sockaddr *>(&remote), &rl) == 0 &&
                ntohs(remote.sin_port) == peer.local_port()) {
                fd = i;
            }
        }
        ASSERT_GE(fd, 0);
        auto option = [fd](int level, int name) {
            int v = -1;
            socklen_t len = sizeof v;
            EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
            return v;
        };
        EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), row.idle > 0 ? 1 : 0);
        if (row.idle > 0) {
            EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), static_cast<int>(row.idle));
            EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), static_cast<int>(row.interval));
            EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), static_cast<int>(row.probes));
            EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT),
                      static_cast<int>((row.idle + row.interval * row.probes) * 1000));
        }
        server_->stop();
        server_.reset();
    }
}

} // namespace
