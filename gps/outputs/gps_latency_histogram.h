// Latencies in microseconds, kept in buckets of at most 12.5% width (eight per power of two) up
// to about four hours, for percentiles without keeping every sample. One thread only.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

class gps_latency_histogram {
  public:
    void add(uint64_t us)
    {
        ++counts_[bucket_of(us)];
        ++total_;
    }
    uint64_t total() const { return total_; }
    // The upper end of the bucket that holds the p-th fraction (0 < p <= 1) of the samples; 0
    // without samples.
    uint64_t percentile(double p) const
    {
        if (total_ == 0) {
            return 0;
        }
        const auto rank = static_cast<uint64_t>(p * static_cast<double>(total_ - 1)) + 1;
        uint64_t seen = 0;
        for (std::size_t i = 0; i < BUCKETS; ++i) {
            seen += counts_[i];
            if (seen >= rank) {
                return upper_of(i);
            }
        }
        return upper_of(BUCKETS - 1);
    }

  private:
    static constexpr int SUB = 3; // 2^3 buckets per power of two
    static constexpr std::size_t BUCKETS = 32 << SUB;

    static std::size_t bucket_of(uint64_t us)
    {
        if (us < (1u << SUB)) {
            return static_cast<std::size_t>(us);
        }
        const int top = 63 - std::countl_zero(us); // us >= 8: top >= 3
        const auto sub = static_cast<std::size_t>((us >> (top - SUB)) & ((1u << SUB) - 1));
        const std::size_t i = (static_cast<std::size_t>(top - SUB + 1) << SUB) + sub;
        return i < BUCKETS ? i : BUCKETS - 1;
    }
    static uint64_t upper_of(std::size_t i)
    {
        if (i < (1u << SUB)) {
            return i;
        }
        const int top = static_cast<int>(i >> SUB) + SUB - 1;
        const uint64_t sub = i & ((1u << SUB) - 1);
        return ((uint64_t{1} << top) | (sub << (top - SUB))) + (uint64_t{1} << (top - SUB)) - 1;
    }

    std::array<uint64_t, BUCKETS> counts_{};
    uint64_t total_ = 0;
};
