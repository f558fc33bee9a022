// Sets the process's time zone for a test's lifetime and puts the previous one back.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace comm_func_test {

// POSIX zone strings, so that the tests do not depend on the installed zone database.
inline constexpr const char *TZ_UTC = "UTC0";
inline constexpr const char *TZ_UTC8 = "CST-8";                         // UTC+8, no daylight saving
inline constexpr const char *TZ_BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";  // UTC+1, UTC+2 in summer
inline constexpr const char *TZ_NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";    // UTC-5, UTC-4 in summer

class ScopedTz {
  public:
    explicit ScopedTz(const char *zone)
    {
        if (const char *old = std::getenv("TZ")) {
            previous_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTz()
    {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTz(const ScopedTz &) = delete;
    ScopedTz &operator=(const ScopedTz &) = delete;

  private:
    std::optional<std::string> previous_;
};

} // namespace comm_func_test
