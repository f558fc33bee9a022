// gps-map: logs in to a host as a GPS client, subscribes to the devices it is given (or to every
// recorder of the host's status), and shows them on one page served on loopback: a map the page
// draws itself, a table, the out-of-range events, updated by Server-Sent Events as fixes come.
// The page fetches nothing but itself and its event stream.
#include <getopt.h>
#include <httplib.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fleet.h"
#include "gps_version.h"
#include "http_listen.h"
#include "hub.h"
#include "map_page.h"
#include "package_json.h"
#include "client_connection.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "8900";
    bool connect_given = false;
    std::string id = "GPS-HOST";
    bool id_given = false;
    std::vector<std::string> subscribe;
    std::string ctl_socket;
    std::string listen_host = "127.0.0.1";
    int listen_port = 8980;
    double connect_timeout = 10.0;
    long quiet_after = 30;
    long track = 30;
    long max_devices = 4096;
    long max_pages = 16;
};

void usage(FILE *to)
{
    std::fprintf(
        to,
        "usage: gps-map [options]\n"
        "  --connect HOST:PORT     the host's link address (default: the one the host's status\n"
        "                          gives with --ctl-socket, else 127.0.0.1:8900)\n"
        "  --id ID                 the server's local id (default: the status's, else GPS-HOST)\n"
        "  --subscribe ID[,ID...]  devices to show (repeatable)\n"
        "  --ctl-socket PATH       also every recorder the host's status lists (its control socket)\n"
        "  --listen ADDR:PORT      where the page is served, on loopback (default 127.0.0.1:8980;\n"
        "                          port 0 picks one)\n"
        "  --quiet-after S         a device with no fix for S seconds is shown as quiet (default 30)\n"
        "  --track N               points of each device's track, its last fix included (default 30)\n"
        "  --max-devices N         devices kept (default 4096); events of more are refused\n"
        "  --max-pages N           pages watching at once (default 16)\n"
        "  --connect-timeout S     keep trying to reach the host for S seconds at start (default 10)\n"
        "  --version               the version, then exit\n"
        "Standard output: {\"listening\":\"http://ADDR:PORT/\"} once the page is served, then a line\n"
        "per change of the link ({\"link\":\"subscribed\",\"devices\":[...]}, ...). The log goes to\n"
        "standard error.\n");
}

void out_line(const std::string &line)
{
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// At most one line per kind of trouble and 10 seconds; the lines left out are counted in the next.
class Log {
  public:
    void line(const std::string &kind, const char *fmt, ...) __attribute__((format(printf, 3, 4)))
    {
        char text[1024];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(mu_);
        Site &s = sites_[kind];
        if (s.written && now - s.last < std::chrono::seconds(10)) {
            ++s.suppressed;
            return;
        }
        if (s.suppressed > 0) {
            std::fprintf(stderr, "gps-map: %s (and %llu more like it)\n", text,
                         static_cast<unsigned long long>(s.suppressed));
        } else {
            std::fprintf(stderr, "gps-map: %s\n", text);
        }
        s.written = true;
        s.last = now;
        s.suppressed = 0;
    }

  private:
    struct Site {
        bool written = false;
        std::chrono::steady_clock::time_point last{};
        uint64_t suppressed = 0;
    };
    std::mutex mu_;
    std::map<std::string, Site> sites_;
};

Log g_log;

json_object *member(json_object *o, const char *key)
{
    json_object *v = nullptr;
    return o != nullptr && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

bool split_address(const std::string &a, std::string *host, std::string *port)
{
    size_t colon = a.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == a.size()) {
        return false;
    }
    *host = a.substr(0, colon);
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
        *host = host->substr(1, host->size() - 2);
    }
    *port = a.substr(colon + 1);
    return true;
}

