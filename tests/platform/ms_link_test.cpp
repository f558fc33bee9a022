// Links of the message-service stand-in: binding, user data, sends and their lifetime, event
// delivery and broadcasts.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "mp_wire.h"
#include "ms_host.h"
#include "test_platform.h"

namespace {
// A handler that records the events it is given.
struct recorded {
    // Compared as an address only; it is null for a push.
    mslink_t *link;
    int ev;
    // Stays 0 unless a read event brings a package, just as push stays empty unless a push event
    // brings text.
    uint8_t code;
    std::string push;
};
// Taken by the handler while it appends and by Bound::events() while it copies.
std::mutex g_events_mutex;
std::vector<recorded> g_events;

// The type behind arg depends on the event: a package for a read, a C string for a push. The
// handler copies out what the tests need during the call and keeps no pointer to arg.
void recording_handler(mslink_t *link, int ev, void *arg)
{
    recorded r{link, ev, 0, {}};
    if (ev == MS_CLIENT_EV_READ && arg != nullptr) {
        r.code = static_cast<package *>(arg)->head[MP_HEAD_CODE];
    } else if (ev == MS_CLIENT_EV_PUSH && arg != nullptr) {
        r.push = static_cast<const char *>(arg);
    }
    std::lock_guard<std::mutex> guard(g_events_mutex);
    g_events.push_back(r);
}

// Binds the recording handler for the length of one test. The event list is global and outlives
// the fixture, so it is emptied before the bind, and the destructor unbinds so that later tests do
// not add to it.
struct Bound : ::testing::Test {
    gps_test::ScopedFaultReset reset;
    Bound()
    {
        g_events.clear();
        EXPECT_TRUE(ms_bind_client_event(MODULE_GPS, recording_handler));
    }
    ~Bound() override { ms_bind_client_event(MODULE_GPS, nullptr); }
    // Returns a copy, which does not grow with later events; a test calls this again to see them.
    std::vector<recorded> events()
    {
        std::lock_guard<std::mutex> guard(g_events_mutex);
        return g_events;
    }
};

package built_send_res(std::vector<uint8_t> &buf)
{
    // The package refers to the bytes in buf instead of holding its own, so the caller must keep
    // buf alive and unresized while it uses the package.
    buf.assign(65535, 0);
    package pkg{};
    uint8_t zero = 0;
    EXPECT_TRUE(mp_build_package_send_res(buf.data(), 65535, 1, 2, &zero, 1, &pkg));
    return pkg;
}
} // namespace

TEST_F(Bound, EventsOfEveryKindReachTheBoundHandler)
{
    gps_test::TestLink link;
    EXPECT_TRUE(link.read(gps_test::send_request()));
    ms_deliver_push("{\"cmd\":\"gps_info\"}");
    // The number and the null argument are passed on as given, and the handler's null checks leave
    // code and push at their defaults.
    ms_deliver_event(link.link(), 0, nullptr);
    link.close();
    link.close(); // once only
    auto ev = events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].ev, MS_CLIENT_EV_READ);
    EXPECT_EQ(ev[0].code, MP_CODE_SEND_REQ);
    EXPECT_EQ(ev[0].link, link.link());
    EXPECT_EQ(ev[1].ev, MS_CLIENT_EV_PUSH);
    EXPECT_EQ(ev[1].push, "{\"cmd\":\"gps_info\"}");
    // A push is addressed to the module, not to one link, so no link comes with it.
    EXPECT_EQ(ev[1].link, nullptr);
    EXPECT_EQ(ev[2].ev, 0);
    EXPECT_EQ(ev[3].ev, MS_CLIENT_EV_CLOSE);
    EXPECT_FALSE(link.read(gps_test::send_request())); // nothing after the close
    EXPECT_EQ(events().size(), 4u);
}

