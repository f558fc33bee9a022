// The TCP transport of links against a module stand-in: framing, the close events, and the
// faults that must cost only the faulty link (garbage, a peer that stops reading, a peer that
// leaves inside a package).
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <atomic>
#include <cstring>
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
    std::vector<size_t> read_sizes;                 // every read package's size, in order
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
        {
            std::lock_guard<std::mutex> lock(ev.mu);
            ev.read_sizes.push_back(pkg->size);
        }
        // The package is built inside this buffer, and the module may run on several threads at
        // once, so they cannot share one.
        static thread_local std::vector<uint8_t> buf(65535);
        package out{};
        if (pkg->head[MP_HEAD_CODE] == MP_CODE_LOGIN_REQ) {
            uint8_t login_data[100] = {};
            // Bytes 8 and 9 of the request's head go into the answer, so a test can match an
            // answer to its request by sequence number.
            ASSERT_TRUE(mp_build_package_accept_res(buf.data(), 65535, pkg->head[9], pkg->head[8], login_data,
                                                    100, &out));
            ms_send_package(link, &out);
        } else if (pkg->head[MP_HEAD_CODE] == MP_CODE_SEND_REQ) {
            std::vector<uint8_t> data(1000, 'x');
            ASSERT_TRUE(mp_build_package_send_res(buf.data(), 65535, 130, 2, data.data(), 1000, &out));
            // 200000 packages of 1000 data bytes are about 200 MB, a bound for the loop should no
            // send be refused. The break makes flood_refused count once per flood.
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
    // Port 0 lets the system pick a free port, which the tests ask of server_.port().
    TcpLinksTest()
        : bound_([this](mslink_t *l, int k, void *a) { module(events_, l, k, a); }),
          server_(io_.io(), LinkSettings{"127.0.0.1", 0, 64 * 1024}, counters_)
    {
        std::string error;
        EXPECT_TRUE(server_.start(&error)) << error;
    }
    // Stops the server while the members are still alive, so that late close events find events_
    // and counters_. A test may have called stop() already, so it has to bear a second call.
    ~TcpLinksTest() override { server_.stop(); }

    // One full round trip: true if the next package read is an accept with this sequence number.
    // The module notes the read before it answers, so after true the event is in events_. The size
    // is checked first because read_package() gives an empty vector on EOF or timeout.
    bool accepted(Peer &p, uint8_t seq = 0x34)
    {
        p.write(gps_test::login_request("X", 32779, 0x12, seq));
        auto answer = p.read_package();
        return answer.size() > MP_HEAD_LEN && answer[MP_HEAD_CODE] == MP_CODE_LOGIN_ACCEPT &&
               answer[MP_HEAD_SEQ_LO] == seq;
    }

    // Order matters: members are destroyed from the last to the first, so the server goes before
    // the counters and threads it uses, and the binding before the events its handler writes.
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
    // No wait needed: reads goes up before the answer is sent.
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

// The read buffer grows for a large package and shrinks after it: packages of every size, the
// largest too, arrive whole in a stream cut at random, and the link holds a small buffer again.
TEST_F(TcpLinksTest, PackagesOfEverySizeInAStreamCutAtRandomAreDeliveredWhole)
{
    Peer p(server_.port());
    // The login is the first read, so package i below is read_sizes[i + 1] and the total is 1 + 8
    // reads.
    ASSERT_TRUE(accepted(p));
    // Text lengths of command requests: small, around the small buffer's size, the largest.
    std::vector<std::vector<uint8_t>> packages;
    for (size_t text : {10u, 4000u, 4096u, 5000u, 65000u, 20u, 65400u, 3u}) {
        packages.push_back(gps_test::cmd_request(std::string(text, 'x')));
        ASSERT_FALSE(packages.back().empty()) << text;
    }
    ASSERT_GT(packages[6].size(), 65000u);
    std::vector<uint8_t> stream;
    for (const auto &pkg : packages) {
        stream.insert(stream.end(), pkg.begin(), pkg.end());
    }
    // A fixed seed gives the same cuts on each run. Pieces are 1 to 9000 bytes, so the package of
    // more than 65000 bytes spans at least 8 writes, while small ones may share one.
    std::mt19937 rng(7);
    for (size_t off = 0; off < stream.size();) {
        size_t n = std::min(stream.size() - off, static_cast<size_t>(rng() % 9000 + 1));
        p.write(std::vector<uint8_t>(stream.begin() + static_cast<long>(off),
                                     stream.begin() + static_cast<long>(off + n)));
        off += n;
    }
    // The module does not answer command requests, so the count of reads is what tells that the
    // stream is through.
    ASSERT_TRUE(wait_until([&] { return events_.reads.load() == 1 + static_cast<int>(packages.size()); }));
    {
        std::lock_guard<std::mutex> lock(events_.mu);
        ASSERT_EQ(events_.read_sizes.size(), 1 + packages.size());
        for (size_t i = 0; i < packages.size(); ++i) {
            EXPECT_EQ(events_.read_sizes[i + 1], packages[i].size()) << i;
        }
    }
    json_object *c = counters_.to_json();
    json_object *links = nullptr, *size = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(c, "links", &links));
    ASSERT_EQ(json_object_array_length(links), 1u);
    ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(links, 0), "read_buffer_bytes", &size));
    EXPECT_LE(json_object_get_int64(size), 4096) << "back to the small buffer once the large package is read";
    json_object_put(c);
    EXPECT_TRUE(accepted(p, 9)) << "the link goes on";
}

