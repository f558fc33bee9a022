// Windows implementation of the platform seam: the system's own calls. The test controls of
// cf_testing.h override an answer until they are reset; without them every query goes to the
// system.
#if defined(_WIN32)

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
// clang-format on

#include <limits>
#include <mutex>

#include "cf_platform.h"
#include "cf_testing.h"

namespace {

// An empty optional means that the system is asked. The record needs the separate record_set flag
// because an empty record is itself an override, namely a version query that fails.
struct overrides {
    std::mutex mutex;
    bool record_set = false;
    std::optional<cf_platform::os_version> record;
    std::optional<int> arch;
    std::optional<int> metric_server_r2;
    bool random_fails = false;
    bool guid_fails = false;
    std::optional<int64_t> pinned_uptime;
};

// Built on first use with thread-safe initialization, so it can be used whatever the order in
// which globals are initialized.
overrides &over()
{
    static overrides s;
    return s;
}

// msvcrt's time functions take a 64-bit __time64_t on x86-64.
bool to_time_t(int64_t t, time_t *out)
{
    if (t < std::numeric_limits<time_t>::min() || t > std::numeric_limits<time_t>::max()) {
        return false;
    }
    *out = static_cast<time_t>(t);
    return true;
}

// The extended version record as GetVersionExA fills it: its size field names the extended
// form (156 bytes).
bool system_version(cf_platform::os_version *out)
{
    OSVERSIONINFOEXA info{};
    static_assert(sizeof info == 156, "the extended version record is 156 bytes");
    // Must be set before the call, since GetVersionExA tells from this size which form of the
    // record it may fill.
    info.dwOSVersionInfoSize = sizeof info;
    // Deprecated for its answer without a manifest (6.2 from Windows 8 on), which the name
    // table expects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const BOOL ok = GetVersionExA(reinterpret_cast<OSVERSIONINFOA *>(&info));
#pragma GCC diagnostic pop
    if (!ok) {
        return false;
    }
    out->major = info.dwMajorVersion;
    out->minor = info.dwMinorVersion;
    out->build = info.dwBuildNumber;
    out->platform_id = info.dwPlatformId;
    out->product_type = info.wProductType;
    return true;
}

} // namespace

namespace cf_platform {

bool local_time(int64_t t, std::tm *out)
{
    time_t tt;
    // localtime_s refuses times before the epoch (and after 3000-12-31).
    return to_time_t(t, &tt) && localtime_s(out, &tt) == 0;
}

bool utc_time(int64_t t, std::tm *out)
{
    time_t tt;
    // The Microsoft form takes the destination first and returns 0 on success, the reverse of
    // gmtime_r in both respects.
    return to_time_t(t, &tt) && gmtime_s(out, &tt) == 0;
}

// The lock is held only while the test flag is read, not during the system calls. When a later
// chunk fails, the earlier ones are already in buf.
bool random_bytes(void *buf, std::size_t len)
{
    {
        std::lock_guard lock(over().mutex);
        if (over().random_fails) {
            return false;
        }
    }
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        // BCryptGenRandom takes a 32-bit count while len may be 64 bits wide, so large requests go
        // in chunks. 0x18000000 bytes are fetched as 0x10000000 and then 0x08000000.
        const ULONG n = len > 0x10000000u ? 0x10000000u : static_cast<ULONG>(len);
        // The null algorithm handle is valid only together with the flag that selects the system's
        // preferred generator.
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        p += n;
        len -= n;
    }
    return true;
}

// Fails only through its own test flag or CoCreateGuid. Unlike the POSIX version it does not draw
// on random_bytes, so set_random_fails has no effect here.
bool new_guid(guid_fields *out)
{
    {
        std::lock_guard lock(over().mutex);
        if (over().guid_fails) {
            return false;
        }
    }
    GUID g{};
    if (CoCreateGuid(&g) != S_OK) {
        return false;
    }
    out->data1 = g.Data1;
    out->data2 = g.Data2;
    out->data3 = g.Data3;
    for (int i = 0; i < 8; ++i) {
        out->data4[i] = g.Data4[i];
    }
    return true;
}

// A pinned value wins over the system. GetTickCount64 counts milliseconds and the division drops
// the fraction, so 1999 ms is 1 second.
bool uptime_seconds(int64_t *out)
{
    {
        std::lock_guard lock(over().mutex);
        if (over().pinned_uptime) {
            *out = *over().pinned_uptime;
            return true;
        }
    }
    *out = static_cast<int64_t>(GetTickCount64() / 1000);
    return true;
}

bool version_record(os_version *out)
{
    {
        std::lock_guard lock(over().mutex);
        // An override is answered in full under the lock, including the failing one with no
        // record. Only without an override does control leave the block and ask the system.
        if (over().record_set) {
            if (!over().record) {
                return false;
            }
            *out = *over().record;
            return true;
        }
    }
    return system_version(out);
}

int processor_architecture()
{
    {
        std::lock_guard lock(over().mutex);
        // Tests whether a value is present, not whether it is nonzero, so an override of 0 is
        // honoured too.
        if (over().arch) {
            return *over().arch;
        }
    }
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.wProcessorArchitecture;
}

int system_metric(int index)
{
    // Only this index can be overridden; other indexes go straight to the system without taking
    // the lock.
    if (index == METRIC_SERVER_R2) {
        std::lock_guard lock(over().mutex);
        if (over().metric_server_r2) {
            return *over().metric_server_r2;
        }
    }
    return GetSystemMetrics(index);
}

} // namespace cf_platform

namespace cf_testing {

void set_version_record(std::optional<cf_platform::os_version> record)
{
    std::lock_guard lock(over().mutex);
    // Set even for nullopt, which makes version_record fail rather than fall back to the system.
    over().record_set = true;
    over().record = record;
}

void set_processor_architecture(int arch)
{
    std::lock_guard lock(over().mutex);
    over().arch = arch;
}

void set_system_metric(int index, int value)
{
    std::lock_guard lock(over().mutex);
    // Values for other indexes are ignored, as system_metric would never look them up.
    if (index == cf_platform::METRIC_SERVER_R2) {
        over().metric_server_r2 = value;
    }
}

// Drops the version, architecture and metric overrides only. Forced failures and the pinned uptime
// last until their own setters change them.
void reset_os_stand_in()
{
    std::lock_guard lock(over().mutex);
    over().record_set = false;
    over().record.reset();
    over().arch.reset();
    over().metric_server_r2.reset();
}

void set_random_fails(bool fails)
{
    std::lock_guard lock(over().mutex);
    over().random_fails = fails;
}

void set_guid_fails(bool fails)
{
    std::lock_guard lock(over().mutex);
    over().guid_fails = fails;
}

// nullopt removes the pin, and uptime_seconds reads the system's tick count again.
void pin_uptime(std::optional<int64_t> seconds)
{
    std::lock_guard lock(over().mutex);
    over().pinned_uptime = seconds;
}

} // namespace cf_testing

#endif
