// The patrol check on one thread while configuration updates replace the patrol list on others:
// no check may see a freed record (run under ThreadSanitizer and AddressSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "gps_patrol.h"
#include "gps_patrol_state.h"
#include "gps_sender.h"
#include "support/outputs_env.h"

namespace {

bool wait_until_update_done(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (gps_sender_get_update_status() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(PatrolConcurrent, ChecksRunSafelyWhileUpdatesReplaceTheList)
{
    // driftSpeed 0 and a device that never moves: every window raises an event.
    const char *config =
        R"({"patrolHosts":[{"devId":"PATROL1","supervisorTime":20,"supervisorScope":100,"driftSpeed":0}]})";
    gps_test::SenderEnv env(config);
    gps_test::BroadcastCapture broadcasts;
    gps_device device{};
    std::snprintf(device.id, sizeof(device.id), "PATROL1");

    std::atomic<bool> stop{false};
    std::atomic<int> checks{0};
    std::thread checker([&] {
        int64_t t = gps_test::utc_seconds(2024, 5, 17, 8, 0, 0);
        while (!stop.load()) {
            const std::string text = gps_test::utc_time_text(t);
            const gpsvalue fix = gps_test::make_fix(&device, 120.0, 30.0, text.c_str());
            gps_sender_check_outrange(&fix);
            t += 10;
            checks.fetch_add(1);
        }
    });

    // Each update starts only once the checker has run since the previous one, so the two
    // interleave even on a machine whose other threads hold the cores.
    const auto checked_since = [&](int before) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (checks.load() <= before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        return checks.load() > before;
    };
    constexpr int UPDATES = 20;
    int started = 0;
    bool all_done = true;
    for (int i = 0; i < UPDATES && all_done; ++i) {
        // (No ASSERT here: the checker must be joined before the test ends.)
        if (!checked_since(checks.load() - 1)) {
            ADD_FAILURE() << "the checker never ran";
            break;
        }
        const int before = checks.load();
        if (gps_sender_update() == 0) {
            ++started;
        }
        all_done = wait_until_update_done(std::chrono::seconds(5));
        EXPECT_TRUE(checked_since(before)) << "no check after update " << i;
    }
    stop.store(true);
    checker.join();

    ASSERT_TRUE(all_done) << "an update did not finish";
    EXPECT_EQ(started, UPDATES);
    EXPECT_GT(checks.load(), 0);
    for (const auto &b : broadcasts.broadcasts()) {
        EXPECT_EQ(b.text.rfind("{\"event\":96,\"time\":", 0), 0u) << b.text;
        EXPECT_TRUE(b.text.ends_with(",\"obj\":{\"id\":\"PATROL1\"}}")) << b.text;
    }

    // The list in force holds the one record read from the file, nothing left of the old lists.
    os_rwlock_t *lock = gps_sender_patrol_rwlock();
    os_rwlock_rdlock(lock);
    EXPECT_EQ(adt_dlist_size(gps_sender_patrol_list()), 1u);
    const patrol *p = gps_sender_find_patrol("PATROL1");
    EXPECT_NE(p, nullptr); // no ASSERT while the lock is held: it would return holding it
    EXPECT_EQ(p != nullptr ? p->outtime : -1, 20);
    os_rwlock_unlock(lock);
}

// Updates alternate between two files whose records differ; a check that paired the list in
// force with the index of another list would find a record that is not in the list.
TEST(PatrolConcurrent, LookupFindsARecordOfTheListInForceDuringUpdates)
{
    const std::string files[] = {
        R"({"patrolHosts":[{"devId":"PATROL1","supervisorTime":20,"supervisorScope":100}]})",
        R"({"patrolHosts":[{"devId":"PATROL2","supervisorTime":1,"supervisorScope":1},
                           {"devId":"PATROL1","supervisorTime":30,"supervisorScope":100}]})"};
    gps_test::SenderEnv env(files[0]);
    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0};
    std::atomic<int> mismatches{0};
    std::thread checker([&] {
        while (!stop.load()) {
            os_rwlock_rdlock(gps_sender_patrol_rwlock());
            adt_dlist_t *list = gps_sender_patrol_list();
            const patrol *found = gps_sender_find_patrol("PATROL1");
            const patrol *in_list = nullptr;
            adt_dlist_lock(list);
            for (adt_dlist_node_t *n = adt_dlist_head(list); n != nullptr && in_list == nullptr;
                 n = adt_dlist_next(n)) {
                const patrol *record = *static_cast<patrol **>(adt_dlist_getdata(n));
                if (std::string_view(record->id) == "PATROL1") {
                    in_list = record;
                }
            }
            adt_dlist_unlock(list);
            os_rwlock_unlock(gps_sender_patrol_rwlock());
            if (found != in_list) {
                mismatches.fetch_add(1);
            }
            lookups.fetch_add(1);
        }
    });

    constexpr int UPDATES = 20;
    bool all_done = true;
    for (int i = 1; i <= UPDATES && all_done; ++i) {
        gps_test::write_file(GPS_PATROL_CONFIG_PATH, files[i % 2]);
        EXPECT_EQ(gps_sender_update(), 0);
        all_done = wait_until_update_done(std::chrono::seconds(5));
    }
    // Lookups also after the last update, so the last list is checked too.
    const int seen = lookups.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lookups.load() < seen + 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop.store(true);
    checker.join();

    ASSERT_TRUE(all_done) << "an update did not finish";
    EXPECT_GT(lookups.load(), seen);
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
