// The module's clock. Production reads the system clock; tests install a controllable one.
#pragma once

#include <cstdint>

using gps_clock_fn = int64_t (*)();

int64_t gps_clock_now();             // seconds since 1970-01-01 00:00:00 UTC
void gps_clock_set(gps_clock_fn fn); // null restores the system clock
