// gps-map --mqtt: what a broker delivers (a fix as the module publishes it, an out-of-range
// event) folded into the fleet, what is refused, and the broker's URL.
#include <gtest/gtest.h>

#include <string>

#include "fleet.h"
#include "link_state.h"
#include "mqtt_source.h"

namespace {

using gps_map::Fleet;

TEST(MqttSource, PublishedFixesAndEventsReachTheFleet)
{
    // Default limits are enough here: one device with one fix and one event.
    Fleet fleet(gps_map::FleetLimits{});
    gps_map::LinkState link;
    // Nothing has to listen on port 1: the messages are handed straight to on_message(), and
    // init() is expected to succeed without a broker.
    gps_map::MqttSource source({"mqtt://127.0.0.1:1", {"gps/#"}}, fleet, link, nullptr);
    std::string why;
    ASSERT_TRUE(source.init(&why)) << why;
    // The module's text of a fix (json-c's spaced form, "/" escaped in the id).
    const std::string fix = R"({ "host_id": "NVR\/01", "longitude": 121.50945, "latitude": -31.452050000000003, )"
                            R"("status": 1, "speed": 10.5, "direction": 90.0, "altitude": 12.25, "time": "2024-05-17 16:03:09" })";
    source.on_message(fix.data(), fix.size());
    const std::string event = R"({"event":96,"time":1715932989,"obj":{"id":"NVR\/01"}})";
    source.on_message(event.data(), event.size());
    // Refused in turn for text that is not JSON, a latitude of 95, a fix without host_id, and an
    // event with nothing but its number. Each adds one to invalid_events, which gives the 4
    // checked at the end.
    for (const std::string &bad : {std::string("not json"), std::string(R"({ "host_id": "X", "latitude": 95, "longitude": 0 })"),
                                  std::string(R"({ "longitude": 1, "latitude": 1 })"), std::string(R"({"event":12})")}) {
        source.on_message(bad.data(), bad.size());
    }
    EXPECT_EQ(source.events_received(), 2u);
    const gps_map::FleetSnapshot s = fleet.snapshot();
    ASSERT_EQ(s.devices.size(), 1u);
    const gps_map::DeviceView &d = s.devices[0];
    EXPECT_EQ(d.id, "NVR/01");
    EXPECT_TRUE(d.has_fix);
    // Degrees become whole millionths by rounding: -31.452050000000003 gives -31452050, so the
    // noise in the module's last digits is gone.
    EXPECT_EQ(d.lat_e6, -31452050);
    EXPECT_EQ(d.lon_e6, 121509450);
    EXPECT_EQ(d.speed_e6, 10500000);
    EXPECT_EQ(d.course_e6, 90000000);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.fix_time, "2024-05-17 16:03:09");
    // The event writes its id with the same escaped slash as the fix. Had the two been unescaped
    // differently, the event would count for a second device.
    EXPECT_EQ(d.outrange, 1u);
    EXPECT_EQ(fleet.counters().invalid_events, 4u);
}

TEST(MqttSource, TheBrokersUrl)
{
    // The accepted rows cover the default port, a lone trailing slash, and percent escapes decoded
    // after the split: u%40x becomes u@x without ending the user part early. IPv6 brackets are
    // dropped from the host.
    const struct {
        const char *url;
        const char *host; // null: refused
        int port;
        const char *user;
        const char *password;
    } cases[] = {
        {"mqtt://broker", "broker", 1883, "", ""},
        {"mqtt://broker:18830/", "broker", 18830, "", ""},
        {"mqtt://u%40x:p%3As@[::1]:1884", "::1", 1884, "u@x", "p:s"},
        {"mqtts://broker", nullptr, 0, "", ""},
        {"mqtt://", nullptr, 0, "", ""},
        {"mqtt://h:0", nullptr, 0, "", ""},
        {"mqtt://h:", nullptr, 0, "", ""},
        {"mqtt://h/x", nullptr, 0, "", ""},
        {"mqtt://u:%zz@h", nullptr, 0, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        std::string host, user, password, why;
        // Starting from 0 for each case, the port can hold 1883 only if the parser filled in the
        // default itself.
        int port = 0;
        const bool ok = gps_map::parse_mqtt_url(c.url, &host, &port, &user, &password, &why);
        ASSERT_EQ(ok, c.host != nullptr) << why;
        if (ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(user, c.user);
            EXPECT_EQ(password, c.password);
        }
    }
}

} // namespace
