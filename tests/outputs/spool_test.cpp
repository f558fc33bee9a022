// The spool on disk: units in order across reopens, an open unit found again, the first format,
// segments of any size, its bound, a disk that refuses writes, and the fault table: what a
// tampered or damaged folder keeps, logs and counts, and that nothing outside it is written.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "gps_spool.h"
#include "gps_stats.h"
#include "os_support.h"
#include "test_platform.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kDir = "spool";
constexpr uint8_t KIND = 7;

// A unit as text: its records' data joined by "+".
std::string text_of(const gps_spool_unit &u)
{
    std::string out;
    for (const gps_spool_record &r : u.records) {
        out += (out.empty() ? "" : "+") + std::string(r.data);
    }
    return out;
}

std::vector<std::string> drain(gps_spool &spool)
{
    std::vector<std::string> units;
    gps_spool_unit u;
    while (spool.front(&u) == gps_spool::take::unit) {
        units.push_back(text_of(u));
        spool.pop();
    }
    return units;
}

void add_unit(gps_spool &spool, const std::vector<std::string> &records, int64_t made = 1000)
{
    for (std::size_t i = 0; i < records.size(); ++i) {
        spool.add(KIND, records[i], made, i + 1 == records.size());
    }
}

std::vector<fs::path> segment_files(const std::string &dir = kDir)
{
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".spool" && fs::is_regular_file(fs::symlink_status(entry.path()))) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string read_bytes(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path &p, const std::string &bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

uint64_t stat_delta(gps_stat which, uint64_t before)
{
    return gps_stat_get(which) - before;
}

bool any_failure_line(const gps_test::LogCapture &log)
{
    for (const auto &l : log.lines()) {
        if (l.level == LOG_LEVEL_FAILURE) {
            return true;
        }
    }
    return false;
}

class SpoolTest : public ::testing::Test {
  protected:
    gps_test::ScopedWorkDir dir;
    gps_test::LogCapture log;
};

TEST_F(SpoolTest, UnitsComeBackInOrderAcrossAReopenAndTakenOnesStayTaken)
{
    {
        gps_spool spool;
        ASSERT_TRUE(spool.open(kDir));
        add_unit(spool, {"a1", "a2"}, 1000);
        add_unit(spool, {"b1"}, 1001);
        add_unit(spool, {"c1", "c2", "c3"}, 1002);
        spool.add(KIND, "open1", 1003, false); // an open unit is not given out
        ASSERT_TRUE(spool.flush());
        EXPECT_EQ(spool.units(), 3u);
        EXPECT_EQ(spool.oldest_time(), 1000);
        gps_spool_unit u;
        ASSERT_EQ(spool.front(&u), gps_spool::take::unit);
        EXPECT_EQ(text_of(u), "a1+a2");
        ASSERT_EQ(u.records.size(), 2u);
        EXPECT_EQ(u.records[0].kind, KIND);
        EXPECT_EQ(u.records[1].made, 1000);
        spool.pop();
        spool.add(KIND, "open2", 1004, true);
        EXPECT_EQ(spool.units(), 3u);
    }
    gps_spool again;
    ASSERT_TRUE(again.open(kDir));
    EXPECT_EQ(again.oldest_time(), 1001);
    add_unit(again, {"d1"}, 1005);
    EXPECT_EQ(drain(again), (std::vector<std::string>{"b1", "c1+c2+c3", "open1+open2", "d1"}));
    EXPECT_EQ(again.bytes(), 0u);
    EXPECT_FALSE(any_failure_line(log));
    // Files of owner only: the records name devices and positions. (Windows has no mode bits:
    // a file there takes its folder's permissions.)
#if !defined(_WIN32)
    for (const fs::path &file : segment_files()) {
        const fs::perms p = fs::status(file).permissions();
        EXPECT_EQ(p & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << file;
    }
#endif
}

// A run that ends (or is killed) with a unit open leaves its flushed records: the next open
// finds them as a whole unit, ended by their segment's end, and appends to a segment of its own.
TEST_F(SpoolTest, AUnitLeftOpenComesBackWholeAtTheNextOpen)
{
    {
        gps_spool spool;
        ASSERT_TRUE(spool.open(kDir));
        add_unit(spool, {"x1"});
        spool.add(KIND, "o1", 1, false);
        spool.add(KIND, "o2", 2, false);
        ASSERT_TRUE(spool.flush());
    }
    gps_spool again;
    ASSERT_TRUE(again.open(kDir));
    EXPECT_EQ(again.units(), 2u);
    add_unit(again, {"n1"});
    again.add(KIND, "e1", 3, false);
    again.end_unit(4); // a unit ended without a record of its own (a batch closed idle)
    add_unit(again, {"n2"});
    again.close();
    gps_spool third;
    ASSERT_TRUE(third.open(kDir));
    EXPECT_EQ(drain(third), (std::vector<std::string>{"x1", "o1+o2", "n1", "e1", "n2"}));
    EXPECT_FALSE(any_failure_line(log)) << log.lines().back().message;
}

// What a kill leaves (the folder as it is on disk while the spool is open): units taken a
// moment before may come again, never one less; once the spool ran empty none comes again; a
// close leaves a cursor past every unit taken.
TEST_F(SpoolTest, AKillMayRepeatTheUnitsJustTakenButLosesNone)
{
    const std::vector<std::string> all = {"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7"};
    auto reopened_copy = [](const std::string &copy) {
        fs::remove_all(copy);
        fs::copy(kDir, copy, fs::copy_options::recursive);
        gps_spool spool;
        EXPECT_TRUE(spool.open(copy));
        return drain(spool);
    };
    gps_spool spool;
    ASSERT_TRUE(spool.open(kDir));
    for (const std::string &u : all) {
        add_unit(spool, {u});
    }
    ASSERT_TRUE(spool.flush());
    gps_spool_unit u;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(spool.front(&u), gps_spool::take::unit);
        spool.pop();
    }
    const std::vector<std::string> after_kill = reopened_copy("spool-killed");
    ASSERT_GE(after_kill.size(), all.size() - 3) << "an untaken unit was lost";
    ASSERT_LE(after_kill.size(), all.size());
    EXPECT_EQ(after_kill, std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(after_kill.size()), all.end()));

    EXPECT_EQ(drain(spool).size(), all.size() - 3);
    EXPECT_EQ(reopened_copy("spool-killed"), std::vector<std::string>{}) << "taken units came again";

    spool.close();

    // Units not yet flushed when one is taken, the cursor then due at once (a pause past its
    // interval) or left for later: either way the close leaves it past the unit taken.
    for (const auto pause : {0ms, 25ms}) {
        SCOPED_TRACE(pause.count());
        gps_spool run;
        ASSERT_TRUE(run.open(kDir));
        EXPECT_EQ(drain(run).size(), 0u);
        add_unit(run, {"v0"});
        add_unit(run, {"v1"});
        std::this_thread::sleep_for(pause);
        ASSERT_EQ(run.front(&u), gps_spool::take::unit);
        run.pop();
        run.close();
        gps_spool again;
        ASSERT_TRUE(again.open(kDir));
        EXPECT_EQ(drain(again), std::vector<std::string>{"v1"});
    }
    EXPECT_FALSE(any_failure_line(log)) << log.lines().back().message;
}

