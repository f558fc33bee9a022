// gps-map: logs in to a host as a GPS client, subscribes to the devices it is given (or to every
// recorder of the host's status), and shows them on a page: Leaflet with an offline basemap, a
// table, the out-of-range events, updated by Server-Sent Events; with --history every fix is
// kept for replay and export.
//
// Threads: the link's reader (host_link.h) reads and folds every event; the feed thread sends the
// pages a batch of changes --update-rate times a second and the counters once a second; the
// history's writer (history.h) writes; httplib's workers serve the pages; the main thread waits
// for SIGINT or SIGTERM.
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "assets.h"
#include "fleet.h"
#include "history.h"
#include "host_link.h"
#include "mqtt_source.h"
#include "http_listen.h"
#include "hub.h"
#include "login.h"
#include "map_options.h"
#include "map_server.h"
#include "page_feed.h"
#include "rate_log.h"

namespace {

using namespace gps_map;

// A page that does not read is dropped once this much waits for it (it reconnects).
constexpr size_t PAGE_QUEUE_BYTES = 32u << 20;
constexpr size_t ASSETS_MAX_BYTES = 64u << 20;

std::string read_password(bool *ok)
{
    std::string line;
    *ok = static_cast<bool>(std::getline(std::cin, line));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// A line of standard input without echo when it is a terminal.
std::string ask(const char *prompt, bool tty, bool *ok)
{
    if (!tty) {
        return read_password(ok);
    }
    std::fprintf(stderr, "%s", prompt);
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::string p = read_password(ok);
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
    return p;
}

int passwd(const MapOptions &o)
{
    if (!login_crypto_ready()) {
        std::fprintf(stderr, "gps-map passwd: libsodium cannot start\n");
        return 1;
    }
    if (!valid_user_name(o.passwd_user)) {
        std::fprintf(stderr, "gps-map passwd: a user name is 1 to 64 of letters, digits, '.', '_', '-' and '@'\n");
        return 1;
    }
    const bool tty = isatty(STDIN_FILENO) != 0;
    bool ok = false;
    std::string p = ask("password: ", tty, &ok);
    if (ok && tty) {
        bool again_ok = false;
        if (ask("again: ", tty, &again_ok) != p || !again_ok) {
            std::fprintf(stderr, "gps-map passwd: the two passwords differ; nothing written\n");
            return 1;
        }
    }
    if (!ok || p.size() < 8) {
        std::fprintf(stderr, "gps-map passwd: a password of at least 8 characters on standard input, please\n");
        return 1;
    }
    std::string error;
    if (!write_user(o.users, o.passwd_user, p, &error)) {
        std::fprintf(stderr, "gps-map passwd: %s\n", error.c_str());
        return 1;
    }
    sodium_memzero(p.data(), p.size());
    std::fprintf(stderr, "gps-map passwd: %s set in %s\n", o.passwd_user.c_str(), o.users.c_str());
    return 0;
}

std::string program_dir()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

// The feed's thread: batches at the update rate, the counters once a second.
class FeedThread {
  public:
    FeedThread(PageFeed &feed, MapContext &ctx, EventSource &link, long rate) : feed_(feed), ctx_(ctx), link_(link), rate_(rate)
    {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "map-feed");
            run();
        });
    }
    ~FeedThread()
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    void run()
    {
        const auto period = std::chrono::microseconds(1000000 / rate_);
        auto next = Clock::now() + period;
        auto next_second = Clock::now() + std::chrono::seconds(1);
        uint64_t last_count = link_.events_received();
        std::unique_lock<std::mutex> lock(mu_);
        while (!cv_.wait_until(lock, next, [&] { return stop_; })) {
            lock.unlock();
            auto now = Clock::now();
            feed_.tick(now);
            if (now >= next_second) {
                uint64_t count = link_.events_received();
                ctx_.events_received->store(count);
                ctx_.link_pipe_high->store(link_.pipe_high_water());
                ctx_.events_per_s->store(count - last_count);
                last_count = count;
                feed_.stats(stats_view(ctx_));
                next_second += std::chrono::seconds(1);
                if (next_second < now) {
                    next_second = now + std::chrono::seconds(1);
                }
            }
            next += period;
            if (next < now) {
                next = now + period; // a late turn is not made up for with a burst
            }
            lock.lock();
        }
    }

    PageFeed &feed_;
    MapContext &ctx_;
    EventSource &link_;
    const long rate_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace

