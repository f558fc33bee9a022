// Forwarding of fixes to platform links: the package, the JSON object, and the per-device rate
// limit shared by every platform link.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <climits>
#include <string>
#include <vector>

#include "gps_forward.h"
#include "gps_stats.h"
#include "msg_service.h"
#include "support/json_c_fix.h"
#include "support/outputs_env.h"

namespace {

using gps_test::DecodedPackage;
using gps_test::TestLink;

// Sends fixes through gps_sender_send_to_platform to two capturing links, then checks the
// packages, the log and the device's upload time. send() hands one fix to both links in a single
// call, so a fix held back by the limit reaches neither. The test clock supplies the time written
// into the package and the time the limit compares, so minutes pass without waiting. Tests of the
// limit set its interval through env.set_config before their first send; 0 means no limit.
class ForwardTest : public ::testing::Test {
  protected:
    void send(const gpsvalue &fix)
    {
        mslink_t *links[] = {a.link(), b.link()};
        gps_sender_send_to_platform(links, 2, &fix);
    }

    // Members are constructed in this order and destroyed in reverse, so zone and clock are set
    // before the sender environment and outlast it. POSIX zone texts invert the sign: CST-8 is
    // eight hours ahead of UTC.
    gps_test::ScopedTimeZone tz{"CST-8"};
    gps_test::TestClock clock;
    gps_test::SenderEnv env;
    gps_test::LogCapture log;
    TestLink a;
    TestLink b;
};

// json-c walks an object in the order its keys were added, which for a parsed object is their
// order in the text. The keys are copied, so the result outlives the object.
std::vector<std::string> keys_of(json_object *obj)
{
    std::vector<std::string> keys;
    json_object_object_foreach(obj, key, value)
    {
        (void)value;
        keys.emplace_back(key);
    }
    return keys;
}

TEST_F(ForwardTest, PackageCarriesTheFixAsJsonWithKeysInOrder)
{
    ASSERT_TRUE(env.set_config("http://127.0.0.1:7000/GPS/jsp/", 0));
    // A fix whose own time is hours away from the clock: "time" is the forwarding moment.
    const gpsvalue fix = gps_test::make_fix(env.device("NVR01"), 121.50945, -31.45205, "2024-05-17 08:03:09");
    send(fix);

    ASSERT_EQ(a.sent_count(), 1u);
    const DecodedPackage pkg = a.sent()[0];
    EXPECT_EQ(pkg.code(), MP_CODE_SEND_RES);
    EXPECT_EQ(pkg.head(MP_HEAD_SEQ_HI), 130);
    EXPECT_EQ(pkg.head(MP_HEAD_SEQ_LO), 1);
    EXPECT_EQ(pkg.u32(MP_ATTR_RES_DATA), 3u);
    ASSERT_TRUE(pkg.has_attr(MP_ATTR_DATA));

    const std::string text = pkg.text(MP_ATTR_DATA);
    const std::vector<uint8_t> data = pkg.attr(MP_ATTR_DATA);
    ASSERT_EQ(data.size(), text.size() + 1) << "the attribute holds the JSON text and its NUL";
    EXPECT_EQ(data.back(), 0);

    json_object *obj = json_tokener_parse(text.c_str());
    ASSERT_NE(obj, nullptr) << text;
    EXPECT_EQ(keys_of(obj), (std::vector<std::string>{"host_id", "longitude", "latitude", "status", "speed",
                                                      "direction", "altitude", "time"}));
    EXPECT_STREQ(json_object_get_string(json_object_object_get(obj, "host_id")), "NVR01");
    EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(obj, "longitude")), 121.50945);
    EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(obj, "latitude")), -31.45205);
    // The type is checked apart from the value because json_object_get_int would also convert a
    // string or a double.
    EXPECT_TRUE(json_object_is_type(json_object_object_get(obj, "status"), json_type_int));
    EXPECT_EQ(json_object_get_int(json_object_object_get(obj, "status")), 1);
    EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(obj, "speed")), 10.5);
    EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(obj, "direction")), 90.0);
    EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(obj, "altitude")), 12.25);
    EXPECT_EQ(json_object_get_string(json_object_object_get(obj, "time")),
              gps_test::local_time_text(clock.now()));
    // Strings from json_object_get_string belong to the object, so it is released only after the
    // last comparison.
    json_object_put(obj);

    ASSERT_EQ(b.sent_count(), 1u);
    EXPECT_EQ(b.sent()[0].bytes(), pkg.bytes()) << "every link gets the same package";
}

