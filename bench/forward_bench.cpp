// The worker's cost of forwarding one fix to the platform links: the rate decision, one JSON text
// and one package per fix, sent on 1, 8 and 64 links (interval 0: every fix passes). The links
// discard what they are sent, so the figure is the module's own work plus the service's send.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gps_forward.h"
#include "gps_nmea.h"
#include "gps_registry.h"
#include "ms_host.h"
#include "os_support.h"

namespace {

int discard(void *, const uint8_t *, size_t)
{
    return 1;
}
const ms_link_ops DISCARD_OPS{discard};

gps_device *bench_device()
{
    static gps_device *device = [] {
        if (gps_registry_mutex_init() == 0) {
            std::fprintf(stderr, "registry mutex not initialised\n");
            std::abort();
        }
        gps_registry_empty();
        return gps_sender_add_dev("NVR-3F2A-000001");
    }();
    return device;
}

void BM_ForwardFix(benchmark::State &state)
{
    gps_device *device = bench_device();
    const int count = static_cast<int>(state.range(0));
    std::vector<mslink_t *> links;
    for (int i = 0; i < count; ++i) {
        links.push_back(ms_link_open(&DISCARD_OPS, nullptr));
    }
    gpsvalue fix{};
    fix.device = device;
    fix.longitude = 121.50945;
    fix.latitude = 31.45205;
    std::snprintf(fix.time, sizeof(fix.time), "2024-05-17 08:03:09");
    fix.status = 1;
    fix.speed = 10.5;
    fix.direction = 90.0;
    for (auto _ : state) {
        device->last_upload_time = 0;
        gps_sender_send_to_platform(links.data(), count, &fix);
    }
    state.SetItemsProcessed(state.iterations());
    for (mslink_t *link : links) {
        ms_link_release(link);
    }
}
BENCHMARK(BM_ForwardFix)->Arg(1)->Arg(8)->Arg(64);

} // namespace

BENCHMARK_MAIN();
