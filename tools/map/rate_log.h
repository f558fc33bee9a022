// gps-map's log on standard error: at most one line per kind of trouble and 10 seconds; the
// lines left out are counted in the next one of that kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace gps_map {

class RateLog {
  public:
    void line(const std::string &kind, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

  private:
    struct Site {
        bool written = false;
        std::chrono::steady_clock::time_point last{};
        uint64_t suppressed = 0;
    };
    std::mutex mu_;
    std::map<std::string, Site> sites_;
};

RateLog &map_log();

} // namespace gps_map
