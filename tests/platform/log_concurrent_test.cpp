// Lines written from many threads at once arrive whole; multi-part lines do not interleave.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "os_support.h"
#include "test_platform.h"

// Eight threads log 200 lines each, alternating the one-call form with lines built from several
// pieces, and the captured lines are then checked one by one against the expected set.
TEST(LogConcurrent, LinesFromManyThreadsStayWhole)
{
    gps_test::LogCapture capture;
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 2 == 0) {
                    log_debug_ex(2, "t.cpp", t, "thread %d line %d", t, i);
                } else {
                    // The lock is held until log_buf_msg_unlock, which keeps the date and both
                    // pieces together; otherwise another thread's text could land between them.
                    log_buf_lock();
                    log_buf_date();
                    log_buf_msg("thread %d ", t);
                    log_buf_msg_unlock("part %d", i);
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    auto lines = capture.lines();
    // 8 threads times 200 lines give 1600; two merged lines would lower the count.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            if (i % 2 == 0) {
                EXPECT_EQ(capture.count(2, "thread " + std::to_string(t) + " line " + std::to_string(i)), 1);
            } else {
                // Multi-part lines carry no level and are counted under 0.
                EXPECT_EQ(capture.count(0, "thread " + std::to_string(t) + " part " + std::to_string(i)), 1);
            }
        }
    }
}
