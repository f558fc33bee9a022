// The map's history: how fast it records (events handed over by the link's reader, written by
// the writer thread, CPU of the whole process per event) and how long a device's day at 10 Hz
// takes to read back from a day file that other devices share.
//   build/default/bench/map_history_bench [--benchmark_filter=...]
// The files go to $TMPDIR (default /tmp) and are removed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "history.h"
#include "page_feed.h"
#include "utc_time.h"

namespace {

using namespace gps_map;
namespace fs = std::filesystem;

std::string scratch()
{
    const char *t = std::getenv("TMPDIR");
    std::string tmpl = (fs::path(t != nullptr ? t : "/tmp") / "gps-map-bench-XXXXXX").string();
    return mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
}

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

MapEvent position(int device, int64_t rx, int k)
{
    MapEvent e;
    e.kind = MapEvent::Kind::position;
    e.id = "NVR-" + std::to_string(device);
    e.rx_ms = rx;
    e.lat_e6 = 31450000 + device * 1000 + k % 5000;
    e.lon_e6 = 121500000 - k % 7000;
    e.speed_e6 = 12000000 + k % 3000000;
    e.course_e6 = (k * 1000) % 360000000;
    e.status = 1;
    e.has_fix_time_s = true;
    e.fix_time_s = rx / 1000;
    e.event_time = rx / 1000;
    return e;
}

// The design point's events (4096 devices, each at 10 Hz) handed to the history as fast as it
// takes them: events a second, and the process's CPU (reader's hand-over + writer) per event.
void BM_RecordDesignPoint(benchmark::State &state)
{
    const std::string dir = scratch();
    constexpr int DEVICES = 4096;
    const int64_t seconds = state.range(0);
    for (auto _ : state) {
        History h({dir + "/h.db", 0, 1 << 18, std::chrono::milliseconds(500)});
        std::string error;
        if (!h.start(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const int64_t t0 = wall_ms();
        const double cpu0 = cpu_seconds();
        auto w0 = std::chrono::steady_clock::now();
        uint64_t n = 0;
        for (int64_t tick = 0; tick < seconds * 10; ++tick) {
            for (int d = 0; d < DEVICES; ++d) {
                // The bench hands over faster than 41,000 a second: it waits for room, never drops.
                while (!h.record(position(d, t0 + tick * 100 + d / 41, static_cast<int>(tick)))) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                ++n;
            }
        }
        h.stop();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        auto c = h.counters();
        state.counters["events"] = static_cast<double>(n);
        state.counters["recorded"] = static_cast<double>(c.recorded);
        state.counters["events_per_s"] = static_cast<double>(n) / wall;
        state.counters["cpu_us_per_event"] = (cpu_seconds() - cpu0) * 1e6 / static_cast<double>(n);
        state.counters["cores_at_41000_per_s"] = (cpu_seconds() - cpu0) / static_cast<double>(n) * 41000;
        std::error_code ec;
        uintmax_t bytes = 0;
        for (const auto &e : fs::directory_iterator(dir, ec)) {
            bytes += e.is_regular_file() ? e.file_size() : 0;
        }
        state.counters["bytes_per_fix"] = static_cast<double>(bytes) / static_cast<double>(n);
        fs::remove_all(dir, ec);
        fs::create_directories(dir, ec);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_RecordDesignPoint)->Arg(20)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A day at 10 Hz of 8 devices in yesterday's file (6.9 million fixes, written as the writer
// writes them); then one device's whole day read back, as /api/track does.
class DayFile : public benchmark::Fixture {
  public:
    static constexpr int DEVICES = 8;
    static constexpr int64_t FIXES_PER_DEVICE = 864000;

    void SetUp(const benchmark::State &) override
    {
        if (!dir_.empty()) {
            return;
        }
        dir_ = scratch();
        day_ = floor_div(wall_ms(), MS_PER_DAY) * MS_PER_DAY - MS_PER_DAY;
        std::string error;
        auto db = HistoryDb::open_for_writing(dir_ + "/h-" + day_name(day_) + ".db", &error);
        if (!db) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        // Chunks of 50 fixes (5 s at 10 Hz), the devices' chunks interleaved as they come.
        constexpr int64_t PER_CHUNK = 50;
        db->begin(&error);
        for (int64_t c = 0; c < FIXES_PER_DEVICE / PER_CHUNK; ++c) {
            for (int d = 0; d < DEVICES; ++d) {
                std::string data;
                StoredFix prev;
                int64_t t0 = day_ + c * PER_CHUNK * 100 + d;
                for (int64_t k = 0; k < PER_CHUNK; ++k) {
                    MapEvent e = position(d, t0 + k * 100, static_cast<int>(c * PER_CHUNK + k));
                    StoredFix f{e.rx_ms, e.fix_time_s, e.event_time, e.lat_e6, e.lon_e6, e.speed_e6,
                                e.course_e6, e.status, true};
                    encode_fix(&data, prev, f);
                    prev = f;
                }
                db->insert_chunk("NVR-" + std::to_string(d), t0, prev.rx_ms, PER_CHUNK, data, &error);
            }
            if (c % 2000 == 1999) {
                db->commit(&error);
                db->begin(&error);
            }
        }
        for (int d = 0; d < DEVICES; ++d) {
            db->add_to_device("NVR-" + std::to_string(d), day_, day_ + MS_PER_DAY - 1, FIXES_PER_DEVICE, &error);
        }
        db->commit(&error);
    }
    static std::string dir_;
    static int64_t day_;
};
std::string DayFile::dir_;
int64_t DayFile::day_ = 0;

BENCHMARK_DEFINE_F(DayFile, ReadADevicesDay)(benchmark::State &state)
{
    History h({dir_ + "/h.db", 0, 1024, std::chrono::milliseconds(500)}); // reads only: not started
    size_t fixes = 0;
    for (auto _ : state) {
        // On a thread of its own, as gps-map's HTTP workers ask (their allocations come from
        // another arena than the main thread's).
        std::string error;
        bool ok = false;
        std::thread([&] {
            TrackResult t;
            ok = h.track({"NVR-3", day_, day_ + MS_PER_DAY}, &t, &error);
            fixes = t.fixes.size();
            benchmark::DoNotOptimize(t.fixes.data());
            h.give_back(std::move(t.fixes)); // as the export does once sent
        }).join();
        if (!ok) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    state.counters["fixes"] = static_cast<double>(fixes);
    std::error_code ec;
    state.counters["file_mb"] = static_cast<double>(fs::file_size(dir_ + "/h-" + day_name(day_) + ".db", ec)) / 1e6;
}
BENCHMARK_REGISTER_F(DayFile, ReadADevicesDay)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Cleanup {
    ~Cleanup()
    {
        std::error_code ec;
        if (!DayFile::dir_.empty()) {
            fs::remove_all(DayFile::dir_, ec);
        }
    }
} cleanup;

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
