// The common functions on the paths that run per fix (the time stamp of the forwarding and the
// upload, the fix-time reading of the patrol check) and the encoders over typical payloads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "base64.h"
#include "crc32.h"
#include "dvr_time.h"

namespace {

void set_zone()
{
    // Pins the zone so that the figures don't depend on the machine's own. POSIX offsets count
    // west of Greenwich, so CET-1 is one hour ahead of UTC, and summer time runs from the last
    // Sunday in March to the last Sunday in October. The 2024-05-17 text below thus falls in
    // summer time, at UTC+2.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // The C library's zone data follows TZ only once this has run, so it must come after setenv.
    tzset();
}

void BM_StampCurrentTime(benchmark::State &state)
{
    set_zone();
    const int len = MIN_STR_TIME_LEN;
    for (auto _ : state) {
        dvr_time t{};
        char text[MIN_STR_TIME_LEN] = {0};
        time_t_to_dvr_time(std::time(nullptr), &t);
        dvr_time_to_str(&t, text, &len);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_StampCurrentTime);

void BM_StrToTimeT(benchmark::State &state)
{
    set_zone();
    for (auto _ : state) {
        benchmark::DoNotOptimize(str_to_time_t("2024-05-17 08:03:09"));
    }
}
BENCHMARK(BM_StrToTimeT);

void BM_Crc32(benchmark::State &state)
{
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc32_calc(data.data(), static_cast<uint32_t>(data.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(4096)->Arg(65536);

void BM_Base64RoundTrip(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> data(n, 0xA5);
    std::vector<char> text(BASE64_ENCODED_SIZE(n));
    // Leaves room for a last group decoded whole: 4096 bytes make 1366 groups, which is 4098
    // bytes.
    std::vector<unsigned char> back(n + 3);
    for (auto _ : state) {
        base64_encode_bin(data.data(), static_cast<int32_t>(n), text.data());
        benchmark::DoNotOptimize(base64_decode_bin(text.data(), back.data()));
    }
    // Counts the payload once per round trip, although it is both encoded and decoded.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64RoundTrip)->Arg(48)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
