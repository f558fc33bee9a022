// The latency probe under its real threads: recorders' strands recording pushes while link
// sends of several threads sample events and take the matching pushes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "latency_probe.h"

using namespace gps_host;

namespace {

TEST(LatencyProbeConcurrent, PushesAndSampledEventsFromManyThreads)
{
    LatencyProbe p;
    constexpr int RECORDERS = 2, SENDERS = 4, SECONDS = 400;
    std::vector<std::shared_ptr<LatencyProbe::Recent>> recent;
    for (int r = 0; r < RECORDERS; ++r) {
        recent.push_back(p.add_recorder("R" + std::to_string(r)));
    }
    std::vector<std::thread> threads;
    for (int r = 0; r < RECORDERS; ++r) {
        threads.emplace_back([&, r] {
            for (int s = 0; s < SECONDS; ++s) {
                recent[r]->pushed(static_cast<uint32_t>(120000 + s / 60 * 100 + s % 60),
                                  LatencyProbe::Clock::now());
            }
        });
    }
    std::atomic<int64_t> clock{0};
    for (int t = 0; t < SENDERS; ++t) {
        threads.emplace_back([&, t] {
            for (int s = 0; s < SECONDS; ++s) {
                char text[128];
                int n = std::snprintf(text, sizeof(text),
                                      R"({"obj":{"id":"R%d","Time":"2024-05-17 12:%02d:%02d"}})",
                                      t % RECORDERS, s / 60, s % 60);
                // Every call is due: the shared clock moves a sampling interval each time.
                p.event_sent(reinterpret_cast<const uint8_t *>(text), static_cast<size_t>(n),
                             clock.fetch_add(LatencyProbe::SAMPLE_EVERY_NS) + LatencyProbe::SAMPLE_EVERY_NS);
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    LatencyProbe::Snapshot s = p.snapshot();
    uint64_t in_buckets = 0;
    for (uint64_t b : s.buckets) {
        in_buckets += b;
    }
    EXPECT_EQ(in_buckets, s.count);
    EXPECT_LE(s.count, static_cast<uint64_t>(SECONDS * RECORDERS)) << "each push is taken at most once";
    EXPECT_GE(s.sum_seconds, 0.0);
}

} // namespace
