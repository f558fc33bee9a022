// Device lookups by identifier: the registry's index against the plain scan in registration
// order, with 1, 64 and 4096 devices registered, for identifiers that are registered (hit) and
// identifiers that are not (miss).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gps_registry.h"

namespace {

// Recorder identifiers share a long prefix, as real ones from one installation do.
std::string device_id(int i, const char *suffix)
{
    char buf[GPS_DEVICE_ID_LEN];
    std::snprintf(buf, sizeof buf, "NVR-3F2A-%06d%s", i, suffix);
    return buf;
}

void fill_registry(int devices)
{
    static const bool mutex_ready = gps_registry_mutex_init() != 0;
    if (!mutex_ready) {
        std::fprintf(stderr, "registry mutex not initialised\n");
        std::abort();
    }
    gps_registry_empty();
    for (int i = 0; i < devices; ++i) {
        if (gps_sender_add_dev(device_id(i, "").c_str()) == nullptr) {
            std::fprintf(stderr, "registration %d failed\n", i);
            std::abort();
        }
    }
}

// The identifiers a run looks up: every registered one in turn (hit), or as many that are not
// registered (miss).
std::vector<std::string> probe_ids(int devices, bool hit)
{
    std::vector<std::string> ids;
    const int n = devices < 64 ? 64 : devices;
    for (int i = 0; i < n; ++i) {
        ids.push_back(hit ? device_id(i % devices, "") : device_id(i, "-X"));
    }
    return ids;
}

template <gps_device *(*Find)(const char *), bool Hit>
void BM_Lookup(benchmark::State &state)
{
    const int devices = static_cast<int>(state.range(0));
    fill_registry(devices);
    const std::vector<std::string> ids = probe_ids(devices, Hit);
    // Check once that the run measures what its name says.
    for (const std::string &id : ids) {
        if ((Find(id.c_str()) != nullptr) != Hit) {
            state.SkipWithError("lookup result differs from the expected hit or miss");
            return;
        }
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Find(ids[i].c_str()));
        if (++i == ids.size()) {
            i = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

#define LOOKUP_BENCH(find, hit, name)                                                              \
    BENCHMARK_TEMPLATE(BM_Lookup, find, hit)->Name(name)->Arg(1)->Arg(64)->Arg(4096)

LOOKUP_BENCH(gps_sender_find_dev, true, "index/hit");
LOOKUP_BENCH(gps_registry_find_linear, true, "scan/hit");
LOOKUP_BENCH(gps_sender_find_dev, false, "index/miss");
LOOKUP_BENCH(gps_registry_find_linear, false, "scan/miss");

BENCHMARK_MAIN();
