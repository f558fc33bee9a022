// The upload's building blocks without a server: the answer's write callback, a fix as a spool
// record, the connection of a device, the batch's body, the form encoding and the URL as it is
// logged.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gps_http_post.h"
#include "gps_local_time.h"
#include "gps_settings.h"
#include "gps_spool.h"
#include "gps_upload_body.h"
#include "gps_uploader.h"
#include "support/outputs_env.h"

namespace {

gps_upload_fix fix_of(const std::string &id, double lon, double lat, int32_t status, double speed, double dir,
                      int64_t now)
{
    gps_upload_fix f{};
    std::snprintf(f.id, sizeof f.id, "%s", id.c_str());
    f.longitude = lon;
    f.latitude = lat;
    f.status = status;
    f.speed = speed;
    f.direction = dir;
    f.now = now;
    return f;
}

// The batch's JSON text as json-c writes the array of the objects (the upload's form of old).
std::string json_c_batch(const std::vector<gps_upload_fix> &fixes)
{
    json_object *array = json_object_new_array();
    for (const gps_upload_fix &f : fixes) {
        json_object *o = json_object_new_object();
        char time_text[MIN_STR_TIME_LEN];
        gps_local_time_text(f.now, time_text);
        json_object_object_add(o, "id", json_object_new_string(f.id));
        json_object_object_add(o, "Lon", json_object_new_double(f.longitude));
        json_object_object_add(o, "Lat", json_object_new_double(f.latitude));
        json_object_object_add(o, "Status", json_object_new_int(f.status));
        json_object_object_add(o, "Speed", json_object_new_double(f.speed));
        json_object_object_add(o, "Direction", json_object_new_double(f.direction));
        json_object_object_add(o, "Time", json_object_new_string(time_text));
        json_object_array_add(array, o);
    }
    std::string text = json_object_to_json_string(array);
    json_object_put(array);
    return text;
}

// A unit as the spool gives it back: the fixes' records, in order.
gps_spool_unit unit_of(const std::vector<gps_upload_fix> &fixes)
{
    gps_spool_unit u;
    std::vector<std::pair<std::size_t, std::size_t>> at;
    for (const gps_upload_fix &f : fixes) {
        char rec[GPS_UPLOAD_RECORD_MAX];
        const std::size_t n = gps_upload_fix_record(f, rec);
        at.emplace_back(u.storage.size(), n);
        u.storage.append(rec, n);
    }
    for (std::size_t i = 0; i < fixes.size(); ++i) {
        u.records.push_back({GPS_UPLOAD_RECORD_FIX, fixes[i].now,
                             std::string_view(u.storage).substr(at[i].first, at[i].second)});
    }
    return u;
}

bool same_bits(double a, double b)
{
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

TEST(UploadRecord, AFixComesBackFromItsRecordBitForBit)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<gps_upload_fix> cases = {
        fix_of("NVR-1", 121.50945, 31.45205, 1, 10.5, 90.0, 1700000000),
        fix_of(std::string(GPS_DEVICE_ID_LEN - 1, 'L'), -0.0, -90.0, -7, 0.0, 359.99, -1),
        fix_of("x", nan, std::numeric_limits<double>::infinity(), 0, 1e300, -1e-300, INT64_MAX),
        fix_of("", 1, 2, 3, 4, 5, 0),
    };
    for (const gps_upload_fix &f : cases) {
        char rec[GPS_UPLOAD_RECORD_MAX];
        const std::size_t n = gps_upload_fix_record(f, rec);
        gps_upload_fix back{};
        ASSERT_TRUE(gps_upload_fix_from_record(std::string_view(rec, n), f.now, &back)) << f.id;
        EXPECT_STREQ(back.id, f.id);
        EXPECT_TRUE(same_bits(back.longitude, f.longitude) && same_bits(back.latitude, f.latitude) &&
                    same_bits(back.speed, f.speed) && same_bits(back.direction, f.direction))
            << f.id;
        EXPECT_EQ(back.status, f.status);
        EXPECT_EQ(back.now, f.now);
    }
    gps_upload_fix back{};
    EXPECT_FALSE(gps_upload_fix_from_record(std::string_view("short", 5), 0, &back));
    EXPECT_FALSE(gps_upload_fix_from_record(std::string(36 + GPS_DEVICE_ID_LEN, 'i'), 0, &back))
        << "id too long";
    EXPECT_FALSE(gps_upload_fix_from_record(std::string(36, '\0') + std::string("a\0b", 3), 0, &back))
        << "a NUL in the id";
}

// The connection of an id is part of what the spool keeps between runs: it must not change.
TEST(UploadLane, AnIdTakesTheSameConnectionInEveryRun)
{
    const std::vector<std::pair<const char *, int>> of_four = {
        {"a", 0}, {"NVR-1", 3}, {"LB00000", 1}, {"LB00001", 2}, {"KILLED-3", 0}};
    for (const auto &[id, lane] : of_four) {
        EXPECT_EQ(gps_upload_lane_of(id, 4), lane) << id;
        EXPECT_EQ(gps_upload_lane_of(id, 1), 0) << id;
    }
    std::vector<int> used(GPS_UPLOAD_CONNECTIONS_MAX, 0);
    for (int i = 0; i < 4096; ++i) {
        ++used[static_cast<std::size_t>(gps_upload_lane_of(("LB" + std::to_string(i)).c_str(), 16))];
    }
    for (const int n : used) {
        EXPECT_GT(n, 4096 / 16 / 2) << "the devices spread over every connection";
    }
}

// The batch's JSON text is json-c's for the same array, byte for byte: doubles as "%.17g" with
// ".0" for integral values, json-c's escapes in the id; and the body is its form.
TEST(UploadBody, TheBatchTextIsJsonCsByteForByte)
{
    gps_test::ScopedTimeZone tz{"CST-8"};
    std::mt19937_64 rng(20261226);
    std::uniform_real_distribution<double> lon(-180, 180);
    std::uniform_int_distribution<int> byte(1, 255);
    const std::vector<double> specials = {0.0, -0.0, 100.0, 1e17, 1e-7, 12.5, -33.000000000000001};
    for (int round = 0; round < 300; ++round) {
        std::vector<gps_upload_fix> fixes;
        const int n = 1 + round % 6;
        for (int i = 0; i < n; ++i) {
            std::string id = "D" + std::to_string(round);
            for (int k = 0; k < round % 9; ++k) {
                id += static_cast<char>(byte(rng));
            }
            const double a =
                round % 3 == 0 ? specials[static_cast<std::size_t>(round + i) % specials.size()] : lon(rng);
            fixes.push_back(fix_of(id, a, lon(rng) / 2, round % 4 - 1, std::abs(lon(rng)), lon(rng) + 180,
                                   1700000000 + round * 7 + i));
        }
        std::string body;
        ASSERT_TRUE(gps_upload_body(unit_of(fixes), &body));
        EXPECT_EQ(body, "size=" + std::to_string(n) + "&param=" + gps_form_urlencode(json_c_batch(fixes)) +
                            "&Reserved=1")
            << round;
    }
}

TEST(UploadBody, ABatchOfTheFirstFormatIsItsBodyAndAUnitWithoutAFixHasNone)
{
    gps_spool_unit first;
    first.storage = "size=1&param=%5B+%5D&Reserved=1";
    first.records.push_back({GPS_SPOOL_KIND_FIRST_FORMAT, 0, first.storage});
    std::string body;
    ASSERT_TRUE(gps_upload_body(first, &body));
    EXPECT_EQ(body, first.storage);
    gps_spool_unit other;
    other.storage = "not a fix";
    other.records.push_back({9, 0, other.storage});
    EXPECT_FALSE(gps_upload_body(other, &body));
}

// The answer's body is not read: every byte is taken, whatever the buffer argument, so that the
// transfer completes; only a size that overflows is refused.
TEST(CurlWrite, TakesEveryByteOfTheAnswerAndKeepsNone)
{
    const std::string chunk(100000, 'a');
    EXPECT_EQ(gps_sender_curl_write(const_cast<char *>(chunk.data()), 1, chunk.size(), nullptr),
              chunk.size());
    EXPECT_EQ(gps_sender_curl_write(const_cast<char *>(chunk.data()), 4, 3, nullptr), 12u);
    char byte = 'x';
    EXPECT_EQ(gps_sender_curl_write(&byte, 1, 1, &byte), 1u);
    EXPECT_EQ(gps_sender_curl_write(&byte, SIZE_MAX / 2, 3, nullptr), 0u);
    EXPECT_EQ(byte, 'x');
}

TEST(FormUrlencode, ValueDecodesBackToTheText)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain-Text_1.*", "plain-Text_1.*"},
        {"a&b=c", "a%26b%3Dc"},
        {"1+1 %", "1%2B1+%25"},
        {"[{\"id\": \"x/y\"}]", "%5B%7B%22id%22%3A+%22x%2Fy%22%7D%5D"},
        {"\xe4\xb8\xad", "%E4%B8%AD"},
        {"", ""},
    };
    for (const auto &[text, encoded] : cases) {
        EXPECT_EQ(gps_form_urlencode(text), encoded) << text;
    }
}

