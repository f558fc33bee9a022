#include "gps_stats.h"

namespace {
std::atomic<uint64_t> s_refused[GPS_REFUSED_REASON_COUNT];
constexpr const char *REASON_NAMES[GPS_REFUSED_REASON_COUNT] = {"number_overflow"};

bool valid(gps_refused_reason reason)
{
    return reason >= 0 && reason < GPS_REFUSED_REASON_COUNT;
}
} // namespace

const char *gps_refused_reason_name(gps_refused_reason reason)
{
    return valid(reason) ? REASON_NAMES[reason] : "";
}

void gps_stats_add_refused(gps_refused_reason reason)
{
    if (valid(reason)) {
        s_refused[reason].fetch_add(1, std::memory_order_relaxed);
    }
}

uint64_t gps_stats_refused(gps_refused_reason reason)
{
    return valid(reason) ? s_refused[reason].load(std::memory_order_relaxed) : 0;
}
