// The map's picture of the fleet: what each event changes, what is refused, when a device is
// quiet, what a batch holds, and that every message is JSON whatever the device's id holds.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <string>

#include "fleet.h"
#include "map_event.h"
#include "page_messages.h"

using gps_map::Clock;
using gps_map::Fleet;
using gps_map::FleetLimits;
using gps_map::MapEvent;

namespace {

// An event 12 text as JSON. Adding obj to o hands over its ownership, so the one put frees both;
// the text belongs to o as well and is copied into s before that.
std::string position(const std::string &id, double lat, double lon, double speed = 1.5, double course = 90)
{
    json_object *o = json_object_new_object();
    json_object *obj = json_object_new_object();
    json_object_object_add(obj, "id", json_object_new_string(id.c_str()));
    json_object_object_add(obj, "Lon", json_object_new_double(lon));
    json_object_object_add(obj, "Lat", json_object_new_double(lat));
    json_object_object_add(obj, "Status", json_object_new_int(1));
    json_object_object_add(obj, "Speed", json_object_new_double(speed));
    json_object_object_add(obj, "Direction", json_object_new_double(course));
    json_object_object_add(obj, "Time", json_object_new_string("2024-05-01 12:00:05"));
    json_object_object_add(o, "event", json_object_new_int(12));
    json_object_object_add(o, "time", json_object_new_int(1714564805));
    json_object_object_add(o, "obj", obj);
    std::string s = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
    json_object_put(o);
    return s;
}

// The id goes in as it is, so it must hold no quote or backslash.
std::string outrange(const std::string &id, long time)
{
    return "{\"event\":96,\"time\":" + std::to_string(time) + ",\"obj\":{\"id\":\"" + id + "\"}}";
}

// An event's text read and applied as the link's reader does; "" when applied, else the refusal.
std::string apply(Fleet &fleet, const std::string &text, Clock::time_point now, int64_t rx_ms = 1000)
{
    // Two places can refuse: the reader, by what the text holds, and the fleet, by its limits. The
    // fleet does not see a text the reader refused, so such a text is counted by hand.
    std::string refusal;
    MapEvent e = gps_map::read_map_event(text.data(), text.size(), &refusal);
    if (e.kind == MapEvent::Kind::invalid) {
        fleet.count_invalid();
        return refusal;
    }
    // The text carries no time of receipt, so the caller supplies it.
    e.rx_ms = rx_ms;
    return fleet.apply(e, now, &refusal) ? "" : refusal;
}

std::string update(Fleet &fleet, Clock::time_point now)
{
    // take() uses the batch up: a second call gives just what changed in between.
    return gps_map::update_message(fleet.take(now, false), 5);
}

std::string snapshot(Fleet &fleet)
{
    // Unlike take(), this uses nothing up, so a test may ask for it after a batch.
    return gps_map::snapshot_message(fleet.snapshot(), gps_map::LinkView{}, fleet.limits(), 5);
}

// A parsed message, released with the test.
struct Json {
    explicit Json(const std::string &text) : root(json_tokener_parse(text.c_str())) {}
    ~Json() { json_object_put(root); }
    // Walks a dotted path: a key in an object, an index in an array, so devices.0.append.2.0 is
    // the latitude of the first device's third appended fix. The result is borrowed and lasts as
    // long as this Json. An absent key and a JSON null both come back as null.
    json_object *at(const std::string &path) const
    {
        json_object *o = root;
        size_t start = 0;
        while (o != nullptr) {
            size_t dot = path.find('.', start);
            std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            json_object *next = nullptr;
            if (json_object_is_type(o, json_type_array)) {
                // std::stoul throws when the key is no number, so a path must give an index at an
                // array.
                next = json_object_array_get_idx(o, std::stoul(key));
            } else if (!json_object_object_get_ex(o, key.c_str(), &next)) {
                next = nullptr;
            }
            o = next;
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
        return o;
    }
    std::string str(const std::string &path) const
    {
        json_object *v = at(path);
        // json-c keeps a parsed double's own text, so str() shows the decimals as the message
        // wrote them, 31.451000 and not 31.451.
        return v != nullptr ? json_object_get_string(v) : "<none>";
    }
    json_object *root;
};

TEST(Fleet, ABatchHoldsEachChangedDeviceOnceAsItIsNowWithTheFixesSinceTheLastOne)
{
    FleetLimits limits;
    // So small that the track overflows: of the eight fixes of NVR-1 the last three stay.
    limits.track_points = 3;
    Fleet fleet(limits);
    auto now = Clock::now();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(apply(fleet, position("NVR-1", 31.45 + i * 0.001, 121.5, 5.8, 234.4), now, 1000 + i), "");
    }
    ASSERT_EQ(apply(fleet, position("NVR-2", -10, -20), now), "");
    Json m(update(fleet, now));
    EXPECT_EQ(m.str("type"), "update");
    ASSERT_EQ(json_object_array_length(m.at("devices")), 2u) << "one record per device, however many fixes";
    EXPECT_EQ(m.str("devices.0.id"), "NVR-1");
    EXPECT_EQ(m.str("devices.0.lat"), "31.451000") << "six decimals, as the event carries them";
    EXPECT_EQ(m.str("devices.0.lon"), "121.500000");
    EXPECT_EQ(m.str("devices.0.speed"), "5.800000") << "knots as the event gives them, not 5.7999999999999998";
    EXPECT_EQ(m.str("devices.0.course"), "234.400000");
    EXPECT_EQ(m.str("devices.0.time"), "2024-05-01 12:00:05");
    EXPECT_EQ(m.str("devices.0.rx"), "1001") << "when gps-map received the newest fix";
    EXPECT_EQ(m.str("devices.0.quiet"), "false");
    ASSERT_EQ(json_object_array_length(m.at("devices.0.append")), 2u) << "both fixes, for the track";
    EXPECT_EQ(m.str("devices.0.append.0.0"), "31.450000");
    EXPECT_EQ(m.at("devices.0.track"), nullptr) << "a batch carries no whole track";

