/*
 * Builds the text of one metrics page. render_metrics fills a local Families object with the build
 * info, the host's and recorders' counters, the module's stats and the process figures from /proc,
 * then serializes it. add_members is the shared path for counters held as JSON: it looks up each
 * integer in the tables and makes a labelled sample of it. Families is made anew for each page, so
 * no sample carries over from one scrape to the next.
 */
#include "metrics.h"

#include <json-c/json.h>
#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "gps_version.h"
#include "host_log.h"
#include "metric_table.h"

namespace gps_host {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// The families of one scrape in the order they are first named; samples of one family (the
// reasons of links_closed_*, say) gather in it whatever order their members come in.
class Families {
  public:
    void counter(const std::string &name, const std::string &help, Labels labels, double value)
    {
        ClientMetric m;
        m.label = std::move(labels);
        // A Prometheus counter cannot be negative, so -1 is shown as 0; gauge lets such values
        // through.
        m.counter.value = value < 0 ? 0 : value;
        family(name, MetricType::Counter, help).metric.push_back(std::move(m));
    }
    void gauge(const std::string &name, const std::string &help, Labels labels, double value)
    {
        ClientMetric m;
        m.label = std::move(labels);
        m.gauge.value = value;
        family(name, MetricType::Gauge, help).metric.push_back(std::move(m));
    }
    // A family with no sample yet; the caller adds them.
    MetricFamily &family(const std::string &name, MetricType type, const std::string &help)
    {
        // The first call for a name fixes its type and help text; a later call with others gets
        // the existing family unchanged. Use the returned reference at once, because adding
        // another family can move the vector's elements.
        auto it = index_.find(name);
        if (it != index_.end()) {
            return families_[it->second];
        }
        // Read before the push_back, size() is the index the new family is about to get. The map
        // keeps indexes because pointers would dangle when the vector grows.
        index_.emplace(name, families_.size());
        families_.push_back(MetricFamily{name, help, type, {}});
        return families_.back();
    }
    std::string text() const
    {
        std::ostringstream out;
        prometheus::TextSerializer().Serialize(out, families_);
        return out.str();
    }

  private:
    std::vector<MetricFamily> families_;
    std::map<std::string, size_t> index_;
};

// A member's name as part of a metric name: [a-zA-Z0-9_], anything else '_'.
std::string name_part(const std::string &v)
{
    // "sent.login-try" becomes "sent_login_try". A leading digit is kept, so the caller has to put
    // a prefix before the result.
    std::string out;
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
        out += ok ? c : '_';
    }
    return out;
}

// Every integer member of obj (members of nested objects as "object.member") through the
// entries; a member without an entry becomes the counter fallback_prefix + member + "_total".
void add_members(Families &f, json_object *obj, std::span<const MetricEntry> entries, const std::string &fallback_prefix,
                 const Labels &labels, const std::string &path_prefix = "")
{
    json_object_object_foreach(obj, key, val)
    {
        std::string member = path_prefix + key;
        if (json_object_is_type(val, json_type_object)) {
            // With {"sent": {"login_accept": 3}} the inner call looks up "sent.login_accept",
            // which the entry "sent.*" turns into the label kind="login_accept" with the value 3.
            add_members(f, val, entries, fallback_prefix, labels, member + ".");
            continue;
        }
        // Nulls, arrays and floating-point numbers are passed over here too.
        if (!json_object_is_type(val, json_type_int)) {
            continue; // texts and flags: not counts
        }
        const double value = static_cast<double>(json_object_get_int64(val));
        std::string label_value;
        const MetricEntry *entry = find_metric_entry(entries, member, &label_value);
        if (entry == nullptr) {
            std::string name = fallback_prefix + name_part(member);
            // The length is tested first because size() - 6 would wrap round for a shorter name. A
            // member that already ends in "_total" keeps its single suffix.
            if (name.size() < 6 || name.compare(name.size() - 6, 6, "_total") != 0) {
                name += "_total";
            }
            f.counter(name, std::string(NO_ENTRY_HELP) + " " + member, labels, value);
            continue;
        }
        // A copy, since the caller's labels serve the other members of the object as well.
        Labels l = labels;
        if (entry->label != nullptr) {
            l.push_back({entry->label, label_value});
        }
        if (entry->kind == MetricKind::counter) {
            f.counter(entry->name, entry->help, std::move(l), value * entry->scale);
        } else {
            f.gauge(entry->name, entry->help, std::move(l), value * entry->scale);
        }
    }
}

