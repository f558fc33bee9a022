// Time conversions: records, the dashed and compact texts and time values, in set zones.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "dvr_time.h"
#include "support/dvr_time_eq.h"
#include "support/scoped_tz.h"
#include "test_platform.h"

using namespace comm_func_test;

namespace {

// Most refusals are logged at level 2; time_t_to_str and time_t_to_compact_str report bad buffers
// at level 4.
constexpr int L_FAILURE = 2;
constexpr int L_DETAIL = 4;

// The time is 64 bits wide so that a case can lie beyond 2038. Records are written as year, month,
// day, hour, minute, second.
struct TimeCase {
    const char *legend;
    const char *zone;
    int64_t t;
    dvr_time expected;
};

TEST(TimeTToDvrTime, BreaksDownInTheLocalZone)
{
    // 1719835200 is noon UTC on 1 July 2024, so summer time makes it 14:00 in Berlin (UTC+2) and
    // 08:00 in New York (UTC-4). 1709136000 is 16:00 UTC on 28 February, which UTC+8 moves to
    // midnight of the leap day.
    const TimeCase cases[] = {
        {"epoch at UTC+8", TZ_UTC8, 0, {1970, 1, 1, 8, 0, 0}},
        {"one second before the epoch", TZ_UTC, -1, {1969, 12, 31, 23, 59, 59}},
        {"winter in Berlin", TZ_BERLIN, 1704067200, {2024, 1, 1, 1, 0, 0}},
        {"summer in Berlin", TZ_BERLIN, 1719835200, {2024, 7, 1, 14, 0, 0}},
        {"summer in New York", TZ_NEW_YORK, 1719835200, {2024, 7, 1, 8, 0, 0}},
        {"beyond 32 bits", TZ_UTC, 4102444800, {2100, 1, 1, 0, 0, 0}},
        {"leap day", TZ_UTC8, 1709136000, {2024, 2, 29, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        if (!zone_runs_here(c.zone)) {
            continue;
        }
        ScopedTz tz(c.zone);
        dvr_time out{};
        // Where the runtime cannot break down negative times, the case is not skipped: the call
        // must return 0 and leave the record all zero.
        if (!LOCAL_TIME_BEFORE_EPOCH && c.t < 0) {
            EXPECT_EQ(time_t_to_dvr_time(c.t, &out), 0) << c.legend << ": the runtime refuses it";
            EXPECT_EQ(out, dvr_time{}) << c.legend;
            continue;
        }
        EXPECT_EQ(time_t_to_dvr_time(c.t, &out), 1) << c.legend;
        EXPECT_EQ(out, c.expected) << c.legend;
    }
}

TEST(TimeTToDvrTime, RefusesANullRecordAndAnUnrepresentableValue)
{
    ScopedTz tz(TZ_UTC);
    gps_test::LogCapture log;
    EXPECT_EQ(time_t_to_dvr_time(0, nullptr), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "time_t_to_dvr_time dvr_time == NULL"));

    // Six different values, so that even a partial write by the refused call would show.
    const dvr_time marker{1, 2, 3, 4, 5, 6};
    dvr_time out = marker;
    // The largest 64-bit value lies some 292 billion years ahead, a year that does not fit the int
    // in std::tm.
    EXPECT_EQ(time_t_to_dvr_time(std::numeric_limits<int64_t>::max(), &out), 0);
    EXPECT_EQ(out, marker);
    EXPECT_TRUE(log.contains(L_FAILURE, "!local_time(t, &tm)"));
    // Entry 0 is the line from the null record above, the first one this capture saw.
    EXPECT_EQ(log.lines().at(0).file, "dvr_time.cpp");
}

// The text has 19 characters and a terminating zero, so it fills bytes 0 to 19 and byte 20 is the
// first that must stay untouched.
TEST(DvrTimeToStr, WritesTheDashedTextIntoExactlyTwentyBytes)
{
    const dvr_time t{2024, 5, 17, 8, 3, 9};
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    const int len = MIN_STR_TIME_LEN;
    ASSERT_EQ(dvr_time_to_str(&t, buf, &len), 1);
    EXPECT_STREQ(buf, "2024-05-17 08:03:09");
    EXPECT_EQ(buf[20], 'x') << "wrote past the 20 bytes it was given";
}

TEST(DvrTimeToStr, RefusalsLeaveTheBufferUntouched)
{
    // The three flags replace one argument each with null, so a case tests a single fault. The
    // year 12345 makes the text 20 characters long, which with its terminating zero needs 21
    // bytes, so 20 is refused although it passes the minimum. All fields at 65535 give 6 * 5
    // digits and 5 separators, 35 characters, too many for 34.
    struct Case {
        const char *legend;
        dvr_time t;
        bool null_record, null_buf, null_len;
        int len;
        const char *message;
    } cases[] = {
        {"null record", {2024, 5, 17, 8, 3, 9}, true, false, false, 20, "vod_time == NULL"},
        {"null buffer", {2024, 5, 17, 8, 3, 9}, false, true, false, 20, "szTime == NULL"},
        {"null size", {2024, 5, 17, 8, 3, 9}, false, false, true, 20, "len == NULL"},
        {"size 19", {2024, 5, 17, 8, 3, 9}, false, false, false, 19, "len < MIN_STR_TIME_LEN"},
        {"negative size", {2024, 5, 17, 8, 3, 9}, false, false, false, -1, "len < MIN_STR_TIME_LEN"},
        {"five-digit year does not fit 20", {12345, 5, 17, 8, 3, 9}, false, false, false, 20, "text_len >= *len"},
        {"every field at its maximum", {65535, 65535, 65535, 65535, 65535, 65535}, false, false, false, 34,
         "text_len >= *len"},
    };
    for (const auto &c : cases) {
        gps_test::LogCapture log;
        char buf[40];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(dvr_time_to_str(c.null_record ? nullptr : &c.t, c.null_buf ? nullptr : buf,
                                  c.null_len ? nullptr : &c.len),
                  0)
            << c.legend;
        EXPECT_TRUE(log.contains(L_FAILURE, c.message)) << c.legend;
        EXPECT_EQ(buf[0], 'x') << c.legend;
    }
}

TEST(DvrTimeToStr, OutOfRangeFieldsAreWrittenWhenTheyFit)
{
    const dvr_time t{65535, 65535, 65535, 65535, 65535, 65535};
    char buf[40] = {0};
    // 35 characters and the terminating zero: the smallest size that works, since a text length
    // equal to the size is refused. Field values are not checked against the calendar.
    const int len = 36;
    ASSERT_EQ(dvr_time_to_str(&t, buf, &len), 1);
    EXPECT_STREQ(buf, "65535-65535-65535 65535:65535:65535");
}

TEST(DvrTimeToStr, StampsTheCurrentLocalTimeAsTheForwardingDoes)
{
    ScopedTz tz(TZ_BERLIN);
    // Both texts are made from this one reading, so a second that passes during the test cannot
    // make them differ.
    const time_t now = std::time(nullptr);
    dvr_time t{};
    ASSERT_EQ(time_t_to_dvr_time(now, &t), 1);
    char buf[MIN_STR_TIME_LEN] = {0};
    const int len = MIN_STR_TIME_LEN;
    ASSERT_EQ(dvr_time_to_str(&t, buf, &len), 1);

    std::tm tm{};
    ASSERT_TRUE(local_tm(now, &tm));
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tm);
    EXPECT_STREQ(buf, expected);
}

// Each field is read from its own place: year at 0, month at 5, day at 8, hour at 11, minute at
// 14, second at 17. The separators are not checked. A group stops at its first non-digit, so "5x"
// is 5 and "abcd" is 0. Any text that is not null returns 1, even an empty one, so success does
// not mean a valid date.
TEST(StrToDvrTime, ReadsFixedPositions)
{
    struct Case {
        const char *text;
        dvr_time expected;
    } cases[] = {
        {"2024-05-17 08:03:09", {2024, 5, 17, 8, 3, 9}},
        {"2024/05/17T08-03-09", {2024, 5, 17, 8, 3, 9}},
        {"2024-05-17 08:03:09.250 extra", {2024, 5, 17, 8, 3, 9}},
        {"2024-05", {2024, 5, 0, 0, 0, 0}}, // the groups past the end are not read
        {"2024-05-17 08:0", {2024, 5, 17, 8, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0}},
        {"abcd-5x-1 ", {0, 5, 1, 0, 0, 0}},
        {"0099-01-02 03:04:05", {99, 1, 2, 3, 4, 5}},
    };
    for (const auto &c : cases) {
        // Starting from sevens shows that fields missing from the text are set to 0 and not left
        // alone.
        dvr_time out{7, 7, 7, 7, 7, 7};
        EXPECT_EQ(str_to_dvr_time(c.text, &out), 1) << c.text;
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

TEST(StrToDvrTime, RefusesNullPointers)
{
    gps_test::LogCapture log;
    dvr_time out{};
    EXPECT_EQ(str_to_dvr_time(nullptr, &out), 0);
    EXPECT_EQ(str_to_dvr_time("2024-05-17 08:03:09", nullptr), 0);
    EXPECT_EQ(log.count(L_FAILURE, "szTime == NULL || vod_time == NULL"), 2);
}

TEST(DvrTimeCompare, OrdersByTheFirstDifferingField)
{
    struct Case {
        const char *legend;
        dvr_time a, b;
        int expected;
    } cases[] = {
        {"equal", {2024, 5, 17, 8, 3, 9}, {2024, 5, 17, 8, 3, 9}, 0},
        {"earlier second", {2024, 5, 17, 8, 3, 8}, {2024, 5, 17, 8, 3, 9}, -1},
        {"later second", {2024, 5, 17, 8, 3, 10}, {2024, 5, 17, 8, 3, 9}, 1},
        {"year outweighs month", {2023, 12, 31, 23, 59, 59}, {2024, 1, 1, 0, 0, 0}, -1},
        {"month outweighs day", {2024, 6, 1, 0, 0, 0}, {2024, 5, 31, 0, 0, 0}, 1},
        {"unsigned fields", {2024, 65535, 1, 0, 0, 0}, {2024, 1, 1, 0, 0, 0}, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dvr_time_compare(&c.a, &c.b), c.expected) << c.legend;
    }
}

// -2 lies outside the -1, 0 and 1 of a real comparison, so a caller can tell a null record from an
// earlier time.
TEST(DvrTimeCompare, NullRecordsGiveMinusTwo)
{
    gps_test::LogCapture log;
    const dvr_time t{2024, 5, 17, 8, 3, 9};
    EXPECT_EQ(dvr_time_compare(nullptr, &t), -2);
    EXPECT_TRUE(log.contains(L_FAILURE, "time1 == NULL"));
    EXPECT_EQ(dvr_time_compare(&t, nullptr), -2);
    EXPECT_TRUE(log.contains(L_FAILURE, "time2 == NULL"));
}

// In "2024-05" the day reads as 0, which normalises to 30 April; midnight of that day at UTC+8 is
// 16:00 UTC on the 29th, or 1714406400. The Berlin cases leave the choice of summer time to the
// library: 12:00 in July is 10:00 UTC, and 01:00 in January is 00:00 UTC.
TEST(TextToTimeT, ReadsLocalTimeAndNormalises)
{
    struct Case {
        const char *legend;
        const char *zone;
        bool compact;
        const char *text;
        int32_t expected;
    } cases[] = {
        {"dashed at UTC+8", TZ_UTC8, false, "2024-05-17 08:03:09", 1715904189},
        {"compact at UTC+8", TZ_UTC8, true, "20240517080309", 1715904189},
        {"month without day is the last of April", TZ_UTC8, false, "2024-05", 1714406400},
        {"compact month without day", TZ_UTC8, true, "202405", 1714406400},
        {"summer time decided by the library", TZ_BERLIN, false, "2024-07-01 12:00:00", 1719828000},
        {"winter time decided by the library", TZ_BERLIN, false, "2024-01-01 01:00:00", 1704067200},
        {"seconds overflow into the next minute", TZ_UTC, false, "2024-01-01 00:00:60", 1704067260},
        {"epoch", TZ_UTC, false, "1970-01-01 00:00:00", 0},
    };
    for (const auto &c : cases) {
        if (!zone_runs_here(c.zone)) {
            continue;
        }
        ScopedTz tz(c.zone);
        EXPECT_EQ(c.compact ? compact_str_to_time_t(c.text) : str_to_time_t(c.text), c.expected) << c.legend;
    }
}

// -1 is also the value of one second before the epoch, so the log line is the only sure sign of a
// null text.
TEST(TextToTimeT, NullTextGivesMinusOne)
{
    gps_test::LogCapture log;
    EXPECT_EQ(str_to_time_t(nullptr), -1);
    EXPECT_EQ(compact_str_to_time_t(nullptr), -1);
    EXPECT_EQ(log.count(L_FAILURE, "time == NULL"), 2);
}

TEST(RecordToTimeT, DaylightSavingFlagPicksTheHourThatOccursTwice)
{
    if (!TZ_RULES_HONOURED) {
        GTEST_SKIP() << "the hour that occurs twice comes from the zone's rule, which the C runtime ignores";
    }
    ScopedTz tz(TZ_BERLIN);
    // 02:30 on the last Sunday of October happens in summer time and again in winter time.
    const dvr_time twice{2024, 10, 27, 2, 30, 0};
    // With the flag at 1 the time is UTC+2, so 00:30 UTC; with 0 it is UTC+1, so 01:30 UTC,
    // exactly 3600 seconds later.
    EXPECT_EQ(dvr_time_to_time_t_dst(&twice, 1), 1729989000);
    EXPECT_EQ(dvr_time_to_time_t_dst(&twice, 0), 1729992600);

    const dvr_time summer{2024, 7, 1, 12, 0, 0};
    EXPECT_EQ(dvr_time_to_time_t(&summer), 1719828000);
    EXPECT_EQ(local_dvr_time_to_time_t(&summer), 1719828000);
    // A flag of -1 leaves the choice to the library, which is why all three calls agree on a time
    // that occurs once.
    EXPECT_EQ(dvr_time_to_time_t_dst(&summer, -1), 1719828000);

    const dvr_time day_zero{2024, 3, 0, 0, 0, 0}; // the last day of February
    // 1709164800 is midnight UTC on 29 February 2024. Berlin is an hour ahead in winter, so its
    // midnight comes 3600 seconds earlier.
    EXPECT_EQ(dvr_time_to_time_t(&day_zero), 1709164800 - 3600);
}

TEST(RecordToTimeT, NullRecordsGiveMinusOne)
{
    gps_test::LogCapture log;
    EXPECT_EQ(dvr_time_to_time_t(nullptr), -1);
    EXPECT_EQ(dvr_time_to_time_t_dst(nullptr, 1), -1);
    // Both functions log this same text, name included. The count matches whole messages, so these
    // two lines do not add to the shorter "dvr_time == NULL" counted below.
    EXPECT_EQ(log.count(L_FAILURE, "msg: dvr_time_to_time_t dvr_time == NULL"), 2);
    EXPECT_EQ(local_dvr_time_to_time_t(nullptr), -1);
    EXPECT_EQ(utc_dvr_time_to_time_t(nullptr), -1);
    EXPECT_EQ(log.count(L_FAILURE, "dvr_time == NULL"), 2);
}

TEST(UtcDvrTimeToTimeT, ReadsTheRecordAsUtcInEveryZone)
{
    // Fields outside their range carry over into the next larger one: month 0 of 2024 is December
    // 2023, and hour 24 on 31 December is midnight of the new year. The -1 for 1969 is a real
    // result here, though a null record returns the same number.
    struct Case {
        const char *legend;
        dvr_time t;
        int32_t expected;
    } cases[] = {
        {"new year 2024", {2024, 1, 1, 0, 0, 0}, 1704067200},
        {"summer noon", {2024, 7, 1, 12, 0, 0}, 1719835200},
        {"epoch", {1970, 1, 1, 0, 0, 0}, 0},
        {"before the epoch", {1969, 12, 31, 23, 59, 59}, -1},
        {"day 0 is the last of the month before", {2024, 3, 0, 0, 0, 0}, 1709164800},
        {"month 0 is December of the year before", {2024, 0, 1, 0, 0, 0}, 1701388800},
        {"month 13 is January of the next year", {2023, 13, 1, 0, 0, 0}, 1704067200},
        {"hour 24 is the next day", {2023, 12, 31, 24, 0, 0}, 1704067200},
    };
    // No zone is skipped here, because the result must not depend on the local zone or on whether
    // the runtime knows its rules.
    for (const char *zone : {TZ_UTC, TZ_UTC8, TZ_BERLIN, TZ_NEW_YORK}) {
        ScopedTz tz(zone);
        for (const auto &c : cases) {
            EXPECT_EQ(utc_dvr_time_to_time_t(&c.t), c.expected) << c.legend << " in " << zone;
        }
    }
}

TEST(TimeTToStr, WritesBothTextsOfTheLocalTime)
{
    // The two extremes of int32_t show that the whole range can be written and read back, from
    // 1901 to 2038.
    struct Case {
        const char *zone;
        int32_t t;
        const char *dashed;
        const char *compact;
    } cases[] = {
        {TZ_UTC8, 0, "1970-01-01 08:00:00", "19700101080000"},
        {TZ_BERLIN, 1719835200, "2024-07-01 14:00:00", "20240701140000"},
        {TZ_UTC, -1, "1969-12-31 23:59:59", "19691231235959"},
        {TZ_UTC, std::numeric_limits<int32_t>::min(), "1901-12-13 20:45:52", "19011213204552"},
        {TZ_UTC, std::numeric_limits<int32_t>::max(), "2038-01-19 03:14:07", "20380119031407"},
    };
    for (const auto &c : cases) {
        if (!zone_runs_here(c.zone)) {
            continue;
        }
        ScopedTz tz(c.zone);
        char dashed[MIN_STR_TIME_LEN];
        char compact[MIN_STR_TIME_LEN];
        // A runtime that refuses times before the epoch must do so in both functions, with one log
        // line each. The buffers are not read in this branch, as nothing has filled them.
        if (!LOCAL_TIME_BEFORE_EPOCH && c.t < 0) {
            gps_test::LogCapture log;
            EXPECT_EQ(time_t_to_str(c.t, dashed, sizeof dashed), 0) << c.dashed;
            EXPECT_EQ(time_t_to_compact_str(c.t, compact, sizeof compact), 0) << c.compact;
            EXPECT_EQ(log.count(L_FAILURE, "!local_time(t, &tm)"), 2) << c.dashed;
            continue;
        }
        // Asserted, because the comparisons and the reading back below need texts that were really
        // written.
        ASSERT_EQ(time_t_to_str(c.t, dashed, sizeof dashed), 1);
        ASSERT_EQ(time_t_to_compact_str(c.t, compact, sizeof compact), 1);
        EXPECT_STREQ(dashed, c.dashed);
        EXPECT_STREQ(compact, c.compact);
        // Each text reads back to its value.
        EXPECT_EQ(str_to_time_t(dashed), c.t) << c.dashed;
        EXPECT_EQ(compact_str_to_time_t(compact), c.t) << c.compact;
    }
}

TEST(TimeTToStr, RefusesSmallAndNullBuffersAtLevelFour)
{
    gps_test::LogCapture log;
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(time_t_to_str(0, buf, 19), 0);
    EXPECT_EQ(time_t_to_compact_str(0, buf, 15), 0); // 15 would hold the text, yet 20 is required
    EXPECT_EQ(log.count(L_DETAIL, "len < MIN_STR_TIME_LEN"), 2);
    EXPECT_EQ(buf[0], 'x');
    // The size is the full 20, so the null buffer is the only thing left to refuse.
    EXPECT_EQ(time_t_to_str(0, nullptr, 20), 0);
    EXPECT_EQ(time_t_to_compact_str(0, nullptr, 20), 0);
    EXPECT_EQ(log.count(L_DETAIL, "strtime == NULL"), 2);
}

} // namespace