    EXPECT_EQ(fleet.take(now, false).devices.size(), 0u) << "nothing changed since";
    // Latitudes 31.452 to 31.457, six fixes in one batch; of these 31.455, 31.456 and 31.457 are
    // kept.
    for (int i = 2; i < 8; ++i) {
        ASSERT_EQ(apply(fleet, position("NVR-1", 31.45 + i * 0.001, 121.5), now), "");
    }
    Json again(update(fleet, now));
    ASSERT_EQ(json_object_array_length(again.at("devices")), 1u);
    ASSERT_EQ(json_object_array_length(again.at("devices.0.append")), 3u) << "at most track_points";
    EXPECT_EQ(again.str("devices.0.append.2.0"), "31.457000");

    Json s(snapshot(fleet));
    ASSERT_EQ(json_object_array_length(s.at("devices.0.track")), 3u) << "the last track_points fixes";
    EXPECT_EQ(s.str("devices.0.track.0.0"), "31.455000");
    EXPECT_EQ(s.str("devices.0.track.2.0"), "31.457000");
    EXPECT_EQ(s.str("track_points"), "3");
    EXPECT_EQ(s.str("devices.1.id"), "NVR-2") << "in the order first seen";
    EXPECT_EQ(s.str("devices.1.lat"), "-10.000000");
    // 2 + 1 + 6 events, the ones dropped from the track included.
    EXPECT_EQ(fleet.counters().events, 9u);
}

TEST(Fleet, TextsThatAreNoFixAreRefusedWithTheirCondition)
{
    struct Case {
        std::string text;
        std::string refusal;
    };
    // The texts fix the order of the checks too: the last one has no Lat either, yet is refused
    // for its event. The limits are tried just outside, at 90.5 and -180.5.
    const Case cases[] = {
        {"not json", "no \"event\" or no \"obj\".\"id\" text"},
        {"{\"event\":12,\"obj\":{\"Lat\":1,\"Lon\":2}}", "no \"event\" or no \"obj\".\"id\" text"},
        {"{\"event\":12,\"obj\":{\"id\":7,\"Lat\":1,\"Lon\":2}}", "no \"event\" or no \"obj\".\"id\" text"},
        {"{\"event\":12,\"obj\":{\"id\":\"A\",\"Lon\":2}}", "no Lat or Lon number, or |Lat| > 90 || |Lon| > 180"},
        {"{\"event\":12,\"obj\":{\"id\":\"A\",\"Lat\":\"1\",\"Lon\":2}}",
         "no Lat or Lon number, or |Lat| > 90 || |Lon| > 180"},
        {position("A", 90.5, 0), "no Lat or Lon number, or |Lat| > 90 || |Lon| > 180"},
        {position("A", 0, -180.5), "no Lat or Lon number, or |Lat| > 90 || |Lon| > 180"},
        {position("A", 0, 0, 2e9), "|Speed| > 1e9 || |Direction| > 1e9"},
        {"{\"event\":13,\"obj\":{\"id\":\"A\"}}", "event is neither 12 nor 96"},
    };
    Fleet fleet(FleetLimits{});
    uint64_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(apply(fleet, c.text, Clock::now()), c.refusal);
        // n goes up by one per case, so a text refused but not counted, or counted twice, shows at
        // its own case.
        EXPECT_EQ(fleet.counters().invalid_events, ++n);
    }
    EXPECT_EQ(fleet.size(), 0u) << "a refused text leaves no device behind";
}