void host_metrics(Families &f, const CounterRegistry &c)
{
    json_object *host = c.host_json();
    add_members(f, host, host_metric_entries(), "gps_host_", {});
    // Gives back the reference from host_json. The samples hold their own copies of names and
    // values by now.
    json_object_put(host);

    // The links are read one after another with relaxed loads, so the sums need not fit one single
    // moment.
    uint64_t open_links = 0, queued = 0, read_buffers = 0;
    c.visit([](const RecorderCounters &) {},
            [&](const LinkCounters &l) {
                ++open_links;
                queued += l.queued_bytes.load(std::memory_order_relaxed);
                read_buffers += l.read_buffer_bytes.load(std::memory_order_relaxed);
            });
    // Per-link figures would be thousands of series that come and go: their sums.
    f.gauge("gps_host_links_open", "Links open now.", {}, static_cast<double>(open_links));
    f.gauge("gps_host_links_queued_bytes", "Bytes waiting in the send queues of the open links.", {},
            static_cast<double>(queued));
    f.gauge("gps_host_links_read_buffer_bytes", "Bytes of the open links' read buffers.", {},
            static_cast<double>(read_buffers));

    LatencyProbe::Snapshot lat = c.latency().snapshot();
    ClientMetric h;
    h.histogram.sample_count = lat.count;
    h.histogram.sample_sum = lat.sum_seconds;
    // Prometheus buckets count everything up to their bound, while the snapshot counts each bucket
    // apart: 2, 3 and 1 become 2, 5 and 6. A bucket past the end of BOUNDS gets infinity as its
    // bound.
    uint64_t cumulative = 0;
    for (size_t b = 0; b < lat.buckets.size(); ++b) {
        cumulative += lat.buckets[b];
        h.histogram.bucket.push_back({cumulative, b < LatencyProbe::BOUNDS.size()
                                                      ? LatencyProbe::BOUNDS[b]
                                                      : std::numeric_limits<double>::infinity()});
    }
    f.family("gps_host_push_to_event_seconds", MetricType::Histogram,
             "From the push of a piece that ends an RMC sentence to its position event queued to a link "
             "(sampled: at most ten a second).")
        .metric.push_back(std::move(h));

    json_object *recs = c.recorders_json();
    for (size_t i = 0; i < json_object_array_length(recs); ++i) {
        json_object *r = json_object_array_get_idx(recs, i);
        json_object *id = nullptr, *state = nullptr;
        // Without an id the samples could not be told from another recorder's, so the whole
        // recorder is skipped.
        if (!json_object_object_get_ex(r, "id", &id)) {
            continue;
        }
        const Labels labels{{"recorder", json_object_get_string(id)}};
        add_members(f, r, recorder_metric_entries(), "gps_host_recorder_", labels);
        const std::string now =
            json_object_object_get_ex(r, "state", &state) ? json_object_get_string(state) : std::string();
        // Relies on SourceState running without gaps from 0 with stopped as its last value; a
        // state added after stopped would not be shown. Each state gets a sample on each scrape,
        // so the one just left drops to 0 and does not vanish.
        for (int s = 0; s <= static_cast<int>(SourceState::stopped); ++s) {
            const char *name = source_state_name(static_cast<SourceState>(s));
            Labels l = labels;
            l.push_back({"state", name});
            f.gauge("gps_host_recorder_source_state", "1 for the state the recorder's source is in, else 0.",
                    std::move(l), now == name ? 1 : 0);
        }
    }
    // r, id and state are borrowed from recs, so this has to wait until the loop is done.
    json_object_put(recs);
}