TEST_F(Bound, InvalidBytesAreNotDelivered)
{
    gps_test::TestLink link;
    std::vector<uint8_t> bad = gps_test::send_request();
    // One wrong byte at the start of an otherwise valid request is enough for it to be refused
    // before the handler is called.
    bad[0] = 'X';
    EXPECT_FALSE(link.read(bad));
    EXPECT_FALSE(link.read({}));
    EXPECT_TRUE(events().empty());
}

TEST_F(Bound, MisalignedBytesAreDeliveredIntact)
{
    gps_test::TestLink link;
    std::vector<uint8_t> req = gps_test::login_request("dev-1", 1);
    // The spare byte in front moves the request to an odd offset in the buffer, so its multi-byte
    // fields lie at unaligned addresses.
    std::vector<uint8_t> shifted(req.size() + 1);
    std::memcpy(shifted.data() + 1, req.data(), req.size());
    EXPECT_EQ(ms_link_deliver_read(link.link(), shifted.data() + 1, req.size()), 1);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, MP_CODE_LOGIN_REQ);
}

TEST_F(Bound, OneModuleAtATimeAndUnbindDropsEvents)
{
    // Module 7 can neither bind nor unbind while MODULE_GPS holds the binding; the check that
    // follows shows that the binding survived both attempts.
    EXPECT_FALSE(ms_bind_client_event(7, recording_handler)); // another module id
    EXPECT_FALSE(ms_bind_client_event(7, nullptr));
    EXPECT_EQ(ms_bound_module(), MODULE_GPS);
    ASSERT_TRUE(ms_bind_client_event(MODULE_GPS, nullptr));
    EXPECT_EQ(ms_bound_module(), -1);
    // The counter runs on across tests, so only its difference is compared.
    unsigned long dropped = ms_dropped_events();
    ms_deliver_push("{}");
    EXPECT_EQ(ms_dropped_events(), dropped + 1);
    EXPECT_TRUE(events().empty());
    // Arms one failure: the first bind is refused and the second succeeds.
    ms_fail_next_bind(1);
    EXPECT_FALSE(ms_bind_client_event(MODULE_GPS, recording_handler));
    EXPECT_TRUE(ms_bind_client_event(MODULE_GPS, recording_handler));
}

TEST(MsLink, UserDataAndSendsOnALiveLink)
{
    gps_test::TestLink link;
    int record = 0;
    EXPECT_EQ(mslink_get_udata(link.link()), nullptr);
    EXPECT_TRUE(mslink_set_udata(link.link(), &record));
    EXPECT_EQ(mslink_get_udata(link.link()), &record);
    std::vector<uint8_t> buf;
    package pkg = built_send_res(buf);
    EXPECT_TRUE(ms_send_package(link.link(), &pkg));
    ASSERT_EQ(link.sent_count(), 1u);
    // Only the first pkg.size bytes of the 65535 in buf belong to the package.
    EXPECT_EQ(link.sent()[0].bytes(), std::vector<uint8_t>(buf.begin(), buf.begin() + pkg.size));
    link.fail_sends(true);
    EXPECT_FALSE(ms_send_package(link.link(), &pkg));
    link.fail_sends(false);
    package unbuilt{};
    EXPECT_FALSE(ms_send_package(link.link(), &unbuilt));
    EXPECT_FALSE(ms_send_package(link.link(), nullptr));
    EXPECT_FALSE(ms_send_package(nullptr, &pkg));
    // None of the four refused sends above was recorded.
    EXPECT_EQ(link.sent_count(), 1u);
}

