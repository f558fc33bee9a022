// The Windows seam of the common functions against what the system itself reports (under Wine
// in CI): the uptime, the GUID generator, the random source and the version record's size.
#if defined(_WIN32)

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cf_platform.h"
#include "guid.h"

namespace {

// Compares what cf_platform returns on Windows with direct calls to the system. The uptime must
// lie between two tick counts taken around it, since a second may turn over meanwhile; the version
// record must match field by field. GUIDs and random bytes have no expected value, so they are
// judged by their form and by not repeating.
TEST(Win32Seam, UptimeIsTheTickCount)
{
    const int64_t before = static_cast<int64_t>(GetTickCount64() / 1000);
    int64_t uptime = -1;
    ASSERT_TRUE(cf_platform::uptime_seconds(&uptime));
    const int64_t after = static_cast<int64_t>(GetTickCount64() / 1000);
    EXPECT_GE(uptime, before);
    EXPECT_LE(uptime, after);
    EXPECT_GT(uptime, 0) << "a running system has been up for a while";
}

TEST(Win32Seam, GuidsComeFromCoCreateGuid)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        cf_platform::guid_fields g{};
        ASSERT_TRUE(cf_platform::new_guid(&g));
        // data3 has 16 bits, so the shift by 12 leaves its top hex digit: 0x4ABC gives 4.
        EXPECT_EQ(g.data3 >> 12, 4) << "version 4";
        EXPECT_EQ(g.data4[0] & 0xC0, 0x80) << "RFC 4122 variant";
        char text[GUID_STR_LEN];
        ASSERT_EQ(create_guid_str(text, sizeof text), 1);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Win32Seam, RandomBytesFillTheBuffer)
{
    unsigned char a[64];
    unsigned char b[64];
    // With both buffers zeroed, a source that reports success but writes nothing leaves them equal
    // and fails the comparison.
    std::memset(a, 0, sizeof a);
    std::memset(b, 0, sizeof b);
    ASSERT_TRUE(cf_platform::random_bytes(a, sizeof a));
    ASSERT_TRUE(cf_platform::random_bytes(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(Win32Seam, TheRecordIsTheSystemsExtendedRecord)
{
    OSVERSIONINFOEXA info{};
    // The size tells GetVersionExA which record it was given. 156 is the extended one: five DWORDs
    // (20), 128 bytes of text, three WORDs (6) and two single bytes. The cast below relies on both
    // records starting with the same fields.
    info.dwOSVersionInfoSize = 156;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA *>(&info)));
#pragma GCC diagnostic pop
    cf_platform::os_version v{};
    ASSERT_TRUE(cf_platform::version_record(&v));
    EXPECT_EQ(v.major, info.dwMajorVersion);
    EXPECT_EQ(v.minor, info.dwMinorVersion);
    EXPECT_EQ(v.build, info.dwBuildNumber);
    EXPECT_EQ(v.product_type, info.wProductType);
    EXPECT_EQ(cf_platform::system_metric(cf_platform::METRIC_SERVER_R2), GetSystemMetrics(SM_SERVERR2));
}

} // namespace

#endif