// Units appended whole (the publisher's records) and read ahead by their ids: an id is known
// before the append, ids grow in the order of the units, reading ahead takes nothing, and a
// reopen gives the same bodies back under ids that still grow. A body that deflates is stored
// deflated.
TEST_F(SpoolTest, WholeUnitsAreReadAheadByTheirIds)
{
    const std::string text(20000, 'm'); // deflates to a few dozen bytes
    std::string noise(300, '\0');
    uint32_t x = 7;
    for (char &c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    std::vector<uint64_t> ids;
    {
        gps_spool spool;
        ASSERT_TRUE(spool.open(kDir));
        for (const std::string &body : {text, noise, text + "2"}) {
            const uint64_t next = spool.next_id();
            ASSERT_TRUE(spool.append(body, 10));
            ids.push_back(next);
        }
        EXPECT_LT(spool.bytes(), text.size()) << "stored deflated";
        EXPECT_EQ(spool.front_id(), ids[0]);
        EXPECT_LT(ids[0], ids[1]);
        EXPECT_LT(ids[1], ids[2]);
        uint64_t got = 0;
        std::string body;
        ASSERT_TRUE(spool.read_from(ids[1], &got, &body));
        EXPECT_EQ(got, ids[1]);
        EXPECT_EQ(body, noise);
        ASSERT_TRUE(spool.read_from(ids[1] + 1, &got, &body));
        EXPECT_EQ(got, ids[2]);
        EXPECT_EQ(body, text + "2");
        EXPECT_FALSE(spool.read_from(ids[2] + 1, &got, &body));
        EXPECT_EQ(spool.units(), 3u) << "reading ahead takes nothing";
        spool.pop();
        EXPECT_EQ(spool.front_id(), ids[1]);
    }
    gps_spool again;
    ASSERT_TRUE(again.open(kDir));
    uint64_t got = 0;
    std::string body;
    ASSERT_TRUE(again.read_from(again.front_id(), &got, &body));
    EXPECT_EQ(body, noise);
    const uint64_t first = got;
    ASSERT_TRUE(again.read_from(first + 1, &got, &body));
    EXPECT_EQ(body, text + "2");
    EXPECT_GT(got, first);
    EXPECT_GT(again.next_id(), got);
    EXPECT_FALSE(any_failure_line(log));
}

// The units of the spool's first format (a form body per record, deflated or not) are read and
// given out as one record each.
TEST_F(SpoolTest, UnitsOfTheFirstFormatAreReadAsOneRecordEach)
{
    auto record = [](uint32_t magic, const std::string &payload) {
        std::string r(20, '\0');
        auto put32 = [&](std::size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) {
                r[at + i] = static_cast<char>(v >> (8 * i));
            }
        };
        put32(0, magic);
        put32(4, static_cast<uint32_t>(payload.size()));
        put32(8, 1234); // made, low half
        put32(16, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(payload.data()),
                                              static_cast<uInt>(payload.size()))));
        return r + payload;
    };
    const std::string raw = "size=1&param=%5B+%5D&Reserved=1";
    const std::string body = "size=6&param=" + std::string(600, 'x') + "&Reserved=1";
    uLongf cap = compressBound(static_cast<uLong>(body.size()));
    std::string deflated(4 + cap, '\0');
    for (int i = 0; i < 4; ++i) {
        deflated[i] = static_cast<char>(body.size() >> (8 * i));
    }
    ASSERT_EQ(compress2(reinterpret_cast<Bytef *>(deflated.data() + 4), &cap,
                        reinterpret_cast<const Bytef *>(body.data()), static_cast<uLong>(body.size()), 1),
              Z_OK);
    deflated.resize(4 + cap);
    fs::create_directories(kDir);
    write_bytes(fs::path(kDir) / "0000000000000001.spool",
                record(0x42535047, raw) + record(0x5A535047, deflated));

    gps_spool spool;
    ASSERT_TRUE(spool.open(kDir));
    ASSERT_EQ(spool.units(), 2u);
    gps_spool_unit u;
    ASSERT_EQ(spool.front(&u), gps_spool::take::unit);
    ASSERT_EQ(u.records.size(), 1u);
    EXPECT_EQ(u.records[0].kind, GPS_SPOOL_KIND_FIRST_FORMAT);
    EXPECT_EQ(u.records[0].data, raw);
    EXPECT_EQ(u.made, 1234);
    spool.pop();
    ASSERT_EQ(spool.front(&u), gps_spool::take::unit);
    EXPECT_EQ(u.records[0].data, body);
}

