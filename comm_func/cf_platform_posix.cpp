// POSIX implementation of the platform seam, with stand-ins for the Windows-only queries.
#if !defined(_WIN32)

#include <cerrno>
#include <limits>
#include <mutex>
#include <sys/random.h>

#include "cf_platform.h"
#include "cf_testing.h"

namespace {

// The answers the queries below give in place of a real system, all guarded by the one mutex. The
// record starts engaged but zeroed, so the version query succeeds until a test sets it to nullopt.
struct os_stand_in {
    std::mutex mutex;
    std::optional<cf_platform::os_version> record{cf_platform::os_version{}};
    int arch = 0;
    int metric_server_r2 = 0;
    bool random_fails = false;
    bool guid_fails = false;
    std::optional<int64_t> pinned_uptime;
};

// A function-local static is built on first use and its initialization is thread-safe, so callers
// do not depend on the order in which source files initialize their globals.
os_stand_in &stand_in()
{
    static os_stand_in s;
    return s;
}

// The value as a time_t, or false where time_t is narrower than 64 bits and it does not fit.
bool to_time_t(int64_t t, time_t *out)
{
    if (t < std::numeric_limits<time_t>::min() || t > std::numeric_limits<time_t>::max()) {
        return false;
    }
    *out = static_cast<time_t>(t);
    return true;
}

} // namespace

namespace cf_platform {

bool local_time(int64_t t, std::tm *out)
{
    time_t tt;
    // The order matters: tt has no value until to_time_t succeeds, and && keeps localtime_r from
    // reading it otherwise.
    return to_time_t(t, &tt) && localtime_r(&tt, out) != nullptr;
}

bool utc_time(int64_t t, std::tm *out)
{
    time_t tt;
    return to_time_t(t, &tt) && gmtime_r(&tt, out) != nullptr;
}

// The lock covers only the look at the test flag and is gone before getrandom, which may block. On
// false, buf may already be partly filled.
bool random_bytes(void *buf, std::size_t len)
{
    {
        std::lock_guard lock(stand_in().mutex);
        if (stand_in().random_fails) {
            return false;
        }
    }
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // moves on by what arrived and tries again after EINTR.
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Version 4 and the RFC 4122 variant set on random bytes, as the Windows generator makes them.
bool new_guid(guid_fields *g)
{
    {
        // This lock must end with its block: random_bytes takes the same mutex, which is not
        // recursive, and would deadlock.
        std::lock_guard lock(stand_in().mutex);
        if (stand_in().guid_fails) {
            return false;
        }
    }
    unsigned char b[16];
    // A forced failure of the random source therefore fails GUID creation too.
    if (!random_bytes(b, sizeof b)) {
        return false;
    }
    // Widened before the shift, because a byte of 0x80 or more shifted by 24 as a plain int would
    // reach the sign bit.
    g->data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    g->data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
    // The top four bits become the version: bytes 0xAB 0xCD give 0x4BCD.
    g->data3 = static_cast<uint16_t>((((b[6] << 8) | b[7]) & 0x0FFF) | 0x4000);
    for (int i = 0; i < 8; ++i) {
        g->data4[i] = b[8 + i];
    }
    // The top two bits become binary 10, the variant: 0xFF turns into 0xBF and 0x00 into 0x80.
    g->data4[0] = static_cast<unsigned char>((g->data4[0] & 0x3F) | 0x80);
    return true;
}

bool uptime_seconds(int64_t *out)
{
    {
        std::lock_guard lock(stand_in().mutex);
        if (stand_in().pinned_uptime) {
            *out = *stand_in().pinned_uptime;
            return true;
        }
    }
    // CLOCK_BOOTTIME keeps counting while the system is suspended, as an uptime should.
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
        return false;
    }
    *out = ts.tv_sec;
    return true;
}

bool version_record(os_version *out)
{
    std::lock_guard lock(stand_in().mutex);
    if (!stand_in().record) {
        return false;
    }
    *out = *stand_in().record;
    return true;
}

int processor_architecture()
{
    std::lock_guard lock(stand_in().mutex);
    return stand_in().arch;
}

int system_metric(int index)
{
    std::lock_guard lock(stand_in().mutex);
    return index == METRIC_SERVER_R2 ? stand_in().metric_server_r2 : 0;
}

} // namespace cf_platform

namespace cf_testing {

void set_version_record(std::optional<cf_platform::os_version> record)
{
    std::lock_guard lock(stand_in().mutex);
    stand_in().record = record;
}

void set_processor_architecture(int arch)
{
    std::lock_guard lock(stand_in().mutex);
    stand_in().arch = arch;
}

void set_system_metric(int index, int value)
{
    std::lock_guard lock(stand_in().mutex);
    // A value for another index is dropped, in line with system_metric, which answers 0 for it.
    if (index == cf_platform::METRIC_SERVER_R2) {
        stand_in().metric_server_r2 = value;
    }
}

// The random and GUID failure flags and the pinned uptime are left as they are; each is undone
// through its own setter.
void reset_os_stand_in()
{
    std::lock_guard lock(stand_in().mutex);
    stand_in().record = cf_platform::os_version{};
    stand_in().arch = 0;
    stand_in().metric_server_r2 = 0;
}

void set_random_fails(bool fails)
{
    std::lock_guard lock(stand_in().mutex);
    stand_in().random_fails = fails;
}

void set_guid_fails(bool fails)
{
    std::lock_guard lock(stand_in().mutex);
    stand_in().guid_fails = fails;
}

void pin_uptime(std::optional<int64_t> seconds)
{
    std::lock_guard lock(stand_in().mutex);
    stand_in().pinned_uptime = seconds;
}

} // namespace cf_testing

#endif
