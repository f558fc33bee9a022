/*
 * Gives output tests a controlled surrounding: a clock moved by hand, a temporary TZ, time
 * conversions that go through the C library, and a sender started from settings files written just
 * before. The clock and TZ are process-wide state, which their objects change on construction and
 * put back or release on destruction, so overlapping instances affect each other. The sender reads
 * its files at start, so they have to be in place before its init call.
 */
#include "outputs_env.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "gps_clock.h"
#include "gps_config_file.h"
#include "gps_publish_settings.h"
#include "gps_sender.h"

namespace gps_test {

namespace {

// The clock hook is a plain function without an object argument, so the time lives here and is
// shared by every TestClock. It is atomic so a test can move it while another thread reads it.
std::atomic<int64_t> s_now{0};
std::atomic<int64_t> s_next_start{1'700'000'000};

int64_t read_test_clock()
{
    return s_now.load();
}

std::string format_tm(const std::tm &tm)
{
    char text[96];
    // tm counts years from 1900 and months from 0, so 124 and 4 print as 2024-05.
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

} // namespace

TestClock::TestClock()
{
    // Starts lie 10,000,000 seconds apart: the first clock begins at 1,700,000,000, the second at
    // 1,710,000,000. A test that advances further than that step would run past the next clock's
    // start.
    s_now.store(s_next_start.fetch_add(10'000'000));
    gps_clock_set(read_test_clock);
}

TestClock::~TestClock()
{
    gps_clock_set(nullptr);
}

int64_t TestClock::now() const
{
    return s_now.load();
}
void TestClock::set(int64_t t)
{
    s_now.store(t);
}
void TestClock::advance(int64_t seconds)
{
    s_now.fetch_add(seconds);
}

namespace {
// The zone through the C runtime's own calls (the Windows runtime reads only a zone's name and
// offset from TZ).
void set_tz(const char *tz)
{
#if defined(_WIN32)
    _putenv_s("TZ", tz);
    _tzset();
#else
    if (tz != nullptr) {
        setenv("TZ", tz, 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
#endif
}
} // namespace

ScopedTimeZone::ScopedTimeZone(const char *tz)
{
    const char *previous = std::getenv("TZ");
    had_previous_ = previous != nullptr;
    // Copied because the pointer from getenv need not survive the change of TZ. The flag tells an
    // empty TZ from one that was not set.
    previous_ = had_previous_ ? previous : "";
    set_tz(tz);
}

ScopedTimeZone::~ScopedTimeZone()
{
#if defined(_WIN32)
    // Giving _putenv_s an empty string removes the variable, so it stands for "unset" here, where
    // the other platforms take nullptr.
    set_tz(had_previous_ ? previous_.c_str() : "");
#else
    set_tz(had_previous_ ? previous_.c_str() : nullptr);
#endif
}

// Follows the TZ in force: under "CST-8", eight hours ahead of UTC, 1700000000 gives 2023-11-15
// 06:13:20, while utc_time_text gives 2023-11-14 22:13:20.
std::string local_time_text(int64_t t)
{
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &tt);
#else
    localtime_r(&tt, &tm);
#endif
    return format_tm(tm);
}

std::string utc_time_text(int64_t t)
{
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
#if defined(_WIN32)
    gmtime_s(&tm, &tt);
#else
    gmtime_r(&tt, &tm);
#endif
    return format_tm(tm);
}

// Takes the calendar month, 1 to 12, and ignores TZ: 2023, 11, 14, 22, 13, 20 gives 1700000000.
int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
#if defined(_WIN32)
    return static_cast<int64_t>(_mkgmtime(&tm));
#else
    return static_cast<int64_t>(timegm(&tm));
#endif
}

void write_file(const std::string &path, const std::string &text)
{
    const std::filesystem::path p(path);
    // A bare file name has an empty parent path, which is no folder to create.
    if (p.has_parent_path()) {
        std::filesystem::create_directories(p.parent_path());
    }
    // Binary mode keeps line ends as given on Windows too.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("write_file: " + path);
    }
}

SenderEnv::SenderEnv(const std::string &patrol_json, const std::string &publish_json, int connections)
{
    // dir_ is a member, so the temporary directory is already in place when this body runs, and it
    // is removed only after the destructor has stopped the sender.
    std::filesystem::create_directories(std::filesystem::path(GPS_CONFIG_PATH).parent_path());
    write_file(GPS_CONFIG_PATH, "{\"url\":\"" + std::string(GPS_DEFAULT_BASE_URL) + "\",\"interval\":0,\"connections\":" +
                                    std::to_string(connections) + "}");
    if (!patrol_json.empty()) {
        write_file("gps_patrol_config.json", patrol_json);
    }
    if (!publish_json.empty()) {
        write_file(GPS_PUBLISH_CONFIG_PATH, publish_json);
    }
    if (gps_sender_init() != 1) {
        throw std::runtime_error("SenderEnv: gps_sender_init failed");
    }
}

SenderEnv::~SenderEnv()
{
    gps_sender_cleanup();
}

bool SenderEnv::set_config(const std::string &base_url, int interval)
{
    // The URL goes in unescaped, so it must hold no quote or backslash.
    const std::string param = "{\"url\":\"" + base_url + "\",\"interval\":" + std::to_string(interval) + "}";
    // Zeroed, so a reply left unwritten compares as a failure.
    char reply[32] = {};
    int32_t reply_size = 0;
    gps_sender_set_config(param.c_str(), reply, &reply_size, sizeof(reply));
    return std::strcmp(reply, "{\"ret\":0}") == 0;
}

gps_device *SenderEnv::device(const char *id)
{
    gps_device *dev = gps_sender_find_dev(id);
    // Looking the id up first makes repeated calls return the registered device instead of adding
    // it again.
    return dev != nullptr ? dev : gps_sender_add_dev(id);
}

gpsvalue make_fix(gps_device *device, double lon, double lat, const char *time)
{
    gpsvalue fix{};
    fix.device = device;
    fix.longitude = lon;
    fix.latitude = lat;
    // A time text longer than the field is cut to fit and stays terminated.
    std::snprintf(fix.time, sizeof(fix.time), "%s", time);
    fix.status = 1;
    fix.speed = 10.5;
    fix.direction = 90.0;
    fix.altitude = 12.25;
    return fix;
}

} // namespace gps_test