// A segment is read a window at a time: one far over the size the spool writes (a unit that
// grew while the disk refused a new segment, or a file put there) comes back whole.
TEST_F(SpoolTest, ASegmentOfAnySizeIsReadWhole)
{
    const std::string big(64 << 10, 'z');
    {
        gps_spool spool;
        ASSERT_TRUE(spool.open(kDir));
        for (int i = 0; i < 100; ++i) { // 6.4 MiB in one unit: no new segment inside a unit
            spool.add(KIND, big + std::to_string(i), i, i == 99);
        }
    }
    ASSERT_EQ(segment_files().size(), 1u);
    EXPECT_GT(fs::file_size(segment_files()[0]), GPS_SPOOL_SEGMENT_BYTES + (1u << 20));
    gps_spool again;
    ASSERT_TRUE(again.open(kDir));
    gps_spool_unit u;
    ASSERT_EQ(again.front(&u), gps_spool::take::unit);
    ASSERT_EQ(u.records.size(), 100u);
    EXPECT_EQ(u.records[99].data, big + "99");
    EXPECT_FALSE(any_failure_line(log));
}

TEST_F(SpoolTest, TheOldestUnitsGoWhenTheBoundIsReached)
{
    gps_spool spool;
    ASSERT_TRUE(spool.open(kDir, 3 * (20 + 1 + 9)));
    const uint64_t dropped_before = gps_stat_get(gps_stat::spool_dropped_full);
    for (int i = 0; i < 5; ++i) {
        add_unit(spool, {"batch-" + std::to_string(i) + ".."}, i); // 9 bytes each
    }
    EXPECT_EQ(spool.units(), 3u);
    EXPECT_EQ(stat_delta(gps_stat::spool_dropped_full, dropped_before), 2u);
    EXPECT_TRUE(log.contains_text("spool full, 1 oldest batches dropped"));
    EXPECT_EQ(drain(spool), (std::vector<std::string>{"batch-2..", "batch-3..", "batch-4.."}));
}

