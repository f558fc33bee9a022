// The position-data event text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "gps_event.h"
#include "gps_nmea.h"
#include "gps_registry.h"
#include "test_platform.h"

namespace {

// Checks the text of gps_format_data_event in three ways: against literals, against snprintf with
// the format below, and by parsing it back through json-c. EventFix ties one gps_device to one
// gpsvalue and renders both the event and its snprintf form for comparison. The snprintf form
// inserts id and time unescaped, so it is a reference just for texts that need no escape. The
// tests of short buffers and null arguments call the formatter directly.
const char *const kFormat =
    "{\"event\":%d,\"time\":%d,\"obj\":{\"id\":\"%s\",\"Lon\":%f,\"Lat\":%f,\"Status\":%d,"
    "\"Speed\":%f,\"Direction\":%f,\"Time\":\"%s\"},\"param\":\"0\"}";

// fix.device points at the device inside the same object. A copy would still point at the
// original's device, so the tests build each EventFix in place.
struct EventFix {
    gps_device device{};
    gpsvalue fix{};

    EventFix(const std::string &id, double lon, double lat, double speed, double direction,
             const std::string &time)
    {
        // A longer id is cut so that the last byte, already zero from the initialiser, remains as
        // the NUL.
        std::memcpy(device.id, id.data(), std::min(id.size(), sizeof device.id - 1));
        fix.device = &device;
        fix.longitude = lon;
        fix.latitude = lat;
        fix.status = 1;
        fix.speed = speed;
        fix.direction = direction;
        std::memcpy(fix.time, time.data(), std::min(time.size(), sizeof fix.time - 1));
    }

    std::string formatted(int64_t now) const
    {
        // With %f, -DBL_MAX takes 317 characters, so four such numbers take 1268 and still leave
        // ample room here.
        std::vector<char> out(4096);
        const std::size_t n = gps_format_data_event(out.data(), out.size(), &fix, now);
        EXPECT_EQ(n, std::strlen(out.data()));
        return std::string(out.data(), n);
    }

