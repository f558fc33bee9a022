#include "metrics.h"

#include <httplib.h>
#include <json-c/json.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "gps_version.h"
#include "host_log.h"

namespace gps_host {

namespace {

// The members of the module's statistics that are levels rather than counts since start (the
// upload spool's, docs/outputs.md); every other member is exported as a counter.
constexpr const char *MODULE_GAUGES[] = {
    "spool_batches",           "spool_bytes",           "spool_oldest_age_s",
    "kafka_in_flight",         "kafka_connected",       "kafka_spool_batches",
    "kafka_spool_bytes",       "kafka_spool_oldest_age_s", "kafka_confirm_p50_us",
    "kafka_confirm_p99_us",    "mqtt_in_flight",        "mqtt_connected",
    "mqtt_spool_batches",      "mqtt_spool_bytes",      "mqtt_spool_oldest_age_s",
    "mqtt_confirm_p50_us",     "mqtt_confirm_p99_us",
};

std::string label_value(const std::string &v)
{
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Metric and label names are [a-zA-Z_:][a-zA-Z0-9_:]*; anything else of a member name becomes '_'.
std::string metric_name(const std::string &v)
{
    std::string out;
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
        out += ok ? c : '_';
    }
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) {
        out = "_" + out;
    }
    return out;
}

class Text {
  public:
    // A counter's family is named without "_total"; its sample carries it.
    void family(const std::string &name, const char *type, const char *help)
    {
        o_ << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    }
    void sample(const std::string &name, const std::string &labels, double value)
    {
        o_ << name;
        if (!labels.empty()) {
            o_ << "{" << labels << "}";
        }
        char num[64];
        std::snprintf(num, sizeof(num), "%.17g", value);
        o_ << " " << num << "\n";
    }
    void sample(const std::string &name, const std::string &labels, uint64_t value)
    {
        o_ << name;
        if (!labels.empty()) {
            o_ << "{" << labels << "}";
        }
        o_ << " " << value << "\n";
    }
    void counter(const std::string &name, const char *help, uint64_t value)
    {
        family(name, "counter", help);
        sample(name + "_total", "", value);
    }
    void gauge(const std::string &name, const char *help, double value)
    {
        family(name, "gauge", help);
        sample(name, "", value);
    }
    std::string str() const { return o_.str(); }

