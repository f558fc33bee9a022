// gps-replay: loads the module by path as the platform does, logs one link in as a GPS client,
// subscribes it to a recorder, pushes a capture through the module as that recorder's receiver
// output and prints every package the link receives, one per line.
//
// Threads: the main thread delivers every event and prints; the link's send callback (called
// by the module's threads) only queues the bytes, since a send must never block.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gps_version.h"
#include "log_settings.h"
#include "module_loader.h"
#include "mp_wire.h"
#include "ms_host.h"
#include "nvr_host.h"
#include "push_request.h"
#include "replay_capture.h"
#include "replay_print.h"

namespace {
constexpr uint16_t LOGIN_GPS = 32779;

struct options {
    std::string module = GPS_REPLAY_DEFAULT_MODULE;
    std::string capture;
    std::string device = "NVR-DEMO-01";
    size_t piece = 64;
    double rate = 20;    // sentences per second; 0: as fast as possible
    int drain_ms = 2500; // the worker sleeps up to a second when its queue is empty
    std::string log;     // the module's log file; empty: standard error
};

void usage(FILE *out)
{
    std::fprintf(out,
                 "usage: gps-replay --capture FILE [--piece N] [--rate R] [--device ID] [--module PATH]\n"
                 "                  [--drain-ms MS] [--log FILE]\n"
                 "  --capture FILE  NMEA capture to replay ('#' lines are skipped, lines sent with CR LF)\n"
                 "  --piece N       bytes per pushed piece (default 64)\n"
                 "  --rate R        sentences per second, 0 for as fast as possible (default 20)\n"
                 "  --device ID     the recorder's identifier (default NVR-DEMO-01)\n"
                 "  --module PATH   the module library (default %s)\n"
                 "  --drain-ms MS   how long to wait for output after the capture (default 2500)\n"
                 "  --log FILE      append the module's log to FILE instead of standard error\n",
                 GPS_REPLAY_DEFAULT_MODULE);
}

bool parse_options(int argc, char **argv, options *o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        }
        if (a == "--version") {
            std::exit(gps_print_version("gps-replay"));
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "gps-replay: %s needs a value\n", a.c_str());
            return false;
        }
        std::string v = argv[++i];
        char *end = nullptr;
        if (a == "--capture") {
            o->capture = v;
        } else if (a == "--module") {
            o->module = v;
        } else if (a == "--log") {
            o->log = v;
        } else if (a == "--device") {
            o->device = v;
        } else if (a == "--piece") {
            long n = std::strtol(v.c_str(), &end, 10);
            if (*end != '\0' || n < 1 || n > 4096) {
                std::fprintf(stderr, "gps-replay: --piece must be 1 to 4096\n");
                return false;
            }
            o->piece = static_cast<size_t>(n);
        } else if (a == "--rate") {
            o->rate = std::strtod(v.c_str(), &end);
            if (*end != '\0' || o->rate < 0) {
                std::fprintf(stderr, "gps-replay: --rate must be a number of at least 0\n");
                return false;
            }
        } else if (a == "--drain-ms") {
            long n = std::strtol(v.c_str(), &end, 10);
            if (*end != '\0' || n < 0 || n > 600000) {
                std::fprintf(stderr, "gps-replay: --drain-ms must be 0 to 600000\n");
                return false;
            }
            o->drain_ms = static_cast<int>(n);
        } else {
            std::fprintf(stderr, "gps-replay: unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (o->capture.empty()) {
        std::fprintf(stderr, "gps-replay: --capture is required\n");
        return false;
    }
    if (o->device.size() >= NVR_HOST_ID_LEN) {
        std::fprintf(stderr, "gps-replay: --device must be shorter than %d characters\n", NVR_HOST_ID_LEN);
        return false;
    }
    return true;
}

// What the link receives, queued by the send callback and printed by the main thread.
struct received {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::vector<uint8_t>> packages;

    static int send(void *ctx, const uint8_t *bytes, size_t len)
    {
        auto *r = static_cast<received *>(ctx);
        {
            std::lock_guard<std::mutex> guard(r->mutex);
            r->packages.emplace_back(bytes, bytes + len);
        }
        r->cv.notify_one();
        return 1;
    }

    // Prints what has arrived; with a wait, first waits up to that long for something to arrive.
    void print(std::chrono::milliseconds wait = std::chrono::milliseconds(0))
    {
        std::deque<std::vector<uint8_t>> batch;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait_for(lock, wait, [&] { return !packages.empty(); });
            batch.swap(packages);
        }
        for (const auto &p : batch) {
            std::printf("%s\n", describe_package(p.data(), p.size()).c_str());
        }
        std::fflush(stdout);
    }
};

