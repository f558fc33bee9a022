// The history: a chunk's fixes come back exactly (whatever their values), a damaged chunk is
// refused, fixes go to the file of their own day, a query sees every fix received before it
// (committed or not), a restart keeps them, --keep-days removes whole old days, and a write that
// fails is counted while what follows is written again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "history.h"
#include "page_feed.h"
#include "support/scratch_dir.h"
#include "utc_time.h"

namespace {

using namespace gps_map;
namespace fs = std::filesystem;

// A fix with its times derived from rx: 1714564805000 gives fix time 1714564805 and event time
// 1714564806. The two differ, so a mix-up of them shows. Values in _e6 are millionths: 31450000 is
// 31.45 degrees.
StoredFix fix(int64_t rx, int64_t lat, int64_t lon, int64_t speed = 0)
{
    StoredFix f;
    f.rx_ms = rx;
    f.has_fix_time = true;
    f.fix_time_s = rx / 1000;
    f.event_time = rx / 1000 + 1;
    f.lat_e6 = lat;
    f.lon_e6 = lon;
    f.speed_e6 = speed;
    f.course_e6 = 359999999;
    f.status = 1;
    return f;
}

// Copies the fields that fix() sets, so that what a query gives back can be compared with the
// StoredFix itself; a field left out here would come back different.
MapEvent event_of(const std::string &id, const StoredFix &f)
{
    MapEvent e;
    e.kind = MapEvent::Kind::position;
    e.id = id;
    e.rx_ms = f.rx_ms;
    e.lat_e6 = f.lat_e6;
    e.lon_e6 = f.lon_e6;
    e.speed_e6 = f.speed_e6;
    e.course_e6 = f.course_e6;
    e.status = f.status;
    e.has_fix_time_s = f.has_fix_time;
    e.fix_time_s = f.fix_time_s;
    e.event_time = f.event_time;
    return e;
}

TEST(HistoryCodec, AChunkGivesBackEveryFixExactlyAndRefusesBytesThatAreNotIt)
{
    std::vector<StoredFix> fixes = {
        fix(1714564805000, 31450000, 121500000, 5800000),
        fix(1714564805100, 31450010, 121500020, 5800000),
        fix(1714564805050, -90000000, -180000000, 0), // received out of order, the poles
        fix(INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN), // differences that wrap around
        fix(0, 0, 0),
    };
    fixes[1].has_fix_time = false;
    // Cleared along with the flag, so the comparison does not depend on what the codec does with a
    // time that is marked absent.
    fixes[1].fix_time_s = 0;
    fixes[2].status = -7;
    fixes[3].status = INT32_MAX;
    fixes[4].status = INT32_MIN;
    std::string chunk;
    StoredFix prev;
    for (const StoredFix &f : fixes) {
        // A fix is written relative to the one before, the first to a default StoredFix, so a
        // chunk has to be read from its start and in order.
        encode_fix(&chunk, prev, f);
        prev = f;
    }
    EXPECT_LT(fixes.size() * 8, chunk.size());
    std::vector<StoredFix> back;
    const auto *bytes = reinterpret_cast<const uint8_t *>(chunk.data());
    ASSERT_TRUE(decode_chunk(bytes, chunk.size(), fixes.size(), &back));
    ASSERT_EQ(back.size(), fixes.size());
    for (size_t i = 0; i < fixes.size(); ++i) {
        EXPECT_EQ(back[i], fixes[i]) << "fix " << i;
    }

    std::string small;
    encode_fix(&small, StoredFix{}, fixes[0]);
    const size_t first = small.size();
    // 100 ms later, and 12 and 30 millionths of a degree away. Fix time and event time stay the
    // same, as 1714564805000 and 1714564805100 both divide to 1714564805, so just receipt time,
    // latitude and longitude differ.
    encode_fix(&small, fixes[0], fix(fixes[0].rx_ms + 100, fixes[0].lat_e6 + 12, fixes[0].lon_e6 - 30, 5800000));
    EXPECT_LE(small.size() - first, 12u) << "a fix 0.1 s and a few metres after another takes a few bytes";

    struct Case {
        const char *what;
        std::string bytes;
        size_t n;
    };
    const Case bad[] = {
        {"one fix more than the bytes hold", chunk, fixes.size() + 1},
        {"bytes left after the fixes", chunk + "x", fixes.size()},
        {"cut in the middle of a number", chunk.substr(0, chunk.size() - 1), fixes.size()},
        {"a number of eleven bytes", std::string(11, '\x80') + "\x01", 1},
    };
    for (const Case &c : bad) {
        // Starts with one fix in back, so a decoder that clears it, or appends the good fixes
        // before it finds the bad bytes, is caught.
        back = {fixes[0]};
        EXPECT_FALSE(decode_chunk(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), c.n, &back))
            << c.what;
        EXPECT_EQ(back.size(), 1u) << c.what << ": nothing appended";
    }
}

