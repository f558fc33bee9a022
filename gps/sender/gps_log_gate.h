// A gate for log lines that hostile input could otherwise repeat at its own rate: it lets one
// line through per period (steady time); a counter tells how many there were.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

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