// A lane's wait ends at or after the time it waits for: a fraction of a millisecond left is a
// wait of one, not a turn of its loop without a wait.
TEST(UploadWait, RoundsUpSoThatOnlyATimeThatHasComeIsNoWait)
{
    using namespace std::chrono;
    const std::vector<std::pair<steady_clock::duration, int>> cases{
        {nanoseconds(1), 1},      {microseconds(300), 1}, {microseconds(999), 1},
        {milliseconds(1), 1},     {microseconds(1001), 2}, {milliseconds(10), 10},
        {nanoseconds(0), 0},      {microseconds(-300), 0}, {seconds(-5), 0},
        {hours(24 * 365 * 100), std::numeric_limits<int>::max()},
    };
    for (const auto &[left, ms] : cases) {
        EXPECT_EQ(gps_upload_wait_ms(left), ms) << duration_cast<nanoseconds>(left).count() << " ns";
    }
}

TEST(UrlWithoutUserinfo, DropsOnlyTheUserinfo)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://127.0.0.1:7000/GPS/jsp/AddGPSInfo.jsp", "http://127.0.0.1:7000/GPS/jsp/AddGPSInfo.jsp"},
        {"http://user:pw@host:80/p/AddGPSInfo.jsp", "http://host:80/p/AddGPSInfo.jsp"},
        {"http://user@host/", "http://host/"},
        {"http://a:b@c@host/x", "http://host/x"},
        {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
        {"http://u:p@host?q=1", "http://host?q=1"},
        {"u:p@host/x", "host/x"},
    };
    for (const auto &[url, logged] : cases) {
        EXPECT_EQ(gps_url_without_userinfo(url), logged) << url;
    }
}

} // namespace
