// Patrol supervision: the windows event by event, and the patrol list the check reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gps_patrol.h"
#include "gps_patrol_state.h"
#include "gps_sender.h"
#include "support/outputs_env.h"

namespace {

constexpr double METERS_PER_DEGREE = 3.141592653589793 * 6371229.0 / 180.0;
constexpr double BASE_LAT = 30.0;
constexpr double BASE_LON = 120.0;

// One fix of a window table: seconds since the previous fix and meters moved north (or a fix at
// exactly 0.0, 0.0).
struct Step {
    int dt;
    double north;
    bool at_origin = false;
};

struct WindowCase {
    const char *legend;
    int outtime;
    int outrange;
    int drift_speed;
    std::vector<Step> steps; // the first one is the device's first fix; its dt is not used
    std::vector<int> events; // indices of the steps that raise an out-of-range event
};

std::vector<Step> repeat(int n, Step step)
{
    return std::vector<Step>(n, step);
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> all{{0, 0.0}};
    for (const auto &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Hops of n + 0.5 meters count n, clear of any rounding of the positions.
constexpr double hop(int counted)
{
    return counted + 0.5;
}

class PatrolWindowTest : public ::testing::TestWithParam<WindowCase> {
  protected:
    // Local time jumps at 02:00 on this date; the fix times (UTC texts) run across 02:00, so a
    // check that read them as local time would see a one-hour step.
    gps_test::ScopedTimeZone tz{"EST5EDT,M3.2.0,M11.1.0"};
};

TEST_P(PatrolWindowTest, EventsAsTheWindowsEnd)
{
    const WindowCase &c = GetParam();
    const std::string config =
        "{\"patrolHosts\":[{\"devId\":\"PATROL1\",\"supervisorTime\":" + std::to_string(c.outtime) +
        ",\"supervisorScope\":" + std::to_string(c.outrange) +
        ",\"driftSpeed\":" + std::to_string(c.drift_speed) + "}]}";
    gps_test::SenderEnv env(config);
    gps_test::BroadcastCapture broadcasts;
    gps_device device{};
    std::snprintf(device.id, sizeof(device.id), "PATROL1");

    int64_t t = gps_test::utc_seconds(2024, 3, 10, 1, 59, 0);
    double lat = BASE_LAT;
    std::vector<int64_t> expected_times;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step &s = c.steps[i];
        if (i > 0) {
            t += s.dt;
        }
        lat += s.north / METERS_PER_DEGREE;
        const std::string text = gps_test::utc_time_text(t);
        const gpsvalue fix = s.at_origin ? gps_test::make_fix(&device, 0.0, 0.0, text.c_str())
                                         : gps_test::make_fix(&device, BASE_LON, lat, text.c_str());
        gps_sender_check_outrange(&fix);
        for (const int e : c.events) {
            if (e == static_cast<int>(i)) {
                expected_times.push_back(t);
            }
        }
    }

    const auto sent = broadcasts.broadcasts();
    ASSERT_EQ(sent.size(), expected_times.size()) << c.legend;
    for (std::size_t k = 0; k < sent.size(); ++k) {
        const std::string expected =
            "{\"event\":96,\"time\":" + std::to_string(static_cast<int32_t>(expected_times[k])) +
            ",\"obj\":{\"id\":\"PATROL1\"}}";
        EXPECT_EQ(sent[k].text, expected) << c.legend << ", event " << k;
        EXPECT_EQ(sent[k].len, expected.size() + 1) << c.legend;
        EXPECT_EQ(sent[k].kind, 1);
        EXPECT_EQ(sent[k].flag, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PatrolWindowTest,
    ::testing::Values(
        WindowCase{"standing still is reported once", 60, 100, 1, join({repeat(18, {10, 0.0})}), {6}},
        WindowCase{"still, then 48 m per window: still counts as standing",
                   60,
                   100,
                   1,
                   join({repeat(6, {10, 0.0}), repeat(12, {10, hop(8)})}),
                   {6}},
        WindowCase{"48 m per window from the start counts as standing",
                   60,
                   100,
                   1,
                   join({repeat(12, {10, hop(8)})}),
                   {6}},
        WindowCase{
            "78 m per window: every window", 60, 100, 1, join({repeat(18, {10, hop(13)})}), {6, 12, 18}},
        WindowCase{"120 m per window: none", 60, 100, 1, join({repeat(18, {10, hop(20)})}), {}},
        WindowCase{
            "hops of 16.7 m count 6 x 16 = 96 m", 60, 100, 1, join({repeat(18, {10, 16.7})}), {6, 12, 18}},
        WindowCase{
            "driftSpeed 0: every short window", 60, 100, 0, join({repeat(18, {10, 0.0})}), {6, 12, 18}},
        WindowCase{"a covered window ends the standing alarm",
                   60,
                   100,
                   1,
                   join({repeat(12, {10, 0.0}), repeat(6, {10, hop(20)}), repeat(6, {10, 0.0})}),
                   {6, 24}},
        WindowCase{"moving too little after standing is reported",
                   60,
                   100,
                   1,
                   join({repeat(6, {10, 0.0}), repeat(6, {10, hop(13)}), repeat(6, {10, 0.0})}),
                   {6, 12, 18}},
        WindowCase{"fixes every 25 s: 75 s windows, nothing carried over",
                   60,
                   100,
                   0,
                   join({repeat(9, {25, 0.0})}),
                   {3, 6, 9}},
        WindowCase{"an earlier fix time shortens the window",
                   60,
                   100,
                   0,
                   join({{{10, 0.0}, {10, 0.0}, {10, 0.0}, {-10, 0.0}}, repeat(4, {10, 0.0})}),
                   {8}},
        WindowCase{"fixes at exactly 0.0, 0.0 leave the device without a previous fix",
                   60,
                   100,
                   0,
                   {{0, 0.0, true},
                    {10, 0.0, true},
                    {10, 0.0, true},
                    {10, 0.0, true},
                    {10, 0.0, true},
                    {10, 0.0},
                    {10, 0.0},
                    {10, 0.0},
                    {10, 0.0},
                    {10, 0.0},
                    {10, 0.0},
                    {10, 0.0}},
                   {11}}),
    [](const ::testing::TestParamInfo<WindowCase> &param_info) {
        return "case" + std::to_string(param_info.index);
    });

TEST(PatrolCheck, DeviceWithoutPatrolRecordIsLoggedEveryFix)
{
    gps_test::SenderEnv env(
        R"({"patrolHosts":[{"devId":"PATROL1","supervisorTime":60,"supervisorScope":100}]})");
    gps_test::LogCapture log;
    gps_test::BroadcastCapture broadcasts;
    gps_device other{};
    std::snprintf(other.id, sizeof(other.id), "PATROL"); // a prefix is no match
    const gpsvalue fix = gps_test::make_fix(&other);
    gps_sender_check_outrange(&fix);
    gps_sender_check_outrange(&fix);
    gps_sender_check_outrange(nullptr);
    // A device that is no patrol device is the common case: logged at the lowest level.
    EXPECT_EQ(log.count(LOG_LEVEL_PROGRESS, "patrol == NULL"), 2);
    EXPECT_EQ(log.count(LOG_LEVEL_FAILURE, "patrol == NULL"), 0);
    EXPECT_EQ(log.count(LOG_LEVEL_FAILURE, "!gpsvalue == NULL"), 1);
    EXPECT_TRUE(broadcasts.broadcasts().empty());
}

TEST(PatrolCheck, FirstOfTwoEntriesWithTheSameIdIsFound)
{
    gps_test::SenderEnv env(R"({"patrolHosts":[
        {"devId":"P","supervisorTime":60,"supervisorScope":100},
        {"devId":"P","supervisorTime":30,"supervisorScope":100}]})");
    os_rwlock_t *lock = gps_sender_patrol_rwlock();
    os_rwlock_rdlock(lock);
    const patrol *found = gps_sender_find_patrol("P");
    EXPECT_NE(found, nullptr); // no ASSERT while the lock is held: it would return holding it
    EXPECT_EQ(found != nullptr ? found->outtime : -1, 60);
    EXPECT_EQ(gps_sender_find_patrol("Q"), nullptr);
    os_rwlock_unlock(lock);
}

// A patrol file of n devices "PT-<i>", each with supervisorTime i + 1, followed by a second entry
// for every third id with supervisorTime 1000 + i, which a lookup must not find.
std::string patrol_file(int n)
{
    std::string hosts;
    auto add = [&](int i, int outtime) {
        hosts += (hosts.empty() ? "" : ",") + std::string("{\"devId\":\"PT-") + std::to_string(i) +
                 "\",\"supervisorTime\":" + std::to_string(outtime) + ",\"supervisorScope\":100000}";
    };
    for (int i = 0; i < n; ++i) {
        add(i, i + 1);
    }
    for (int i = 0; i < n; i += 3) {
        add(i, 1000 + i);
    }
    return "{\"patrolHosts\":[" + hosts + "]}";
}

void wait_for_update()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gps_sender_get_update_status() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(gps_sender_get_update_status(), 0);
}

// Every id of the list in force is found as its first entry; ids of no entry (a prefix, an
// extension, an id of another list) are not.
void expect_lookups(int n, const char *legend)
{
    os_rwlock_rdlock(gps_sender_patrol_rwlock());
    EXPECT_EQ(adt_dlist_size(gps_sender_patrol_list()), static_cast<std::size_t>(n + (n + 2) / 3)) << legend;
    for (int i = 0; i < n; ++i) {
        const std::string id = "PT-" + std::to_string(i);
        const patrol *p = gps_sender_find_patrol(id.c_str());
        if (p == nullptr) { // no ASSERT: it would return with the read side held
            ADD_FAILURE() << legend << ": " << id << " not found";
            continue;
        }
        EXPECT_STREQ(p->id, id.c_str()) << legend;
        EXPECT_EQ(p->outtime, i + 1) << legend << ": the first entry of " << id;
    }
    for (const std::string &id :
         {std::string("PT-"), "PT-" + std::to_string(n), std::string("PT-0 "), std::string("")}) {
        EXPECT_EQ(gps_sender_find_patrol(id.c_str()), nullptr) << legend << ": \"" << id << "\"";
    }
    os_rwlock_unlock(gps_sender_patrol_rwlock());
}

TEST(PatrolCheck, LookupFindsTheFirstEntryOfEveryIdForAnyListLength)
{
    for (const int n : {0, 1, 4096}) {
        const std::string legend = std::to_string(n) + " patrol devices";
        gps_test::SenderEnv env(patrol_file(n));
        expect_lookups(n, legend.c_str());

        // A fix of a device outside the list is logged as before, whatever the list's length.
        gps_test::LogCapture log;
        gps_device other{};
        std::snprintf(other.id, sizeof(other.id), "PT-%d", n);
        const gpsvalue fix = gps_test::make_fix(&other);
        gps_sender_check_outrange(&fix);
        EXPECT_EQ(log.count(LOG_LEVEL_PROGRESS, "patrol == NULL"), 1) << legend;
    }
}

TEST(PatrolCheck, LookupAfterAnUpdateFindsTheNewListOnly)
{
    gps_test::SenderEnv env(patrol_file(100));
    expect_lookups(100, "before the update");
    for (const int n : {4096, 1, 0, 7}) {
        gps_test::write_file(GPS_PATROL_CONFIG_PATH, patrol_file(n));
        ASSERT_EQ(gps_sender_update(), 0);
        wait_for_update();
        expect_lookups(n, ("after an update to " + std::to_string(n)).c_str());
    }
}

// A list changed after it was loaded is walked, so a record added since is found and a node
// without a record is logged as the walk meets it.
TEST(PatrolCheck, ListChangedSinceLoadingIsWalked)
{
    gps_test::SenderEnv env(patrol_file(2));
    gps_test::LogCapture log;
    auto *added = static_cast<patrol *>(std::calloc(1, sizeof(patrol)));
    ASSERT_NE(added, nullptr);
    std::snprintf(added->id, sizeof(added->id), "ADDED");
    added->outtime = 42;
    patrol *none = nullptr;
    os_rwlock_wrlock(gps_sender_patrol_rwlock());
    adt_dlist_t *list = gps_sender_patrol_list();
    adt_dlist_lock(list);
    adt_dlist_add(list, nullptr, &none);
    adt_dlist_add(list, nullptr, &added);
    adt_dlist_unlock(list);
    os_rwlock_unlock(gps_sender_patrol_rwlock());

    os_rwlock_rdlock(gps_sender_patrol_rwlock());
    const patrol *p = gps_sender_find_patrol("ADDED");
    const patrol *second = gps_sender_find_patrol("PT-1");
    const int null_nodes = log.count(LOG_LEVEL_FAILURE, "patrol == NULL");
    os_rwlock_unlock(gps_sender_patrol_rwlock());
    // The records stay valid: nothing replaces the list while the test runs.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->outtime, 42);
    EXPECT_EQ(null_nodes, 1) << "the node without a record";
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->outtime, 2);
}

