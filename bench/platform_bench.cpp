// Costs of the stand-in on the module's hot paths: a log call whose level is filtered out or
// whose line goes nowhere, a send on one of 8000 live links, building a data package, decoding.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_settings.h"
#include "mp_wire.h"
#include "ms_host.h"
#include "os_support.h"

namespace {
// The links' send operation: it counts the call in the long that ctx points to and leaves the
// bytes alone, so no I/O enters the figures.
int count_send(void *ctx, const uint8_t *, size_t)
{
    ++*static_cast<long *>(ctx);
    return 1;
}

void bm_log_filtered_level(benchmark::State &state)
{
    uint32_t saved = log_get_levels();
    // Every level stays on except 4, the one the loop logs at.
    log_set_levels(LOG_LEVELS_ALL & ~LOG_LEVEL_BIT(4));
    for (auto _ : state) {
        log_debug_ex(4, "gps_nmea.cpp", 120, "field %d of %s: %s", 3, "$GPRMC", "4807.038");
    }
    log_set_levels(saved);
}
BENCHMARK(bm_log_filtered_level)->ThreadRange(1, 4);

void bm_log_discard(benchmark::State &state)
{
    log_set_destination_discard();
    for (auto _ : state) {
        log_debug_ex(2, "gps_forward.cpp", 88, "ms_send_package failed");
    }
    // The destination is shared by the whole process, so it is put back for the benchmarks that
    // follow.
    log_set_destination_stderr();
}
BENCHMARK(bm_log_discard);

// A line formatted in full and handed to a sink that drops it: the cost of a written line.
void bm_log_formatted_to_sink(benchmark::State &state)
{
    log_set_destination_sink([](void *, const log_record *) {}, nullptr);
    for (auto _ : state) {
        log_debug_ex(2, "gps_forward.cpp", 88, "send to %s failed: %d", "platform-7", 3);
    }
    log_set_destination_stderr();
}
BENCHMARK(bm_log_formatted_to_sink);

struct links {
    std::vector<long> counters;
    std::vector<mslink_t *> all;
    // The counters get their full size before a link opens. Each link holds a pointer to its own
    // element, so the vector must not grow afterwards.
    links(int n) : counters(static_cast<size_t>(n))
    {
        static const ms_link_ops ops{count_send};
        for (int i = 0; i < n; ++i) {
            all.push_back(ms_link_open(&ops, &counters[static_cast<size_t>(i)]));
        }
    }
    // Links are released while the counters still exist, since members are destroyed only after
    // this body.
    ~links()
    {
        for (mslink_t *l : all) {
            ms_link_release(l);
        }
    }
};

struct data_package {
    std::vector<uint8_t> buf = std::vector<uint8_t>(65535);
    package pkg{};
    explicit data_package(const std::string &text)
    {
        uint32_t three = 3;
        mp_build_package_send_res(buf.data(), 65535, 130, 2, reinterpret_cast<uint8_t *>(&three), 4, &pkg);
        MpAttrData *a = mp_add_attr(&pkg);
        a->head.type = MP_ATTR_DATA;
        // The length covers the 4-byte attribute head, the text and its terminator: 100 characters
        // give 105.
        a->head.len = static_cast<uint16_t>(text.size() + 5);
        std::memcpy(mp_attr_data(a), text.c_str(), text.size() + 1);
        // Comes last, once the attribute's length and bytes are in place.
        mp_commit_package(&pkg);
    }
};

const std::string kEvent =
    "{\"event\":12,\"host_id\":\"NVR-0001\",\"longitude\":11.516667,\"latitude\":48.1173,"
    "\"speed\":22.4,\"direction\":84.4,\"time\":\"2024-05-01 12:35:19\"}";

void bm_send_package(benchmark::State &state)
{
    static std::unique_ptr<links> all;
    static std::unique_ptr<data_package> pkg;
    // Thread 0 alone builds and frees the shared objects. The library holds all threads at the
    // start and the end of the timed loop, so the others use them only in between.
    if (state.thread_index() == 0) {
        all = std::make_unique<links>(8000);
        pkg = std::make_unique<data_package>(kEvent);
    }
    // With a step of 4 and 997 leaving remainder 1 when divided by 4, threads 0 to 3 start at 0,
    // 997, 1994 and 2991 and keep to remainders 0, 1, 2 and 3. As 8000 is a multiple of 4,
    // wrapping preserves that: each thread cycles through 2000 links, and no two threads write the
    // same counter.
    size_t i = static_cast<size_t>(state.thread_index()) * 997;
    for (auto _ : state) {
        // Threads read their own counters' links: the registry lock is what they share.
        benchmark::DoNotOptimize(ms_send_package(all->all[i % 8000], &pkg->pkg));
        i += 4;
    }
    if (state.thread_index() == 0) {
        all.reset();
        pkg.reset();
    }
}
BENCHMARK(bm_send_package)->ThreadRange(1, 4)->UseRealTime();

void bm_build_data_package(benchmark::State &state)
{
    // Allocated once outside the loop, so the figure covers building the package and not clearing
    // 65535 bytes.
    std::vector<uint8_t> buf(65535);
    for (auto _ : state) {
        package pkg{};
        uint32_t three = 3;
        mp_build_package_send_res(buf.data(), 65535, 130, 2, reinterpret_cast<uint8_t *>(&three), 4, &pkg);
        MpAttrData *a = mp_add_attr(&pkg);
        a->head.type = MP_ATTR_DATA;
        a->head.len = static_cast<uint16_t>(kEvent.size() + 5);
        std::memcpy(mp_attr_data(a), kEvent.c_str(), kEvent.size() + 1);
        benchmark::DoNotOptimize(mp_commit_package(&pkg));
    }
}
BENCHMARK(bm_build_data_package);

void bm_decode(benchmark::State &state)
{
    data_package p(kEvent);
    // Only the bytes the package occupies are copied, so the decoder is given the exact package
    // length and not the whole buffer.
    std::vector<uint8_t> wire(p.buf.begin(), p.buf.begin() + p.pkg.size);
    for (auto _ : state) {
        package d{};
        benchmark::DoNotOptimize(mp_decode(wire.data(), wire.size(), &d));
    }
}
BENCHMARK(bm_decode);
} // namespace

BENCHMARK_MAIN();
