// The patrol check on one thread while configuration updates replace the patrol list on others:
// no check may see a freed record (run under ThreadSanitizer and AddressSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "gps_patrol.h"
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

    constexpr int UPDATES = 20;
    int started = 0;
    bool all_done = true;
    for (int i = 0; i < UPDATES && all_done; ++i) {
        if (gps_sender_update() == 0) {
            ++started;
        }
        all_done = wait_until_update_done(std::chrono::seconds(5));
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

} // namespace
