// Push-to-event latency, sampled so that it costs next to nothing. Each recorder keeps the push
// times of its last few RMC sentences with status A, by their time of day (a few nanoseconds per
// sentence, under a lock of its own). A position event queued to a link costs one coarse clock
// read and a comparison; at most ten times a second one such event is read: its device id and
// time of day are looked up among that recorder's pushes, and a match (taken once, so that the
// same event sent to other subscribers does not count again) is one observation.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace gps_host {

class LatencyProbe {
  public:
    using Clock = std::chrono::steady_clock;
    // Upper bounds of the histogram's buckets, in seconds (the last bucket, +Inf, is implied).
    static constexpr std::array<double, 12> BOUNDS = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1.0,  2.5};
    static constexpr int64_t SAMPLE_EVERY_NS = 100'000'000;

    struct Snapshot {
        std::array<uint64_t, BOUNDS.size() + 1> buckets{}; // per bucket, not cumulative
        uint64_t count = 0;
        double sum_seconds = 0;
    };

    // One recorder's recent pushes of fixed RMC sentences.
    class Recent {
      public:
        static constexpr size_t SIZE = 32;
        void pushed(uint32_t hhmmss, Clock::time_point at); // the recorder's strand
        bool take(uint32_t hhmmss, Clock::time_point *at);  // finds and forgets it

      private:
        struct Entry {
            uint32_t hhmmss = UINT32_MAX;
            Clock::time_point at{};
        };
        std::mutex mu_;
        std::array<Entry, SIZE> ring_{};
        size_t next_ = 0;
    };

    std::shared_ptr<Recent> add_recorder(const std::string &id);
    // Forgets the recorder's pushes, unless another recorder of that id took its place since.
    void remove_recorder(const std::string &id, const std::shared_ptr<Recent> &recent);
    // A position event queued to a link (the whole package); now_ns from a monotonic clock
    // (coarse is enough), for the sampling.
    void event_sent(const uint8_t *bytes, size_t len, int64_t now_ns);
    Snapshot snapshot() const;
    // The clock event_sent is given: CLOCK_MONOTONIC_COARSE, a few nanoseconds.
    static int64_t coarse_now_ns();

  private:
    std::atomic<int64_t> next_sample_ns_{0};
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Recent>> recorders_;
    Snapshot stats_;
};

// Follows the lines of a recorder's stream across pieces and finds where an RMC sentence with
// status A ends. Strand of its recorder only.
class RmcLineWatch {
  public:
    // True when data holds the end of such a sentence; its time of day as hhmmss (123519).
    bool ends_fixed_rmc(const char *data, size_t len, uint32_t *hhmmss);

  private:
    char head_[24] = {}; // the first bytes of the line being read
    size_t head_len_ = 0;
};

} // namespace gps_host