  private:
    std::ostringstream o_;
};

std::string label(const char *name, const std::string &value)
{
    return std::string(name) + "=\"" + label_value(value) + "\"";
}

uint64_t load(const std::atomic<uint64_t> &v)
{
    return v.load(std::memory_order_relaxed);
}

struct RecorderRow {
    std::string id;
    uint64_t bytes, pieces, json, starts, failures;
    int state;
};

void host_metrics(Text &t, const CounterRegistry &c)
{
    const HostCounters &h = c.host();
    t.counter("gps_host_links_accepted", "TCP links accepted.", load(h.links_accepted));
    t.family("gps_host_links_closed", "counter", "Links closed, by reason.");
    const std::pair<const char *, const std::atomic<uint64_t> *> reasons[] = {
        {"by_peer", &h.links_closed_by_peer}, {"overflow", &h.links_closed_overflow},
        {"garbage", &h.links_closed_garbage}, {"invalid_package", &h.links_closed_invalid_package},
        {"error", &h.links_closed_error},
    };
    for (const auto &r : reasons) {
        t.sample("gps_host_links_closed_total", label("reason", r.first), load(*r.second));
    }
    t.counter("gps_host_sends_refused", "Sends refused because the link's queue was full.",
              load(h.sends_refused));
    t.counter("gps_host_packages_read", "Whole packages read from links.", load(h.packages_read));
    t.family("gps_host_packages_sent", "counter", "Packages queued to links, by kind.");
    for (size_t i = 0; i < h.sent.size(); ++i) {
        t.sample("gps_host_packages_sent_total", label("kind", sent_kind_name(static_cast<SentKind>(i))),
                 load(h.sent[i]));
    }
    t.counter("gps_host_json_pieces_dropped", "Receiver output that parsed as a JSON object, never pushed.",
              load(h.json_pieces_dropped));
    t.counter("gps_host_commands", "Operator commands pushed to the module.", load(h.commands));
    t.counter("gps_host_log_lines_suppressed", "Log lines held back by the per-site limit.",
              log_suppressed_total());

    std::vector<RecorderRow> recs;
    uint64_t open_links = 0, queued = 0, read_buffers = 0;
    c.visit(
        [&](const RecorderCounters &r) {
            recs.push_back({r.id, load(r.bytes_pushed), load(r.pieces_pushed), load(r.json_pieces_dropped),
                            load(r.source_starts), load(r.source_failures), r.state.load()});
        },
        [&](const LinkCounters &l) {
            ++open_links;
            queued += load(l.queued_bytes);
            read_buffers += load(l.read_buffer_bytes);
        });
    t.gauge("gps_host_links_open", "Links open now.", static_cast<double>(open_links));

    LatencyProbe::Snapshot lat = c.latency().snapshot();
    t.family("gps_host_push_to_event_seconds", "histogram",
             "From the push of a piece that ends an RMC sentence to its position event queued to a link "
             "(sampled: at most ten a second).");
    uint64_t cumulative = 0;
    for (size_t b = 0; b < lat.buckets.size(); ++b) {
        cumulative += lat.buckets[b];
        char le[32];
        if (b < LatencyProbe::BOUNDS.size()) {
            std::snprintf(le, sizeof(le), "%g", LatencyProbe::BOUNDS[b]);
        } else {
            std::snprintf(le, sizeof(le), "+Inf");
        }
        t.sample("gps_host_push_to_event_seconds_bucket", label("le", le), cumulative);
    }
    t.sample("gps_host_push_to_event_seconds_sum", "", lat.sum_seconds);
    t.sample("gps_host_push_to_event_seconds_count", "", lat.count);
    t.gauge("gps_host_links_queued_bytes", "Bytes waiting in the send queues of the open links.",
            static_cast<double>(queued));
    t.gauge("gps_host_links_read_buffer_bytes", "Bytes of the open links' read buffers.",
            static_cast<double>(read_buffers));

    struct Field {
        const char *name;
        const char *help;
        uint64_t RecorderRow::*value;
    };
    const Field fields[] = {
        {"gps_host_recorder_bytes_pushed", "Bytes of receiver output pushed to the module.",
         &RecorderRow::bytes},
        {"gps_host_recorder_pieces_pushed", "Pieces pushed to the module.", &RecorderRow::pieces},
        {"gps_host_recorder_json_pieces_dropped", "Pieces that parsed as a JSON object, dropped.",
         &RecorderRow::json},
        {"gps_host_recorder_source_starts", "Times the source started (opened, connected).",
         &RecorderRow::starts},
        {"gps_host_recorder_source_failures", "Times the source failed or could not start.",
         &RecorderRow::failures},
    };
    for (const Field &f : fields) {
        t.family(f.name, "counter", f.help);
        for (const RecorderRow &r : recs) {
            t.sample(std::string(f.name) + "_total", label("recorder", r.id), r.*f.value);
        }
    }
    t.family("gps_host_recorder_source_state", "gauge", "1 for the state the recorder's source is in.");
    for (const RecorderRow &r : recs) {
        for (int s = 0; s <= static_cast<int>(SourceState::stopped); ++s) {
            t.sample("gps_host_recorder_source_state",
                     label("recorder", r.id) + "," +
                         label("state", source_state_name(static_cast<SourceState>(s))),
                     static_cast<uint64_t>(s == r.state ? 1 : 0));
        }
    }
}

void module_metrics(Text &t, const std::string &stats)
{
    json_object *o = stats.empty() ? nullptr : json_tokener_parse(stats.c_str());
    json_object *ret = nullptr;
    bool up = o != nullptr && json_object_is_type(o, json_type_object) &&
              json_object_object_get_ex(o, "ret", &ret) && json_object_is_type(ret, json_type_int) &&
              json_object_get_int64(ret) == 0;
    t.gauge("gps_module_stats_up", "1 when the module answered get_gps_stats, else 0.", up ? 1.0 : 0.0);
    if (up) {
        json_object_object_foreach(o, key, val)
        {
            std::string member = key;
            if (member == "ret" || !json_object_is_type(val, json_type_int)) {
                continue;
            }
            std::string name = "gps_module_" + metric_name(member);
            int64_t v = json_object_get_int64(val);
            if (is_module_gauge_member(member)) {
                t.gauge(name, "The module's statistic of that name (get_gps_stats).", static_cast<double>(v));
            } else {
                if (name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0) {
                    name.resize(name.size() - 6);
                }
                t.counter(name, "The module's counter of that name (get_gps_stats).",
                          static_cast<uint64_t>(v < 0 ? 0 : v));
            }
        }
    }
    json_object_put(o);
}

std::string proc_file(const char *path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void process_metrics(Text &t)
{
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    unsigned long long vm_pages = 0, rss_pages = 0;
    if (std::sscanf(proc_file("/proc/self/statm").c_str(), "%llu %llu", &vm_pages, &rss_pages) == 2) {
        t.gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                static_cast<double>(rss_pages) * page);
        t.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                static_cast<double>(vm_pages) * page);
    }
    // /proc/self/stat: the fields after the command's closing parenthesis, from field 3 (state).
    std::string stat = proc_file("/proc/self/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream f(stat.substr(close + 2));
        std::vector<std::string> v;
        for (std::string w; f >> w;) {
            v.push_back(w);
        }
        // utime 14, stime 15, num_threads 20, starttime 22 (counted from 1).
        auto num = [&v](size_t i) { return std::strtod(v[i].c_str(), nullptr); };
        if (v.size() > 19) {
            double cpu = (num(11) + num(12)) / ticks;
            t.family("process_cpu_seconds", "counter", "User and system CPU time spent in seconds.");
            t.sample("process_cpu_seconds_total", "", cpu);
            t.gauge("process_threads", "Threads of the process.", num(17));
            double boot = 0;
            std::istringstream s(proc_file("/proc/stat"));
            for (std::string line; std::getline(s, line);) {
                if (line.rfind("btime ", 0) == 0) {
                    boot = std::strtod(line.c_str() + 6, nullptr);
                }
            }
            t.gauge("process_start_time_seconds", "Start time of the process since the epoch in seconds.",
                    boot + num(19) / ticks);
        }
    }
    std::error_code ec;
    size_t fds = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++fds;
    }
    t.gauge("process_open_fds", "Open file descriptors.", static_cast<double>(fds));
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        t.gauge("process_max_fds", "The limit of open file descriptors.", static_cast<double>(lim.rlim_cur));
    }
}

} // namespace