TEST_F(SpoolTest, SegmentsTakenWholeAreRemoved)
{
    gps_spool spool;
    ASSERT_TRUE(spool.open(kDir));
    const std::string big(GPS_SPOOL_SEGMENT_BYTES / 5, 'q');
    for (int i = 0; i < 12; ++i) {
        add_unit(spool, {big}, i);
        ASSERT_TRUE(spool.flush());
    }
    EXPECT_GE(segment_files().size(), 3u);
    EXPECT_EQ(drain(spool).size(), 12u);
    EXPECT_EQ(segment_files().size(), 1u) << "only the segment being written stays";
}

// Ordinary runs one after another (with batches taken, with nothing, a start and stop with an
// empty spool) log no failure and leave no files behind that nothing needs.
TEST_F(SpoolTest, OrdinaryRestartsLogNoFailure)
{
    for (int run = 0; run < 6; ++run) {
        gps_spool spool;
        ASSERT_TRUE(spool.open(kDir)) << run;
        if (run % 3 == 0) {
            add_unit(spool, {"r" + std::to_string(run)});
            add_unit(spool, {"s" + std::to_string(run)});
            ASSERT_TRUE(spool.flush());
        }
        if (run % 3 == 1) {
            drain(spool);
        }
    }
    EXPECT_FALSE(any_failure_line(log)) << (log.lines().empty() ? "" : log.lines().back().message);
    EXPECT_LE(segment_files().size(), 1u);
}

