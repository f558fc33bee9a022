// Logging for the module's own code: every line carries the source file's base name and line.
// The base name and the end of the process after a level 5 line are the common functions'.
#pragma once

#include "comm_log.h"
#include "os_support.h"

namespace gps_detail {
using comm_func_detail::base_name;
using comm_func_detail::fatal_exit;
} // namespace gps_detail

#define GPS_LOG(level, ...) log_debug_ex((level), gps_detail::base_name(__FILE__), __LINE__, __VA_ARGS__)

// A level 5 line is always followed by the end of the process with exit status 1.
#define GPS_FATAL(...)                                                                             \
    do {                                                                                           \
        GPS_LOG(LOG_LEVEL_FATAL, __VA_ARGS__);                                                     \
        gps_detail::fatal_exit();                                                                  \
    } while (0)
