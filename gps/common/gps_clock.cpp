/*
 * Keeps one process-wide clock function in an atomic, so a swap on one thread reaches readers on
 * others without a lock.
 */
#include "gps_clock.h"

#include <atomic>
#include <ctime>

namespace {
int64_t system_now()
{
    return static_cast<int64_t>(std::time(nullptr));
}
std::atomic<gps_clock_fn> s_clock{system_now};
} // namespace

int64_t gps_clock_now()
{
    return s_clock.load(std::memory_order_acquire)();
}

void gps_clock_set(gps_clock_fn fn)
{
    s_clock.store(fn != nullptr ? fn : system_now, std::memory_order_release);
}