TEST(MsLink, SendsOnClosedOrReleasedLinksFailHarmlessly)
{
    std::vector<uint8_t> buf;
    package pkg = built_send_res(buf);
    // Compared as a difference, so links that exist already do not matter.
    size_t before = ms_link_count();
    mslink_t *stale = nullptr;
    {
        gps_test::TestLink link;
        EXPECT_EQ(ms_link_count(), before + 1);
        link.close();
        EXPECT_FALSE(ms_link_is_open(link.link()));
        EXPECT_FALSE(ms_send_package(link.link(), &pkg));
        EXPECT_EQ(link.sent_count(), 0u);
        // Meant to outlive its link: the end of the block releases the link and leaves just the
        // address for the calls below.
        stale = link.link();
    }
    EXPECT_EQ(ms_link_count(), before);
    // The address a module kept from its own table: every call fails without touching memory.
    EXPECT_FALSE(ms_send_package(stale, &pkg));
    EXPECT_FALSE(mslink_set_udata(stale, &pkg));
    EXPECT_EQ(mslink_get_udata(stale), nullptr);
    // A new link does not get the released link's address while it is in quarantine.
    gps_test::TestLink fresh;
    EXPECT_NE(fresh.link(), stale);
    // Repeated now that another link is live, since a package for the old address must not end up
    // there.
    EXPECT_FALSE(ms_send_package(stale, &pkg));
    EXPECT_EQ(fresh.sent_count(), 0u);
}

TEST(MsLink, BroadcastReachesEveryOpenLink)
{
    gps_test::ScopedFaultReset reset;
    gps_test::BroadcastCapture capture;
    gps_test::TestLink a, b, closed;
    closed.close();
    const char text[] = "{\"event\":13}";
    // The size includes the closing zero: 12 characters plus the zero make 13 bytes, and the
    // attribute must arrive with all 13.
    ASSERT_TRUE(ms_broadcast_data(1, text, sizeof text, 1));
    for (gps_test::TestLink *l : {&a, &b}) {
        ASSERT_EQ(l->sent_count(), 1u);
        gps_test::DecodedPackage d = l->sent()[0];
        EXPECT_EQ(d.code(), MP_CODE_BROADCAST);
        EXPECT_EQ(d.text(MP_ATTR_DATA), text);
        EXPECT_EQ(d.attr(MP_ATTR_DATA).size(), sizeof text);
        std::vector<uint8_t> info = d.attr(MP_ATTR_BROADCAST_INFO);
        // The kind and the flag, both 1 here, as two 32-bit numbers with the low byte first.
        EXPECT_EQ(info, (std::vector<uint8_t>{1, 0, 0, 0, 1, 0, 0, 0}));
    }
    EXPECT_EQ(closed.sent_count(), 0u);
    auto seen = capture.broadcasts();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, 1);
    EXPECT_EQ(seen[0].text, text);
    EXPECT_EQ(seen[0].len, sizeof text);
    EXPECT_EQ(seen[0].flag, 1);

    EXPECT_FALSE(ms_broadcast_data(1, nullptr, 1, 1));
    EXPECT_FALSE(ms_broadcast_data(1, text, 0, 1));
    // The stated length exceeds the array itself, so the refusal must come before the text is
    // read.
    EXPECT_FALSE(ms_broadcast_data(1, text, MP_MAX_DATA_LEN + 1, 1));
    ms_fail_next_broadcast(1);
    EXPECT_FALSE(ms_broadcast_data(1, text, sizeof text, 1));
    // The failed broadcast reached neither the links nor the capture, so both counts stay at 1.
    EXPECT_EQ(a.sent_count(), 1u);
    EXPECT_EQ(capture.broadcasts().size(), 1u);
}

// A transport with send_shared: it keeps a reference to every package it is given.
struct SharingTransport {
    // Each entry holds one reference, taken in send_shared and given back in the destructor.
    std::vector<ms_shared_bytes *> kept;
    mslink_t *link = nullptr;

    static int send_shared(void *ctx, ms_shared_bytes *b)
    {
        // The pointer stays in kept after the call returns, so the transport needs a reference of
        // its own. ctx is the object passed to ms_link_open.
        ms_shared_bytes_ref(b);
        static_cast<SharingTransport *>(ctx)->kept.push_back(b);
        return 1;
    }
    static int send_copy(void *, const uint8_t *, size_t) { return 0; } // never used: send_shared is set

