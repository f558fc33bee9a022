// The truth about the link to the host, as the pages show it: what it is doing now, since when,
// why the last attempt failed and when the next one starts.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace gps_map {

struct LinkView {
    std::string state = "connecting"; // connecting, logged_in, subscribed, no_devices, refused,
                                      // rejected, cut, retrying
    std::string reason;               // the last failure, kept through retrying
    int64_t since_ms = 0;
    std::string host;                 // "127.0.0.1:8900"
    uint64_t devices = 0;             // subscribed to
    int64_t retry_at_ms = 0;          // retrying: when the next attempt starts (else 0)
    uint64_t attempt = 0;             // attempts since the last subscription
    uint64_t cuts = 0;                // links ended since the start
};

class LinkState {
  public:
    // Sets the state (and the reason, unless keep_reason) and returns the new view.
    LinkView set(const std::string &state, const std::string &reason, int64_t now_ms, bool keep_reason = false)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (state != v_.state) {
            v_.since_ms = now_ms;
        }
        v_.state = state;
        if (!keep_reason) {
            v_.reason = reason;
        }
        v_.retry_at_ms = 0;
        return v_;
    }
    template <typename F> LinkView change(F f)
    {
        std::lock_guard<std::mutex> lock(mu_);
        f(v_);
        return v_;
    }
    LinkView view() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return v_;
    }

  private:
    mutable std::mutex mu_;
    LinkView v_;
};

} // namespace gps_map