int main(int argc, char **argv)
{
    MapOptions opt;
    int rc = parse_map_options(argc, argv, &opt, stdout, stderr);
    if (rc >= 0) {
        return rc;
    }
    if (opt.passwd) {
        return passwd(opt);
    }
    signal(SIGPIPE, SIG_IGN);
    // A file grown past its limit (ulimit -f) fails its write instead of ending the program:
    // the history then counts and logs it, and the map goes on.
    signal(SIGXFSZ, SIG_IGN);
    // SIGINT and SIGTERM are taken by the main thread's wait; every thread started later inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto fail = [](const std::string &why) {
        std::fprintf(stderr, "gps-map: %s\n", why.c_str());
        return 1;
    };

    MapContext ctx;
    std::optional<TileServer> tiles;
    if (!opt.tiles.empty()) {
        std::string why;
        tiles = parse_tile_template(opt.tiles, &why);
        if (!tiles) {
            return fail("--tiles " + opt.tiles + ": " + why);
        }
        tiles->attribution = opt.tiles_attribution;
        tiles->max_zoom = opt.tiles_max_zoom;
        ctx.tiles = tiles;
    }
    Assets assets;
    {
        auto dir = find_assets_dir(opt.assets, program_dir());
        if (!dir) {
            return fail(opt.assets.empty() ? "no assets folder beside the program (assets/) or in ../share/gps-map/assets: "
                                             "give one with --assets DIR"
                                           : "--assets " + opt.assets + ": not a folder");
        }
        std::string why;
        if (!assets.load(*dir, ASSETS_MAX_BYTES, &why)) {
            return fail(why);
        }
        ctx.assets = &assets;
    }
    Users users;
    Sessions sessions(1024, std::chrono::hours(12));
    LoginGate gate;
    if (!opt.users.empty()) {
        std::string why;
        if (!login_crypto_ready()) {
            return fail("libsodium cannot start");
        }
        if (!users.load(opt.users, &why)) {
            return fail("--users: " + why);
        }
        ctx.users = &users;
        ctx.sessions = &sessions;
        ctx.gate = &gate;
    }

    const LinkConfig given = opt.link;
    LinkConfig cfg = opt.link;
    if (!cfg.ctl_socket.empty()) {
        std::string error;
        if (!host_status(cfg.ctl_socket, cfg.connect_timeout, &cfg, &error)) {
            return fail(error);
        }
    }
    drop_repeated_ids(&cfg.subscribe);

    std::unique_ptr<History> history;
    if (!opt.history.empty()) {
        HistoryOptions ho;
        ho.path = opt.history;
        ho.keep_days = opt.keep_days;
        ho.queue_capacity = opt.history_queue;
        history = std::make_unique<History>(ho);
        std::string why;
        if (!history->start(&why)) {
            return fail(why);
        }
        ctx.history = history.get();
        ctx.keep_days = opt.keep_days;
    }

    FleetLimits limits;
    limits.quiet_after = std::chrono::seconds(opt.quiet_after);
    limits.track_points = static_cast<size_t>(opt.track);
    limits.max_devices = static_cast<size_t>(opt.max_devices);
    Fleet fleet(limits);
    Hub hub(static_cast<size_t>(opt.max_pages), PAGE_QUEUE_BYTES);
    LinkState link_state;
    link_state.change([&](LinkView &v) {
        v.host = cfg.host + ":" + cfg.port;
        v.since_ms = wall_ms();
    });
    PageFeed feed(fleet, link_state, hub);
    std::atomic<uint64_t> events_per_s{0}, events_received{0}, link_pipe_high{0};
    ctx.fleet = &fleet;
    ctx.hub = &hub;
    ctx.feed = &feed;
    ctx.link = &link_state;
    ctx.update_rate = opt.update_rate;
    ctx.events_per_s = &events_per_s;
    ctx.events_received = &events_received;
    ctx.link_pipe_high = &link_pipe_high;

    const bool tls = !opt.tls_cert.empty();
    std::unique_ptr<httplib::Server> server;
    if (tls) {
        auto s = std::make_unique<httplib::SSLServer>(opt.tls_cert.c_str(), opt.tls_key.c_str());
        if (!s->is_valid()) {
            return fail("--tls-cert " + opt.tls_cert + " / --tls-key " + opt.tls_key +
                        ": not a certificate and its key in PEM (or not readable)");
        }
        server = std::move(s);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    server->set_tcp_nodelay(true); // each batch goes out as it comes, not held for the next
    // Every page holds one worker while it watches; a few more serve the page, exports and logins.
    size_t workers = static_cast<size_t>(opt.max_pages) + 6;
    server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    add_map_routes(*server, ctx);

    std::string why;
    int bound = gps_web::bind_exclusive(*server, opt.listen_host, opt.listen_port, &why);
    if (bound <= 0) {
        return fail("cannot listen on " + opt.listen_host + ":" + std::to_string(opt.listen_port) + ": " + why);
    }
    std::thread http([&server] { server->listen_after_bind(); });
    std::string shown_host = opt.listen_host.find(':') != std::string::npos ? "[" + opt.listen_host + "]" : opt.listen_host;
    out_line(std::string("{\"listening\":\"") + (tls ? "https" : "http") + "://" + shown_host + ":" +
             std::to_string(bound) + "/\"}");

    // The events: from the host's link, or from a broker every server publishes to.
    std::unique_ptr<EventSource> source;
    if (!opt.mqtt.empty()) {
        auto m = std::make_unique<MqttSource>(MqttConfig{opt.mqtt, opt.mqtt_topics}, fleet, link_state, history.get());
        std::string bad;
        if (!m->init(&bad)) {
            server->stop();
            http.join();
            return fail(bad);
        }
        source = std::move(m);
    } else {
        source = std::make_unique<HostLink>(given, cfg, fleet, link_state, feed, history.get());
    }
    EventSource &link = *source;
    std::thread link_thread([&link] {
        pthread_setname_np(pthread_self(), "map-link");
        link.run();
    });
    {
        FeedThread feeder(feed, ctx, link, opt.update_rate);
        for (;;) {
            int sig = sigwaitinfo(&stop_signals, nullptr);
            if (sig == SIGINT || sig == SIGTERM) {
                break;
            }
        }
        link.stop();
        link_thread.join();
    }
    if (history) {
        history->stop();
    }
    hub.stop();
    server->stop();
    http.join();
    auto fc = fleet.counters();
    auto hc = hub.counters();
    std::string line = "gps-map: stopped; events " + std::to_string(fc.events) + ", out of range " +
                       std::to_string(fc.outrange) + ", refused: devices " + std::to_string(fc.refused_devices) +
                       ", invalid " + std::to_string(fc.invalid_events) + "; pages " + std::to_string(hc.joined) +
                       ", refused " + std::to_string(hc.refused) + ", dropped " + std::to_string(hc.dropped);
    if (history) {
        auto h = history->counters();
        line += "; history: recorded " + std::to_string(h.recorded) + ", dropped " + std::to_string(h.dropped) +
                ", lost to write errors " + std::to_string(h.failed);
    }
    if (ctx.gate != nullptr) {
        auto g = gate.counters();
        line += "; logins " + std::to_string(g.ok) + ", failed " + std::to_string(g.failed) + ", throttled " +
                std::to_string(g.throttled);
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    return 0;
}