    SharingTransport()
    {
        // Static, so the table stays valid for as long as any link opened with it.
        static const ms_link_ops ops = {&SharingTransport::send_copy, &SharingTransport::send_shared};
        link = ms_link_open(&ops, this);
    }
    ~SharingTransport()
    {
        // The link goes first, so no send can add to kept while the references are being dropped.
        ms_link_release(link);
        for (ms_shared_bytes *b : kept) {
            ms_shared_bytes_unref(b);
        }
    }
    std::vector<uint8_t> bytes(size_t i) const
    {
        const uint8_t *d = ms_shared_bytes_data(kept[i]);
        return std::vector<uint8_t>(d, d + ms_shared_bytes_size(kept[i]));
    }
};

// One package sent to link after link is one copy for all; rewritten in place (as a module
// rewrites its package area from fix to fix), it is a new copy with the new bytes; a broadcast
// is one copy for every link.
TEST(MsLink, LinksWithSharedSendsShareOneCopyOfAPackage)
{
    SharingTransport a, b, c;
    std::vector<uint8_t> buf;
    package pkg = built_send_res(buf);
    // A snapshot, needed because buf is rewritten in place below.
    const std::vector<uint8_t> first(buf.begin(), buf.begin() + pkg.size);
    for (SharingTransport *t : {&a, &b, &c}) {
        ASSERT_TRUE(ms_send_package(t->link, &pkg));
    }
    ASSERT_EQ(a.kept.size(), 1u);
    // Compares pointers, not bytes: equal content in separate copies would fail.
    EXPECT_EQ(a.kept[0], b.kept[0]);
    EXPECT_EQ(a.kept[0], c.kept[0]);
    EXPECT_EQ(a.bytes(0), first);

    // The package keeps its address and size, so neither can reveal that the earlier copy is out
    // of date; only the bytes differ.
    buf[pkg.size - 4] ^= 0xff; // a byte of the attribute's data
    const std::vector<uint8_t> second(buf.begin(), buf.begin() + pkg.size);
    ASSERT_TRUE(ms_send_package(b.link, &pkg));
    ASSERT_TRUE(ms_send_package(a.link, &pkg));
    ASSERT_EQ(b.kept.size(), 2u);
    EXPECT_NE(b.kept[1], b.kept[0]);
    EXPECT_EQ(a.kept[1], b.kept[1]);
    EXPECT_EQ(b.bytes(1), second);
    EXPECT_EQ(c.bytes(0), first) << "a copy already queued keeps its bytes";

    const char text[] = "{\"event\":13}";
    ASSERT_TRUE(ms_broadcast_data(1, text, sizeof text, 1));
    // c was not sent the rewritten package, so the broadcast is its entry 1, while it is entry 2
    // for a and b.
    ASSERT_EQ(c.kept.size(), 2u);
    EXPECT_EQ(a.kept[2], c.kept[1]);
    EXPECT_EQ(b.kept[2], c.kept[1]);
    gps_test::DecodedPackage d(c.bytes(1));
    EXPECT_EQ(d.text(MP_ATTR_DATA), text);
}

TEST(MsLink, LocalDeviceIdSettingAndFault)
{
    gps_test::ScopedFaultReset reset;
    char id[MS_DEVID_LEN] = {};
    ASSERT_TRUE(ms_get_local_devid(id));
    EXPECT_STREQ(id, MS_DEFAULT_LOCAL_DEVID);
    std::string longer(100, 'z');
    ms_set_local_devid(longer.c_str());
    ASSERT_TRUE(ms_get_local_devid(id));
    // The id is cut to leave room for the terminator in a buffer of MS_DEVID_LEN bytes.
    EXPECT_EQ(std::string(id), std::string(MS_DEVID_LEN - 1, 'z'));
    // Set back by hand, so the long id does not carry over into later tests.
    ms_set_local_devid(MS_DEFAULT_LOCAL_DEVID);
    char untouched[MS_DEVID_LEN] = {};
    ms_fail_next_local_devid(1);
    EXPECT_FALSE(ms_get_local_devid(untouched));
    // A failed call leaves the caller's buffer as it was. Only one failure was armed, so the next
    // call succeeds.
    EXPECT_STREQ(untouched, "");
    EXPECT_TRUE(ms_get_local_devid(untouched));
}
