// The TCP transport of links against a module stand-in: framing, the close events, and the
// faults that must cost only the faulty link (garbage, a peer that stops reading, a peer that
// leaves inside a package).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

#include "counters.h"
#include "ms_host.h"
#include "support/host_test_support.h"
#include "tcp_links.h"
#include "test_platform.h"

using namespace gps_host;
using host_test::BoundModule;
using host_test::Peer;
using host_test::wait_until;

namespace {

struct Events {
    std::mutex mu;
    std::map<mslink_t *, std::vector<int>> by_link; // event kinds, code of each read
    std::atomic<int> reads{0};
    std::atomic<int> closes{0};
    std::atomic<int> flood_refused{0};

    void add(mslink_t *l, int what)
    {
        std::lock_guard<std::mutex> lock(mu);
        by_link[l].push_back(what);
    }
};

// Answers a login (code 9) with an accept; on a send request (code 12) floods the link with
// 1 KB packages until a send is refused.
void module(Events &ev, mslink_t *link, int kind, void *arg)
{
    if (kind == MS_CLIENT_EV_READ) {
        auto *pkg = static_cast<package *>(arg);
        ev.reads++;
        ev.add(link, 100 + pkg->head[MP_HEAD_CODE]);
        static thread_local std::vector<uint8_t> buf(65535);
        package out{};
        if (pkg->head[MP_HEAD_CODE] == MP_CODE_LOGIN_REQ) {
            uint8_t login_data[100] = {};
            ASSERT_TRUE(mp_build_package_accept_res(buf.data(), 65535, pkg->head[9], pkg->head[8], login_data,
                                                    100, &out));
            ms_send_package(link, &out);
        } else if (pkg->head[MP_HEAD_CODE] == MP_CODE_SEND_REQ) {
            std::vector<uint8_t> data(1000, 'x');
            ASSERT_TRUE(mp_build_package_send_res(buf.data(), 65535, 130, 2, data.data(), 1000, &out));
            for (int i = 0; i < 200000; ++i) {
                if (!ms_send_package(link, &out)) {
                    ev.flood_refused++;
                    break;
                }
            }
        }
    } else if (kind == MS_CLIENT_EV_CLOSE) {
        ev.closes++;
        ev.add(link, MS_CLIENT_EV_CLOSE);
    }
}

class TcpLinksTest : public ::testing::Test {
  protected:
    TcpLinksTest()
        : bound_([this](mslink_t *l, int k, void *a) { module(events_, l, k, a); }),
          server_(io_.io(), LinkSettings{"127.0.0.1", 0, 64 * 1024}, counters_)
    {
        std::string error;
        EXPECT_TRUE(server_.start(&error)) << error;
    }
    ~TcpLinksTest() override { server_.stop(); }

    bool accepted(Peer &p, uint8_t seq = 0x34)
    {
        p.write(gps_test::login_request("X", 32779, 0x12, seq));
        auto answer = p.read_package();
        return answer.size() > MP_HEAD_LEN && answer[MP_HEAD_CODE] == MP_CODE_LOGIN_ACCEPT &&
               answer[MP_HEAD_SEQ_LO] == seq;
    }

    Events events_;
    BoundModule bound_;
    host_test::IoThreads io_;
    CounterRegistry counters_;
    LinkServer server_;
};

TEST_F(TcpLinksTest, PackageWrittenByteByByteIsDeliveredOnceWhole)
{
    Peer p(server_.port());
    auto req = gps_test::login_request("X", 32779);
    for (uint8_t b : req) {
        p.write({b});
    }
    auto answer = p.read_package();
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[MP_HEAD_CODE], MP_CODE_LOGIN_ACCEPT);
    EXPECT_EQ(events_.reads.load(), 1);
    EXPECT_EQ(counters_.host().sent[static_cast<size_t>(SentKind::login_accept)].load(), 1u);
}

TEST_F(TcpLinksTest, PackagesBackToBackInOneWriteAreEachDelivered)
{
    Peer p(server_.port());
    std::vector<uint8_t> three;
    for (uint8_t seq : {1, 2, 3}) {
        auto r = gps_test::login_request("X", 32779, 0x12, seq);
        three.insert(three.end(), r.begin(), r.end());
    }
    p.write(three);
    for (uint8_t seq : {1, 2, 3}) {
        auto answer = p.read_package();
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer[MP_HEAD_SEQ_LO], seq) << "answers keep the order of the requests";
    }
}

