// The few operating-system services the common functions need, behind one seam:
// cf_platform_posix.cpp for POSIX systems (with stand-ins for the Windows-only queries) and
// cf_platform_win32.cpp for Windows (localtime_s, gmtime_s, CoCreateGuid, GetVersionExA,
// GetSystemInfo, GetSystemMetrics, GetTickCount64, BCryptGenRandom). Names here stay clear of
// the Windows headers' macros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace cf_platform {

// Re-entrant broken-down local time and UTC of a time value. False when the system cannot
// represent the value.
bool local_time(int64_t t, std::tm *out);
bool utc_time(int64_t t, std::tm *out);

// Bytes from the system's random source. False when the source fails.
bool random_bytes(void *buf, std::size_t len);

// The layout of a Windows GUID: a 32-bit field, two 16-bit fields and 8 bytes.
struct guid_fields {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    unsigned char data4[8];
};

// A new GUID from the system's generator (version 4, RFC 4122 variant). False when it fails.
bool new_guid(guid_fields *out);

// Seconds since the system started. False when the system does not tell.
bool uptime_seconds(int64_t *out);

// The parts of the extended version record that name the Windows version.
struct os_version {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t platform_id;  // 1: 9x, 2: NT
    uint8_t product_type;  // 1: workstation
};

enum { ARCH_AMD64 = 9, PRODUCT_WORKSTATION = 1, METRIC_SERVER_R2 = 89 };

// The version record; false when the system refuses it.
bool version_record(os_version *out);
// The processor architecture code of the system information record.
int processor_architecture();
// A system metric by its index; 0 for an unknown index.
int system_metric(int index);

} // namespace cf_platform