void module_metrics(Families &f, const std::string &stats)
{
    json_object *o = stats.empty() ? nullptr : json_tokener_parse(stats.c_str());
    json_object *ret = nullptr;
    // The tests run left to right, so ret is read only once it is set. {"ret": 0, "items_pushed":
    // 12} counts as up; an empty text, broken JSON, or a ret that is missing or not 0 does not,
    // and then gps_module_stats_up is the only module family on the page.
    bool up = o != nullptr && json_object_is_type(o, json_type_object) && json_object_object_get_ex(o, "ret", &ret) &&
              json_object_is_type(ret, json_type_int) && json_object_get_int64(ret) == 0;
    f.gauge("gps_module_stats_up", "1 when the module answered get_gps_stats, else 0.", {}, up ? 1 : 0);
    if (up) {
        // Left in, "ret" would be published as gps_module_ret_total, as it has no entry. The
        // pointer ret must not be used after this.
        json_object_object_del(o, "ret");
        add_members(f, o, module_metric_entries(), "gps_module_", {});
    }
    // json_object_put accepts null, so a failed parse needs no branch of its own.
    json_object_put(o);
}

std::string proc_file(const char *path)
{
    // Reads to the end of the stream, because files in /proc report a size of 0. One that cannot
    // be opened gives an empty string.
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void process_metrics(Families &f)
{
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    unsigned long long vm_pages = 0, rss_pages = 0;
    // statm counts in pages: at 4096 bytes a page, 2,500 resident pages are 10,240,000 bytes. If
    // the two numbers cannot be read, both gauges are left out.
    if (std::sscanf(proc_file("/proc/self/statm").c_str(), "%llu %llu", &vm_pages, &rss_pages) == 2) {
        f.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", {},
                static_cast<double>(rss_pages) * page);
        f.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", {},
                static_cast<double>(vm_pages) * page);
    }
    // /proc/self/stat: the fields after the command's closing parenthesis, from field 3 (state).
    std::string stat = proc_file("/proc/self/stat");
    // The command can itself hold blanks and parentheses, as in "7 (a) b) S 1", so only the last
    // ')' ends it.
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        // Skipping the ')' and the blank makes v[0] field 3, so field n is v[n - 3]: utime 14 is
        // v[11] and starttime 22 is v[19], the highest index the size test has to cover.
        std::istringstream in(stat.substr(close + 2));
        std::vector<std::string> v;
        for (std::string w; in >> w;) {
            v.push_back(w);
        }
        // utime 14, stime 15, num_threads 20, starttime 22 (counted from 1).
        auto num = [&v](size_t i) { return std::strtod(v[i].c_str(), nullptr); };
        if (v.size() > 19) {
            f.counter("process_cpu_seconds_total", "User and system CPU time spent in seconds.", {},
                      (num(11) + num(12)) / ticks);
            f.gauge("process_threads", "Threads of the process.", {}, num(17));
            double boot = 0;
            std::istringstream s(proc_file("/proc/stat"));
            for (std::string line; std::getline(s, line);) {
                if (line.rfind("btime ", 0) == 0) {
                    boot = std::strtod(line.c_str() + 6, nullptr);
                }
            }
            // starttime is in ticks since boot: with a btime of 1,000 and 100 ticks a second, 500
            // ticks give 1,005.
            f.gauge("process_start_time_seconds", "Start time of the process since the epoch in seconds.", {},
                    boot + num(19) / ticks);
        }
    }
    // With the error_code overloads a failure does not throw but ends the loop, and the count
    // reached so far is shown. The descriptor opened to list the folder is among those counted.
    std::error_code ec;
    size_t fds = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++fds;
    }
    f.gauge("process_open_fds", "Open file descriptors.", {}, static_cast<double>(fds));
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        // rlim_cur is the soft limit, the one that makes an open fail when it is reached.
        f.gauge("process_max_fds", "The limit of open file descriptors.", {}, static_cast<double>(lim.rlim_cur));
    }
}

} // namespace

std::string render_metrics(const CounterRegistry &counters, const std::string &module_stats)
{
    Families f;
    f.gauge("gps_host_build_info", "The program's version and git revision.",
            {{"version", gps_version()}, {"revision", gps_revision()}}, 1);
    // The order of these calls is the order of the page, since a family stands where it is first
    // named.
    host_metrics(f, counters);
    module_metrics(f, module_stats);
    process_metrics(f);
    return f.text();
}

} // namespace gps_host
