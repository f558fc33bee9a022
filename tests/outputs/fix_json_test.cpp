// The platform fix text written without json-c: byte for byte json-c's, for edge values and for
// random ones, and never past the buffer it is given.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gps_fix_json.h"
#include "support/json_c_fix.h"

namespace {

// Checks gps_fix_json_write byte for byte against json-c. Most tests start from plain(), change
// the fields under test and compare ours(), which writes into an ample buffer, with
// gps_test::json_c_fix_text() for the same fields. The buffer tests call the writers directly with
// every size from zero up and watch canary bytes after the allowed range. The fields hold bare
// text pointers, so a string put into them must outlive both calls. BIG is constexpr because one
// test uses it as an array size.
constexpr std::size_t BIG = gps_fix_json_max_size(256, 64);

std::string ours(const gps_fix_json_fields &f)
{
    std::vector<char> out(BIG);
    const std::size_t len = gps_fix_json_write(out.data(), out.size(), f);
    EXPECT_NE(len, 0u);
    EXPECT_EQ(out[len], '\0');
    return std::string(out.data(), len);
}

gps_fix_json_fields plain()
{
    // The initialisers follow the member order: id, longitude, latitude, status, speed, direction,
    // altitude, time. Both texts are literals, so the pointers stay valid after the return.
    return {"NVR-3F2A-000001", 121.50945, -31.45205, 1, 10.5, 90.0, 12.25, "2024-05-17 16:03:09"};
}

std::string all_bytes()
{
    std::string s;
    // Zero is left out because it would end the C string, which leaves 255 bytes. The counter is
    // an int since an unsigned char would wrap after 0xFF and loop forever.
    for (int c = 1; c <= 0xFF; ++c) {
        s += static_cast<char>(c);
    }
    return s;
}

// The spaced form: a space after "{" and before "}", after each ":" and ",".
TEST(FixJson, PlainFixReadsAsJsonCWritesIt)
{
    gps_fix_json_fields f = plain();
    // Halves and quarters are exact in binary, so these numbers print short enough to spell out
    // below.
    f.longitude = 121.5;
    f.latitude = -31.25;
    const std::string expected =
        "{ \"host_id\": \"NVR-3F2A-000001\", \"longitude\": 121.5, \"latitude\": -31.25, "
        "\"status\": 1, \"speed\": 10.5, \"direction\": 90.0, \"altitude\": 12.25, "
        "\"time\": \"2024-05-17 16:03:09\" }";
    EXPECT_EQ(gps_test::json_c_fix_text(f), expected);
    EXPECT_EQ(ours(f), expected);
}

// Every byte alone between two letters, every byte in one id, and the characters JSON escapes.
TEST(FixJson, IdsAndTimeTextsEscapeAsJsonCDoes)
{
    std::vector<std::string> texts = {"", "\"", "\\", "/", "a\"b\\c/d", "//", "\\/\"", all_bytes()};
    for (int c = 1; c <= 0xFF; ++c) {
        // The std::string around "A" makes + join text; a bare literal plus a char would be
        // pointer arithmetic.
        texts.push_back(std::string("A") + static_cast<char>(c) + "B");
    }
    for (const std::string &text : texts) {
        gps_fix_json_fields f = plain();
        f.host_id = text.c_str();
        EXPECT_EQ(ours(f), gps_test::json_c_fix_text(f)) << "host_id of " << text.size() << " bytes";
        f = plain();
        f.time = text.c_str();
        EXPECT_EQ(ours(f), gps_test::json_c_fix_text(f)) << "time of " << text.size() << " bytes";
    }
}

TEST(FixJson, NumbersReadAsJsonCWritesThem)
{
    // The list crosses the points where the text changes form. With %.17g, 1e16 is written in full
    // but 1e17 with an exponent, and 1e-4 as a plain decimal but 1e-5 with an exponent. 2^53 + 1
    // has no double of its own and becomes 2^53.
    const double doubles[] = {0.0,
                              -0.0,
                              1.0,
                              -1.0,
                              100.0,
                              123456789.0,
                              1e15,
                              1e16,
                              1e17,
                              9007199254740992.0, // 2^53
                              9007199254740993.0,
                              -123456789012345678.0,
                              1e-300,
                              1e300,
                              -1e300,
                              DBL_MAX,
                              -DBL_MAX,
                              DBL_MIN,
                              DBL_MIN / 2, // denormal
                              std::numeric_limits<double>::denorm_min(),
                              -std::numeric_limits<double>::denorm_min(),
                              0.1,
                              0.2 + 0.1,
                              1.0 / 3.0,
                              0.12345678901234567,
                              1.2345678901234567e-5,
                              12345678901234567.0,
                              121.50945,
                              -31.45205,
                              179.99999999999997,
                              1e-5,
                              1e-4,
                              0.0001234,
                              1e21,
                              1e22,
                              std::numeric_limits<double>::quiet_NaN(),
                              -std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    for (const double v : doubles) {
        // Each field on its own, so a field written from the wrong member shows.
        for (int field = 0; field < 5; ++field) {
            gps_fix_json_fields f = plain();
            double *slots[] = {&f.longitude, &f.latitude, &f.speed, &f.direction, &f.altitude};
            *slots[field] = v;
            EXPECT_EQ(ours(f), gps_test::json_c_fix_text(f)) << "value " << v << " in field " << field;
        }
    }
    gps_fix_json_fields origin = plain();
    origin.longitude = -0.0;
    origin.latitude = -0.0;
    EXPECT_EQ(ours(origin), gps_test::json_c_fix_text(origin));
    // -0.0 equals 0.0 when compared as a number, so the sign is looked for in the text.
    EXPECT_NE(ours(origin).find("\"longitude\": -0.0, \"latitude\": -0.0,"), std::string::npos);

    // INT_MIN has no positive counterpart in 32 bits, so its digits cannot come from negating it
    // as an int32_t; 9 and 10 sit where the digit count grows.
    for (const int32_t status : {INT_MIN, INT_MIN + 1, -1, 0, 1, 9, 10, INT_MAX}) {
        gps_fix_json_fields f = plain();
        f.status = status;
        EXPECT_EQ(ours(f), gps_test::json_c_fix_text(f)) << "status " << status;
    }
}

// Random doubles over every bit pattern (NaNs, denormals and infinities among them), random ids
// of any bytes, random statuses.
TEST(FixJson, RandomFixesReadAsJsonCWritesThem)
{
    std::mt19937_64 rng(20240517);
    // Starting at 1 keeps NULs out, so c_str() carries the id at its full length. The distribution
    // uses int because the standard does not allow character types there.
    std::uniform_int_distribution<int> byte(1, 0xFF);
    std::uniform_int_distribution<int> length(0, 59);
    std::uniform_real_distribution<double> degrees(-180.0, 180.0);
    auto random_double = [&]() {
        // Half plain doubles in a receiver's range, half any bit pattern.
        if (rng() % 2 == 0) {
            return degrees(rng);
        }
        const uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    };
    int mismatches = 0;
    // Five mismatches end the loop, so a broad failure does not print thousands of long texts.
    for (int i = 0; i < 20000 && mismatches < 5; ++i) {
        std::string id(static_cast<std::size_t>(length(rng)), 'x');
        for (char &c : id) {
            c = static_cast<char>(byte(rng));
        }
        // Braces evaluate their initialisers left to right, so each draw goes to a fixed field.
        // The status keeps the low 32 bits of its draw.
        const gps_fix_json_fields f{id.c_str(),      random_double(),
                                    random_double(), static_cast<int32_t>(static_cast<uint32_t>(rng())),
                                    random_double(), random_double(),
                                    random_double(), "2024-05-17 16:03:09"};
        const std::string expected = gps_test::json_c_fix_text(f);
        const std::string got = ours(f);
        if (got != expected) {
            ++mismatches;
            ADD_FAILURE() << "case " << i << "\nours:   " << got << "\njson-c: " << expected;
        }
    }
}

// Every size up to the text's own: 0 and nothing beyond the size; from length + 1 the text.
TEST(FixJson, WritesNothingPastTheBuffer)
{
    gps_fix_json_fields f = plain();
    const std::string id = all_bytes();
    f.host_id = id.c_str();
    f.longitude = -DBL_MAX;
    const std::string expected = gps_test::json_c_fix_text(f);
    constexpr char CANARY = '\x5A';
    // The text needs length + 1 bytes with its NUL, so a size equal to the length is still refused
    // and just the last pass of the loop succeeds.
    for (std::size_t size = 0; size <= expected.size() + 1; ++size) {
        // The 16 extra bytes catch a short overrun inside the vector, and keep data() a real
        // pointer when size is 0.
        std::vector<char> out(size + 16, CANARY);
        const std::size_t len = gps_fix_json_write(out.data(), size, f);
        for (std::size_t i = size; i < out.size(); ++i) {
            ASSERT_EQ(out[i], CANARY) << "byte " << i << " written with size " << size;
        }
        if (size > expected.size()) {
            EXPECT_EQ(std::string(out.data(), len), expected);
        } else {
            EXPECT_EQ(len, 0u) << "size " << size;
            if (size > 0) {
                EXPECT_EQ(out[0], '\0') << "a text that does not fit leaves an empty string";
            }
        }
    }
    // The bound has to cover the NUL as well, hence the + 1.
    EXPECT_LE(expected.size() + 1, gps_fix_json_max_size(id.size(), std::strlen(f.time)));
}

// Numbers of the integer path and of to_chars, with and without the ".0" json-c adds: every size
// below length + 1 gives 0 and writes nothing at or past the size; from length + 1 the text.
TEST(FixJson, NumberTextFitsOrIsRefused)
{
    const double values[] = {-DBL_MAX,  -DBL_MIN, 1.0,  -std::numeric_limits<double>::infinity(),
                             0.0,       -0.0,     90.0, 121.50945,
                             -31.45205, 1e-4,     1e16, 12345678901234567.0};
    constexpr char CANARY = '\x5A';
    for (const double v : values) {
        char text[GPS_FIX_JSON_NUMBER_MAX];
        const std::size_t len = gps_fix_json_double(text, sizeof text, v);
        ASSERT_GT(len, 0u) << v;
        EXPECT_EQ(std::string(text, len), gps_test::json_c_number_text(v));
        // 90.0 is written as four characters, so sizes 0 to 4 give 0 and size 5 gives the text.
        // Sizes 3 and 4 would hold "90" but not "90.0", so they show that the added ".0" is
        // checked against the room too.
        for (std::size_t size = 0; size <= len + 1; ++size) {
            std::vector<char> out(size + 16, CANARY);
            const std::size_t got = gps_fix_json_double(out.data(), size, v);
            for (std::size_t i = size; i < out.size(); ++i) {
                ASSERT_EQ(out[i], CANARY) << v << ": byte " << i << " written with size " << size;
            }
            if (size <= len) {
                EXPECT_EQ(got, 0u) << v << " in " << size << " bytes (no room for the NUL at " << len << ")";
            } else {
                EXPECT_EQ(std::string(out.data(), got), std::string(text, len)) << v;
                // The buffer was filled with the canary, so a NUL here was written by the call.
                EXPECT_EQ(out[got], '\0');
            }
        }
    }
}

TEST(FixJson, MissingTextsAreRefused)
{
    char out[BIG];
    gps_fix_json_fields f = plain();
    f.host_id = nullptr;
    EXPECT_EQ(gps_fix_json_write(out, sizeof out, f), 0u);
    // Starting again from plain() restores the id, so the null time alone must cause the refusal.
    f = plain();
    f.time = nullptr;
    EXPECT_EQ(gps_fix_json_write(out, sizeof out, f), 0u);
    EXPECT_EQ(gps_fix_json_write(nullptr, sizeof out, plain()), 0u);
}

} // namespace
