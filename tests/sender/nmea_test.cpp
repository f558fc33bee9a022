// Parsing of intake items and their conversion into fixes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gps_clock.h"
#include "gps_nmea.h"
#include "gps_number.h"
#include "gps_registry.h"
#include "gps_stats.h"
#include "gps_worker.h"
#include "support/sender_support.h"
#include "test_platform.h"

namespace {

// The clock hook is a plain function without an argument, so the time it reports has to live at
// namespace scope. Tests move the time by storing here, and SetUp puts the start value back, so
// one test's year does not leak into the next.
std::atomic<int64_t> s_now{1717243200}; // 2024-06-01 12:00:00 UTC
int64_t fixed_clock()
{
    return s_now.load();
}

// "$" + body + "*" + its checksum.
std::string checked(const std::string &body)
{
    // The sum stays within one byte, because it starts at 0 and takes in just byte values. An
    // empty body gives 0, which prints as "*00".
    unsigned sum = 0;
    for (char c : body) {
        // The cast matters where char is signed: a byte of 0x80 or above would otherwise widen to
        // a negative number, set the upper bits of the sum and print as more than two digits.
        sum ^= static_cast<unsigned char>(c);
    }
    // Four characters hold the star, two hexadecimal digits and the closing NUL exactly.
    char suffix[4];
    std::snprintf(suffix, sizeof suffix, "*%02X", sum);
    return "$" + body + suffix;
}

// Fixture that gives a test a fixed time and an empty host registry. Tests go through fix_of,
// which covers parsing, registration and conversion in one step, and then look at the fix, the
// registry count, the counters or the log.
class NmeaTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gps_clock_set(fixed_clock);
        s_now = 1717243200;
        // The registry mutex has to exist before the registry is touched, so this comes before
        // gps_registry_empty. The ASSERT ends the setup on failure, and gtest then skips the test
        // body.
        ASSERT_EQ(gps_registry_mutex_init(), 1);
        gps_registry_empty();
    }
    void TearDown() override
    {
        // The mutex goes away here and SetUp makes it again for the next test, so a test must not
        // leave anything running that still uses the registry.
        gps_registry_mutex_destroy();
        gps_clock_set(nullptr);
    }

    // Parses, registers and converts a copy of item, as the worker does; nothing when refused.
    static std::optional<gpsvalue> fix_of(const std::string &item)
    {
        // The parser gets a writable char pointer, so it works on this copy and the caller's
        // string stays as it was for later comparisons. The range copy leaves out the terminator,
        // hence the push_back.
        std::vector<char> text(item.begin(), item.end());
        text.push_back('\0');
        // Both structures start zeroed for each item, so a value asserted later cannot be left
        // over from an earlier sentence.
        strctgps rec{};
        gpsvalue fix{};
        // A return of 0 covers refusal at any stage: the text, a number or the registration of the
        // host. Callers tell the cases apart by the log, the counters or the registry count.
        if (!gps_worker_take_fix(text.data(), &rec, &fix)) {
            return std::nullopt;
        }
        return fix;
    }
};

// Sentence without "$" and checksum, whose checksum is 6A. Its latitude 3127.1234 is 31 degrees
// and 27.1234 minutes; the minutes are read as "27.123", so the result is 31 + 27.123 / 60 =
// 31.45205. The longitude gives 121 + 30.567 / 60 = 121.50945 in the same way.
const std::string kBody = "GPRMC,080309.000,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A";

// One row of the conversion table. Rows that expect a refusal stop after accepted; aggregate
// initialization then leaves the numbers 0 and time null, which the test does not read for them.
struct FixCase {
    const char *legend;
    // The whole intake item: host id, a comma, then the sentence from its "$" on.
    std::string item;
    bool accepted;
    double lon, lat;
    const char *time;
    double speed, direction, altitude;
};

