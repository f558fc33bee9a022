// The worker's cost per fix at the design point: 4096 registered devices, a few hundred links in
// use of the 8000 slots, one subscriber per device, no platform link, an upload URL without
// "http://" (no upload), an empty patrol list, and the log written to a discarding sink.
// BM_WorkerStages varies that point one stage at a time: the devices that send, the platform
// links (interval 0, each fix to every link), the patrol list, and the log formatted to a sink.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gps_config_file.h"
#include "gps_event.h"
#include "gps_intake.h"
#include "gps_login.h"
#include "gps_module.h"
#include "gps_patrol.h"
#include "gps_registry.h"
#include "gps_sender.h"
#include "gps_worker.h"
#include "log_settings.h"
#include "ms_host.h"
#include "test_platform.h"

namespace {

constexpr int kDevices = MAX_DVR_NUM;
constexpr int kClients = 300;

int discard_send(void *, const uint8_t *, size_t)
{
    return 1;
}
const ms_link_ops kDiscardOps = {discard_send};

std::string device_id(int i)
{
    char id[16];
    std::snprintf(id, sizeof id, "DEV-%04d", i);
    return id;
}

// A realistic item of device i: "$GPRMC" with every field and its checksum.
std::string item_of(int i)
{
    char body[128];
    std::snprintf(body, sizeof body,
                  "GPRMC,%02d%02d%02d.000,A,%02d%02d.%04d,%c,%03d%02d.%04d,%c,%d.%d,%d.%d,170524,,,A", i % 24,
                  i % 60, (i * 7) % 60, 10 + i % 70, i % 60, (i * 37) % 10000, i % 3 ? 'N' : 'S', i % 180,
                  (i * 3) % 60, (i * 91) % 10000, i % 5 ? 'E' : 'W', i % 40, i % 10, (i * 13) % 360, i % 10);
    unsigned sum = 0;
    for (const char *p = body; *p != '\0'; ++p) {
        sum ^= static_cast<unsigned char>(*p);
    }
    char item[GPS_ITEM_LEN];
    std::snprintf(item, sizeof item, "%s,$%s*%02X", device_id(i).c_str(), body, sum);
    return item;
}

// The module started once for every benchmark of this file, at the design point.
class DesignPoint {
  public:
    DesignPoint()
    {
        log_set_destination_discard();
        std::filesystem::create_directories("var/platform");
        std::ofstream("var/platform/gps_config.json") << "{\"url\":\"none://localhost/\",\"interval\":0}";
        ms_set_local_devid("GPS-SERVER");
        if (gps_startup() != 1) {
            std::fprintf(stderr, "gps_startup failed\n");
            std::abort();
        }
        for (int i = 0; i < kDevices; ++i) {
            gps_sender_add_dev(device_id(i).c_str());
            items_.push_back(item_of(i));
        }
        for (int c = 0; c < kClients; ++c) {
            mslink_t *link = ms_link_open(&kDiscardOps, nullptr);
            links_.push_back(link);
            const std::vector<uint8_t> login = gps_test::login_request("GPS-SERVER", MP_LOGIN_GPS);
            ms_link_deliver_read(link, login.data(), login.size());
            std::string ids;
            for (int d = c; d < kDevices; d += kClients) {
                ids += (ids.empty() ? "\"" : ",\"") + device_id(d) + "\"";
            }
            const std::vector<uint8_t> cmd =
                gps_test::cmd_request("{\"cmd\":\"subscribe\",\"param\":{\"dev_ids\":[" + ids + "]}}");
            ms_link_deliver_read(link, cmd.data(), cmd.size());
        }
    }
    ~DesignPoint()
    {
        for (mslink_t *link : links_) {
            ms_link_release(link);
        }
        gps_cleanup();
    }
    const std::vector<std::string> &items() const { return items_; }