    std::string printf_form(int64_t now) const
    {
        std::vector<char> out(4096);
        // The cast keeps the low 32 bits of now, which is what %d can print: 4294967301 becomes 5.
        const int n = std::snprintf(out.data(), out.size(), kFormat, GPS_EVENT_DATA,
                                    static_cast<int32_t>(now), device.id, fix.longitude, fix.latitude,
                                    fix.status, fix.speed, fix.direction, fix.time);
        return std::string(out.data(), static_cast<std::size_t>(n));
    }
};

TEST(DataEvent, DesignExample)
{
    const EventFix f("NVR01", 121.50945, 31.45205, 10.5, 90.0, "2024-05-17 08:03:09");
    EXPECT_EQ(
        f.formatted(1715932989),
        "{\"event\":12,\"time\":1715932989,\"obj\":{\"id\":\"NVR01\",\"Lon\":121.509450,\"Lat\":31.452050,"
        "\"Status\":1,\"Speed\":10.500000,\"Direction\":90.000000,\"Time\":\"2024-05-17 08:03:09\"},"
        "\"param\":\"0\"}");
}

TEST(DataEvent, NumbersAreThoseOfPrintf)
{
    // Values near half a unit of the sixth decimal test the rounding, which depends on the exact
    // binary value. 179.999999500001 lies above the half, so the carry runs through the nines to
    // 180.000000.
    const double specials[] = {0.0,
                               -0.0,
                               0.0000005,
                               -0.0000005,
                               0.0000015,
                               0.0000025,
                               1.0000005,
                               2.5e-7,
                               1e-300,
                               1e300,
                               -1e308,
                               1.7976931348623157e308,
                               123456.7890125,
                               0.5,
                               1.5,
                               179.999999500001,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(),
                               -std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::denorm_min()};
    for (double v : specials) {
#if defined(_WIN32)
        // mingw's printf drops a NaN's sign, which glibc's printf and the event keep (the events
        // of both builds are compared byte for byte by the replay comparison).
        if (std::isnan(v)) {
            continue;
        }
#endif
        const EventFix f("D", v, -v, v, v, "t");
        EXPECT_EQ(f.formatted(0), f.printf_form(0)) << v;
    }
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> degrees(-180.0, 180.0);
    std::uniform_int_distribution<int> exponent(-12, 40);
    for (int i = 0; i < 20000; ++i) {
        const double scale = std::ldexp(1.0, exponent(rng));
        // C++ leaves the order of these draws open, so compilers may fill the fields differently.
        // Both texts come from the same fix, so the comparison still holds.
        const EventFix f("NVR" + std::to_string(i), degrees(rng), degrees(rng) / 2,
                         std::fabs(degrees(rng)) * scale, degrees(rng) * scale, "2024-05-17 08:03:09");
        ASSERT_EQ(f.formatted(i), f.printf_form(i)) << i;
    }
}

TEST(DataEvent, TimeIsTheLow32Bits)
{
    const EventFix f("D", 1, 2, 3, 4, "t");
    // 2147483648 wraps to -2147483648, 4294967301 to 5, and 9000000000 to 410065408 (2^32 taken
    // off twice).
    const int64_t values[] = {0, 1, 2147483647, 2147483648LL, 4294967296LL + 5, -1, 9000000000LL};
    for (int64_t now : values) {
        EXPECT_EQ(f.formatted(now), f.printf_form(now)) << now;
    }
}

TEST(DataEvent, IdAndTimeAreEscaped)
{
    const EventFix f("a\"b\\c\x01\x1f\xc3\xa9", 1, 2, 3, 4, "20\"4\\\n");
    const std::string text = f.formatted(7);
    EXPECT_NE(text.find("\"id\":\"a\\\"b\\\\c\\u0001\\u001f\xc3\xa9\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Time\":\"20\\\"4\\\\\\u000a\""), std::string::npos) << text;

    // A receiver's bytes above 0x7E in the time are escaped; the identifier's stay as they are.
    const EventFix g("\xb1\xb1\xbe\xa9", 1, 2, 3, 4, "20\x7f\xc3\xa9\xff");
    const std::string high = g.formatted(7);
    EXPECT_NE(high.find("\"id\":\"\xb1\xb1\xbe\xa9\""), std::string::npos) << high;
    EXPECT_NE(high.find("\"Time\":\"20\\u007f\\u00c3\\u00a9\\u00ff\""), std::string::npos) << high;
}

// Each byte of text read as the character of that number (how "Time" reads back, where every
// byte above 0x7E is a \u00XX escape).
std::string bytes_as_characters(const std::string &text)
{
    std::string out;
    // unsigned char matters: where char is signed, 0xE9 would be negative and take the ASCII
    // branch.
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9, the UTF-8 form of U+00E9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Any identifier in valid UTF-8 (and any time text) gives valid JSON that reads back as it was;
// the time's bytes above 0x7E read back as the characters of their numbers.
TEST(DataEvent, AnyUtf8IdentifierGivesValidJson)
{
    std::mt19937 rng(99);
    const std::vector<std::string> alphabet = {
        "\"",  "\\", "/", "\x01", "\x1f", "\t",       "\n",           " ",
        "a",   "{",  "}", ",",    ":",    "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\x7f"};
    for (int i = 0; i < 2000; ++i) {
        std::string id;
        while (true) {
            const std::string &next = alphabet[rng() % alphabet.size()];
            // The length is checked before appending, so an id ends on a whole character; a cut
            // inside one would leave invalid UTF-8. Otherwise one draw in twenty ends the id,
            // which may be empty.
            if (id.size() + next.size() > GPS_DEVICE_ID_LEN - 1 || rng() % 20 == 0) {
                break;
            }
            id += next;
        }
        const std::string time =
            alphabet[rng() % alphabet.size()] + "2024-05-17" + alphabet[rng() % alphabet.size()];
        const EventFix f(id, 1.5, -2.5, 3, 4, time);
        const std::string text = f.formatted(42);
        json_tokener *tok = json_tokener_new();
        json_object *obj = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
        // The error is kept in the tokener, so it is read before the free. The parsed object is
        // separate and outlives the tokener.
        ASSERT_EQ(json_tokener_get_error(tok), json_tokener_success) << text;
        json_tokener_free(tok);
        // json_object_object_get lends its result without adding a reference, so inner lives until
        // json_object_put(obj) and must not be released itself.
        json_object *inner = json_object_object_get(obj, "obj");
        ASSERT_NE(inner, nullptr) << text;
        EXPECT_EQ(std::string(json_object_get_string(json_object_object_get(inner, "id"))), id) << text;
        EXPECT_EQ(std::string(json_object_get_string(json_object_object_get(inner, "Time"))),
                  bytes_as_characters(time))
            << text;
        EXPECT_EQ(json_object_object_length(obj), 4) << text; // event, time, obj, param: nothing injected
        json_object_put(obj);
    }
}

TEST(DataEvent, ATextThatDoesNotFitGivesNothing)
{
    const EventFix f("NVR01", 1, 2, 3, 4, "2024-05-17 08:03:09");
    const std::string whole = f.formatted(5);
    std::vector<char> out(whole.size() + 1, 'x');
    // The buffer holds the text and its NUL exactly. This call leaves '{' in out[0], so the '\0'
    // checked below shows that the refused call cleared it.
    EXPECT_EQ(gps_format_data_event(out.data(), out.size(), &f.fix, 5), whole.size());
    EXPECT_EQ(gps_format_data_event(out.data(), whole.size(), &f.fix, 5), 0u);
    EXPECT_EQ(out[0], '\0');
}

TEST(DataEvent, NullArgumentsAreRefused)
{
    gps_test::LogCapture log;
    char out[16];
    const EventFix f("NVR01", 1, 2, 3, 4, "t");
    EXPECT_EQ(gps_format_data_event(out, sizeof out, nullptr, 0), 0u);
    EXPECT_EQ(gps_format_data_event(nullptr, 16, &f.fix, 0), 0u);
    gps_sender_broadcast(nullptr);
    // One message comes from formatting a null fix, the other from gps_sender_broadcast(nullptr),
    // which logs the same words.
    EXPECT_EQ(log.count(LOG_LEVEL_FAILURE, "fix == NULL"), 2);
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "out == NULL"));
}

} // namespace