// Waits (with a generous deadline) until the history has committed `recorded` fixes; a query of
// device A has the writer write what it holds of it (else a chunk waits up to 5 s for more fixes).
bool committed(History &h, uint64_t recorded)
{
    // 1000 rounds of 20 ms are at least 20 s. The query's own result is ignored, as the counter is
    // what decides.
    for (int i = 0; i < 1000; ++i) {
        TrackResult t;
        std::string error;
        h.track({"A", 0, wall_ms() + 1000}, &t, &error);
        if (h.counters().recorded >= recorded) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(History, FixesGoToTheFileOfTheirDayAndComeBackExactlyAcrossDaysAndARestart)
{
    ScratchDir dir;
    // Midnight UTC of the current day: 1714564805000 is 43205000 ms past its midnight,
    // 1714521600000. Noon of the day before keeps the 15 s of fixes below far from a day's edge.
    const int64_t today = floor_div(wall_ms(), MS_PER_DAY) * MS_PER_DAY;
    const int64_t yesterday_noon = today - MS_PER_DAY / 2;
    std::vector<StoredFix> a, b;
    {
        // The block ends this History before another opens the same files, which is the restart.
        History h({dir / "track.sqlite", 0, 1 << 16, std::chrono::milliseconds(50)});
        std::string error;
        ASSERT_TRUE(h.start(&error)) << error;
        // Yesterday's fixes, 150 of A at 10 Hz (more than a chunk), then today's.
        for (int i = 0; i < 150; ++i) {
            a.push_back(fix(yesterday_noon + i * 100, 31450000 + i, 121500000 - i, i * 1000));
            ASSERT_TRUE(h.record(event_of("NVR-A", a.back())));
            if (i % 10 == 0) {
                b.push_back(fix(yesterday_noon + i * 100 + 7, -33000000 - i, 151000000, 0));
                ASSERT_TRUE(h.record(event_of("NVR-B", b.back())));
            }
        }
        MapEvent out;
        out.kind = MapEvent::Kind::outrange;
        out.id = "NVR-A";
        // Between A's fixes at 5000 and 5100 ms, and counted apart from them.
        out.rx_ms = yesterday_noon + 5050;
        out.event_time = 1714564805;
        ASSERT_TRUE(h.record(out));
        const int64_t now = wall_ms();
        a.push_back(fix(now, 1, 2, 3));
        ASSERT_TRUE(h.record(event_of("NVR-A", a.back())));

        // Asked at once: the writer still holds today's fix, and gives it to the query.
        TrackResult t;
        // now + 1, since the upper bound is excluded and the newest fix lies at now.
        ASSERT_TRUE(h.track({"NVR-A", yesterday_noon, now + 1}, &t, &error)) << error;
        EXPECT_TRUE(t.known);
        ASSERT_EQ(t.fixes.size(), a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(t.fixes[i], a[i]) << "fix " << i;
        }
        ASSERT_EQ(t.outrange.size(), 1u);
        EXPECT_EQ(t.outrange[0].rx_ms, yesterday_noon + 5050);
        EXPECT_EQ(t.outrange[0].time, 1714564805);
        std::vector<DeviceSummary> listed;
        ASSERT_TRUE(h.devices(today, now + 1, &listed, &error)) << error;
        ASSERT_EQ(listed.size(), 1u) << "today's file has A's newest fix, asked at once";
        EXPECT_EQ(listed[0].last, now);
        h.stop();
        // 151 fixes of A and 15 of B; stop() must have committed them before the counters are
        // read.
        EXPECT_EQ(h.counters().recorded, a.size() + b.size());
        EXPECT_EQ(h.counters().outrange_recorded, 1u);
    }
    EXPECT_TRUE(fs::exists(dir / ("track-" + day_name(yesterday_noon) + ".sqlite")));
    EXPECT_TRUE(fs::exists(dir / ("track-" + day_name(today) + ".sqlite")));

    History again({dir / "track.sqlite", 0, 1 << 16, std::chrono::milliseconds(50)});
    std::string error;
    ASSERT_TRUE(again.start(&error)) << error;
    // A part of a range: from inside one chunk to inside another, the bounds as [from, to).
    TrackResult part;
    // 140 - 15 = 125 fixes: the one at the lower bound is in, the one at the upper is not.
    ASSERT_TRUE(again.track({"NVR-A", a[15].rx_ms, a[140].rx_ms}, &part, &error)) << error;
    ASSERT_EQ(part.fixes.size(), 125u);
    EXPECT_EQ(part.fixes.front(), a[15]);
    EXPECT_EQ(part.fixes.back(), a[139]);
    TrackResult tb;
    ASSERT_TRUE(again.track({"NVR-B", today - MS_PER_DAY, today + MS_PER_DAY}, &tb, &error));
    EXPECT_EQ(tb.fixes, b) << "the other device's fixes, and only them";
    TrackResult none;
    // An unknown device is no error: the query succeeds with known false.
    ASSERT_TRUE(again.track({"NVR-C", today - MS_PER_DAY, today + MS_PER_DAY}, &none, &error));
    EXPECT_FALSE(none.known);
    TrackResult capped;
    // A has 151 fixes in the range, more than the 100 allowed.
    ASSERT_TRUE(again.track({"NVR-A", today - MS_PER_DAY, today + MS_PER_DAY, 100}, &capped, &error));
    EXPECT_TRUE(capped.too_many);

    std::vector<DeviceSummary> devices;
    // The range ends at today's midnight, so A's fix of today is left out and 150 remain.
    ASSERT_TRUE(again.devices(today - MS_PER_DAY, today, &devices, &error)) << error;
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "NVR-A");
    EXPECT_EQ(devices[0].fixes, 150u);
    EXPECT_EQ(devices[0].first, a[0].rx_ms);
    EXPECT_EQ(devices[1].fixes, b.size());
}

TEST(History, KeepDaysRemovesWholeDaysOlderThanItAndNothingElse)
{
    ScratchDir dir;
    const int64_t now = wall_ms();
    for (int back : {0, 1, 2, 5}) {
        std::ofstream(dir / ("h-" + day_name(now - back * MS_PER_DAY) + ".db")) << "x";
    }
    std::ofstream(dir / ("h-" + day_name(now - 5 * MS_PER_DAY) + ".db-wal")) << "x";
    std::ofstream(dir / "h-notaday.db") << "x";
    std::ofstream(dir / ("other-" + day_name(now - 5 * MS_PER_DAY) + ".db")) << "x";
    // Two days kept means today and yesterday. The files hold no database, just an x, so the
    // choice rests on their names.
    History h({dir / "h.db", 2, 1024, std::chrono::milliseconds(50)});
    // The -wal file goes too but is not counted, so the result is 2.
    EXPECT_EQ(h.remove_old_days(now), 2u) << "two days back and five days back";
    EXPECT_TRUE(fs::exists(dir / ("h-" + day_name(now) + ".db")));
    EXPECT_TRUE(fs::exists(dir / ("h-" + day_name(now - MS_PER_DAY) + ".db")));
    EXPECT_FALSE(fs::exists(dir / ("h-" + day_name(now - 2 * MS_PER_DAY) + ".db")));
    EXPECT_FALSE(fs::exists(dir / ("h-" + day_name(now - 5 * MS_PER_DAY) + ".db-wal"))) << "its WAL with it";
    EXPECT_TRUE(fs::exists(dir / "h-notaday.db"));
    EXPECT_TRUE(fs::exists(dir / ("other-" + day_name(now - 5 * MS_PER_DAY) + ".db"))) << "not this history's";
    EXPECT_EQ(h.counters().files_removed, 2u);
}

TEST(History, AFullQueueDropsAndCountsAndAWriteThatFailsIsCountedThenWritingGoesOn)
{
    ScratchDir dir;
    History h({dir / "h.db", 0, 1 << 16, std::chrono::milliseconds(20)});
    std::string error;
    ASSERT_TRUE(h.start(&error)) << error;
    const int64_t now = wall_ms();
    ASSERT_TRUE(h.record(event_of("A", fix(now, 1, 1))));
    // The WAL file must exist before its size can serve as the limit.
    ASSERT_TRUE(committed(h, 1));

    // A full disk, as the writer meets it: a file-size limit at the WAL's size now, so that the
    // next batch's write fails (EFBIG; SIGXFSZ ignored, as gps-map does).
    const std::string day = dir / ("h-" + day_name(now) + ".db");
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit goes down; an ordinary process may raise it again up to the hard one,
    // which it could not once that were lowered.
    rlimit tiny{static_cast<rlim_t>(fs::file_size(day + "-wal")), old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    for (int i = 1; i <= 2000; ++i) {
        h.record(event_of("A", fix(now + i, 1 + i, 1)));
    }
    bool failed = false;
    for (int i = 0; i < 1000 && !failed; ++i) {
        TrackResult t;
        // Asking for A makes the writer write what it holds, which then meets the limit.
        h.track({"A", 0, wall_ms() + 1000}, &t, &error);
        failed = h.counters().failed > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The limit holds for the whole process, so it is lifted before the ASSERT below can leave the
    // test.
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_TRUE(failed) << "a batch that cannot be written is counted";
    EXPECT_GE(h.counters().write_errors, 1u);

    // Taken before the new fix, as some of the 2000 may have been written; committed() then waits
    // for one more.
    const uint64_t before = h.counters().recorded;
    ASSERT_TRUE(h.record(event_of("A", fix(now + 5000, 7, 7))));
    ASSERT_TRUE(committed(h, before + 1)) << "once the disk takes writes again, the next batch is written";

    // The queue: 1024 events at most while the writer does not take them.
    History idle({dir / "idle.db", 0, 1024, std::chrono::milliseconds(20)}); // never started
    // With no writer to take events the first 1024 fit, and the other 1500 - 1024 = 476 are
    // dropped and counted.
    size_t taken = 0;
    for (int i = 0; i < 1500; ++i) {
        taken += idle.record(event_of("A", fix(now + i, 1, 1))) ? 1 : 0;
    }
    EXPECT_EQ(taken, 1024u);
    EXPECT_EQ(idle.counters().dropped, 476u);
}

} // namespace