// The rows use kBody while they are built, so kBody must stay defined above them: objects in one
// source file are initialized in order of definition. Fields count from the host id, which makes
// the altitude the fifteenth. With an empty date, the time "080309.000" is read by position as day
// 08, month 03, year 09, and what remains, ".000", becomes ".0:00:". The flipped digit turns
// latitude 3127 into 3827, which changes the checksum from 6A to 63.
const std::vector<FixCase> kFixCases = {
    {"design example with checksum", "NVR01,$" + kBody + "*6A", true, 121.50945, 31.45205,
     "2024-05-17 08:03:09", 10.5, 90.0, 0},
    {"lower-case checksum digits", "NVR01,$" + kBody + "*6a", true, 121.50945, 31.45205,
     "2024-05-17 08:03:09", 10.5, 90.0, 0},
    {"without checksum", "NVR01,$" + kBody, true, 121.50945, 31.45205, "2024-05-17 08:03:09", 10.5, 90.0, 0},
    {"GNRMC", "NVR01," + checked("GNRMC,080309.000,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A"), true,
     121.50945, 31.45205, "2024-05-17 08:03:09", 10.5, 90.0, 0},
    {"south and west are negative",
     "NVR01," + checked("GPRMC,080309.000,A,3127.1234,S,12130.5678,W,10.5,90.0,170524,,,A"), true, -121.50945,
     -31.45205, "2024-05-17 08:03:09", 10.5, 90.0, 0},
    {"other hemisphere letters keep the sign",
     "NVR01," + checked("GPRMC,080309.000,A,3127.1234,X,12130.5678,,10.5,90.0,170524,,,A"), true, 121.50945,
     31.45205, "2024-05-17 08:03:09", 10.5, 90.0, 0},
    {"altitude after the mode field",
     "NVR01," + checked("GPRMC,080309.000,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A,123.4"), true,
     121.50945, 31.45205, "2024-05-17 08:03:09", 10.5, 90.0, 123.4},
    {"empty longitude gives 0", "NVR01,$GPRMC,080309.000,A,3127.1234,N,,E,0,0,170524,,,A", true, 0.0,
     31.45205, "2024-05-17 08:03:09", 0, 0, 0},
    {"minutes read to 6 characters", "NVR01,$GPRMC,080309,A,3127.123456,N,12130.567899,E,1,2,170524,,,A",
     true, 121.50945, 31.45205, "2024-05-17 08:03:09", 1, 2, 0},
    {"empty date: the time field fills in", "NVR01,$GPRMC,080309.000,A,3127.1234,N,12130.5678,E,1,2,,,,A",
     true, 121.50945, 31.45205, "2009-03-08 .0:00:", 1, 2, 0},
    {"fields after the fifteenth are dropped",
     "NVR01,$GPRMC,080309,A,3127.1234,N,12130.5678,E,1,2,170524,,,A,7.5,99,98", true, 121.50945, 31.45205,
     "2024-05-17 08:03:09", 1, 2, 7.5},
    {"59-character field fits",
     "NVR01,$GPRMC,080309,A,3127.1234,N,12130.5678,E,1," + std::string(59, '9') + ",170524,,,A", true,
     121.50945, 31.45205, "2024-05-17 08:03:09", 1, std::atof(std::string(59, '9').c_str()), 0},
    {"a long field after the fifteenth has no slot and is dropped",
     "NVR01,$GPRMC,080309,A,3127.1234,N,12130.5678,E,1,2,170524,,,A,7.5," + std::string(80, '9'), true,
     121.50945, 31.45205, "2024-05-17 08:03:09", 1, 2, 7.5},
    {"60-character field is refused",
     "NVR01,$GPRMC,080309,A,3127.1234,N,12130.5678,E,1," + std::string(60, '9') + ",170524,,,A", false},
    {"60-character host id is refused", std::string(60, 'H') + ",$" + kBody, false},
    {"status V", "NVR01,$GPRMC,080309.000,V,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,N", false},
    {"GGA header", "NVR01,$GPGGA,080309.000,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A", false},
    {"header with a suffix", "NVR01,$GPRMCX,080309.000,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A",
     false},
    {"empty latitude", "NVR01,$GPRMC,080309.000,A,,N,12130.5678,E,10.5,90.0,170524,,,A", false},
    {"a flipped digit breaks the checksum", "NVR01,$" + kBody.substr(0, 20) + "8" + kBody.substr(21) + "*6A",
     false},
    {"one checksum digit", "NVR01,$" + kBody + "*6", false},
    {"checksum not at the end", "NVR01,$" + kBody + "*6A,", false},
    {"checksum not hexadecimal", "NVR01,$" + kBody + "*G0", false},
    {"star without digits", "NVR01,$" + kBody + "*", false},
    {"two stars", "NVR01,$" + kBody + "*6A*6A", false},
    {"a star in the host id is not the sentence's", "NV*01,$" + kBody + "*6A", true, 121.50945, 31.45205,
     "2024-05-17 08:03:09", 10.5, 90.0, 0},
    {"no comma at all", "NVR01", false},
    {"an id with commas", "NVR,01,A,$" + kBody + "*6A", true, 121.50945, 31.45205, "2024-05-17 08:03:09", 10.5,
     90.0, 0},
    {"an id with commas and a \"$\"", ",$GPRMC,$," + kBody.substr(0, 0) + "$" + kBody, true, 121.50945, 31.45205,
     "2024-05-17 08:03:09", 10.5, 90.0, 0},
    {"an empty id", ",$" + kBody, true, 121.50945, 31.45205, "2024-05-17 08:03:09", 10.5, 90.0, 0},
    {"no comma before the sentence", "NVR01$" + kBody, false},
    {"59-character id with commas", std::string(58, ',') + "H,$" + kBody, true, 121.50945, 31.45205,
     "2024-05-17 08:03:09", 10.5, 90.0, 0},
};

