// The patrol check's building blocks: the hop distance, the fix time read as UTC, and the
// out-of-range event text.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dvr_time.h"
#include "gps_patrol.h"
#include "support/outputs_env.h"

namespace {

// Checks three steps of patrol supervision apart from each other: positions become whole meters, a
// fix time text becomes seconds since 1970, and a time with an identifier becomes a broadcast JSON
// event. The functions are called with plain values, with no patrol list or configuration loaded.
// Times are compared with known dates and with a reference reading by sscanf, events with their
// exact text.
constexpr double BASE_LAT = 30.0;
constexpr double BASE_LON = 120.0;

// A thousandth of a degree of latitude is about 111.2 m; along the 30th parallel it shrinks by cos
// 30, about 0.866, to 96.3 m. Fractions are cut, not rounded: 0.000005 degrees is about 0.56 m and
// counts 0.
TEST(PatrolHop, DistancesAtThirtyDegrees)
{
    struct Case {
        const char *legend;
        double dlon;
        double dlat;
        int32_t meters;
    } cases[] = {
        {"0.001 degrees of longitude", 0.001, 0.0, 96},
        {"0.001 degrees of latitude", 0.0, 0.001, 111},
        {"0.00001 degrees of latitude", 0.0, 0.00001, 1},
        {"under a meter counts 0", 0.0, 0.000005, 0},
        {"no move", 0.0, 0.0, 0},
        {"southward counts the same", 0.0, -0.001, 111},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(gps_patrol_hop_meters(BASE_LON, BASE_LAT, BASE_LON + c.dlon, BASE_LAT + c.dlat), c.meters)
            << c.legend;
    }
    // Converting a double beyond the int32_t range is undefined in C++, so the result has to be
    // clamped first.
    EXPECT_EQ(gps_patrol_hop_meters(0.0, 0.0, 1e300, 1e300), INT32_MAX) << "garbage saturates";
}

TEST(PatrolTime, FixTimeTextIsReadAsUtc)
{
    // In this zone a local reading of the May time would be four hours off.
    gps_test::ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(gps_patrol_utc_time("2024-05-17 08:03:09"), gps_test::utc_seconds(2024, 5, 17, 8, 3, 9));
    EXPECT_EQ(gps_patrol_utc_time("1970-01-01 00:00:00"), 0);
    EXPECT_EQ(gps_patrol_utc_time("2024-03-10 02:30:00"), gps_test::utc_seconds(2024, 3, 10, 2, 30, 0))
        << "an hour that local time skips is an ordinary UTC hour";
    EXPECT_EQ(gps_patrol_utc_time("2024-05"), gps_test::utc_seconds(2024, 4, 30, 0, 0, 0))
        << "day 0 carries back";
    // This is 4107542400 seconds, above the signed 32-bit maximum of 2147483647. 2100 is also no
    // leap year, so March 1 directly follows February 28.
    EXPECT_EQ(gps_patrol_utc_time("2100-03-01 00:00:00"), gps_test::utc_seconds(2100, 3, 1, 0, 0, 0))
        << "beyond 32 bits";
}

// The digit-by-digit reading of the plain layout gives what sscanf gives, and any other text is
// read by sscanf itself.
TEST(PatrolTime, PlainLayoutReadsAsSscanfDoes)
{
    // Fields that sscanf does not reach keep their 0, so an empty text gives six zeros. The widths
    // in the format are maximums, and %d accepts leading blanks and a sign: "-024" reads as year
    // -24.
    auto reference = [](const char *text) {
        int f[6] = {};
        std::sscanf(text, "%04d-%02d-%02d %02d:%02d:%02d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
        return utc_fields_to_time64(f[0], f[1], f[2], f[3], f[4], f[5]);
    };
    const char *const texts[] = {"2024-05-17 08:03:09", "0000-00-00 00:00:00", "9999-99-99 99:99:99",
                                 "2024-05-17 08:03:09x", " 2024-05-17 08:03:09", "2024-5-17 08:03:09",
                                 "-024-05-17 08:03:09", "2024-05-17T08:03:09", "2024-05-17 08:03:0",
                                 "+024-05-17 08:03:09", ""};
    for (const char *text : texts) {
        EXPECT_EQ(gps_patrol_utc_time(text), reference(text)) << '"' << text << '"';
    }
    // The fixed seed repeats the same texts on every run with the same C library, so a failure can
    // be reproduced.
    std::srand(7);
    for (int i = 0; i < 2000; ++i) {
        char text[40];
        // The remainders keep each field within its printed width, so every text has the plain
        // 19-character layout, though months such as 73 occur.
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(std::rand()) % 10000,
                      static_cast<unsigned>(std::rand()) % 100, static_cast<unsigned>(std::rand()) % 100,
                      static_cast<unsigned>(std::rand()) % 100, static_cast<unsigned>(std::rand()) % 100,
                      static_cast<unsigned>(std::rand()) % 100);
        ASSERT_EQ(gps_patrol_utc_time(text), reference(text)) << text;
    }
}

TEST(PatrolEvent, IdentifierIsEscapedAndTimeCutTo32Bits)
{
    gps_test::BroadcastCapture broadcasts;
    gps_test::LogCapture log;
    EXPECT_EQ(gps_sender_send_outrange_event(1715932989, "NVR01"), 1);
    // The literal is split because a hex escape takes every hex digit that follows: "\x01d" would
    // be read as one character.
    EXPECT_EQ(gps_sender_send_outrange_event(1715932989, "a\"b\\c\x01"
                                                         "d/e"),
              1);
    // Only the low 32 bits of the time are sent, so 2^32 + 5 appears as 5.
    EXPECT_EQ(gps_sender_send_outrange_event((int64_t{1} << 32) + 5, "X"), 1);
    EXPECT_EQ(gps_sender_send_outrange_event(0, nullptr), 0);
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "NULL == id"));
    // The longest identifier a patrol record holds, every byte escaped, still fits the event; one
    // longer than any record's is refused.
    const std::string longest(GPS_PATROL_ID_LEN - 1, '\x01');
    EXPECT_EQ(gps_sender_send_outrange_event(7, longest.c_str()), 1);
    EXPECT_EQ(gps_sender_send_outrange_event(7, std::string(GPS_PATROL_ID_LEN, 'x').c_str()), 0);
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "strlen(id) >= GPS_PATROL_ID_LEN"));

    const auto sent = broadcasts.broadcasts();
    // Six calls were made and two refused, the null and the overlong identifier, so neither may
    // leave a broadcast.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].text, R"({"event":96,"time":1715932989,"obj":{"id":"NVR01"}})");
    EXPECT_EQ(sent[1].text, R"({"event":96,"time":1715932989,"obj":{"id":"a\"b\\c\u0001d/e"}})");
    EXPECT_EQ(sent[2].text, R"({"event":96,"time":5,"obj":{"id":"X"}})");
    std::string escaped_longest;
    for (int i = 0; i < GPS_PATROL_ID_LEN - 1; ++i) {
        escaped_longest += "\\u0001";
    }
    EXPECT_EQ(sent[3].text, R"({"event":96,"time":7,"obj":{"id":")" + escaped_longest + R"("}})");

    // Parsing the event back must return the original bytes, which shows that the escaping loses
    // nothing.
    json_object *obj = json_tokener_parse(sent[1].text.c_str());
    ASSERT_NE(obj, nullptr) << "the event stays valid JSON";
    json_object *inner = json_object_object_get(obj, "obj");
    EXPECT_STREQ(json_object_get_string(json_object_object_get(inner, "id")), "a\"b\\c\x01"
                                                                              "d/e");
    json_object_put(obj);
}

} // namespace