bool is_module_gauge_member(const std::string &member)
{
    for (const char *g : MODULE_GAUGES) {
        if (member == g) {
            return true;
        }
    }
    return false;
}

std::string render_metrics(const CounterRegistry &counters, const std::string &module_stats)
{
    Text t;
    t.family("gps_host_build_info", "gauge", "The program's version and git revision.");
    t.sample("gps_host_build_info", label("version", gps_version()) + "," + label("revision", gps_revision()),
             static_cast<uint64_t>(1));
    host_metrics(t, counters);
    module_metrics(t, module_stats);
    process_metrics(t);
    return t.str();
}

MetricsServer::MetricsServer(const CounterRegistry &counters, ModuleStatsFn module_stats)
    : counters_(counters), module_stats_(std::move(module_stats))
{
}

MetricsServer::~MetricsServer()
{
    stop();
}

bool MetricsServer::start(const std::string &address, uint16_t port, std::string *error)
{
    if (error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "error == NULL");
        return false;
    }
    server_ = std::make_unique<httplib::Server>();
    // Scrapes are rare and short: two workers, not one per core.
    server_->new_task_queue = [] { return new httplib::ThreadPool(2); };
    // SO_REUSEADDR alone: a restart may bind at once, but a port another server listens on
    // (with or without SO_REUSEPORT) is refused.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server_->Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        scrapes_.fetch_add(1, std::memory_order_relaxed);
        std::string stats = module_stats_ ? module_stats_() : std::string();
        res.set_content(render_metrics(counters_, stats), "text/plain; version=0.0.4; charset=utf-8");
    });
    server_->Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("gps-host: the metrics are at /metrics\n", "text/plain");
    });
    int bound = port;
    if (port == 0) {
        bound = server_->bind_to_any_port(address);
    } else if (!server_->bind_to_port(address, port)) {
        bound = -1;
    }
    if (bound <= 0) {
        *error = "metrics: cannot listen on " + address + ":" + std::to_string(port) +
                 " (in use, or not an address of this machine)";
        server_.reset();
        return false;
    }
    port_ = static_cast<uint16_t>(bound);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only ends a server that runs; wait until it does (a few milliseconds).
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    HOST_LOG(LOG_LEVEL_PROGRESS, "metrics: serving http://%s:%u/metrics", address.c_str(), port_);
    return true;
}

void MetricsServer::stop()
{
    if (server_) {
        server_->stop();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    server_.reset();
}

} // namespace gps_host
