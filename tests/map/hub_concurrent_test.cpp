// The pages' queues under concurrent publishers and watchers: every watcher that reads gets every
// message in order; one that does not read is dropped, not waited for; stop ends every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hub.h"

using gps_map::Hub;

namespace {

gps_map::Message text(const std::string &s)
{
    return std::make_shared<const std::string>(s);
}

TEST(HubConcurrent, ReadingWatchersGetEveryMessageInOrderAndANonReaderIsDropped)
{
    // The longest text is "2:1999", 6 bytes, so a queue holds at most 8 + 6000 * 6 = 36008 bytes
    // of the 96016 allowed. A reader that gets no processor time for a while is therefore not
    // dropped.
    constexpr int PUBLISHERS = 3, PER_PUBLISHER = 2000, READERS = 4;
    // Bounded by bytes: room for everything (each message below 16 bytes).
    Hub hub(READERS + 1, 16 * (PUBLISHERS * PER_PUBLISHER + 1));
    std::vector<Hub::Handle> readers;
    for (int i = 0; i < READERS; ++i) {
        // The readers join before a publisher starts, so none can miss the first messages.
        readers.push_back(hub.join(text("snapshot")));
        ASSERT_TRUE(readers.back());
    }
    Hub small(1, 8 + 7); // the snapshot and seven one-byte messages
    auto idle = small.join(text("snapshot")); // never reads

    // Sized before the threads start; each reader appends to its own element, so no lock is
    // needed, and the checks read them after the joins.
    std::vector<std::vector<std::string>> got(READERS);
    std::vector<std::thread> threads;
    for (int r = 0; r < READERS; ++r) {
        threads.emplace_back([&, r] {
            bool ended = false;
            // A wait that runs out after 50 ms with nothing to read just goes round again; the
            // loop ends when next sets the flag.
            while (!ended) {
                for (auto &m : hub.next(readers[r], std::chrono::milliseconds(50), &ended)) {
                    got[r].push_back(*m);
                }
            }
        });
    }
    std::vector<std::thread> publishers;
    size_t dropped = 0;
    std::mutex dropped_mu;
    for (int p = 0; p < PUBLISHERS; ++p) {
        publishers.emplace_back([&, p] {
            for (int i = 0; i < PER_PUBLISHER; ++i) {
                hub.publish(std::to_string(p) + ":" + std::to_string(i));
                size_t d = small.publish("x");
                std::lock_guard<std::mutex> lock(dropped_mu);
                // Three publishers add to this plain counter, hence the mutex.
                dropped += d;
            }
        });
    }
    for (auto &t : publishers) {
        t.join();
    }
    // Stop comes after the last publish. What is still queued then must reach the readers, or the
    // count of 6001 below would fall short.
    hub.stop();
    for (auto &t : threads) {
        t.join();
    }
    for (int r = 0; r < READERS; ++r) {
        SCOPED_TRACE("reader " + std::to_string(r));
        ASSERT_EQ(got[r].size(), 1u + PUBLISHERS * PER_PUBLISHER);
        EXPECT_EQ(got[r][0], "snapshot") << "the first message comes before any published";
        std::vector<int> next(PUBLISHERS, 0);
        for (size_t i = 1; i < got[r].size(); ++i) {
            // stoi stops at the colon: "2:17" gives publisher 2 here and number 17 below.
            int p = std::stoi(got[r][i]);
            int n = std::stoi(got[r][i].substr(got[r][i].find(':') + 1));
            // Publishers may interleave, so order is checked for each one apart; a lost or
            // repeated number breaks the match.
            EXPECT_EQ(n, next[p]++) << "each publisher's messages in its order";
        }
    }
    // The snapshot and seven "x" fill the 15 bytes; the eighth drops the watcher, and later
    // publishes find nobody left to drop.
    EXPECT_EQ(dropped, 1u) << "the idle watcher is dropped once";
    bool ended = false;
    auto rest = small.next(idle, std::chrono::milliseconds(0), &ended);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(rest.empty()) << "a dropped watcher's queue is let go";
    EXPECT_EQ(small.counters().dropped, 1u);
    EXPECT_EQ(small.counters().watching, 0u);
    EXPECT_EQ(hub.counters().published, static_cast<uint64_t>(PUBLISHERS * PER_PUBLISHER));
}

TEST(HubConcurrent, JoinsBeyondTheLimitAreRefusedAndStopEndsEveryWait)
{
    Hub hub(2, 16);
    auto a = hub.join(text("s")), b = hub.join(text("s"));
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(hub.join(text("s"))) << "max_watchers watch already";
    hub.leave(b);
    auto c = hub.join(text("s"));
    EXPECT_TRUE(c) << "a watcher that left makes room";
    // Starts as true to show that next clears the flag itself.
    bool first_ended = true;
    EXPECT_EQ(hub.next(a, std::chrono::milliseconds(0), &first_ended).size(), 1u);
    EXPECT_FALSE(first_ended);

    std::atomic<int> ended{0};
    std::vector<std::thread> waiters;
    for (const auto &w : {a, c}) {
        waiters.emplace_back([&, w] {
            bool e = false;
            while (!e) {
                // Whether stop comes before or during this wait, it must end it well before the 30
                // seconds are over.
                hub.next(w, std::chrono::seconds(30), &e);
            }
            ended.fetch_add(1);
        });
    }
    hub.stop();
    for (auto &t : waiters) {
        t.join();
    }
    EXPECT_EQ(ended.load(), 2);
    EXPECT_FALSE(hub.join(text("s"))) << "no joins after stop";
    // The third join and the one after stop.
    EXPECT_EQ(hub.counters().refused, 2u);
}

} // namespace
