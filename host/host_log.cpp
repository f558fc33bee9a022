// The log destination of the host: a sink behind the platform's log that writes each line to
// standard error or a file, at most site_limit lines per call site and window; the lines held
// back are counted, and the count is written once the site's window has ended.
#include "host_log.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include "log_settings.h"

namespace gps_host {
namespace {

// Bounds the memory of the table. Once it is full, further sites share one entry, so it holds at
// most 4097.
constexpr size_t MAX_SITES = 4096;

// One site's current window: when it began, how many lines were written in it and how many were
// held back. The window starts with a line, not at fixed clock times.
struct SiteState {
    int64_t window_start_ms = 0;
    int count = 0;
    uint64_t suppressed = 0;
};

// The one state behind the log. mu guards everything except suppressed_total, which is atomic and
// can be read without the lock. Functions ending in _locked expect the caller to hold mu.
struct Sink {
    std::mutex mu;
    std::FILE *out = stderr;
    // True only for a file opened here; it keeps standard error from being closed.
    bool owns_out = false;
    std::string path; // the file, for reopening
    bool json = false;
    bool journal = false; // standard error with syslog priorities
    int limit = 0;
    int64_t window_ms = 10000;
    std::unordered_map<std::string, SiteState> sites;
    std::atomic<uint64_t> suppressed_total{0};
};

Sink g_sink;

int64_t now_ms()
{
    // The steady clock keeps windows at their length when the system time is set forwards or
    // backwards.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Local time with milliseconds: "2024-05-01 12:34:56.789" for text lines, ISO 8601 with the
// offset ("2024-05-01T12:34:56.789+02:00") for JSON lines.
std::string wall_time(bool iso)
{
    auto wall = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(wall);
    // Taken from the same instant as t, so the seconds and the milliseconds belong together.
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[32], zone[8], out[48];
    std::strftime(date, sizeof(date), iso ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &tm);
    if (!iso) {
        std::snprintf(out, sizeof(out), "%s.%03d", date, ms);
        return out;
    }
    std::strftime(zone, sizeof(zone), "%z", &tm); // +hhmm
    // %z gives the offset without a colon: from +0200 the first three characters are +02 and the
    // rest from index 3 is 00, which makes +02:00.
    std::snprintf(out, sizeof(out), "%s.%03d%.3s:%.2s", date, ms, zone, zone + 3);
    return out;
}

void write_json_locked(int level, const char *file, int line, const char *text)
{
    // Only the file and the text need escaping; the level is a fixed word or a number. The flush
    // after each line hands it to the system at once, so a later crash does not lose it.
    std::string out = "{\"time\":\"" + wall_time(true) + "\",\"level\":\"" + level_name(level) +
                      "\",\"file\":\"" + json_string_body(file, std::strlen(file)) +
                      "\",\"line\":" + std::to_string(line) + ",\"text\":\"" +
                      json_string_body(text, std::strlen(text)) + "\"}\n";
    std::fputs(out.c_str(), g_sink.out);
    std::fflush(g_sink.out);
}

// For the journal: the priority first and no time (the journal keeps its own). The platform's
// log has already written any line break of the text as an escape, so one line is one entry.
void write_journal_locked(int level, const char *file, int line, const char *message)
{
    // A failure line begins with <3>, followed by the level in brackets, file and line. Multi-part
    // lines have no place to name and get only the priority.
    std::string out = "<" + std::to_string(level_priority(level)) + ">";
    if (level != LOG_LEVEL_MULTIPART) {
        out += "[" + std::to_string(level) + "] " + file + ":" + std::to_string(line) + " ";
    }
    out += message;
    out += '\n';
    std::fputs(out.c_str(), g_sink.out);
    std::fflush(g_sink.out);
}

// Same layout as the platform's own lines, so that the count reads like any other line.
void write_summary_locked(const std::string &site, uint64_t suppressed)
{
    char text[512];
    // snprintf cuts a long site name to fit. The result goes straight to the output, so summaries
    // are neither limited nor counted themselves.
    std::snprintf(text, sizeof(text), "%llu lines from %s suppressed (limit %d per %lld s)",
                  static_cast<unsigned long long>(suppressed), site.c_str(), g_sink.limit,
                  static_cast<long long>(g_sink.window_ms / 1000));
    if (g_sink.json) {
        write_json_locked(LOG_LEVEL_PROGRESS, "host_log.cpp", 0, text);
        return;
    }
    if (g_sink.journal) {
        write_journal_locked(LOG_LEVEL_PROGRESS, "host_log.cpp", 0, text);
        return;
    }
    std::fprintf(g_sink.out, "%s [1] host_log.cpp:0 %s\n", wall_time(false).c_str(), text);
    std::fflush(g_sink.out);
}

void write_line_locked(const log_record *r)
{
    // JSON and journal lines are put together from the record's fields, with null pointers turned
    // into empty text because both writers need real strings. The plain form uses the text already
    // laid out, which lacks only the line break.
    if (g_sink.json) {
        write_json_locked(r->level, r->file != nullptr ? r->file : "", r->line,
                          r->message != nullptr ? r->message : "");
        return;
    }
    if (g_sink.journal) {
        write_journal_locked(r->level, r->file != nullptr ? r->file : "", r->line,
                             r->message != nullptr ? r->message : "");
        return;
    }
    std::fputs(r->text, g_sink.out);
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
    // Stopping at the colon or after 24 characters keeps changing values out of the key, so that
    // repeated lines with different values count as one site.
    while (m[n] != '\0' && m[n] != ':' && n < 24) {
        ++n;
    }
    return "multi-part \"" + std::string(m, n) + "\"";
}

// Writes the pending count of each site whose window has ended and drops the site; with all set,
// every window is treated as ended. The summary must come before the erase, which discards the
// count.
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

// Limits the lines of one site. With a limit of 3 and ten lines in a window, three are written and
// seven counted; the first line after the window writes the summary, then itself, and opens a new
// window. A limit of 0 or less writes everything.
void sink_fn(void *, const log_record *r)
{
    std::lock_guard<std::mutex> lock(g_sink.mu);
    if (g_sink.limit <= 0) {
        write_line_locked(r);
        return;
    }
    int64_t now = now_ms();
    std::string key = site_key(r);
    auto it = g_sink.sites.find(key);
    if (it == g_sink.sites.end()) {
        // Ended windows are swept out only when the table is full. If that frees nothing, the new
        // site goes into the shared entry.
        if (g_sink.sites.size() >= MAX_SITES) {
            end_windows_locked(now, false);
        }
        if (g_sink.sites.size() >= MAX_SITES) {
            key = "other sites";
        }
        // emplace returns the existing entry when the shared key is already there, so its running
        // count is kept.
        it = g_sink.sites.emplace(key, SiteState{now, 0, 0}).first;
    }
    SiteState &s = it->second;
    // The summary goes out before the current line, so the count stands ahead of the new window's
    // lines.
    if (now - s.window_start_ms >= g_sink.window_ms) {
        if (s.suppressed > 0) {
            write_summary_locked(key, s.suppressed);
        }
        s = SiteState{now, 0, 0};
    }
    if (s.count < g_sink.limit) {
        ++s.count;
        write_line_locked(r);
    } else {
        ++s.suppressed;
        // Unlike the site's own count this one is not reset when a window ends.
        g_sink.suppressed_total.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace

// Opens the new file before touching the sink, so a failure leaves the current destination in use.
// It may be called again to change the settings.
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
        // Under the lock no line can be in the middle of a write to the file being closed.
        if (g_sink.owns_out && g_sink.out != out) {
            std::fclose(g_sink.out);
        }
        g_sink.out = out;
        g_sink.owns_out = out != stderr;
        g_sink.path = settings.file;
        g_sink.json = settings.json;
        // Journal priorities apply only to standard error; with a log file the setting has no
        // effect.
        g_sink.journal =
            out == stderr && (settings.journal == JournalMode::yes ||
                              (settings.journal == JournalMode::automatic && stderr_is_journal()));
        g_sink.limit = settings.site_limit;
        // A window of zero or fewer seconds becomes one second, so the limit always has a real
        // period.
        g_sink.window_ms =
            static_cast<int64_t>(settings.site_window_seconds > 0 ? settings.site_window_seconds : 1) * 1000;
        g_sink.sites.clear();
    }
    log_set_levels(settings.levels);
    // Installed last, so on the first call the sink is fully set up before a line reaches it.
    log_set_destination_sink(sink_fn, nullptr);
    return true;
}

// Lets the log move to a fresh file after the old one was renamed, since an open stream keeps
// following the renamed file. Without a log file there is nothing to do and it succeeds. If
// opening fails, the old stream stays in use.
bool log_reopen(std::string *error)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_sink.mu);
        path = g_sink.path;
    }
    if (path.empty()) {
        return true;
    }
    std::FILE *out = std::fopen(path.c_str(), "a");
    if (out == nullptr) {
        if (error != nullptr) {
            *error = "cannot open log file " + path + ": " + std::strerror(errno);
        }
        return false;
    }
    std::lock_guard<std::mutex> lock(g_sink.mu);
    if (g_sink.owns_out) {
        std::fclose(g_sink.out);
    }
    g_sink.out = out;
    g_sink.owns_out = true;
    return true;
}