    // Puts a patrol list of the first n devices in force, through the configuration update.
    bool set_patrol_list(int n)
    {
        if (n == patrols_) {
            return true;
        }
        std::string hosts;
        for (int i = 0; i < n; ++i) {
            hosts += (i == 0 ? "{\"devId\":\"" : ",{\"devId\":\"") + device_id(i) +
                     "\",\"supervisorTime\":60,\"supervisorScope\":100}";
        }
        std::ofstream(GPS_PATROL_CONFIG_PATH) << "{\"patrolHosts\":[" << hosts << "]}";
        if (gps_sender_update() != 0) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (gps_sender_get_update_status() != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        patrols_ = n;
        return true;
    }

  private:
    gps_test::ScopedWorkDir dir_;
    std::vector<std::string> items_;
    std::vector<mslink_t *> links_;
    int patrols_ = 0;
};

DesignPoint &design_point()
{
    static DesignPoint point;
    return point;
}

// The benchmark's loop: the items of the first `devices` devices through the worker's step, in
// turn, each in a copy (the parse cuts the item at its commas).
void run_items(benchmark::State &state, std::size_t devices)
{
    const std::vector<std::string> &items = design_point().items();
    auto ctx = std::make_unique<gps_worker_ctx>();
    char item[GPS_ITEM_LEN];
    std::size_t next = 0;
    int64_t accepted = 0;
    for (auto _ : state) {
        const std::string &src = items[next];
        next = next + 1 == devices ? 0 : next + 1;
        std::memcpy(item, src.c_str(), src.size() + 1);
        accepted += gps_worker_handle_item(item, ctx.get());
    }
    if (accepted != static_cast<int64_t>(state.iterations())) {
        state.SkipWithError("an item was refused");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_WorkerPerFix(benchmark::State &state)
{
    run_items(state, design_point().items().size());
}
BENCHMARK(BM_WorkerPerFix);

// Platform links logged in for the benchmark's life; their packages are discarded.
class PlatformLinks {
  public:
    explicit PlatformLinks(int count)
    {
        const std::vector<uint8_t> login = gps_test::login_request("GPS-SERVER", MP_LOGIN_PLATFORM);
        for (int i = 0; i < count; ++i) {
            mslink_t *link = ms_link_open(&kDiscardOps, nullptr);
            ms_link_deliver_read(link, login.data(), login.size());
            links_.push_back(link);
        }
    }
    ~PlatformLinks()
    {
        for (mslink_t *link : links_) {
            ms_link_release(link);
        }
    }
    PlatformLinks(const PlatformLinks &) = delete;
    PlatformLinks &operator=(const PlatformLinks &) = delete;

  private:
    std::vector<mslink_t *> links_;
};

// Every line formatted as for a destination, then dropped: what the log costs the worker.
void format_and_drop(void *ctx, const log_record *record)
{
    benchmark::DoNotOptimize(ctx);
    benchmark::DoNotOptimize(record->text);
}

class LogToSink {
  public:
    explicit LogToSink(bool on) : on_(on)
    {
        if (on_) {
            log_set_destination_sink(format_and_drop, nullptr);
        }
    }
    ~LogToSink()
    {
        if (on_) {
            log_set_destination_discard();
        }
    }
    LogToSink(const LogToSink &) = delete;
    LogToSink &operator=(const LogToSink &) = delete;

  private:
    bool on_;
};

// A GPS web server on loopback for the upload cases: every post is answered 200 at once.
class LocalWebServer {
  public:
    LocalWebServer()
    {
        server_.Post(".*", [](const httplib::Request &, httplib::Response &res) { res.set_content("OK", "text/plain"); });
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~LocalWebServer()
    {
        server_.stop();
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/GPS/jsp/"; }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// The upload on towards the local server for the benchmark's life (with no platform link the
// worker hands every fix to the uploader), then off again.
class UploadOn {
  public:
    explicit UploadOn(bool on) : on_(on)
    {
        if (on_) {
            server_ = std::make_unique<LocalWebServer>();
            set("{\"url\":\"" + server_->base_url() + "\",\"interval\":0}");
        }
    }
    ~UploadOn()
    {
        if (on_) {
            set("{\"url\":\"none://localhost/\",\"interval\":0}");
        }
    }
    UploadOn(const UploadOn &) = delete;
    UploadOn &operator=(const UploadOn &) = delete;

  private:
    static void set(const std::string &param)
    {
        char reply[32] = {};
        int32_t size = 0;
        gps_sender_set_config(param.c_str(), reply, &size, sizeof reply);
    }
    bool on_;
    std::unique_ptr<LocalWebServer> server_;
};

// Arguments: devices sending (fixes cycle over the first n), platform links, patrol devices
// (the first n devices), 1 for the log formatted to a sink, 1 for the upload on (no platform
// link then).
void BM_WorkerStages(benchmark::State &state)
{
    DesignPoint &point = design_point();
    UploadOn upload(state.range(4) != 0);
    const auto devices = static_cast<std::size_t>(state.range(0));
    if (!point.set_patrol_list(static_cast<int>(state.range(2)))) {
        state.SkipWithError("the patrol list was not replaced");
        return;
    }
    PlatformLinks platform(static_cast<int>(state.range(1)));
    LogToSink sink(state.range(3) != 0);
    run_items(state, devices);
}
BENCHMARK(BM_WorkerStages)
    ->ArgNames({"devices", "platform", "patrols", "sink", "upload"})
    // The design point, with the log discarded and formatted.
    ->Args({kDevices, 0, 0, 0, 0})
    ->Args({kDevices, 0, 0, 1, 0})
    // One stage at a time.
    ->Args({1, 0, 0, 1, 0})
    ->Args({64, 0, 0, 1, 0})
    ->Args({kDevices, 1, 0, 1, 0})
    ->Args({kDevices, 8, 0, 1, 0})
    ->Args({kDevices, 0, 100, 1, 0})
    ->Args({kDevices, 0, kDevices, 1, 0})
    ->Args({kDevices, 0, 0, 1, 1})
    // Every stage on: the platform links, or the upload in their place.
    ->Args({64, 8, kDevices, 1, 0})
    ->Args({kDevices, 8, kDevices, 1, 0})
    ->Args({kDevices, 0, kDevices, 1, 1});

// The same fixes through the stages one by one, to show where the time goes.
void BM_StageParseAndConvert(benchmark::State &state)
{
    const std::vector<std::string> &items = design_point().items();
    strctgps rec{};
    gpsvalue fix{};
    char item[GPS_ITEM_LEN];
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string &src = items[next];
        next = next + 1 == items.size() ? 0 : next + 1;
        std::memcpy(item, src.c_str(), src.size() + 1);
        gps_worker_take_fix(item, &rec, &fix);
        benchmark::DoNotOptimize(fix);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StageParseAndConvert);

void BM_StageBroadcast(benchmark::State &state)
{
    const std::vector<std::string> &items = design_point().items();
    std::vector<gpsvalue> fixes(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        strctgps rec{};
        std::string copy = items[i];
        gps_worker_take_fix(copy.data(), &rec, &fixes[i]);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        gps_sender_broadcast(&fixes[next]);
        next = next + 1 == fixes.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StageBroadcast);

void BM_StageEventText(benchmark::State &state)
{
    gps_device device{};
    std::strcpy(device.id, "DEV-1234");
    gpsvalue fix{&device, 121.509450, -31.452050, "2024-05-17 08:03:09", 1, 10.5, 90.0, 0.0};
    char out[4096];
    int64_t now = 1715932989;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gps_format_data_event(out, sizeof out, &fix, ++now));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StageEventText);

// The same text through snprintf, the cost the event text avoids.
void BM_EventTextSnprintf(benchmark::State &state)
{
    char out[4096];
    int64_t now = 1715932989;
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(out, sizeof out,
                                               "{\"event\":%d,\"time\":%d,\"obj\":{\"id\":\"%s\",\"Lon\":%f,"
                                               "\"Lat\":%f,\"Status\":%d,\"Speed\":%f,"
                                               "\"Direction\":%f,\"Time\":\"%s\"},\"param\":\"0\"}",
                                               12, static_cast<int>(++now), "DEV-1234", 121.509450,
                                               -31.452050, 1, 10.5, 90.0, "2024-05-17 08:03:09"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventTextSnprintf);

// The patrol check alone, for the last device of the list (a walk's worst case) or, with no
// list, a device outside it; the log discarded.
void BM_StagePatrolCheck(benchmark::State &state)
{
    DesignPoint &point = design_point();
    const int patrols = static_cast<int>(state.range(0));
    if (!point.set_patrol_list(patrols)) {
        state.SkipWithError("the patrol list was not replaced");
        return;
    }
    std::string item = point.items()[patrols > 0 ? patrols - 1 : 0];
    strctgps rec{};
    gpsvalue fix{};
    gps_worker_take_fix(item.data(), &rec, &fix);
    for (auto _ : state) {
        gps_sender_check_outrange(&fix);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StagePatrolCheck)->ArgName("patrols")->Arg(0)->Arg(1)->Arg(100)->Arg(kDevices);

void BM_StagePlatformLinks(benchmark::State &state)
{
    design_point();
    static mslink_t *links[MAX_LINK_NUM];
    for (auto _ : state) {
        benchmark::DoNotOptimize(gps_link_platform_links(links, MAX_LINK_NUM));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StagePlatformLinks);

} // namespace

BENCHMARK_MAIN();