// A folder that cannot be a folder (its name is taken by a file) does not stop the spool: the
// records wait in memory, in order, and the writes the disk refused are counted.
TEST_F(SpoolTest, RecordsTheDiskRefusesAreKeptInMemoryInOrder)
{
    write_bytes(kDir, "not a folder");
    const uint64_t failed_before = gps_stat_get(gps_stat::spool_write_failed);
    gps_spool spool;
    EXPECT_FALSE(spool.open(kDir));
    add_unit(spool, {"one"});
    add_unit(spool, {"two"});
    EXPECT_FALSE(spool.flush());
    EXPECT_EQ(spool.units(), 2u);
    EXPECT_GE(stat_delta(gps_stat::spool_write_failed, failed_before), 1u);
    EXPECT_TRUE(log.contains_text("kept in memory"));
    EXPECT_EQ(drain(spool), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(read_bytes(kDir), "not a folder");
}

#if !defined(_WIN32)
// A full disk (here: a file size limit) refuses the write: the records stay in memory, every try
// again goes to the same segment (no new file per failure), and once the disk takes them they
// are on it, in order, after the records before.
TEST_F(SpoolTest, AFullDiskIsRetriedOnTheSameSegment)
{
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    gps_spool spool;
    ASSERT_TRUE(spool.open(kDir));
    add_unit(spool, {"before"});
    ASSERT_TRUE(spool.flush());
    const uint64_t failed_before = gps_stat_get(gps_stat::spool_write_failed);
    struct rlimit small = before;
    small.rlim_cur = fs::file_size(segment_files()[0]) + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(100, 'f');
    bool refused = false;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) { // several tries, a second apart
        add_unit(spool, {big});
        refused = !spool.flush() || refused;
        std::this_thread::sleep_for(100ms);
    }
    const uint64_t failures = stat_delta(gps_stat::spool_write_failed, failed_before);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_TRUE(refused);
    EXPECT_GE(failures, 2u);
    EXPECT_EQ(segment_files().size(), 1u) << "the same segment is tried again";
    bool written = false;
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         !written && std::chrono::steady_clock::now() < end;) {
        written = spool.flush();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(written);
    const uint64_t units = spool.units();
    spool.close();
    std::signal(SIGXFSZ, previous);
    gps_spool again;
    ASSERT_TRUE(again.open(kDir));
    const std::vector<std::string> back = drain(again);
    ASSERT_EQ(back.size(), units);
    EXPECT_EQ(back[0], "before");
    EXPECT_FALSE(log.contains_text("half-written"));
}
#endif

// --- The fault table ---------------------------------------------------------------------
//
// Each case starts from the same folder: a first run wrote units A (a1 a2) and B (b1 b2 b3) to
// segment 1 and took A; a second run wrote C (c1) to segment 2. Then the folder is tampered with
// or damaged, and the spool opened again, drained, written and closed.
struct FaultCase {
    const char *name;
    std::function<void(const fs::path &dir)> tamper;
    std::vector<std::string> kept; // the units given out, in order
    const char *logged;            // a fragment of the failure line, or null: no failure line
    gps_stat counter;              // what grows (by one, or by `count`)
    uint64_t count;
    bool posix_only = false;
};

const fs::path kSeg1 = fs::path(kDir) / "0000000000000001.spool";
const fs::path kSeg2 = fs::path(kDir) / "0000000000000002.spool";
const fs::path kCursor = fs::path(kDir) / "cursor";
const fs::path kOutside = "outside.txt";
const std::string kPrecious = "a file of the system that the spool must never write\n";
constexpr uint64_t REC = 20 + 1 + 2; // a record's size on disk with two bytes of data

void make_folder()
{
    {
        gps_spool spool;
        ASSERT_TRUE(spool.open(kDir));
        add_unit(spool, {"a1", "a2"});
        add_unit(spool, {"b1", "b2", "b3"});
        ASSERT_TRUE(spool.flush());
        gps_spool_unit u;
        ASSERT_EQ(spool.front(&u), gps_spool::take::unit);
        spool.pop();
    }
    gps_spool spool;
    ASSERT_TRUE(spool.open(kDir));
    add_unit(spool, {"c1", "c2"});
}

void forge_cursor(uint64_t segment, uint64_t offset)
{
    std::string c(24, '\0');
    auto put = [&](std::size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            c[at + i] = static_cast<char>(v >> (8 * i));
        }
    };
    put(0, 0x43535047, 4);
    put(4, segment, 8);
    put(12, offset, 8);
    put(20, crc32(0, reinterpret_cast<const Bytef *>(c.data()), 20), 4);
    write_bytes(kCursor, c);
}

std::set<std::string> names_outside_the_spool()
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(".")) {
        if (e.path().filename() != kDir) {
            names.insert(e.path().filename().string());
        }
    }
    return names;
}

void flip_byte(const fs::path &p, uint64_t at)
{
    std::string bytes = read_bytes(p);
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    write_bytes(p, bytes);
}