// sink_fn normally writes a site's count only at that site's next line. Calling this from time to
// time reports sites that have since gone quiet.
void log_flush_suppressed()
{
    std::lock_guard<std::mutex> lock(g_sink.mu);
    end_windows_locked(now_ms(), false);
}

void log_shutdown()
{
    // Must come before the lock: the lines it waits for need mu inside sink_fn, so holding mu here
    // could block both sides for good.
    log_set_destination_stderr(); // waits for lines being written to the sink
    std::lock_guard<std::mutex> lock(g_sink.mu);
    end_windows_locked(now_ms(), true);
    if (g_sink.owns_out) {
        std::fclose(g_sink.out);
    }
    g_sink.out = stderr;
    g_sink.owns_out = false;
    // With the path cleared, a later log_reopen does nothing and does not bring the file back.
    g_sink.path.clear();
}

uint64_t log_suppressed_total()
{
    return g_sink.suppressed_total.load(std::memory_order_relaxed);
}

// Turns a comma-separated list such as 1,2,5 into a mask with one bit per level. The mask is
// written only on success.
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
        // Two digits at most, checked before stoi, so the conversion cannot overflow or throw. An
        // empty item, as in 1,,2, refuses the whole list.
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 2) {
            return false;
        }
        int level = std::stoi(item);
        if (level > 30) {
            return false;
        }
        m |= LOG_LEVEL_BIT(level);
    }
    // Empty text yields no items and ends here.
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
    // Each mask contains the one before it. The digits accepted below are level numbers and not
    // ranks: 5 lets through only fatal lines, while 4 lets through everything, including levels
    // without a name.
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

