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
};

// Applies the settings to the platform's log. Returns false (with a reason) when the log file
// cannot be opened.
bool log_setup(const LogSettings &settings, std::string *error);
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

} // namespace gps_host

#define HOST_LOG(level, ...) log_debug_ex((level), gps_host::base_name(__FILE__), __LINE__, __VA_ARGS__)