TEST(PatrolCheck, ConfigurationUpdateStartsEverySupervisionOver)
{
    gps_test::SenderEnv env(
        R"({"patrolHosts":[{"devId":"PATROL1","supervisorTime":60,"supervisorScope":100,"driftSpeed":0}]})");
    gps_test::BroadcastCapture broadcasts;
    gps_device device{};
    std::snprintf(device.id, sizeof(device.id), "PATROL1");
    int64_t t = gps_test::utc_seconds(2024, 5, 17, 8, 0, 0);
    auto check_at = [&](int64_t when) {
        const std::string text = gps_test::utc_time_text(when);
        const gpsvalue fix = gps_test::make_fix(&device, BASE_LON, BASE_LAT, text.c_str());
        gps_sender_check_outrange(&fix);
    };
    for (int i = 0; i < 4; ++i, t += 10) {
        check_at(t); // 30 s of a 60 s window
    }

    gps_test::write_file(
        GPS_PATROL_CONFIG_PATH,
        R"({"patrolHosts":[{"devId":"PATROL1","supervisorTime":30,"supervisorScope":100}]})");
    ASSERT_EQ(gps_sender_update(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (gps_sender_get_update_status() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(gps_sender_get_update_status(), 0);

    // The new record has no previous fix: the first fix only sets it, and its 30 s window ends
    // three fixes later. The old record would have ended its 60 s window at the third fix.
    check_at(t);
    check_at(t + 10);
    check_at(t + 20);
    EXPECT_TRUE(broadcasts.broadcasts().empty());
    check_at(t + 30);
    const auto sent = broadcasts.broadcasts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "{\"event\":96,\"time\":" + std::to_string(static_cast<int32_t>(t + 30)) +
                                ",\"obj\":{\"id\":\"PATROL1\"}}");
}

} // namespace