// An unknown word returns false and leaves *mode unchanged.
bool parse_journal_mode(const std::string &text, JournalMode *mode)
{
    if (mode == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "mode == NULL");
        return false;
    }
    if (text == "auto") {
        *mode = JournalMode::automatic;
    } else if (text == "yes") {
        *mode = JournalMode::yes;
    } else if (text == "no") {
        *mode = JournalMode::no;
    } else {
        return false;
    }
    return true;
}

std::string level_name(int level)
{
    switch (level) {
    case LOG_LEVEL_MULTIPART:
        return "info";
    case LOG_LEVEL_PROGRESS:
        return "progress";
    case LOG_LEVEL_FAILURE:
        return "failure";
    case LOG_LEVEL_DETAIL:
        return "detail";
    case LOG_LEVEL_FATAL:
        return "fatal";
    default:
        // A level without a name is shown as its number, which can stand in a JSON string without
        // escaping.
        return std::to_string(level);
    }
}

// Syslog counts downwards in urgency: 2 is critical, 3 error, 6 informational and 7 debug.
// Progress, multi-part and unknown levels share 6.
int level_priority(int level)
{
    switch (level) {
    case LOG_LEVEL_FATAL:
        return 2;
    case LOG_LEVEL_FAILURE:
        return 3;
    case LOG_LEVEL_DETAIL:
        return 7;
    default:
        return 6;
    }
}

bool stderr_is_journal()
{
    // systemd sets this variable to the device and inode of the journal stream. Child processes
    // inherit it even when their standard error is redirected, so both numbers are compared with
    // what descriptor 2 really is.
    const char *stream = std::getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st {};
    return stream != nullptr && std::sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && ::fstat(2, &st) == 0 &&
           static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

} // namespace gps_host

namespace gps_host {

// Escapes text for use between the quotes of a JSON string; the caller adds the quotes. Exactly
// len bytes are read, so a zero byte inside them becomes an escape and does not end the text.
// Malformed UTF-8 is replaced, so the result is always valid.
std::string json_string_body(const char *text, size_t len)
{
    std::string out;
    out.reserve(len + 8);
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < len) {
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof(esc), "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        // The length of a well-formed sequence (RFC 3629: no overlong forms, no surrogates,
        // nothing above U+10FFFF), or 0.
        size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        }
        // The length test comes first and protects the reads of p[i + 1] and beyond. E2 82 at the
        // very end announces three bytes where two are left, so it fails before anything past the
        // end is read.
        bool ok = n != 0 && i + n <= len && p[i + 1] >= lo && p[i + 1] <= hi;
        for (size_t k = 2; ok && k < n; ++k) {
            ok = p[i + k] >= 0x80 && p[i + k] <= 0xBF;
        }
        if (ok) {
            out.append(text + i, n);
            i += n;
        } else {
            out += "\\ufffd";
            // Only one byte is skipped, so a valid character after a broken one survives: C3 41
            // becomes one replacement character and then A.
            ++i;
        }
    }
    return out;
}

} // namespace gps_host
