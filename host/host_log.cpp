// The log destination of the host: a sink behind the platform's log that writes each line to
// standard error or a file, at most site_limit lines per call site and window; the lines held
// back are counted, and the count is written once the site's window has ended.
#include "host_log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "log_settings.h"

namespace gps_host {
namespace {

constexpr size_t MAX_SITES = 4096;

struct SiteState {
    int64_t window_start_ms = 0;
    int count = 0;
    uint64_t suppressed = 0;
};

struct Sink {
    std::mutex mu;
    std::FILE *out = stderr;
    bool owns_out = false;
    int limit = 0;
    int64_t window_ms = 10000;
    std::unordered_map<std::string, SiteState> sites;
    std::atomic<uint64_t> suppressed_total{0};
};

Sink g_sink;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Same layout as the platform's own lines, so that the count reads like any other line.
void write_summary_locked(const std::string &site, uint64_t suppressed)
{
    char date[32];
    auto wall = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(wall);
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(g_sink.out,
                 "%s.%03d [1] host_log.cpp:0 %llu lines from %s suppressed (limit %d per %lld s)\n", date, ms,
                 static_cast<unsigned long long>(suppressed), site.c_str(), g_sink.limit,
                 static_cast<long long>(g_sink.window_ms / 1000));
    std::fflush(g_sink.out);
}

void write_line_locked(const char *text)
{
    std::fputs(text, g_sink.out);
    std::fputc('\n', g_sink.out);
    std::fflush(g_sink.out);
}

// Multi-part lines have no file and line; their first words name the site ("[info] else").
std::string site_key(const log_record *r)
{
    if (r->level != LOG_LEVEL_MULTIPART && r->file != nullptr && r->file[0] != '\0') {
        return std::string(r->file) + ":" + std::to_string(r->line);
    }
    const char *m = r->message != nullptr ? r->message : "";
    size_t n = 0;
    while (m[n] != '\0' && m[n] != ':' && n < 24) {
        ++n;
    }
    return "multi-part \"" + std::string(m, n) + "\"";
}

void end_windows_locked(int64_t now, bool all)
{
    for (auto it = g_sink.sites.begin(); it != g_sink.sites.end();) {
        SiteState &s = it->second;
        bool ended = all || now - s.window_start_ms >= g_sink.window_ms;
        if (ended && s.suppressed > 0) {
            write_summary_locked(it->first, s.suppressed);
            s.suppressed = 0;
        }
        if (ended) {
            it = g_sink.sites.erase(it);
        } else {
            ++it;
        }
    }
}

void sink_fn(void *, const log_record *r)
{
    std::lock_guard<std::mutex> lock(g_sink.mu);
    if (g_sink.limit <= 0) {
        write_line_locked(r->text);
        return;
    }
    int64_t now = now_ms();
    std::string key = site_key(r);
    auto it = g_sink.sites.find(key);
    if (it == g_sink.sites.end()) {
        if (g_sink.sites.size() >= MAX_SITES) {
            end_windows_locked(now, false);
        }
        if (g_sink.sites.size() >= MAX_SITES) {
            key = "other sites";
        }
        it = g_sink.sites.emplace(key, SiteState{now, 0, 0}).first;
    }
    SiteState &s = it->second;
    if (now - s.window_start_ms >= g_sink.window_ms) {
        if (s.suppressed > 0) {
            write_summary_locked(key, s.suppressed);
        }
        s = SiteState{now, 0, 0};
    }
    if (s.count < g_sink.limit) {
        ++s.count;
        write_line_locked(r->text);
    } else {
        ++s.suppressed;
        g_sink.suppressed_total.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace

bool log_setup(const LogSettings &settings, std::string *error)
{
    std::FILE *out = stderr;
    if (!settings.file.empty()) {
        out = std::fopen(settings.file.c_str(), "a");
        if (out == nullptr) {
            if (error != nullptr) {
                *error = "cannot open log file " + settings.file + ": " + std::strerror(errno);
            }
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_sink.mu);
        if (g_sink.owns_out && g_sink.out != out) {
            std::fclose(g_sink.out);
        }
        g_sink.out = out;
        g_sink.owns_out = out != stderr;
        g_sink.limit = settings.site_limit;
        g_sink.window_ms =
            static_cast<int64_t>(settings.site_window_seconds > 0 ? settings.site_window_seconds : 1) * 1000;
        g_sink.sites.clear();
    }
    log_set_levels(settings.levels);
    log_set_destination_sink(sink_fn, nullptr);
    return true;
}

void log_flush_suppressed()
{
    std::lock_guard<std::mutex> lock(g_sink.mu);
    end_windows_locked(now_ms(), false);
}

void log_shutdown()
{
    log_set_destination_stderr(); // waits for lines being written to the sink
    std::lock_guard<std::mutex> lock(g_sink.mu);
    end_windows_locked(now_ms(), true);
    if (g_sink.owns_out) {
        std::fclose(g_sink.out);
    }
    g_sink.out = stderr;
    g_sink.owns_out = false;
}

uint64_t log_suppressed_total()
{
    return g_sink.suppressed_total.load(std::memory_order_relaxed);
}

bool parse_level_list(const std::string &text, uint32_t *mask)
{
    if (mask == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "mask == NULL");
        return false;
    }
    if (text == "all") {
        *mask = 0xFFFFFFFFu;
        return true;
    }
    uint32_t m = 0;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 2) {
            return false;
        }
        int level = std::stoi(item);
        if (level > 30) {
            return false;
        }
        m |= LOG_LEVEL_BIT(level);
    }
    if (m == 0) {
        return false;
    }
    *mask = m;
    return true;
}

// The categories by importance: fatal, failure, progress (with the multi-part info lines),
// detail. A minimum takes its category and every more important one.
bool parse_min_level(const std::string &text, uint32_t *mask)
{
    if (mask == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "mask == NULL");
        return false;
    }
    const uint32_t fatal = LOG_LEVEL_BIT(LOG_LEVEL_FATAL);
    const uint32_t failure = fatal | LOG_LEVEL_BIT(LOG_LEVEL_FAILURE);
    const uint32_t progress =
        failure | LOG_LEVEL_BIT(LOG_LEVEL_PROGRESS) | LOG_LEVEL_BIT(LOG_LEVEL_MULTIPART);
    if (text == "fatal" || text == "5") {
        *mask = fatal;
    } else if (text == "failure" || text == "2") {
        *mask = failure;
    } else if (text == "progress" || text == "1") {
        *mask = progress;
    } else if (text == "detail" || text == "4") {
        *mask = 0xFFFFFFFFu;
    } else {
        return false;
    }
    return true;
}

} // namespace gps_host