bool deliver(mslink_t *link, int (*build)(uint8_t *, uint32_t, package *))
{
    std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
    package pkg{};
    return build(buf.data(), static_cast<uint32_t>(buf.size()), &pkg) &&
           ms_link_deliver_read(link, buf.data(), pkg.size) != 0;
}

// Pushes one piece of receiver output for the recorder, as the platform does.
void push_piece(const std::string &piece, nvr_host *host)
{
    gps_host::PushReply reply; // the module answers receiver data with nothing
    ms_deliver_push(gps_host::build_push_request(piece.c_str(), piece.size(), host, &reply).c_str());
}
} // namespace

int main(int argc, char **argv)
{
    options opt;
    if (!parse_options(argc, argv, &opt)) {
        usage(stderr);
        return 2;
    }
    std::vector<std::string> sentences;
    if (!read_capture(opt.capture, &sentences)) {
        std::fprintf(stderr, "gps-replay: cannot read %s\n", opt.capture.c_str());
        return 1;
    }
    if (!opt.log.empty() && !log_set_destination_file(opt.log.c_str())) {
        std::fprintf(stderr, "gps-replay: cannot open the log file %s\n", opt.log.c_str());
        return 1;
    }
    gps_host::ModuleLibrary module;
    std::string error;
    if (!module.load(opt.module, &error)) {
        std::fprintf(stderr, "gps-replay: %s\n", error.c_str());
        return 1;
    }
    if (module.startup() != 1) {
        std::fprintf(stderr, "gps-replay: gps_startup failed\n");
        return 1;
    }

    received rx;
    const ms_link_ops ops{&received::send};
    mslink_t *link = ms_link_open(&ops, &rx);
    char local_id[MS_DEVID_LEN] = {};
    ms_get_local_devid(local_id);
    std::vector<uint8_t> buf(MP_MAX_PACKAGE_LEN);
    package pkg{};
    bool ok = link != nullptr &&
              mp_build_package_login_req(buf.data(), MP_MAX_PACKAGE_LEN, 0, 1, local_id, LOGIN_GPS, &pkg) &&
              ms_link_deliver_read(link, buf.data(), pkg.size);
    ok = ok && deliver(link, [](uint8_t *b, uint32_t n, package *p) {
             return mp_build_package_send_req(b, n, 0, 2, p);
         });
    std::string subscribe = "{\"cmd\":\"subscribe\",\"param\":{\"dev_ids\":[\"" + opt.device + "\"]}}";
    // The module answers a command only when it carries the four routing attributes and a serial.
    ok = ok &&
         mp_build_package_cmd_req(buf.data(), MP_MAX_PACKAGE_LEN, 0, 3, "gps-replay", "", "", "", 1,
                                  subscribe.c_str(), &pkg) &&
         ms_link_deliver_read(link, buf.data(), pkg.size);
    if (!ok) {
        std::fprintf(stderr, "gps-replay: the client link could not be set up\n");
    }
    rx.print();

    auto host = std::make_unique<nvr_host>();
    std::memset(host.get(), 0, sizeof(nvr_host));
    std::memcpy(host->id, opt.device.c_str(), opt.device.size() + 1);
    auto next = std::chrono::steady_clock::now();
    for (const std::string &sentence : sentences) {
        for (size_t at = 0; at < sentence.size(); at += opt.piece) {
            // Pushed as it is: the module skips a JSON object that begins a recorder's piece.
            push_piece(sentence.substr(at, opt.piece), host.get());
        }
        rx.print();
        if (opt.rate > 0) {
            next += std::chrono::microseconds(static_cast<long long>(1e6 / opt.rate));
            std::this_thread::sleep_until(next);
        }
    }
    // The worker drains its queue in batches; give the last fixes time to come out.
    auto drain_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(opt.drain_ms);
    while (std::chrono::steady_clock::now() < drain_end) {
        rx.print(std::chrono::duration_cast<std::chrono::milliseconds>(drain_end -
                                                                       std::chrono::steady_clock::now()));
    }
    ms_link_release(link); // the module sees the close and releases the link's record
    module.cleanup();
    rx.print();
    // ModuleLibrary leaves the library loaded until the process ends: the cleanup leaves the link
    // table and its lock in place for a later start, and unloading would lose them.
    return 0;
}
