// The host's log: its own lines go through the platform's log (same format, same destination as
// the module's), and the destination applies a per-call-site limit so that a line written for
// every fix cannot flood the log.
#pragma once

#include <cstdint>
#include <string>

#include "os_support.h"

namespace gps_host {

constexpr const char *base_name(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

// Whether lines on standard error begin with their syslog priority ("<3>"), as systemd's journal
// reads them; automatic: when standard error is the journal's stream (JOURNAL_STREAM names it).
enum class JournalMode { automatic, yes, no };

struct LogSettings {
    std::string file;              // empty: standard error
    uint32_t levels = 0xFFFFFFFFu; // bit n lets level n through (multi-part lines: bit 0)
    int site_limit = 20;           // lines per call site and window; 0: no limit
    int site_window_seconds = 10;
    bool json = false; // one JSON object per line instead of the platform's text line
    JournalMode journal = JournalMode::automatic;
    bool operator==(const LogSettings &) const = default;
};

// Applies the settings to the platform's log. Returns false (with a reason) when the log file
// cannot be opened.
bool log_setup(const LogSettings &settings, std::string *error);
// Opens the log file again (after logrotate moved it). True with nothing to do when the log
// goes to standard error; false with a reason, the old file kept, when it cannot be opened.
bool log_reopen(std::string *error);
// Writes the counts of lines still held back and goes back to plain standard error.
void log_shutdown();
// Writes the counts of suppressed lines of the windows that have ended; call it now and then so
// that a site that went quiet still reports what it held back.
void log_flush_suppressed();
uint64_t log_suppressed_total();

// Parses a level list such as "1,2,5" or a minimum category ("fatal", "failure", "progress",
// "detail": each includes the ones before it) into a mask. False on an unknown word.
bool parse_level_list(const std::string &text, uint32_t *mask);
bool parse_min_level(const std::string &text, uint32_t *mask);
// "auto", "yes" or "no".
bool parse_journal_mode(const std::string &text, JournalMode *mode);
// The name of a level in JSON lines: "fatal", "failure", "progress", "detail", "info" (the
// multi-part lines), or the number as text for a level the platform does not name.
std::string level_name(int level);
// The syslog priority of a level: 2 (critical) fatal, 3 (error) failure, 6 (informational)
// progress and multi-part lines, 7 (debug) detail.
int level_priority(int level);
// True when standard error is the stream JOURNAL_STREAM names (device:inode).
bool stderr_is_journal();

// The text as the inside of a JSON string: quotes, backslashes and control characters escaped,
// valid UTF-8 passed on, every byte that is not part of a valid UTF-8 sequence as U+FFFD.
std::string json_string_body(const char *text, size_t len);

} // namespace gps_host

#define HOST_LOG(level, ...) log_debug_ex((level), gps_host::base_name(__FILE__), __LINE__, __VA_ARGS__)