// Runs the table. The legend is attached to the assertions because the rows share one loop and a
// failure would not otherwise say which row it came from.
TEST_F(NmeaTest, SentencesGiveTheirFixes)
{
    for (const FixCase &c : kFixCases) {
        const std::optional<gpsvalue> fix = fix_of(c.item);
        // This must be an ASSERT: with a mismatch the code below would read a fix that does not
        // exist, or pass over one that should have been refused.
        ASSERT_EQ(fix.has_value(), c.accepted) << c.legend;
        if (!fix) {
            continue;
        }
        // The expected degrees are decimal literals while the result comes from a division by 60,
        // so the last bits may differ. A tolerance of 1e-9 degrees still catches a minute digit
        // too many or too few.
        EXPECT_NEAR(fix->longitude, c.lon, 1e-9) << c.legend;
        EXPECT_NEAR(fix->latitude, c.lat, 1e-9) << c.legend;
        EXPECT_STREQ(fix->time, c.time) << c.legend;
        EXPECT_EQ(fix->status, 1) << c.legend;
        EXPECT_DOUBLE_EQ(fix->speed, c.speed) << c.legend;
        EXPECT_DOUBLE_EQ(fix->direction, c.direction) << c.legend;
        EXPECT_DOUBLE_EQ(fix->altitude, c.altitude) << c.legend;
        ASSERT_NE(fix->device, nullptr) << c.legend;
        // The id ends at the last ",$" of the item, not at the first comma. For
        // ",$GPRMC,$,$GPRMC,..." the id is therefore ",$GPRMC,$", and for ",$GPRMC,..." it is
        // empty.
        EXPECT_EQ(c.item.substr(0, c.item.rfind(",$")), fix->device->id) << c.legend;
    }
}

TEST_F(NmeaTest, ZeroIsNeverNegative)
{
    // Zero in every hemisphere, also when signed pieces of a garbled field add up to -0.0.
    const char *const zeros[][4] = {
        {"0000.0000", "S", "00000.0000", "W"},
        {"0000.0000", "N", "00000.0000", "E"},
        {"-0-0.000", "N", "-00-0.000", "E"},
        {"-0-0.000", "S", "-00-0.000", "W"},
        {"-0", "", "-0", ""},
    };
    // In "-0-0.000" the degrees are "-0" and the minutes "-0.000"; both read as -0.0, and their
    // sum keeps the sign. In the first row the zero itself is positive, and negating it for S or W
    // would bring the sign in.
    for (const auto &z : zeros) {
        const std::string body = std::string("GPRMC,080309.000,A,") + z[0] + "," + z[1] + "," + z[2] + "," +
                                 z[3] + ",0.0,0.0,170524,,,A";
        const auto fix = fix_of("NVR01," + checked(body));
        ASSERT_TRUE(fix) << body;
        // Comparing with 0.0 is not enough, since -0.0 equals 0.0. The signbit checks below are
        // what detects a negative zero.
        EXPECT_EQ(fix->latitude, 0.0) << body;
        EXPECT_EQ(fix->longitude, 0.0) << body;
        EXPECT_FALSE(std::signbit(fix->latitude)) << body;
        EXPECT_FALSE(std::signbit(fix->longitude)) << body;
    }
}