bool is_loopback(const std::string &host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

bool parse_long(const char *text, long lo, long hi, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

void drop_repeated_ids(std::vector<std::string> *ids)
{
    std::set<std::string> seen;
    std::vector<std::string> unique;
    for (const auto &id : *ids) {
        if (seen.insert(id).second) {
            unique.push_back(id);
        }
    }
    *ids = std::move(unique);
}

// The host's status over its control socket: the link address, the local id, the recorders.
bool host_status(const std::string &path, double timeout_s, Options *opt, std::string *error)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    std::string answer;
    for (;;) {
        try {
            asio::io_context io;
            asio::local::stream_protocol::socket sock(io);
            sock.connect(asio::local::stream_protocol::endpoint(path));
            timeval tv{10, 0};
            ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            asio::write(sock, asio::buffer(std::string("{\"cmd\":\"status\"}\n")));
            asio::streambuf buf(1 << 22);
            size_t n = asio::read_until(sock, buf, '\n');
            answer.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
            break;
        } catch (const std::exception &e) {
            if (std::chrono::steady_clock::now() >= deadline) {
                *error = "no status from the host at " + path + ": " + e.what();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    json_object *o = json_tokener_parse(answer.c_str());
    json_object *status = member(o, "status");
    json_object *recorders = member(status, "recorders");
    if (status == nullptr || recorders == nullptr || !json_object_is_type(recorders, json_type_object)) {
        *error = "the host's status has no recorders: " + answer;
        json_object_put(o);
        return false;
    }
    json_object_object_foreach(recorders, key, val)
    {
        (void)val;
        opt->subscribe.push_back(key);
    }
    json_object *links = member(status, "links");
    if (!opt->connect_given && links != nullptr &&
        !split_address(json_object_get_string(links), &opt->host, &opt->port)) {
        *error = std::string("the host's status names no link address: ") + json_object_get_string(links);
        json_object_put(o);
        return false;
    }
    json_object *local_id = member(status, "local_id");
    if (!opt->id_given && local_id != nullptr) {
        opt->id = json_object_get_string(local_id);
    }
    json_object_put(o);
    return true;
}

// A subscribe command of this many ids of the longest kind (59 characters) stays well inside a package.
constexpr size_t IDS_PER_COMMAND = 500;

// The link to the host, kept up: after a close it logs in again and subscribes again.
class HostLink {
  public:
    // given: the options as given, before the host's status was read; opt: with it.
    HostLink(const Options &given, const Options &opt, gps_map::Fleet &fleet, gps_map::Hub &hub)
        : given_(given), opt_(opt), fleet_(fleet), hub_(hub)
    {
    }

    void run()
    {
        double timeout = opt_.connect_timeout;
        auto backoff = std::chrono::milliseconds(200);
        bool first = true;
        while (!stopping_) {
            if (!first && !given_.ctl_socket.empty()) {
                // A host started again may listen elsewhere or have other recorders.
                Options fresh = given_;
                std::string error;
                if (host_status(given_.ctl_socket, 0.5, &fresh, &error)) {
                    drop_repeated_ids(&fresh.subscribe);
                    opt_ = fresh;
                } else {
                    g_log.line("status", "%s (the link address and devices stay as they were)", error.c_str());
                }
            }
            first = false;
            publish(fleet_.set_link("connecting"));
            auto client = std::make_shared<gps_client::ClientConnection>();
            std::string error;
            if (!client->connect(opt_.host, opt_.port, timeout, 0, &error)) {
                g_log.line("connect", "%s", error.c_str());
                publish(fleet_.set_link("not connected: " + error));
            } else {
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    current_ = client;
                }
                if (!stopping_) {
                    backoff = session(*client);
                }
                std::lock_guard<std::mutex> lock(mu_);
                current_.reset();
            }
            timeout = 1.0; // after the start, one attempt per turn
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, backoff, [&] { return stopping_.load(); });
            backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
        }
    }

    void stop()
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        if (current_) {
            current_->shutdown();
        }
        cv_.notify_all();
    }

  private:
    void publish(const std::string &message)
    {
        size_t dropped = hub_.publish(message);
        if (dropped > 0) {
            g_log.line("dropped", "queue of a page >= max queued: %zu page(s) dropped (they reconnect)", dropped);
        }
    }

    // One connection: returns the delay before the next.
    std::chrono::milliseconds session(gps_client::ClientConnection &client)
    {
        if (!client.send_login(opt_.id, gps_client::LOGIN_GPS)) {
            g_log.line("login", "cannot send the login request");
            return std::chrono::milliseconds(1000);
        }
        bool logged_in = false;
        bool subscribed = false;
        bool rejected = false;
        size_t answers_due = 0;
        bool refused = false;
        auto on_package = [&](const gps_client::Described &d) {
            if (d.kind == gps_client::Kind::reject && !logged_in) {
                json_object *o = json_tokener_parse(d.line.c_str());
                std::string server = member(o, "local_id") ? json_object_get_string(member(o, "local_id")) : "?";
                json_object_put(o);
                std::string why = "login rejected (the server's local id is " + server + ", not " + opt_.id + ")";
                g_log.line("login", "%s", why.c_str());
                publish(fleet_.set_link(why));
                out_line("{\"link\":\"rejected\"}");
                rejected = true;
                return false;
            }
            if (d.kind == gps_client::Kind::accept && !logged_in) {
                logged_in = true;
                if (!client.send_send_request()) {
                    return false;
                }
                publish(fleet_.set_link("logged in"));
                if (opt_.subscribe.empty()) {
                    subscribed = true;
                    publish(fleet_.set_link("logged in, no devices to subscribe to"));
                    return true;
                }
                // In commands that fit a package, however many recorders the host has.
                for (size_t i = 0; i < opt_.subscribe.size(); i += IDS_PER_COMMAND) {
                    size_t n = std::min(IDS_PER_COMMAND, opt_.subscribe.size() - i);
                    std::vector<std::string> ids(opt_.subscribe.begin() + static_cast<long>(i),
                                                 opt_.subscribe.begin() + static_cast<long>(i + n));
                    if (!client.send_ids("subscribe", ids)) {
                        g_log.line("subscribe", "cannot send the subscribe command");
                        return false;
                    }
                    ++answers_due;
                }
                return true;
            }
            if (d.kind == gps_client::Kind::ret && answers_due > 0) {
                json_object *o = json_tokener_parse(d.line.c_str());
                json_object *ret = member(member(o, "data"), "ret");
                int rc = ret != nullptr ? json_object_get_int(ret) : -1;
                json_object_put(o);
                refused = refused || rc != 0;
                if (--answers_due > 0) {
                    return true;
                }
                subscribed = true;
                if (refused) {
                    g_log.line("subscribe", "the subscription was refused: ret %d", rc);
                    publish(fleet_.set_link("subscription refused"));
                    return true;
                }
                publish(fleet_.set_link("subscribed"));
                json_object *line = json_object_new_object();
                json_object_object_add(line, "link", json_object_new_string("subscribed"));
                json_object *ids = json_object_new_array();
                for (const auto &id : opt_.subscribe) {
                    json_object_array_add(ids, json_object_new_string(id.c_str()));
                }
                json_object_object_add(line, "devices", ids);
                out_line(json_object_to_json_string_ext(line, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
                json_object_put(line);
                return true;
            }
            if (d.kind == gps_client::Kind::event || d.kind == gps_client::Kind::broadcast) {
                json_object *o = json_tokener_parse(d.line.c_str());
                json_object *text = member(o, "text");
                std::string data = text != nullptr ? json_object_get_string(text) : "";
                json_object_put(o);
                std::string refusal;
                auto message = fleet_.apply(data, gps_map::Clock::now(), &refusal);
                if (message) {
                    publish(*message);
                } else if (d.kind == gps_client::Kind::event) {
                    g_log.line("event", "event refused: %s", refusal.c_str());
                } else if (!refusal.empty() && refusal != "event is neither 12 nor 96") {
                    g_log.line("broadcast", "broadcast refused: %s", refusal.c_str());
                }
            }
            return true;
        };
        std::string reason;
        auto end = client.read_packages(on_package, &reason);
        if (stopping_) {
            return std::chrono::milliseconds(0);
        }
        if (rejected) {
            return std::chrono::milliseconds(5000);
        }
        if (end == gps_client::ClientConnection::End::broken || end == gps_client::ClientConnection::End::closed) {
            g_log.line("closed", "the link to %s:%s ended: %s", opt_.host.c_str(), opt_.port.c_str(),
                       reason.c_str());
            publish(fleet_.set_link("closed: " + reason));
            out_line("{\"link\":\"closed\"}");
        }
        // A link that got as far as the subscription starts over at once.
        return subscribed ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000);
    }

    const Options given_;
    Options opt_; // the link thread's own
    gps_map::Fleet &fleet_;
    gps_map::Hub &hub_;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<gps_client::ClientConnection> current_;
};

// No resource from anywhere but this server, and no script but the page's own.
const char *const CSP = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                        "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                        "frame-ancestors 'none'";

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    static const option long_options[] = {{"connect", required_argument, nullptr, 'c'},
                                          {"id", required_argument, nullptr, 'i'},
                                          {"subscribe", required_argument, nullptr, 's'},
                                          {"ctl-socket", required_argument, nullptr, 'S'},
                                          {"listen", required_argument, nullptr, 'l'},
                                          {"quiet-after", required_argument, nullptr, 'q'},
                                          {"track", required_argument, nullptr, 't'},
                                          {"max-devices", required_argument, nullptr, 'D'},
                                          {"max-pages", required_argument, nullptr, 'P'},
                                          {"connect-timeout", required_argument, nullptr, 'T'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {"version", no_argument, nullptr, 'V'},
                                          {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        const char *a = optarg != nullptr ? optarg : "";
        bool ok = true;
        switch (c) {
        case 'c':
            ok = split_address(a, &opt.host, &opt.port);
            opt.connect_given = true;
            break;
        case 'i':
            opt.id = a;
            opt.id_given = true;
            break;
        case 's':
            for (auto &id : gps_client::split_ids(a)) {
                opt.subscribe.push_back(id);
            }
            break;
        case 'S':
            opt.ctl_socket = a;
            break;
        case 'l': {
            std::string port;
            long p = 0;
            ok = split_address(a, &opt.listen_host, &port) && parse_long(port.c_str(), 0, 65535, &p);
            opt.listen_port = static_cast<int>(p);
            if (ok && !is_loopback(opt.listen_host)) {
                std::fprintf(stderr, "gps-map: --listen %s: the page is served on loopback only "
                                     "(127.0.0.0/8, ::1, localhost)\n", a);
                return 1;
            }
            break;
        }
        case 'q':
            ok = parse_long(a, 1, 86400, &opt.quiet_after);
            break;
        case 't':
            ok = parse_long(a, 1, 1000, &opt.track);
            break;
        case 'D':
            ok = parse_long(a, 1, 1000000, &opt.max_devices);
            break;
        case 'P':
            ok = parse_long(a, 1, 256, &opt.max_pages);
            break;
        case 'T': {
            char *end = nullptr;
            opt.connect_timeout = std::strtod(a, &end);
            ok = end != a && *end == '\0' && opt.connect_timeout >= 0 && opt.connect_timeout <= 3600;
            break;
        }
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            return gps_print_version("gps-map");
        default:
            usage(stderr);
            return 1;
        }
        if (!ok) {
            const char *name = "?";
            for (const option *o = long_options; o->name != nullptr; ++o) {
                name = o->val == c ? o->name : name;
            }
            std::fprintf(stderr, "gps-map: invalid value for --%s: %s\n", name, a);
            usage(stderr);
            return 1;
        }
    }
    if (optind < argc) {
        usage(stderr);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    // SIGINT and SIGTERM are taken by the main thread's wait; every thread started later inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    const Options given = opt;
    if (!opt.ctl_socket.empty()) {
        std::string error;
        if (!host_status(opt.ctl_socket, opt.connect_timeout, &opt, &error)) {
            std::fprintf(stderr, "gps-map: %s\n", error.c_str());
            return 1;
        }
    }
    drop_repeated_ids(&opt.subscribe);

    gps_map::FleetLimits limits;
    limits.quiet_after = std::chrono::seconds(opt.quiet_after);
    limits.track_points = static_cast<size_t>(opt.track);
    limits.max_devices = static_cast<size_t>(opt.max_devices);
    gps_map::Fleet fleet(limits);
    gps_map::Hub hub(static_cast<size_t>(opt.max_pages), 4096);

    httplib::Server server;
    server.set_tcp_nodelay(true); // each event goes out as it comes, not held for the next
    // Every page holds one worker while it watches; a few more serve the page itself.
    size_t workers = static_cast<size_t>(opt.max_pages) + 4;
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Content-Security-Policy", CSP);
        res.set_header("Cache-Control", "no-store");
        res.set_content(gps_map::MAP_PAGE, "text/html; charset=utf-8");
    });
    server.Get("/state", [&fleet](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(fleet.snapshot(gps_map::Clock::now()), "application/json");
    });
    server.Get("/events", [&fleet, &hub](const httplib::Request &, httplib::Response &res) {
        auto w = hub.join(fleet.snapshot(gps_map::Clock::now()));
        if (!w) {
            g_log.line("pages", "pages watching >= max pages: a page is refused (503)");
            res.status = 503;
            res.set_header("Retry-After", "5");
            res.set_content("too many pages watch this map\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [&hub, w](size_t, httplib::DataSink &sink) {
                bool ended = false;
                auto messages = hub.next(w, std::chrono::seconds(5), &ended);
                std::string out;
                for (const auto &m : messages) {
                    out += "data: " + m + "\n\n";
                }
                if (out.empty() && !ended) {
                    out = ": still here\n\n"; // finds a page that has gone
                }
                if (!out.empty() && !sink.write(out.data(), out.size())) {
                    return false;
                }
                if (ended) {
                    sink.done();
                }
                return true;
            },
            [&hub, w](bool) { hub.leave(w); });
    });

    std::string why;
    int bound = gps_web::bind_exclusive(server, opt.listen_host, opt.listen_port, &why);
    if (bound <= 0) {
        std::fprintf(stderr, "gps-map: cannot listen on %s:%d: %s\n", opt.listen_host.c_str(), opt.listen_port,
                     why.c_str());
        return 1;
    }
    std::thread http([&server] { server.listen_after_bind(); });
    std::string shown_host = opt.listen_host.find(':') != std::string::npos ? "[" + opt.listen_host + "]" : opt.listen_host;
    out_line("{\"listening\":\"http://" + shown_host + ":" + std::to_string(bound) + "/\"}");

    HostLink link(given, opt, fleet, hub);
    std::thread link_thread([&link] { link.run(); });

    // Until SIGINT or SIGTERM: once a second, the devices that have gone quiet.
    for (;;) {
        timespec one_second{1, 0};
        int sig = sigtimedwait(&stop_signals, nullptr, &one_second);
        if (sig == SIGINT || sig == SIGTERM) {
            break;
        }
        for (const auto &m : fleet.sweep(gps_map::Clock::now())) {
            size_t dropped = hub.publish(m);
            if (dropped > 0) {
                g_log.line("dropped", "queue of a page >= max queued: %zu page(s) dropped (they reconnect)", dropped);
            }
        }
    }
    link.stop();
    link_thread.join();
    hub.stop();
    server.stop();
    http.join();
    auto fc = fleet.counters();
    auto hc = hub.counters();
    std::fprintf(stderr,
                 "gps-map: stopped; events %llu, out of range %llu, refused: devices %llu, invalid %llu; "
                 "pages %llu, refused %llu, dropped %llu\n",
                 static_cast<unsigned long long>(fc.events), static_cast<unsigned long long>(fc.outrange),
                 static_cast<unsigned long long>(fc.refused_devices),
                 static_cast<unsigned long long>(fc.invalid_events), static_cast<unsigned long long>(hc.joined),
                 static_cast<unsigned long long>(hc.refused), static_cast<unsigned long long>(hc.dropped));
    return 0;
}
