// The host's I/O threads: a context per thread, given out in turn; the watchdog's probe of all
// of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "io_pool.h"
#include "wait_until.h"

using namespace gps_host;

namespace {

// The thread that runs a task posted to ctx.
std::thread::id runner_of(asio::io_context &ctx)
{
    std::promise<std::thread::id> ran;
    asio::post(ctx, [&ran] { ran.set_value(std::this_thread::get_id()); });
    return ran.get_future().get();
}

TEST(IoPoolTest, EachContextRunsOnAThreadOfItsOwnAndTheyAreGivenOutInTurn)
{
    IoPool pool(3);
    pool.start();
    ASSERT_EQ(pool.size(), 3u);
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < pool.size(); ++i) {
        const std::thread::id t = runner_of(pool.at(i));
        EXPECT_NE(t, std::this_thread::get_id());
        EXPECT_EQ(runner_of(pool.at(i)), t) << "context " << i << " moved to another thread";
        threads.insert(t);
    }
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(&pool.first(), &pool.at(0));
    EXPECT_EQ(&pool.last(), &pool.at(2));
    // next() from several threads at once still deals them evenly.
    std::mutex mu;
    std::vector<asio::io_context *> dealt;
    std::vector<std::thread> takers;
    for (int t = 0; t < 3; ++t) {
        takers.emplace_back([&] {
            for (int k = 0; k < 100; ++k) {
                asio::io_context *c = &pool.next();
                std::lock_guard<std::mutex> lock(mu);
                dealt.push_back(c);
            }
        });
    }
    for (auto &t : takers) {
        t.join();
    }
    for (size_t i = 0; i < pool.size(); ++i) {
        EXPECT_EQ(std::count(dealt.begin(), dealt.end(), &pool.at(i)), 100) << "context " << i;
    }
    pool.stop();
    EXPECT_TRUE(pool.at(0).stopped());
}

TEST(IoPoolTest, NoThreadAskedForMeansOneAndAStopWaitsForTheTaskUnderWay)
{
    IoPool pool(0);
    ASSERT_EQ(pool.size(), 1u);
    pool.start();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    asio::post(pool.first(), [&] {
        started = true;
        released.wait();
        finished = true;
    });
    ASSERT_TRUE(gps_test::wait_until([&] { return started.load(); }));
    std::thread stopper([&] { pool.stop(); });
    release.set_value();
    stopper.join();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(pool.first().stopped());
}

TEST(IoPoolTest, TheProbeAnswersOnlyOnceEveryThreadHasTakenItsTask)
{
    IoPool pool(3);
    pool.start();
    IoProbe probe(pool);
    EXPECT_FALSE(probe.answered_and_post_again()); // the first round only posts
    ASSERT_TRUE(gps_test::wait_until([&] { return probe.answered_and_post_again(); }));

    // One thread stuck: no answer however often it is asked, until it goes on.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stuck{false};
    asio::post(pool.at(1), [&] {
        stuck = true;
        released.wait();
    });
    ASSERT_TRUE(gps_test::wait_until([&] { return stuck.load(); }));
    // The round posted before the thread got stuck was taken on its context before the stuck
    // task and answers once the others have taken theirs; the round that answer posts cannot.
    ASSERT_TRUE(gps_test::wait_until([&] { return probe.answered_and_post_again(); }));
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(probe.answered_and_post_again());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    release.set_value();
    EXPECT_TRUE(gps_test::wait_until([&] { return probe.answered_and_post_again(); }));
    pool.stop();
}

} // namespace