TEST_F(NmeaTest, OnlyAcceptedItemsRegisterTheirHost)
{
    // Two refusals from different stages, a status of V and a wrong checksum. The count of 0 after
    // them shows that parsing has to succeed before the host id reaches the registry.
    EXPECT_FALSE(fix_of("NVR01,$GPRMC,080309.000,V,3127.1234,N,12130.5678,E,1,2,170524,,,N"));
    EXPECT_FALSE(fix_of("NVR01,$" + kBody + "*00"));
    EXPECT_EQ(gps_registry_count(), 0);

    const auto first = fix_of("NVR01,$" + kBody);
    const auto second = fix_of("NVR01,$" + kBody);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(gps_registry_count(), 1);
    // The same id must lead to the same registry entry, so the pointers are compared and not just
    // the ids. A second entry with equal text would pass a string comparison.
    EXPECT_EQ(first->device, second->device);
    EXPECT_STREQ(first->device->id, "NVR01");
}

TEST_F(NmeaTest, AHostThatCannotBeRegisteredIsRefused)
{
    // Fills the registry to its limit with the distinct ids D0, D1 and so on. A repeated id would
    // take no new slot and leave room for the host that has to be refused.
    for (int i = 0; i < MAX_DVR_NUM; ++i) {
        ASSERT_NE(gps_sender_add_dev(("D" + std::to_string(i)).c_str()), nullptr);
    }
    gps_test::LogCapture log;
    EXPECT_FALSE(fix_of("NEWHOST,$" + kBody));
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "dev == NULL"));
    // D17 came from the loop above, so this lookup needs no free slot. The check relies on
    // MAX_DVR_NUM being greater than 17.
    EXPECT_TRUE(fix_of("D17,$" + kBody)); // registered devices keep working
}

