// Parse and conversion alone, on the RMC sentences of the real receiver captures; and the
// producer side's sentence assembly over the captures' byte streams.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gps_assembly.h"
#include "gps_intake.h"
#include "gps_nmea.h"
#include "gps_registry.h"
#include "gps_worker.h"
#include "log_settings.h"

namespace {

// Every capture as one stream with CR LF line ends ("#" comment lines left out).
std::string capture_streams()
{
    std::vector<std::filesystem::path> paths;
    for (const auto &entry : std::filesystem::directory_iterator(GPS_DATA_DIR "/nmea")) {
        if (entry.path().extension() == ".log") {
            paths.push_back(entry.path());
        }
    }
    // Directory iteration has no specified order; sorting gives every run over the same captures
    // the same stream.
    std::sort(paths.begin(), paths.end());
    std::string all;
    for (const auto &path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            // getline leaves the CR of a CR LF file in place. Without this step such lines would
            // end in CR CR LF once the line end is added below.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!line.empty() && line[0] != '#') {
                all += line + "\r\n";
            }
        }
    }
    return all;
}

// Callback for gps_assemble, with the item vector as ctx. It puts a device identifier and a comma
// before the sentence, the form the worker's parse takes, and copies the text because the host
// does not outlive the Captures constructor.
void collect(nvr_host *host, void *ctx)
{
    static_cast<std::vector<std::string> *>(ctx)->push_back(std::string("NVR01,") + host->assembly);
}

struct Captures {
    std::string stream;
    std::vector<std::string> items;
    Captures()
    {
        log_set_destination_discard();
        stream = capture_streams();
        auto host = std::make_unique<nvr_host>();
        // A zeroed host holds no partial sentence, so assembly starts at the first byte of the
        // stream.
        std::memset(host.get(), 0, sizeof(nvr_host));
        gps_assemble(host.get(), stream.data(), stream.size(), collect, &items);
        gps_registry_mutex_init();
        gps_registry_empty();
    }
};

// Built on the first call and then shared. Both benchmarks call it before their timed loop, so
// reading and assembling the files isn't measured.
const Captures &captures()
{
    static Captures c;
    return c;
}

void BM_ParseAndConvertCaptures(benchmark::State &state)
{
    const std::vector<std::string> &items = captures().items;
    strctgps rec{};
    gpsvalue fix{};
    char item[GPS_ITEM_LEN];
    std::size_t next = 0;
    int64_t accepted = 0;
    for (auto _ : state) {
        const std::string &src = items[next];
        next = next + 1 == items.size() ? 0 : next + 1;
        // Parsing alters the item, so each pass works on a fresh copy, terminator included. The
        // copy is part of the measured time. An item and its terminator must fit in GPS_ITEM_LEN.
        std::memcpy(item, src.c_str(), src.size() + 1);
        if (gps_worker_take_fix(item, &rec, &fix)) {
            ++accepted;
        }
        benchmark::DoNotOptimize(fix);
    }
    state.counters["accepted_share"] =
        static_cast<double>(accepted) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndConvertCaptures);

void BM_AssembleCaptureStream(benchmark::State &state)
{
    const std::string &stream = captures().stream;
    const auto piece = static_cast<std::size_t>(state.range(0));
    // One host serves all pieces and passes, as a sentence cut by a piece boundary is completed
    // from what the host kept. The stream ends in CR LF, so a new pass doesn't continue an old
    // sentence.
    auto host = std::make_unique<nvr_host>();
    std::memset(host.get(), 0, sizeof(nvr_host));
    int64_t sentences = 0;
    auto count = [](nvr_host *, void *ctx) { ++*static_cast<int64_t *>(ctx); };
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            // The last piece may be short: a stream of 1000 bytes in pieces of 511 goes in as 511
            // and 489.
            gps_assemble(host.get(), stream.data() + at, std::min(piece, stream.size() - at), count,
                         &sentences);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["sentences"] = static_cast<double>(sentences) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AssembleCaptureStream)->Arg(64)->Arg(511);

} // namespace

BENCHMARK_MAIN();
