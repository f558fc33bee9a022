// Shared set-up of the output tests: a controllable clock, a fixed local time zone, and a
// running sender in a temporary working directory with its settings and patrol files.
#pragma once

#include <cstdint>
#include <string>

#include "gps_nmea.h"
#include "gps_registry.h"
#include "test_platform.h"
#include "wait_until.h"

namespace gps_test {

// Installs a clock that moves only when told. Every instance starts far beyond the previous
// one, so state the module keeps across starts (the time of its last post) is always in the past.
class TestClock {
  public:
    TestClock();
    ~TestClock();
    TestClock(const TestClock &) = delete;
    TestClock &operator=(const TestClock &) = delete;

    int64_t now() const;
    void set(int64_t t);
    void advance(int64_t seconds);
};

// Sets TZ for the test's lifetime, so local and UTC times differ (and differ by a known offset).
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char *tz);
    ~ScopedTimeZone();

  private:
    std::string previous_;
    bool had_previous_;
};

// The local time of t as a dashed time text, computed with the C library.
std::string local_time_text(int64_t t);
// A UTC time as a dashed time text, and back.
std::string utc_time_text(int64_t t);
int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second);

// Writes text to path (relative to the working directory), creating its folders.
void write_file(const std::string &path, const std::string &text);

// A running sender in a temporary working directory. The patrol file and the publisher's
// settings, when given, are written before the start, so the sender loads them; so is the number
// of upload connections (one: every fix in one line of batches, unless a test asks for more).
class SenderEnv {
  public:
    explicit SenderEnv(const std::string &patrol_json = "", const std::string &publish_json = "",
                       int connections = 1);
    ~SenderEnv();
    SenderEnv(const SenderEnv &) = delete;
    SenderEnv &operator=(const SenderEnv &) = delete;

    // Sets the upload URL and interval the way the platform's "gps_info" command does; false
    // when the command's reply is not {"ret":0}.
    bool set_config(const std::string &base_url, int interval);
    gps_device *device(const char *id); // registers it on first use

  private:
    ScopedWorkDir dir_;
};

gpsvalue make_fix(gps_device *device, double lon = 121.50945, double lat = 31.45205,
                  const char *time = "2024-05-17 08:03:09");

} // namespace gps_test