// The text on the wire is json-c's, byte for byte, for a fix with texts and numbers at their edges.
TEST_F(ForwardTest, PackageTextIsJsonCsText)
{
    ASSERT_TRUE(env.set_config("http://127.0.0.1:7000/GPS/jsp/", 0));
    // The id mixes a slash, quotes, a backslash, a control byte, DEL and a two-byte UTF-8 letter;
    // the longitude is negative zero, whose sign a formatter can lose.
    gpsvalue fix =
        gps_test::make_fix(env.device("NVR/\"01\"\\\x01\x7f\xc3\xa9"), -0.0, 1e-300, "2024-05-17 08:03:09");
    fix.status = INT_MIN;
    fix.speed = 0.1;
    // This is the nearest double below 360: printed with 15 significant digits it would become
    // 360.
    fix.direction = 359.99999999999994;
    fix.altitude = -1e300;
    send(fix);

    ASSERT_EQ(a.sent_count(), 1u);
    // The fields below get a pointer into this string, so it needs a name and must live past the
    // comparison. The clock has not moved since the send, so both texts show the same second.
    const std::string time_text = gps_test::local_time_text(clock.now());
    const gps_fix_json_fields fields{fix.device->id, fix.longitude, fix.latitude, fix.status,
                                     fix.speed,      fix.direction, fix.altitude, time_text.c_str()};
    EXPECT_EQ(a.sent()[0].text(MP_ATTR_DATA), gps_test::json_c_fix_text(fields));
}

// Both platform links get every fix that passes the device's limit, whatever the interval.
struct RateCase {
    const char *legend;
    int interval;
    struct Step {
        int64_t at; // seconds after the first fix
        const char *device;
        bool passes;
    };
    std::vector<Step> steps;
};

// Each case runs on a new fixture, with its own clock, environment and links, so no case inherits
// another's counts.
class ForwardRateTest : public ForwardTest, public ::testing::WithParamInterface<RateCase> {};

// Compares running totals after every step, so a missing or extra package is reported at the step
// that caused it. For interval 1 the totals run 1, 1, 2, 2, 3, 3, 4, 4, 5.
TEST_P(ForwardRateTest, BothLinksGetEveryPassingFix)
{
    const RateCase &c = GetParam();
    ASSERT_TRUE(env.set_config("http://127.0.0.1:7000/GPS/jsp/", c.interval));
    const int64_t start = clock.now();
    std::size_t expected = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const auto &step = c.steps[i];
        clock.set(start + step.at);
        send(gps_test::make_fix(env.device(step.device)));
        expected += step.passes ? 1 : 0;
        EXPECT_EQ(a.sent_count(), expected) << c.legend << ", step " << i;
        EXPECT_EQ(b.sent_count(), expected) << c.legend << ", step " << i;
    }
}

// With interval 1, D1 passes at 0, is held back at 59 and passes again at 60: exactly 60 seconds
// is enough. D2 starts its own minute at 30, so 89 is held back and 90 passes. In the huge case
// the limit is 128849018820 seconds, far above the 315360000 seconds of the last step.
INSTANTIATE_TEST_SUITE_P(
    Intervals, ForwardRateTest,
    ::testing::Values(RateCase{"interval 0: every fix",
                               0,
                               {{0, "D1", true}, {0, "D1", true}, {1, "D1", true}, {1, "D2", true}}},
                      RateCase{"interval 1: one fix per device per minute",
                               1,
                               {{0, "D1", true},
                                {0, "D1", false},
                                {30, "D2", true},
                                {59, "D1", false},
                                {60, "D1", true},
                                {89, "D2", false},
                                {90, "D2", true},
                                {119, "D1", false},
                                {120, "D1", true}}},
                      // 2147483647 minutes in seconds does not fit 32 bits; formed in 32 bits it would turn
                      // negative and let every fix through.
                      RateCase{"huge interval: no overflow",
                               INT_MAX,
                               {{0, "D1", true}, {1, "D1", false}, {10LL * 365 * 86400, "D1", false}}}),
    [](const ::testing::TestParamInfo<RateCase> &param_info) {
        // Test names may hold only letters, digits and underscores, so the index is used and the
        // legend goes into the failure messages.
        return "case" + std::to_string(param_info.index);
    });

