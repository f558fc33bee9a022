// The fix texts' numbers: "%.17g" (the platform fix) and "%.6f" (the position event) of values
// a fix carries, through std::to_chars with a precision and through gps_decimal's integer path.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstddef>
#include <vector>

#include "gps_decimal.h"

namespace {

// Coordinates as the parser makes them (degrees + minutes / 60, both hemispheres), speeds in
// knots, directions and altitudes, in the order a fix holds them.
const std::vector<double> &fix_values()
{
    static const std::vector<double> values = [] {
        std::vector<double> v;
        for (int i = 0; i < 1024; ++i) {
            const double minutes = (i * 37 % 60000) / 1000.0;
            v.push_back((i % 3 ? 1 : -1) * (10 + i % 70 + minutes / 60.0));
            v.push_back((i % 5 ? 1 : -1) * (i % 180 + ((i * 3) % 60 + (i * 91 % 1000) / 1000.0) / 60.0));
            v.push_back(i % 40 + (i % 10) / 10.0);
            v.push_back((i * 13) % 360 + (i % 10) / 10.0);
            v.push_back(i % 4 == 0 ? 0.0 : (i % 900) / 10.0);
        }
        return v;
    }();
    return values;
}

using decimal_text = std::to_chars_result (*)(char *, char *, double);

void BM_Text(benchmark::State &state, decimal_text format)
{
    const std::vector<double> &values = fix_values();
    char out[64];
    std::size_t next = 0;
    for (auto _ : state) {
        const std::to_chars_result r = format(out, out + sizeof out, values[next]);
        benchmark::DoNotOptimize(r.ptr);
        benchmark::ClobberMemory();
        next = next + 1 == values.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

std::to_chars_result general17_to_chars(char *first, char *last, double v)
{
    return std::to_chars(first, last, v, std::chars_format::general, 17);
}

std::to_chars_result fixed6_to_chars(char *first, char *last, double v)
{
    return std::to_chars(first, last, v, std::chars_format::fixed, 6);
}

BENCHMARK_CAPTURE(BM_Text, General17ToChars, general17_to_chars);
BENCHMARK_CAPTURE(BM_Text, General17, gps_decimal_general17);
BENCHMARK_CAPTURE(BM_Text, Fixed6ToChars, fixed6_to_chars);
BENCHMARK_CAPTURE(BM_Text, Fixed6, gps_decimal_fixed6);

} // namespace

BENCHMARK_MAIN();