const std::vector<FaultCase> &fault_cases()
{
    static const std::vector<FaultCase> cases = {
        {"untouched",
         [](const fs::path &) {},
         {"b1+b2+b3", "c1+c2"},
         nullptr,
         gps_stat::spool_foreign_entries,
         0},
        {"a segment that is a symbolic link to a file outside",
         [](const fs::path &) {
             fs::remove(kSeg2);
             fs::create_symlink(fs::absolute(kOutside), kSeg2);
         },
         {"b1+b2+b3"},
         "are not the spool's files, left in place (0000000000000002.spool)",
         gps_stat::spool_foreign_entries,
         1,
         true},
        {"a cursor that is a symbolic link to a file outside",
         [](const fs::path &) {
             fs::remove(kCursor);
             fs::create_symlink(fs::absolute(kOutside), kCursor);
         },
         {"a1+a2", "b1+b2+b3", "c1+c2"},
         "cursor of spool is not a regular file, left in place and ignored",
         gps_stat::spool_foreign_entries,
         1,
         true},
        {"a cursor that is a folder",
         [](const fs::path &) {
             fs::remove(kCursor);
             fs::create_directory(kCursor);
         },
         {"a1+a2", "b1+b2+b3", "c1+c2"},
         "cursor of spool is not a regular file, left in place and ignored",
         gps_stat::spool_foreign_entries,
         1},
        {"a folder in a segment's place",
         [](const fs::path &) { fs::create_directory(fs::path(kDir) / "0000000000000005.spool"); },
         {"b1+b2+b3", "c1+c2"},
         "left in place (0000000000000005.spool)",
         gps_stat::spool_foreign_entries,
         1},
#if !defined(_WIN32)
        {"a pipe in a segment's place",
         [](const fs::path &) {
             ASSERT_EQ(mkfifo((fs::path(kDir) / "0000000000000003.spool").c_str(), 0600), 0);
         },
         {"b1+b2+b3", "c1+c2"},
         "left in place (0000000000000003.spool)",
         gps_stat::spool_foreign_entries,
         1,
         true},
#endif
        {"a file of another name",
         [](const fs::path &) { write_bytes(fs::path(kDir) / "notes.txt", "x"); },
         {"b1+b2+b3", "c1+c2"},
         "left in place (notes.txt)",
         gps_stat::spool_foreign_entries,
         1},
        {"a damaged record inside a unit (b2)",
         [](const fs::path &) { flip_byte(kSeg1, 2 * REC + REC + 21); },
         {"b1", "b3", "c1+c2"},
         "half-written batch dropped, spool",
         gps_stat::spool_dropped_damaged,
         1},
        {"a damaged head inside a unit (of b2)",
         [](const fs::path &) { flip_byte(kSeg1, 2 * REC + REC + 5); },
         {"b1", "b3", "c1+c2"},
         "half-written batch dropped, spool",
         gps_stat::spool_dropped_damaged,
         1},
        {"a record cut short at a segment's end (c2)",
         [](const fs::path &) { fs::resize_file(kSeg2, fs::file_size(kSeg2) - 3); },
         {"b1+b2+b3", "c1"},
         "half-written batch dropped, spool",
         gps_stat::spool_dropped_damaged,
         1},
        {"bytes after a segment's last record that hold no record",
         [](const fs::path &) { write_bytes(kSeg1, read_bytes(kSeg1) + "GPSr and nothing"); },
         {"b1+b2+b3", "c1+c2"},
         "half-written batch dropped, spool",
         gps_stat::spool_dropped_damaged,
         1},
        {"a cursor with an offset past its segment's end",
         [](const fs::path &) { forge_cursor(1, 100000); },
         {"a1+a2", "b1+b2+b3", "c1+c2"},
         "past its end or inside a batch; ignored, every batch is kept",
         gps_stat::spool_foreign_entries,
         0},
        {"a cursor with an offset inside a unit",
         [](const fs::path &) { forge_cursor(1, 2 * REC + 7); },
         {"a1+a2", "b1+b2+b3", "c1+c2"},
         "past its end or inside a batch; ignored, every batch is kept",
         gps_stat::spool_foreign_entries,
         0},
        {"a cursor that names no segment",
         [](const fs::path &) { forge_cursor(99, 0); },
         {"a1+a2", "b1+b2+b3", "c1+c2"},
         "cursor names no segment, ignored: every batch is kept",
         gps_stat::spool_foreign_entries,
         0},
        {"a damaged cursor",
         [](const fs::path &) { flip_byte(kCursor, 6); },
         {"a1+a2", "b1+b2+b3", "c1+c2"},
         "cursor of spool is damaged, ignored: every batch is kept",
         gps_stat::spool_foreign_entries,
         0},
    };
    return cases;
}

