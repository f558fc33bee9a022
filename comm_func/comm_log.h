// Logging for the common functions: every line carries the source file's base name and line.
// The common functions are a library of their own, so they do not use the module's macros.
#pragma once

#include "os_support.h"

namespace comm_func_detail {
// The text after the last '/' or '\\' of a path. consteval: the walk over __FILE__ is done by the
// compiler, never at run time (a filtered line then costs only the level check).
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

[[noreturn]] void fatal_exit();
} // namespace comm_func_detail

#define CF_LOG(level, ...) log_debug_ex((level), comm_func_detail::base_name(__FILE__), __LINE__, __VA_ARGS__)

// A level 5 line is always followed by the end of the process with exit status 1.
#define CF_FATAL(...)                                                                              \
    do {                                                                                           \
        CF_LOG(LOG_LEVEL_FATAL, __VA_ARGS__);                                                      \
        comm_func_detail::fatal_exit();                                                            \
    } while (0)
