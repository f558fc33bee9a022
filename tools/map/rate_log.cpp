/*
 * Formats a line, then writes it to standard error or, within 10 seconds of the last one written
 * of its kind, only counts it; a mutex lets threads share the log.
 */
#include "rate_log.h"

#include <cstdarg>
#include <cstdio>

namespace gps_map {

void RateLog::line(const std::string &kind, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    Site &s = sites_[kind];
    // written lets a kind's first line through, whatever last holds by default.
    if (s.written && now - s.last < std::chrono::seconds(10)) {
        ++s.suppressed;
        return;
    }
    if (s.suppressed > 0) {
        std::fprintf(stderr, "gps-map: %s (and %llu more like it)\n", text, static_cast<unsigned long long>(s.suppressed));
    } else {
        std::fprintf(stderr, "gps-map: %s\n", text);
    }
    s.written = true;
    s.last = now;
    s.suppressed = 0;
}

RateLog &map_log()
{
    static RateLog log;
    return log;
}

} // namespace gps_map