// A field whose number overflows a double refuses the sentence before its host is registered,
// counted and logged with the field's name; one that only reads as 0 (a word, hexadecimal) does
// not.
TEST_F(NmeaTest, AFieldBeyondTheRangeOfADoubleRefusesTheSentence)
{
    struct Case {
        const char *legend;
        std::string body;
        const char *field; // null: accepted
    };
    // Coordinates are cut by position before they are read as numbers. "311e999" splits into
    // degrees "31" and minutes "1e999", which overflow. In "3127.12341e999" the minutes end after
    // "27.123", so the exponent is never seen and the sentence is accepted. "inf" as a latitude
    // splits into "in" and "f", both read as 0.
    const Case cases[] = {
        {"latitude minutes", "GPRMC,080309,A,311e999,N,12130.5678,E,1,2,170524,,,A", "latitude"},
        {"longitude minutes", "GPRMC,080309,A,3127.1234,N,1211e400,E,1,2,170524,,,A", "longitude"},
        {"speed", "GPRMC,080309,A,3127.1234,N,12130.5678,E,1e999,2,170524,,,A", "speed"},
        {"course", "GPRMC,080309,A,3127.1234,N,12130.5678,E,1,-1e999,170524,,,A", "course"},
        {"altitude", "GPRMC,080309,A,3127.1234,N,12130.5678,E,1,2,170524,,,A,1e999", "altitude"},
        {"largest double", "GPRMC,080309,A,3127.1234,N,12130.5678,E,1.7976931348623157e308,2,170524,,,A",
         nullptr},
        {"words and hexadecimal", "GPRMC,080309,A,inf,N,0x1p99999,E,nan,-inf,170524,,,A,Infinity", nullptr},
        {"an exponent in a piece cut off by position", "GPRMC,080309,A,3127.12341e999,N,12130.5678,E,1,2,170524,,,A",
         nullptr},
    };
    int lines = 0;
    for (const Case &c : cases) {
        // Accepted rows register NVR01, so the registry is emptied for each row; otherwise the
        // count of 0 below would depend on the order of the rows.
        gps_registry_empty();
        gps_test::LogCapture log;
        // The counter goes on counting across rows and tests, so the checks compare it with its
        // value just before the call and not with a fixed number.
        const uint64_t before = gps_stat_get(gps_stat::refused_number);
        const auto fix = fix_of("NVR01," + checked(c.body));
        if (c.field == nullptr) {
            ASSERT_TRUE(fix) << c.legend;
            EXPECT_TRUE(std::isfinite(fix->latitude) && std::isfinite(fix->longitude) && std::isfinite(fix->speed) &&
                        std::isfinite(fix->direction) && std::isfinite(fix->altitude))
                << c.legend;
            EXPECT_EQ(gps_stat_get(gps_stat::refused_number), before) << c.legend;
            continue;
        }
        EXPECT_FALSE(fix) << c.legend;
        EXPECT_EQ(gps_registry_count(), 0) << c.legend;
        EXPECT_EQ(gps_stat_get(gps_stat::refused_number), before + 1) << c.legend;
        EXPECT_STREQ(gps_stat_name(gps_stat::refused_number), "refused_number");
        // One line a second at most: the first case's line may hold back a later one.
        if (log.contains_text("number out of range")) {
            ++lines;
            EXPECT_TRUE(log.contains_text(std::string("number out of range: ") + c.field)) << c.legend;
        }
    }
    // Guards against a silent pass: the loop checks the field name just when a line was written,
    // so without this a missing log line would go unnoticed.
    EXPECT_GE(lines, 1);

    // A burst writes one line, and counts every refusal.
    gps_test::LogCapture log;
    const uint64_t before = gps_stat_get(gps_stat::refused_number);
    // The log is limited but the counter is not: 50 refusals must add exactly 50.
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(fix_of("NVR01," + checked("GPRMC,080309,A,3127.1234,N,12130.5678,E,1e999,2,170524,,,A")));
    }
    EXPECT_EQ(gps_stat_get(gps_stat::refused_number), before + 50);
    int burst_lines = 0;
    for (const gps_test::LogLine &line : log.lines()) {
        burst_lines += line.message.find("number out of range") != std::string::npos ? 1 : 0;
    }
    // Zero lines are allowed too, because the rows above may already have used up the line for
    // this second.
    EXPECT_LE(burst_lines, 1);
}

TEST_F(NmeaTest, CenturyComesFromTheLocalYear)
{
    // The sentence carries the year as "24" and the century is taken from the clock, here 20. Noon
    // on 1 January keeps the local year at 2000 even in a zone twelve hours behind UTC.
    s_now = 946728000; // 2000-01-01 12:00:00 UTC
    auto fix = fix_of("NVR01,$" + kBody);
    ASSERT_TRUE(fix);
    EXPECT_STREQ(fix->time, "2024-05-17 08:03:09");
    // The same sentence with the clock one year back takes century 19 and becomes 1924, although
    // that lies far from the clock's own year.
    s_now = 915192000; // 1999-01-01 12:00:00 UTC
    fix = fix_of("NVR01,$" + kBody);
    ASSERT_TRUE(fix);
    EXPECT_STREQ(fix->time, "1924-05-17 08:03:09");
}

TEST_F(NmeaTest, NullArgumentsAreRefused)
{
    gps_test::LogCapture log;
    strctgps rec{};
    gpsvalue fix{};
    // The item is no full sentence, but that does not matter: the call that uses it is refused for
    // its null record.
    char item[] = "NVR01,$GPRMC";
    EXPECT_EQ(gps_sender_parse_rmc(item, nullptr), 0);
    EXPECT_EQ(gps_sender_parse_rmc(nullptr, &rec), 0);
    EXPECT_EQ(gps_sender_to_gpsvalue(nullptr, &fix), 0);
    EXPECT_EQ(gps_sender_to_gpsvalue(&rec, nullptr), 0);
    // One capture collects the lines of the four calls, so this text may come from the parser or
    // from the converter; it does not show that both wrote it.
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "rec == NULL"));
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "item == NULL"));
    EXPECT_TRUE(log.contains(LOG_LEVEL_FAILURE, "fix == NULL"));
}

