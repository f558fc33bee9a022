// Counts of receiver data the module refused, by reason, kept for the life of the process
// (a restart of the module does not reset them). Any thread may add and read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

enum gps_refused_reason : int {
    GPS_REFUSED_NUMBER_OVERFLOW = 0, // a field's number is beyond the range of a double
    GPS_REFUSED_REASON_COUNT,
};

// "number_overflow": the name each reason goes by in statistics.
const char *gps_refused_reason_name(gps_refused_reason reason);
void gps_stats_add_refused(gps_refused_reason reason);
uint64_t gps_stats_refused(gps_refused_reason reason);

// Lets a log line through at most once per period (steady time), for lines that hostile input
// could otherwise repeat at its own rate; the count of refusals is what tells how many there were.
class gps_log_gate {
  public:
    explicit constexpr gps_log_gate(std::chrono::milliseconds period) : period_ms_(period.count()) {}
    bool pass()
    {
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        int64_t next = next_ms_.load(std::memory_order_relaxed);
        return now >= next && next_ms_.compare_exchange_strong(next, now + period_ms_, std::memory_order_relaxed);
    }

  private:
    int64_t period_ms_;
    std::atomic<int64_t> next_ms_{0};
};