TEST(Fleet, DevicesBeyondTheLimitAreRefusedAndTheKnownOnesGoOn)
{
    FleetLimits limits;
    // A and B take both places, B with an event that is no fix. C is turned away twice and counted
    // twice, so refused_devices counts refusals and not distinct devices; B, already known, may
    // still get its first fix.
    limits.max_devices = 2;
    Fleet fleet(limits);
    auto now = Clock::now();
    EXPECT_EQ(apply(fleet, position("A", 1, 1), now), "");
    EXPECT_EQ(apply(fleet, outrange("B", 100), now), "") << "an out-of-range event makes a device too";
    EXPECT_EQ(apply(fleet, position("C", 1, 1), now), "devices >= max_devices");
    EXPECT_EQ(apply(fleet, outrange("C", 100), now), "devices >= max_devices");
    EXPECT_EQ(apply(fleet, position("B", 2, 2), now), "");
    EXPECT_EQ(fleet.counters().refused_devices, 2u);
}

TEST(Fleet, ADeviceIsQuietOnceItsLastFixIsQuietAfterOldAndLiveAgainWithTheNext)
{
    FleetLimits limits;
    limits.quiet_after = std::chrono::seconds(30);
    Fleet fleet(limits);
    // The clock is passed in, so half a minute goes by without a wait. A has a fix at 0 s and B at
    // 10 s, so with quiet_after at 30 s they fall quiet at 30 and 40 s.
    auto t0 = Clock::now();
    ASSERT_EQ(apply(fleet, position("A", 1, 1), t0), "");
    ASSERT_EQ(apply(fleet, position("B", 1, 1), t0 + std::chrono::seconds(10)), "");
    ASSERT_EQ(apply(fleet, outrange("NO-FIX", 5), t0), "");
    // Uses up the batch of first fixes, so that the next batches hold nothing but changes to
    // quiet.
    fleet.take(t0, false);
    EXPECT_TRUE(fleet.take(t0 + std::chrono::seconds(29), false).empty());
    // Exactly 30 s already counts as quiet.
    Json q(update(fleet, t0 + std::chrono::seconds(30)));
    ASSERT_EQ(json_object_array_length(q.at("devices")), 1u) << "A only: B is 20 s old, NO-FIX never had a fix";
    EXPECT_EQ(q.str("devices.0.id"), "A");
    EXPECT_EQ(q.str("devices.0.quiet"), "true");
    EXPECT_EQ(q.at("devices.0.append"), nullptr) << "no new fix";
    EXPECT_TRUE(fleet.take(t0 + std::chrono::seconds(31), false).empty()) << "reported once";
    // At 35 s A's quiet time starts anew, so at 40 s B alone is reported, 30 s after its fix.
    ASSERT_EQ(apply(fleet, position("A", 2, 2), t0 + std::chrono::seconds(35)), "");
    Json back(update(fleet, t0 + std::chrono::seconds(35)));
    EXPECT_EQ(back.str("devices.0.quiet"), "false");
    EXPECT_EQ(fleet.take(t0 + std::chrono::seconds(40), false).devices.size(), 1u) << "B now";
}