// Decimal text reads as the C library reads it, to the last bit; hexadecimal and the words inf
// and nan are text like any other and read as 0; what overflows a double is reported.
TEST(NmeaNumber, ReadsDecimalTextOnly)
{
    // Reading stops at the first character that does not continue the number: "1.5*6A" gives 1.5,
    // "12,3" gives 12 and "1e+" gives 1. A value too small for a double, such as "1e-400", is not
    // an error and reads as 0.
    const char *decimal[] = {"",       "abc",   "12.5", "-3.25", "+4",   " 7",     "\t-8.5", "1e3",
                             "1E-2",   "1e",    "1e+",  ".5",    "-.5",  "5.",     "1.5*6A", "00.000",
                             "1e-400", "-",     ".",    "-.",    "12,3", "0000.5", "27.123", "30.567",
                             "123456789012345678901234567890", "0.1000000000000000055511151231257827",
                             "1.7976931348623157e308", "4.9e-324", "0e99999", "0.000e999999999999999999"};
    for (const char *t : decimal) {
        char *end = nullptr;
        double expected = std::strtod(t, &end);
        if (end == t) {
            expected = 0.0; // no number at all: zero (mingw's strtod gives "-." a negative zero)
        }
        // Starting from -1.0, a value none of these texts stands for, shows up a reader that
        // returns success without writing its result.
        double got = -1.0;
        EXPECT_TRUE(gps_read_decimal(t, &got)) << t;
        // The bytes are compared because == treats 0.0 and -0.0 as equal and would miss a lost
        // sign.
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << "'" << t << "' gives " << got;
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << "'" << t << "' gives " << gps_text_number(t);
    }

    // strtod would take many of these as numbers, "0x1A" as 26 for example. Here they must succeed
    // with 0, so a receiver's stray word does not turn into an infinity or a NaN in a fix.
    const char *words[] = {"0x1A", "-0x10", "0x1p99999", "inf", "-inf", "INF", "infinity", "nan", "-nan",
                           "NaN(1)", "000inf", "+nan"};
    for (const char *t : words) {
        double got = -1.0;
        EXPECT_TRUE(gps_read_decimal(t, &got)) << t;
        EXPECT_EQ(got, 0.0) << "'" << t << "' gives " << got;
        EXPECT_EQ(gps_text_number(t), 0.0) << t;
    }

    // The exponent alone does not decide. "99999e304" is 9.9999e308 and "0.001e312" is 1e309, both
    // above the largest double of about 1.8e308.
    const char *overflow[] = {"1e999", "-1e999", "1e309", "1.8e308", "99999e304", "1e99999999999999999999",
                              "0.001e312"};
    for (const char *t : overflow) {
        double got = -1.0;
        EXPECT_FALSE(gps_read_decimal(t, &got)) << t;
        // The output is written even on failure: 0 replaces the -1.0. gps_text_number has no way
        // to report the overflow and returns the same 0.
        EXPECT_EQ(got, 0.0) << t;
        EXPECT_EQ(gps_text_number(t), 0.0) << t;
    }
}