TEST_F(TcpLinksTest, GarbageClosesOnlyTheLinkThatSentIt)
{
    Peer good(server_.port());
    ASSERT_TRUE(accepted(good, 1));
    Peer bad(server_.port());
    std::vector<uint8_t> junk(100000);
    std::mt19937 rng(7);
    for (auto &b : junk) {
        b = static_cast<uint8_t>(rng());
    }
    junk[0] = 'X'; // never the magic
    std::error_code ignored;
    try {
        bad.write(junk);
    } catch (const std::exception &) {
        // the host may close before all of it is written
    }
    EXPECT_TRUE(bad.closed_by_host());
    EXPECT_TRUE(wait_until([&] { return counters_.host().links_closed_garbage.load() == 1; }));
    EXPECT_TRUE(wait_until([&] { return events_.closes.load() == 1; }))
        << "the module is told the link closed";
    EXPECT_TRUE(accepted(good, 2)) << "the other link is still served";
}

TEST_F(TcpLinksTest, LengthOutOfRangeClosesTheLink)
{
    Peer p(server_.port());
    auto req = gps_test::login_request("X", 32779);
    req[12] = 0xff; // total length 0x....ff: not a multiple of 4 and far too long
    req[13] = 0xff;
    req[14] = 0x01;
    p.write(req);
    EXPECT_TRUE(p.closed_by_host());
    EXPECT_EQ(events_.reads.load(), 0);
}

TEST_F(TcpLinksTest, PeerLeavingInsideAPackageGetsACloseEventAndNoRead)
{
    {
        Peer p(server_.port());
        auto req = gps_test::login_request("X", 32779);
        req.resize(req.size() / 2);
        p.write(req);
        p.close();
    }
    EXPECT_TRUE(wait_until([&] { return events_.closes.load() == 1; }));
    EXPECT_EQ(events_.reads.load(), 0);
    EXPECT_TRUE(wait_until([&] { return server_.open_links() == 0; }));
}

TEST_F(TcpLinksTest, PeerThatStopsReadingIsClosedWhenItsQueueOverflows)
{
    Peer slow(server_.port());
    ASSERT_TRUE(accepted(slow, 1));
    Peer other(server_.port());
    ASSERT_TRUE(accepted(other, 1));
    slow.write(gps_test::send_request()); // the module floods it; it never reads
    EXPECT_TRUE(wait_until([&] { return counters_.host().links_closed_overflow.load() == 1; }));
    EXPECT_EQ(events_.flood_refused.load(), 1) << "a send beyond the limit is refused, not blocked";
    EXPECT_TRUE(wait_until([&] { return events_.closes.load() == 1; }));
    EXPECT_TRUE(accepted(other, 2));
}

TEST_F(TcpLinksTest, BroadcastReachesEveryConnectedLink)
{
    Peer a(server_.port());
    Peer b(server_.port());
    ASSERT_TRUE(accepted(a));
    ASSERT_TRUE(accepted(b));
    const char text[] = "{\"event\":13}";
    ASSERT_TRUE(ms_broadcast_data(1, text, sizeof(text), 1));
    for (Peer *p : {&a, &b}) {
        auto pkg = p->read_package();
        ASSERT_FALSE(pkg.empty());
        gps_test::DecodedPackage d(pkg);
        EXPECT_EQ(d.code(), MP_CODE_BROADCAST);
        EXPECT_EQ(d.text(MP_ATTR_DATA), "{\"event\":13}");
    }
}

TEST_F(TcpLinksTest, StopClosesEveryLinkWithACloseEvent)
{
    Peer a(server_.port());
    Peer b(server_.port());
    ASSERT_TRUE(accepted(a));
    ASSERT_TRUE(accepted(b));
    server_.stop();
    EXPECT_EQ(events_.closes.load(), 2);
    EXPECT_EQ(server_.open_links(), 0u);
    EXPECT_TRUE(a.closed_by_host());
    EXPECT_TRUE(b.closed_by_host());
}

TEST_F(TcpLinksTest, ManyPeersAtOnceEachGetTheirOwnAnswers)
{
    constexpr int PEERS = 16;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < PEERS; ++i) {
        threads.emplace_back([&, i] {
            Peer p(server_.port());
            bool all = true;
            for (int k = 0; k < 20; ++k) {
                p.write(
                    gps_test::login_request("X", 32779, static_cast<uint8_t>(i), static_cast<uint8_t>(k)));
                auto answer = p.read_package();
                all = all && answer.size() > MP_HEAD_LEN && answer[MP_HEAD_SEQ_HI] == i &&
                      answer[MP_HEAD_SEQ_LO] == k;
            }
            ok += all ? 1 : 0;
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), PEERS);
    EXPECT_TRUE(wait_until([&] { return events_.closes.load() == PEERS; }));
}

} // namespace
