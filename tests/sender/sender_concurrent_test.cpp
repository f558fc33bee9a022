// The sender under concurrency: a stop while the worker is busy and pushes and an update are
// still coming in, and the settings snapshot read while commands replace it. Run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gps_config_file.h"
#include "gps_intake.h"
#include "gps_module.h"
#include "gps_patrol_state.h"
#include "gps_registry.h"
#include "gps_sender.h"
#include "gps_settings.h"
#include "gps_stats.h"
#include "gps_worker.h"
#include "support/sender_module.h"
#include "support/sender_support.h"
#include "wait_until.h"

using namespace sender_test;

namespace {

const std::string kSentence = "$GPRMC,080309.000,A,3127.1234,N,12130.5678,E,10.5,90.0,170524,,,A*6A\r\n";

class SenderConcurrentTest : public SenderModuleTest {};

// Recorders pushing straight to the intake, past the message service: their pushes go on during
// the stop, while the module's handler is already unbound. Bursts keep the worker busy without
// passing the queue limit, beyond which the backlog would be dropped.
class Producers {
  public:
    explicit Producers(int count)
    {
        for (int t = 0; t < count; ++t) {
            threads_.emplace_back([this, t] {
                auto host = make_host("BUSY-" + std::to_string(t));
                while (!stop_.load()) {
                    for (int i = 0; i < 50; ++i) {
                        gps_sender_push_data(host.get(), kSentence.data(),
                                             static_cast<int32_t>(kSentence.size()));
                    }
                    pushes_.fetch_add(50);
                    os_sleep(20);
                }
            });
        }
    }
    ~Producers() { join(); }
    long pushes() const { return pushes_.load(); }
    void join()
    {
        stop_ = true;
        for (auto &t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> pushes_{0};
    std::vector<std::thread> threads_;
};

TEST_F(SenderConcurrentTest, StopWhileTheWorkerIsBusy)
{
    auto link = device_link("BUSY-0");
    Producers producers(3);
    ASSERT_TRUE(link->wait_for_sent(200, std::chrono::seconds(30)));
    gps_sender_update(); // an update thread may still be running at the stop
    gps_cleanup();
    EXPECT_FALSE(gps_worker_in_loop());
    EXPECT_EQ(gps_sender_patrol_list(), nullptr);
    EXPECT_EQ(gps_sender_get_update_status(), 0);
    const long at_stop = producers.pushes();
    while (producers.pushes() < at_stop + 300) {
        std::this_thread::yield(); // pushes after the stop are ignored
    }
    EXPECT_EQ(gps_intake_pending(), 0u);
    producers.join();

    // The sender starts again and works.
    ASSERT_EQ(gps_startup(), 1);
    auto again = device_link("AGAIN");
    auto host = make_host("AGAIN");
    push_pieces(host.get(), kSentence, 512);
    EXPECT_TRUE(again->wait_for_sent(1, std::chrono::seconds(30)));
}

using gps_test::wait_until;

// A stop that meets a thread inside the sender returns only once that thread is done, and
// releases nothing before: the worker held in the patrol check of a fix, and an update thread
// held before its replacement of the patrol list, each by the test holding the patrol lock.
TEST_F(SenderConcurrentTest, StopWaitsForTheThreadsInsideTheSender)
{
    for (const bool worker : {true, false}) {
        SCOPED_TRACE(worker ? "worker in a patrol check" : "update thread");
        if (!gps_sender_is_running()) {
            ASSERT_EQ(gps_startup(), 1);
        }
        os_rwlock_t *patrol_lock = gps_sender_patrol_rwlock();
        ASSERT_NE(patrol_lock, nullptr);
        std::future<void> stopped; // ends after the lock below is released
        HeldLock held(patrol_lock, worker);
        if (worker) {
            auto host = make_host("HELD");
            push_pieces(host.get(), kSentence, 512);
            // Registered by the parse: the worker is past its last look at the running flag
            // before the patrol check, where it now waits.
            ASSERT_TRUE(
                wait_until([] { return gps_sender_find_dev("HELD") != nullptr; }, std::chrono::seconds(20)));
        } else {
            ASSERT_EQ(gps_sender_update(), 0);
        }
        stopped = std::async(std::launch::async, [] { gps_cleanup(); });
        ASSERT_TRUE(wait_until([] { return !gps_sender_is_running(); }, std::chrono::seconds(20)));
        EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        EXPECT_EQ(gps_sender_patrol_rwlock(), patrol_lock);
        EXPECT_NE(gps_sender_patrol_list(), nullptr);
        held.release();
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_FALSE(gps_worker_in_loop());
        EXPECT_EQ(gps_sender_get_update_status(), 0);
        EXPECT_EQ(gps_sender_patrol_list(), nullptr);
    }
}

TEST_F(SenderConcurrentTest, TheSettingsAreReadAsOneSnapshot)
{
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i) {
            char reply[16];
            int32_t size = 0;
            gps_sender_set_config(i % 2 ? "{\"url\":\"http://odd.example\",\"interval\":1}"
                                        : "{\"url\":\"http://even.example/\",\"interval\":2}",
                                  reply, &size, sizeof reply);
        }
        stop = true;
    });
    long reads = 0;
    while (!stop.load()) {
        gps_upload_settings s{};
        gps_sender_settings(&s);
        if (std::strcmp(s.url, "http://odd.example/AddGPSInfo.jsp") == 0) {
            ASSERT_EQ(s.interval, 1);
        } else if (std::strcmp(s.url, "http://even.example/AddGPSInfo.jsp") == 0) {
            ASSERT_EQ(s.interval, 2);
        }
        ++reads;
        std::this_thread::yield();
    }
    writer.join();
    EXPECT_GT(reads, 0);
}

} // namespace