// Texts of the kind receivers send and around the bounds of the reader's shorter way (19
// digits, an integer of 2^53, 22 decimals): every one reads to the same bits as strtod.
TEST(NmeaNumber, ShortDecimalsReadAsTheCLibraryReadsThem)
{
    // The fixed seed makes the generated texts the same on each run, so a failure can be repeated.
    std::mt19937_64 rng(20261226);
    // Values at the edges: 9007199254740992 is 2^53, and 9007199254740993 has no exact double, so
    // it must be rounded as strtod rounds it. The last two lie among the subnormal numbers.
    std::vector<std::string> texts = {"9007199254740992",  "9007199254740993",     "900719925474099.3",
                                      "9007199254740991.0", "0.9007199254740993",  "1234567890123456789",
                                      "12345678901234567890", "0.0000000000000000000000001", "0.0000000000000000000001",
                                      "0.000000000000000000001", "5e-324", "2.2250738585072011e-308"};
    for (int i = 0; i < 200000; ++i) {
        // Up to 11 digits before the point and 23 after it, so up to 34 in total. The texts thus
        // fall on both sides of the 19-digit and 22-decimal bounds.
        const int whole = static_cast<int>(rng() % 12);
        const int fraction = static_cast<int>(rng() % 24);
        std::string t = (rng() % 4 == 0) ? "-" : "";
        for (int d = 0; d < whole; ++d) {
            t += static_cast<char>('0' + rng() % 10);
        }
        // With no digits on either side the text is just "." or "-.", which keeps the case without
        // a number in the mix.
        if (fraction > 0 || whole == 0) {
            t += '.';
            for (int d = 0; d < fraction; ++d) {
                t += static_cast<char>('0' + rng() % 10);
            }
        }
        texts.push_back(t);
    }
    for (int minutes = 0; minutes < 600000; minutes += 7) { // every seventh ddmm.mmmm of a degree
        char t[16];
        // The counter is in ten-thousandths of a minute: 271236 becomes "27.1236". The zero
        // padding keeps the fixed width that receivers send.
        std::snprintf(t, sizeof t, "%02d.%04d", minutes / 10000, minutes % 10000);
        texts.push_back(t);
    }
    for (const std::string &t : texts) {
        char *end = nullptr;
        double expected = std::strtod(t.c_str(), &end);
        if (end == t.c_str()) {
            expected = 0.0;
        }
        double got = -1.0;
        // ASSERT stops at the first text that differs, where EXPECT could report many thousands.
        ASSERT_TRUE(gps_read_decimal(t.c_str(), &got)) << t;
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << "'" << t << "' gives " << got;
    }
}

TEST(NmeaChecksum, ChecksTheXorOfTheBytesBetweenDollarAndStar)
{
    // A sentence without a star has nothing to compare and passes. With a star the digits must
    // match, and "$*00" passes since the XOR of no bytes is 0.
    EXPECT_TRUE(gps_nmea_checksum_ok("$GPRMC,1"));
    EXPECT_TRUE(gps_nmea_checksum_ok(checked("GPRMC,1").c_str()));
    EXPECT_TRUE(gps_nmea_checksum_ok("$*00"));
    EXPECT_FALSE(gps_nmea_checksum_ok("$*01"));
    EXPECT_FALSE(gps_nmea_checksum_ok(nullptr));
}

// The module's parse of every RMC sentence of every capture agrees with the reference.
TEST_F(NmeaTest, CapturesParseAsTheReferenceSays)
{
    int accepted = 0;
    int south = 0;
    int west = 0;
    for (const std::string &path : sender_test::capture_paths()) {
        for (const std::string &sentence :
             sender_test::reference_sentences(sender_test::receiver_stream(path))) {
            const std::string item = "NVR01," + sentence;
            // The reference is given century "20", which has to agree with the fixture's clock in
            // 2024; a different start time there would make the dates differ.
            const auto expected = sender_test::reference_parse(item, "20");
            const auto fix = fix_of(item);
            ASSERT_EQ(fix.has_value(), expected.has_value()) << path << ": " << sentence;
            if (!fix) {
                continue;
            }
            ++accepted;
            south += fix->latitude < 0;
            west += fix->longitude < 0;
            // Exact comparison, unlike the table test: the reference has to round exactly as the
            // module does, so a change in the order of the arithmetic can fail here.
            EXPECT_EQ(fix->longitude, expected->lon) << sentence;
            EXPECT_EQ(fix->latitude, expected->lat) << sentence;
            EXPECT_EQ(fix->time, expected->time) << sentence;
            EXPECT_EQ(fix->speed, expected->speed) << sentence;
            EXPECT_EQ(fix->direction, expected->direction) << sentence;
            EXPECT_EQ(fix->altitude, expected->altitude) << sentence;
        }
    }
    // Without these totals the test would pass with no capture files, or with captures that never
    // reach the code that turns the sign.
    EXPECT_GT(accepted, 500);
    EXPECT_GT(south, 0);
    EXPECT_GT(west, 0);
}

} // namespace
