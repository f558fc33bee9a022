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

struct LogSettings {
    std::string file;              // empty: standard error
    uint32_t levels = 0xFFFFFFFFu; // bit n lets level n through (multi-part lines: bit 0)
    int site_limit = 20;           // lines per call site and window; 0: no limit
    int site_window_seconds = 10;
    bool json = false; // one JSON object per line instead of the platform's text line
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

// The text as the inside of a JSON string: quotes, backslashes and control characters escaped,
// valid UTF-8 passed on, every byte that is not part of a valid UTF-8 sequence as U+FFFD.
std::string json_string_body(const char *text, size_t len);

} // namespace gps_host

#define HOST_LOG(level, ...) log_debug_ex((level), gps_host::base_name(__FILE__), __LINE__, __VA_ARGS__)