// A decision made per link would let the first link's send set last_upload_time and then hold the
// same fix back from the second. The second fix comes 10 seconds into the minute and must not
// restart it.
TEST_F(ForwardTest, OneRateDecisionPerFixSetsLastUploadTimeOnce)
{
    ASSERT_TRUE(env.set_config("http://127.0.0.1:7000/GPS/jsp/", 1));
    gps_device *dev = env.device("D1");
    send(gps_test::make_fix(dev));
    EXPECT_EQ(dev->last_upload_time, clock.now());
    clock.advance(10);
    send(gps_test::make_fix(dev));
    EXPECT_EQ(dev->last_upload_time, clock.now() - 10) << "a held-back fix leaves the limit where it was";
}

TEST_F(ForwardTest, FailedSendIsLoggedAndStillCountsForTheLimit)
{
    ASSERT_TRUE(env.set_config("http://127.0.0.1:7000/GPS/jsp/", 1));
    gps_device *dev = env.device("D1");
    // The refusing link stands first in the array, so b gets the fix only if the sender carries on
    // after a failure.
    a.fail_sends(true);
    send(gps_test::make_fix(dev));
    EXPECT_EQ(log.count(LOG_LEVEL_FAILURE, "ms_send_package failed"), 1);
    EXPECT_EQ(b.sent_count(), 1u) << "the other link still gets the fix";

    // The link accepts sends again, so its count of 0 can only come from the limit: 30 of the 60
    // seconds have passed since the failed attempt.
    a.fail_sends(false);
    clock.advance(30);
    send(gps_test::make_fix(dev));
    EXPECT_EQ(a.sent_count(), 0u);
    EXPECT_EQ(b.sent_count(), 1u);
}

// A link that refuses every send: each refusal counted, one line for a burst of them, and the
// other link still gets every fix.
TEST_F(ForwardTest, ALinkRefusingEverySendIsCountedEachTimeAndLoggedOnce)
{
    ASSERT_TRUE(env.set_config("http://127.0.0.1:7000/GPS/jsp/", 0));
    gps_device *dev = env.device("D1");
    // The counter is not part of the fixture, so only its growth is compared; failures from
    // earlier tests would spoil an absolute value.
    const uint64_t failed_before = gps_stat_get(gps_stat::forward_sends_failed);
    a.fail_sends(true);
    for (int i = 0; i < 5; ++i) {
        send(gps_test::make_fix(dev));
    }
    EXPECT_EQ(gps_stat_get(gps_stat::forward_sends_failed) - failed_before, 5u);
    int lines = 0;
    for (const auto &line : log.lines()) {
        lines += line.level == LOG_LEVEL_FAILURE && line.message.rfind("ms_send_package failed", 0) == 0;
    }
    EXPECT_EQ(lines, 1) << "five refusals well within a second";
    EXPECT_EQ(b.sent_count(), 5u);
}

TEST_F(ForwardTest, UnregisteredDeviceWritesOneBufferedRecordAndSendsNothing)
{
    ASSERT_TRUE(env.set_config("http://127.0.0.1:7000/GPS/jsp/", 0));
    // Built on the stack and not through env.device(), so the sender's lookup cannot find it. Its
    // upload time starts at 0 and must stay there, as no fix was forwarded.
    gps_device stranger{};
    std::snprintf(stranger.id, sizeof(stranger.id), "NOT-REGISTERED");
    send(gps_test::make_fix(&stranger));

    EXPECT_EQ(a.sent_count(), 0u);
    EXPECT_EQ(b.sent_count(), 0u);
    EXPECT_EQ(stranger.last_upload_time, 0);
    int records = 0;
    for (const auto &line : log.lines()) {
        if (line.message.find("gps_sender_find_dev return null") != std::string::npos) {
            ++records;
            EXPECT_EQ(line.level, 0) << "a buffered record has no level";
            // The expected prefix ends before the line number, so edits to gps_forward.cpp do not
            // break the check.
            EXPECT_EQ(line.message.rfind("[info] file: gps_forward.cpp line: ", 0), 0u) << line.message;
        }
    }
    EXPECT_EQ(records, 1);
}

TEST_F(ForwardTest, NullArgumentsAreRefusedWithTheirCondition)
{
    const gpsvalue fix = gps_test::make_fix(env.device("D1"));
    mslink_t *links[] = {a.link()};
    gps_sender_send_to_platform(nullptr, 1, &fix);
    gps_sender_send_to_platform(links, 1, nullptr);
    // Only the device is cleared in this copy, so the call gets past the checks of links and fix
    // and reaches the third condition.
    gpsvalue no_device = fix;
    no_device.device = nullptr;
    gps_sender_send_to_platform(links, 1, &no_device);
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "links == NULL"));
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "fix == NULL"));
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "fix->device == NULL"));
    EXPECT_EQ(a.sent_count(), 0u);
}

} // namespace
