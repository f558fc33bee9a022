// The map's picture of the fleet: what each event changes, what is refused, when a device is
// quiet, and that every message is JSON whatever the device's id holds.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <string>

#include "fleet.h"

using gps_map::Clock;
using gps_map::Fleet;
using gps_map::FleetLimits;

namespace {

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

std::string outrange(const std::string &id, long time)
{
    return "{\"event\":96,\"time\":" + std::to_string(time) + ",\"obj\":{\"id\":\"" + id + "\"}}";
}

// A parsed message, released with the test.
struct Json {
    explicit Json(const std::string &text) : root(json_tokener_parse(text.c_str())) {}
    ~Json() { json_object_put(root); }
    json_object *at(const std::string &path) const
    {
        json_object *o = root;
        size_t start = 0;
        while (o != nullptr) {
            size_t dot = path.find('.', start);
            std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            json_object *next = nullptr;
            if (json_object_is_type(o, json_type_array)) {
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
        return v != nullptr ? json_object_get_string(v) : "<none>";
    }
    json_object *root;
};

TEST(Fleet, APositionEventGivesTheFixAsSentAndABoundedTrack)
{
    FleetLimits limits;
    limits.track_points = 3;
    Fleet fleet(limits);
    auto now = Clock::now();
    std::optional<std::string> last;
    for (int i = 0; i < 5; ++i) {
        last = fleet.apply(position("NVR-1", 31.45 + i * 0.001, 121.5, 5.8, 234.4), now, nullptr);
        ASSERT_TRUE(last);
    }
    Json m(*last);
    EXPECT_EQ(m.str("type"), "fix");
    EXPECT_EQ(m.str("device.id"), "NVR-1");
    EXPECT_EQ(m.str("device.lat"), "31.454000") << "six decimals, as the event carries them";
    EXPECT_EQ(m.str("device.lon"), "121.500000");
    EXPECT_EQ(m.str("device.speed"), "5.800000") << "knots as the event gives them, not 5.7999999999999998";
    EXPECT_EQ(m.str("device.course"), "234.400000");
    EXPECT_EQ(m.str("device.time"), "2024-05-01 12:00:05");
    EXPECT_EQ(m.str("device.quiet"), "false");
    EXPECT_EQ(m.at("device.track"), nullptr) << "a fix message carries no track; the page extends its own";

    Json s(fleet.snapshot(now));
    ASSERT_EQ(json_object_array_length(s.at("devices.0.track")), 3u) << "the last track_points fixes";
    EXPECT_EQ(s.str("devices.0.track.0.0"), "31.452000");
    EXPECT_EQ(s.str("devices.0.track.2.0"), "31.454000");
    EXPECT_EQ(s.str("track_points"), "3");
    EXPECT_EQ(fleet.counters().events, 5u);
}

TEST(Fleet, TextsThatAreNoFixAreRefusedWithTheirCondition)
{
    struct Case {
        std::string text;
        std::string refusal;
    };
    const Case cases[] = {
        {"not json", "no \"event\" or no \"obj\".\"id\" text"},
        {"{\"event\":12,\"obj\":{\"Lat\":1,\"Lon\":2}}", "no \"event\" or no \"obj\".\"id\" text"},
        {"{\"event\":12,\"obj\":{\"id\":7,\"Lat\":1,\"Lon\":2}}", "no \"event\" or no \"obj\".\"id\" text"},
        {"{\"event\":12,\"obj\":{\"id\":\"A\",\"Lon\":2}}", "no Lat or Lon number, or |Lat| > 90 || |Lon| > 180"},
        {"{\"event\":12,\"obj\":{\"id\":\"A\",\"Lat\":\"1\",\"Lon\":2}}",
         "no Lat or Lon number, or |Lat| > 90 || |Lon| > 180"},
        {position("A", 90.5, 0), "no Lat or Lon number, or |Lat| > 90 || |Lon| > 180"},
        {position("A", 0, -180.5), "no Lat or Lon number, or |Lat| > 90 || |Lon| > 180"},
        {"{\"event\":13,\"obj\":{\"id\":\"A\"}}", "event is neither 12 nor 96"},
    };
    Fleet fleet(FleetLimits{});
    uint64_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string refusal;
        EXPECT_FALSE(fleet.apply(c.text, Clock::now(), &refusal));
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(fleet.counters().invalid_events, ++n);
    }
    Json s(fleet.snapshot(Clock::now()));
    EXPECT_EQ(json_object_array_length(s.at("devices")), 0u) << "a refused text leaves no device behind";
}

TEST(Fleet, DevicesBeyondTheLimitAreRefusedAndTheKnownOnesGoOn)
{
    FleetLimits limits;
    limits.max_devices = 2;
    Fleet fleet(limits);
    auto now = Clock::now();
    EXPECT_TRUE(fleet.apply(position("A", 1, 1), now, nullptr));
    EXPECT_TRUE(fleet.apply(outrange("B", 100), now, nullptr)) << "an out-of-range event makes a device too";
    std::string refusal;
    EXPECT_FALSE(fleet.apply(position("C", 1, 1), now, &refusal));
    EXPECT_EQ(refusal, "devices >= max_devices");
    EXPECT_FALSE(fleet.apply(outrange("C", 100), now, &refusal));
    EXPECT_TRUE(fleet.apply(position("B", 2, 2), now, nullptr));
    EXPECT_EQ(fleet.counters().refused_devices, 2u);
}

TEST(Fleet, ADeviceIsQuietOnceItsLastFixIsQuietAfterOldAndLiveAgainWithTheNext)
{
    FleetLimits limits;
    limits.quiet_after = std::chrono::seconds(30);
    Fleet fleet(limits);
    auto t0 = Clock::now();
    ASSERT_TRUE(fleet.apply(position("A", 1, 1), t0, nullptr));
    ASSERT_TRUE(fleet.apply(position("B", 1, 1), t0 + std::chrono::seconds(10), nullptr));
    ASSERT_TRUE(fleet.apply(outrange("NO-FIX", 5), t0, nullptr));
    EXPECT_TRUE(fleet.sweep(t0 + std::chrono::seconds(29)).empty());
    auto quiet = fleet.sweep(t0 + std::chrono::seconds(30));
    ASSERT_EQ(quiet.size(), 1u) << "A only: B is 20 s old, NO-FIX never had a fix";
    Json q(quiet[0]);
    EXPECT_EQ(q.str("type"), "quiet");
    EXPECT_EQ(q.str("device.id"), "A");
    EXPECT_EQ(q.str("device.quiet"), "true");
    EXPECT_EQ(q.str("device.age"), "30");
    EXPECT_TRUE(fleet.sweep(t0 + std::chrono::seconds(31)).empty()) << "reported once";
    auto back = fleet.apply(position("A", 2, 2), t0 + std::chrono::seconds(35), nullptr);
    ASSERT_TRUE(back);
    EXPECT_EQ(Json(*back).str("device.quiet"), "false");
    EXPECT_EQ(fleet.sweep(t0 + std::chrono::seconds(40)).size(), 1u) << "B now";
}

TEST(Fleet, OutOfRangeEventsAreCountedOnTheDeviceAndTheNewestKept)
{
    FleetLimits limits;
    limits.outrange_kept = 3;
    Fleet fleet(limits);
    auto now = Clock::now();
    ASSERT_TRUE(fleet.apply(position("P", 31.45, 121.5), now, nullptr));
    std::optional<std::string> m;
    for (long t = 1; t <= 5; ++t) {
        m = fleet.apply(outrange(t % 2 ? "P" : "Q", 1000 + t), now, nullptr);
        ASSERT_TRUE(m);
    }
    Json last(*m);
    EXPECT_EQ(last.str("type"), "outrange");
    EXPECT_EQ(last.str("device.id"), "P");
    EXPECT_EQ(last.str("device.outrange"), "3");
    EXPECT_EQ(last.str("device.outrange_time"), "1005");
    EXPECT_EQ(last.str("device.lat"), "31.450000") << "the device keeps its fix";
    Json s(fleet.snapshot(now));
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
    const std::string id = "A\"B\\C</script><b>\x01";
    auto m = fleet.apply(position(id, 1, 1), Clock::now(), nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(Json(*m).str("device.id"), id);
    EXPECT_EQ(Json(fleet.snapshot(Clock::now())).str("devices.0.id"), id);
    std::string link = fleet.set_link("closed: \"x\"\n");
    EXPECT_EQ(Json(link).str("state"), "closed: \"x\"\n");
    EXPECT_EQ(link.find('\n'), std::string::npos) << "one line per message, as an event stream needs";
    EXPECT_EQ(Json(fleet.snapshot(Clock::now())).str("link"), "closed: \"x\"\n");
}

} // namespace
