// A gate for log lines that hostile input or a overloaded system could otherwise repeat at its
// own rate: it lets one line through per period (steady time). `count` also counts the events
// the gate holds back, so the line that passes can tell how many there were since the last one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

class gps_log_gate {
  public:
    explicit constexpr gps_log_gate(std::chrono::milliseconds period) : period_ms_(period.count()) {}

    // True when a line may be written now.
    bool pass()
    {
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        int64_t next = next_ms_.load(std::memory_order_relaxed);
        return now >= next && next_ms_.compare_exchange_strong(next, now + period_ms_, std::memory_order_relaxed);
    }

    // Counts one event. When a line may be written now, returns the events since the last line
    // (this one included); otherwise 0.
    uint64_t count()
    {
        held_.fetch_add(1, std::memory_order_relaxed);
        return pass() ? held_.exchange(0, std::memory_order_relaxed) : 0;
    }

  private:
    int64_t period_ms_;
    std::atomic<int64_t> next_ms_{0};
    std::atomic<uint64_t> held_{0};
};

// The end of a line that count() let through for `events` events: nothing when the line stands
// for its own event alone, else " (N more since the last such line)", so that the line's own
// text stays what it is without a gate.
class gps_log_more {
  public:
    explicit gps_log_more(uint64_t events)
    {
        if (events > 1) {
            std::snprintf(text_, sizeof text_, " (%llu more since the last such line)",
                          static_cast<unsigned long long>(events - 1));
        }
    }
    const char *c_str() const { return text_; }

  private:
    char text_[64] = {};
};