// Links share the bytes of a package sent to each of them in turn; a package record rewritten
// in place between two sends gives every link the bytes it held at that link's send.
TEST_F(TcpLinksTest, PackageSentToSeveralLinksGivesEachItsBytesAsSent)
{
    Peer a(server_.port());
    ASSERT_TRUE(accepted(a));
    mslink_t *la = nullptr;
    {
        std::lock_guard<std::mutex> lock(events_.mu);
        ASSERT_EQ(events_.by_link.size(), 1u);
        // The peer does not know its link, so the test takes it from the events: a single key now,
        // and after b's login the key that is not la.
        la = events_.by_link.begin()->first;
    }
    Peer b(server_.port());
    ASSERT_TRUE(accepted(b));
    mslink_t *lb = nullptr;
    {
        std::lock_guard<std::mutex> lock(events_.mu);
        for (const auto &kv : events_.by_link) {
            if (kv.first != la) {
                lb = kv.first;
            }
        }
    }
    ASSERT_NE(lb, nullptr);
    std::vector<uint8_t> buf(65535);
    package out{};
    const char first[] = "{\"n\":1}";
    ASSERT_TRUE(mp_build_package_send_res(buf.data(), 65535, 130, 2, reinterpret_cast<const uint8_t *>(first),
                                          sizeof first, &out));
    ASSERT_TRUE(ms_send_package(la, &out));
    ASSERT_TRUE(ms_send_package(lb, &out));
    // The same package record, rewritten in place with a text of the same length.
    auto *text = static_cast<uint8_t *>(std::memchr(buf.data(), '1', out.size));
    ASSERT_NE(text, nullptr);
    *text = '2';
    // Same record, same size, other bytes: were the sharing decided by address and size alone, b
    // would get the text with 1 again. The order of the links is turned round, so the new text
    // goes first to b and then to a.
    ASSERT_TRUE(ms_send_package(lb, &out));
    ASSERT_TRUE(ms_send_package(la, &out));
    for (auto [peer, texts] : {std::pair{&a, std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}},
                               std::pair{&b, std::vector<std::string>{"{\"n\":1}", "{\"n\":2}"}}}) {
        for (const auto &want : texts) {
            auto pkg = peer->read_package();
            ASSERT_FALSE(pkg.empty());
            gps_test::DecodedPackage d(pkg);
            EXPECT_EQ(d.text(MP_ATTR_RES_DATA), want);
        }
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
    // A host that closes with unread bytes in its socket makes TCP send a reset, which counts as
    // closed here too.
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
    // Waited for on its own, as the close event may come before the link is off the server's
    // count.
    EXPECT_TRUE(wait_until([&] { return server_.open_links() == 0; }));
}

TEST_F(TcpLinksTest, PeerThatStopsReadingIsClosedWhenItsQueueOverflows)
{
    Peer slow(server_.port());
    ASSERT_TRUE(accepted(slow, 1));
    Peer other(server_.port());
    ASSERT_TRUE(accepted(other, 1));
    // slow stays open to the end of the test, so the close event can come from the host's side
    // alone.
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
    // A connect can succeed before the server has taken the connection, so a login round trip
    // makes sure both links are there to be broadcast to.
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
    // Read without a wait: stop() must have delivered the close events by the time it returns.
    EXPECT_EQ(events_.closes.load(), 2);
    EXPECT_EQ(server_.open_links(), 0u);
    EXPECT_TRUE(a.closed_by_host());
    EXPECT_TRUE(b.closed_by_host());
}

TEST_F(TcpLinksTest, ManyPeersAtOnceEachGetTheirOwnAnswers)
{
    // The peer's number goes in the high sequence byte and the round in the low one, so the 16 x
    // 20 requests differ and an answer sent to the wrong link is noticed.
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
    // A Peer is closed at the end of its thread, but the host notices later, hence the wait.
    EXPECT_TRUE(wait_until([&] { return events_.closes.load() == PEERS; }));
}

} // namespace
