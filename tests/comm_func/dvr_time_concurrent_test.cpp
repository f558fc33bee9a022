// The time conversions keep no shared state: threads converting different values at once each
// get their own results.
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dvr_time.h"
#include "support/dvr_time_eq.h"
#include "support/scoped_tz.h"

using namespace comm_func_test;

TEST(DvrTimeConcurrent, ConversionsAreReentrant)
{
    ScopedTz tz(TZ_BERLIN); // set before the threads start: the zone itself is process state
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 2000;

    struct Expected {
        int32_t t;
        dvr_time record;
        char text[MIN_STR_TIME_LEN];
        int32_t as_utc; // the local fields read as UTC

    };
    std::array<Expected, THREADS> expected{};
    for (int i = 0; i < THREADS; ++i) {
        expected[i].t = 1700000000 + i * 9876543; // spread over both halves of the year
        ASSERT_EQ(time_t_to_dvr_time(expected[i].t, &expected[i].record), 1);
        ASSERT_EQ(time_t_to_str(expected[i].t, expected[i].text, MIN_STR_TIME_LEN), 1);
        expected[i].as_utc = utc_dvr_time_to_time_t(&expected[i].record);
    }

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            const Expected &e = expected[i];
            for (int r = 0; r < ROUNDS; ++r) {
                dvr_time rec{};
                char text[MIN_STR_TIME_LEN] = {0};
                const int len = MIN_STR_TIME_LEN;
                if (time_t_to_dvr_time(e.t, &rec) != 1 || !(rec == e.record) ||
                    dvr_time_to_str(&rec, text, &len) != 1 || std::strcmp(text, e.text) != 0 ||
                    str_to_time_t(text) != e.t || utc_dvr_time_to_time_t(&rec) != e.as_utc) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}
