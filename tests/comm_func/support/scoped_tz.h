// Sets the process's time zone for a test's lifetime and puts the previous one back.
//
// The Windows C runtime reads only "name offset [daylight name]" from TZ and puts daylight
// saving on its own (US) dates: there a zone's rule part is dropped, and a test that depends on
// the rule's own dates checks TZ_RULES_HONOURED.
#pragma once

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace comm_func_test {

// POSIX zone strings, so that the tests do not depend on the installed zone database.
inline constexpr const char *TZ_UTC = "UTC0";
inline constexpr const char *TZ_UTC8 = "CST-8";                         // UTC+8, no daylight saving
inline constexpr const char *TZ_BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";  // UTC+1, UTC+2 in summer
inline constexpr const char *TZ_NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";    // UTC-5, UTC-4 in summer

#if defined(_WIN32)
inline constexpr bool TZ_RULES_HONOURED = false;
// localtime_s refuses a time before the epoch.
inline constexpr bool LOCAL_TIME_BEFORE_EPOCH = false;
#else
inline constexpr bool TZ_RULES_HONOURED = true;
inline constexpr bool LOCAL_TIME_BEFORE_EPOCH = true;
#endif

// A zone whose daylight saving follows its own rule part, which only a POSIX runtime reads.
inline bool zone_runs_here(const char *zone)
{
    return TZ_RULES_HONOURED || std::strchr(zone, ',') == nullptr;
}

class ScopedTz {
  public:
    explicit ScopedTz(const char *zone)
    {
        if (const char *old = std::getenv("TZ")) {
            previous_ = old;
        }
        set(zone);
    }
    ~ScopedTz()
    {
        if (previous_) {
            set(previous_->c_str());
        } else {
#if defined(_WIN32)
            _putenv_s("TZ", "");
            _tzset();
#else
            unsetenv("TZ");
            tzset();
#endif
        }
    }
    ScopedTz(const ScopedTz &) = delete;
    ScopedTz &operator=(const ScopedTz &) = delete;

  private:
    static void set(const char *zone)
    {
#if defined(_WIN32)
        const std::string plain(zone, std::strcspn(zone, ","));
        _putenv_s("TZ", plain.c_str());
        _tzset();
#else
        setenv("TZ", zone, 1);
        tzset();
#endif
    }

    std::optional<std::string> previous_;
};

// The broken-down local time as the C runtime gives it.
inline bool local_tm(time_t t, std::tm *out)
{
#if defined(_WIN32)
    return localtime_s(out, &t) == 0;
#else
    return localtime_r(&t, out) != nullptr;
#endif
}

} // namespace comm_func_test