TEST_F(SpoolTest, FaultTable)
{
    for (const FaultCase &c : fault_cases()) {
        SCOPED_TRACE(c.name);
#if defined(_WIN32)
        if (c.posix_only) {
            continue; // links need rights that a test under Wine does not have
        }
#endif
        fs::remove_all(kDir);
        fs::remove(kOutside);
        write_bytes(kOutside, kPrecious);
        make_folder();
        if (HasFatalFailure()) {
            return;
        }
        c.tamper(kDir);
        const auto outside_names = names_outside_the_spool();
        const auto outside_time = fs::last_write_time(kOutside);
        const uint64_t counter_before = gps_stat_get(c.counter);
        log.clear();
        {
            gps_spool spool;
            ASSERT_TRUE(spool.open(kDir));
            EXPECT_EQ(drain(spool), c.kept);
            add_unit(spool, {"new"}); // and the spool goes on
            EXPECT_EQ(drain(spool), std::vector<std::string>{"new"});
            add_unit(spool, {"last"});
        }
        if (c.logged == nullptr) {
            EXPECT_FALSE(any_failure_line(log)) << log.lines().front().message;
        } else {
            EXPECT_TRUE(log.contains_text(c.logged))
                << (log.lines().empty() ? "" : log.lines().front().message);
        }
        EXPECT_EQ(stat_delta(c.counter, counter_before), c.count);
        EXPECT_EQ(read_bytes(kOutside), kPrecious);
        EXPECT_EQ(fs::last_write_time(kOutside), outside_time);
        EXPECT_EQ(names_outside_the_spool(), outside_names);
        // What is not the spool's is still there; what the spool wrote last is found again, and a
        // second open of the same folder logs no damage again.
        gps_spool again;
        log.clear();
        ASSERT_TRUE(again.open(kDir));
        const std::vector<std::string> later = drain(again);
        ASSERT_FALSE(later.empty());
        EXPECT_EQ(later.back(), "last");
        EXPECT_FALSE(log.contains_text("half-written"));
    }
}

#if !defined(_WIN32)
// A segment that cannot be read now (here: no descriptor left for it) is kept, not deleted, and
// read again later; its units come out then, before the later ones.
TEST_F(SpoolTest, ASegmentThatCannotBeReadNowIsKeptAndReadAgain)
{
    make_folder();
    ASSERT_FALSE(HasFatalFailure());
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // The lowest free descriptor: the listing (closed again) and then the cursor take it; the
    // next one, for a segment, is past the limit.
    const int lowest = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    gps_spool spool;
    {
        struct rlimit tight = before;
        tight.rlim_cur = static_cast<rlim_t>(lowest + 1);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        const bool opened = spool.open(kDir);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
        ASSERT_TRUE(opened);
    }
    EXPECT_TRUE(log.contains_text("cannot be read now, kept and tried again"));
    EXPECT_TRUE(fs::exists(kSeg1));
    EXPECT_TRUE(fs::exists(kSeg2));
    std::vector<std::string> units;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (units.size() < 2 && std::chrono::steady_clock::now() < until) {
        const std::vector<std::string> got = drain(spool);
        units.insert(units.end(), got.begin(), got.end());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(std::set<std::string>(units.begin(), units.end()),
              (std::set<std::string>{"b1+b2+b3", "c1+c2"}));
}
#endif

} // namespace
