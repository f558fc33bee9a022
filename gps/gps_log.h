// Logging for the module's own code: every line carries the source file's base name and line.
#pragma once

#include "os_support.h"

namespace gps_detail {
// The text after the last '/' or '\\' of a path; consteval, so no call walks __FILE__ at run time.
consteval const char *base_name(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}
} // namespace gps_detail

#define GPS_LOG(level, ...) log_debug_ex((level), gps_detail::base_name(__FILE__), __LINE__, __VA_ARGS__)

// A level 5 line is always followed by the end of the process with exit status 1.
#define GPS_FATAL(...)                                                                             \
    do {                                                                                           \
        GPS_LOG(LOG_LEVEL_FATAL, __VA_ARGS__);                                                     \
        gps_detail::fatal_exit();                                                                  \
    } while (0)

namespace gps_detail {
[[noreturn]] void fatal_exit();
}