TEST(Fleet, OutOfRangeEventsAreCountedOnTheDeviceAndTheNewestKept)
{
    FleetLimits limits;
    limits.outrange_kept = 3;
    Fleet fleet(limits);
    auto now = Clock::now();
    ASSERT_EQ(apply(fleet, position("P", 31.45, 121.5), now), "");
    for (long t = 1; t <= 5; ++t) {
        // Odd t go to P and even ones to Q: times 1001, 1003 and 1005 for P, 1002 and 1004 for Q.
        // The newest three are 1003 of P, 1004 of Q and 1005 of P, while P's own count is 3 with
        // the dropped one included.
        ASSERT_EQ(apply(fleet, outrange(t % 2 ? "P" : "Q", 1000 + t), now, 2000 + t), "");
    }
    Json u(update(fleet, now));
    ASSERT_EQ(json_object_array_length(u.at("outrange")), 3u) << "the newest outrange_kept";
    EXPECT_EQ(u.str("outrange.0.time"), "1003");
    EXPECT_EQ(u.str("outrange.2.id"), "P");
    EXPECT_EQ(u.str("outrange.2.rx"), "2005");
    EXPECT_EQ(u.str("devices.0.id"), "P");
    EXPECT_EQ(u.str("devices.0.outrange"), "3");
    EXPECT_EQ(u.str("devices.0.outrange_time"), "1005");
    EXPECT_EQ(u.str("devices.0.lat"), "31.450000") << "the device keeps its fix";
    EXPECT_EQ(json_object_array_length(Json(update(fleet, now)).at("outrange")), 0u) << "given once";
    // The batch has given the events away, yet the snapshot still holds the newest three.
    Json s(snapshot(fleet));
    ASSERT_EQ(json_object_array_length(s.at("outrange")), 3u);
    EXPECT_EQ(s.str("outrange.0.time"), "1003");
    EXPECT_EQ(s.str("outrange.2.time"), "1005");
    EXPECT_EQ(s.str("devices.1.id"), "Q");
    EXPECT_EQ(s.str("devices.1.has_fix"), "false");
    EXPECT_EQ(fleet.counters().outrange, 5u);
}

TEST(Fleet, EveryMessageIsJsonWhateverTheIdHolds)
{
    Fleet fleet(FleetLimits{});
    const std::string id = "A\"B\\C</script><b>\x01\xff";
    ASSERT_EQ(apply(fleet, position("X", 1, 1), Clock::now()), "");
    // Built by hand, as the quote and the byte 0xff must reach the fleet as they are and not
    // through the JSON of position().
    MapEvent e;
    e.kind = MapEvent::Kind::position;
    e.id = id;
    ASSERT_TRUE(fleet.apply(e, Clock::now(), nullptr));
    const std::string u = update(fleet, Clock::now());
    EXPECT_EQ(Json(u).str("devices.1.id"), "A\"B\\C</script><b>\x01\xEF\xBF\xBD") << "a byte that is no UTF-8 as U+FFFD";
    gps_map::LinkView link;
    link.state = "cut";
    link.reason = "closed: \"x\"\n";
    std::string l = gps_map::link_message(link, 7);
    EXPECT_EQ(Json(l).str("link.reason"), "closed: \"x\"\n");
    EXPECT_EQ(Json(l).str("link.retry_at"), "<none>") << "null while not retrying";
    EXPECT_EQ(l.find('\n'), std::string::npos) << "one line per message, as an event stream needs";
    EXPECT_EQ(u.find('\n'), std::string::npos);
    Json s(gps_map::snapshot_message(fleet.snapshot(), link, fleet.limits(), 5));
    EXPECT_EQ(s.str("link.state"), "cut");
    // The one byte 0xff becomes the three bytes of U+FFFD, hence two more.
    EXPECT_EQ(s.str("devices.1.id").size(), id.size() + 2);
}

} // namespace