namespace {

// Settings with the upload on towards a loopback port where nothing listens: every batch is
// spooled and retried while the fixes stream in.
class SenderUploadConcurrentTest : public SenderModuleTest {
  protected:
    std::string config_text() const override { return "{\"url\":\"http://127.0.0.1:9/GPS/\",\"interval\":0}"; }
};

// Recorders on several threads, the worker and the uploader together: every item pushed becomes
// an event and a fix handed to the upload, and the counters add up.
TEST_F(SenderUploadConcurrentTest, ProducersWorkerAndUploaderLoseNothing)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 1500;
    std::vector<std::unique_ptr<gps_test::TestLink>> links;
    for (int t = 0; t < kThreads; ++t) {
        links.push_back(device_link("CONC-" + std::to_string(t)));
    }
    const uint64_t pushed_before = gps_stat_get(gps_stat::items_pushed);
    const uint64_t uploaded_before = gps_stat_get(gps_stat::fixes_uploaded);
    const uint64_t events_before = gps_stat_get(gps_stat::events_sent);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            auto host = make_host("CONC-" + std::to_string(t));
            for (int i = 0; i < kEach; ++i) {
                push_pieces(host.get(), kSentence, 512);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (auto &link : links) {
        ASSERT_TRUE(link->wait_for_sent(kEach, std::chrono::seconds(60)));
    }
    // The worker counts an event once its links have it: the last count may follow the last send.
    const auto counted = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gps_stat_get(gps_stat::events_sent) - events_before < uint64_t{kThreads * kEach} &&
           std::chrono::steady_clock::now() < counted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(gps_stat_get(gps_stat::items_pushed) - pushed_before, uint64_t{kThreads * kEach});
    EXPECT_EQ(gps_stat_get(gps_stat::events_sent) - events_before, uint64_t{kThreads * kEach});
    EXPECT_EQ(gps_stat_get(gps_stat::fixes_uploaded) - uploaded_before, uint64_t{kThreads * kEach});
    EXPECT_EQ(gps_stat_get(gps_stat::items_dropped_queue_full), 0u);
    EXPECT_EQ(gps_stat_get(gps_stat::upload_fixes_dropped), 0u);
}

} // namespace
