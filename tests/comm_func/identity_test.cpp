// GUID texts and the Windows version names, with the version query's stand-in set per case.
#include <array>
#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cf_testing.h"
#include "guid.h"
#include "os_name.h"
#include "test_platform.h"

namespace {

constexpr int L_FAILURE = 2;

TEST(CreateGuidStr, BufferSizes)
{
    // Two length checks follow one another: 31 fails the first (len < 32), 32 passes it and fails
    // the second, and 33 holds 32 digits plus the zero. The null row uses 33 so that only the
    // pointer can be the cause.
    struct Case {
        int32_t len;
        bool null_buffer;
        const char *message; // null: accepted
    } cases[] = {
        {31, false, "guid == NULL || len < 32"},
        {-1, false, "guid == NULL || len < 32"},
        {33, true, "guid == NULL || len < 32"},
        {32, false, "len < GUID_STR_LEN"}, // no room for the terminating zero
        {33, false, nullptr},
        {64, false, nullptr},
    };
    for (const auto &c : cases) {
        gps_test::LogCapture log;
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        const int r = create_guid_str(c.null_buffer ? nullptr : buf, c.len);
        if (c.message != nullptr) {
            EXPECT_EQ(r, 0) << c.len;
            EXPECT_TRUE(log.contains(L_FAILURE, c.message)) << c.len;
            EXPECT_EQ(buf[0], 'x') << c.len;
        } else {
            EXPECT_EQ(r, 1) << c.len;
            EXPECT_EQ(std::strlen(buf), 32u) << c.len;
        }
    }
}

// Groups of the text: 8, 4, 4 (lower case), 4, 12 digits; version 4 and the RFC 4122 variant.
TEST(CreateGuidStr, FormatVersionAndUniqueness)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        char buf[GUID_STR_LEN];
        ASSERT_EQ(create_guid_str(buf, sizeof buf), 1);
        const std::string g(buf);
        ASSERT_EQ(g.size(), 32u);
        for (size_t k = 0; k < g.size(); ++k) {
            const char ch = g[k];
            // The third group starts after 8 + 4 = 12 digits. Being the only one in lower case, it
            // makes the whole text mixed case, which matters to anyone comparing texts.
            const bool lower_group = k >= 12 && k < 16;
            if (lower_group) {
                EXPECT_TRUE(std::isdigit(ch) || (ch >= 'a' && ch <= 'f')) << g;
            } else {
                EXPECT_TRUE(std::isdigit(ch) || (ch >= 'A' && ch <= 'F')) << g;
            }
        }
        EXPECT_EQ(g[12], '4') << g;
        // The variant is the top two bits, 10, of digit 16, which leaves 1000 to 1011: 8, 9, A or
        // B.
        EXPECT_NE(std::string("89AB").find(g[16]), std::string::npos) << g;
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(CreateGuidStr, GeneratorFailure)
{
    gps_test::LogCapture log;
    cf_testing::set_guid_fails(true);
    char buf[GUID_STR_LEN];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(create_guid_str(buf, sizeof buf), 0);
    // EXPECT_EQ goes on after a failure, so this line is reached; an ASSERT_EQ above it could
    // return early and leave the generator failing for later tests.
    cf_testing::set_guid_fails(false);
    EXPECT_TRUE(log.contains(L_FAILURE, "CoCreateGuid(&uuid)"));
    EXPECT_EQ(buf[0], 'x');
}

// Outside Windows the GUID is made from the random source; on Windows CoCreateGuid makes it.
#if !defined(_WIN32)
TEST(CreateGuidStr, RandomSourceFailure)
{
    gps_test::LogCapture log;
    cf_testing::set_random_fails(true);
    char buf[GUID_STR_LEN];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(create_guid_str(buf, sizeof buf), 0);
    cf_testing::set_random_fails(false);
    // A failing random source surfaces as a failed generator, so the line is the same as in the
    // test above, and no half-made text reaches the buffer.
    EXPECT_TRUE(log.contains(L_FAILURE, "CoCreateGuid(&uuid)"));
    EXPECT_EQ(buf[0], 'x');
}
#endif

class OsName : public ::testing::Test {
  protected:
    void TearDown() override { cf_testing::reset_os_stand_in(); }
};

// 未知操作系统 in GBK.
const std::string UNKNOWN = "\xCE\xB4\xD6\xAA\xB2\xD9\xD7\xF7\xCF\xB5\xCD\xB3";

TEST_F(OsName, EveryRowOfTheVersionTable)
{
    // Version 5.2 depends on the most inputs: product 1 with architecture 9 is XP x64, and in the
    // other rows the server metric separates 2003 from 2003 R2. For 6.0 and 6.1 the product
    // decides, while 6.2 has one name for both products.
    struct Case {
        uint32_t major, minor, platform;
        uint8_t product;
        int arch, server_r2;
        std::string name;
    } cases[] = {
        {4, 0, 2, 1, 0, 0, "Microsoft Windows NT 4.0"},
        {4, 0, 1, 1, 0, 0, "Microsoft Windows 95"},
        {4, 10, 1, 1, 0, 0, "Microsoft Windows 98"},
        {4, 90, 1, 1, 0, 0, "Microsoft Windows Me"},
        {5, 0, 2, 1, 0, 0, "Microsoft Windows 2000"},
        {5, 1, 2, 1, 0, 0, "Microsoft Windows XP"},
        {5, 2, 2, 1, 9, 0, "Microsoft Windows XP Professional x64 Edition"},
        {5, 2, 2, 1, 0, 0, "Microsoft Windows Server 2003"},  // workstation, but not AMD64
        {5, 2, 2, 3, 9, 0, "Microsoft Windows Server 2003"},  // AMD64 server
        {5, 2, 2, 3, 0, 1, "Microsoft Windows Server 2003 R2"},
        {6, 0, 2, 1, 9, 0, "Microsoft Windows Vista"},
        {6, 0, 2, 3, 9, 0, "Microsoft Windows Server 2008"},
        {6, 1, 2, 1, 9, 0, "Microsoft Windows 7"},
        {6, 1, 2, 2, 9, 0, "Microsoft Windows Server 2008 R2"},
        {6, 2, 2, 1, 9, 0, "Microsoft Windows 7"},
        {6, 2, 2, 3, 9, 0, "Microsoft Windows 7"},
        {3, 51, 2, 1, 0, 0, UNKNOWN},
        {10, 0, 2, 1, 9, 0, UNKNOWN},
        {0, 0, 0, 0, 0, 0, UNKNOWN},
        // versions the table has no name for
        {4, 0, 0, 1, 0, 0, UNKNOWN},
        {4, 1, 1, 1, 0, 0, UNKNOWN},
        {5, 3, 2, 1, 0, 0, UNKNOWN},
        {6, 3, 2, 1, 9, 0, UNKNOWN},
    };
    for (const auto &c : cases) {
        cf_testing::set_version_record(cf_platform::os_version{c.major, c.minor, 0, c.platform, c.product});
        cf_testing::set_processor_architecture(c.arch);
        cf_testing::set_system_metric(cf_platform::METRIC_SERVER_R2, c.server_r2);
        // One byte more than get_os_name may use: "Microsoft Windows XP Professional x64 Edition"
        // has 45 characters and takes 46 bytes with its zero.
        std::array<char, OS_NAME_LEN + 1> buf;
        buf.fill('x');
        ASSERT_EQ(get_os_name(buf.data()), 1) << c.major << "." << c.minor;
        EXPECT_EQ(std::string(buf.data()), c.name) << c.major << "." << c.minor;
        EXPECT_EQ(buf[OS_NAME_LEN], 'x') << "the longest name needs 46 bytes, no more";
    }
}

TEST_F(OsName, WithoutAVersionRecordOrBuffer)
{
    gps_test::LogCapture log;
    cf_testing::set_version_record(std::nullopt);
    char buf[OS_NAME_LEN] = "untouched";
    EXPECT_EQ(get_os_name(buf), 0);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_TRUE(log.lines().empty()) << "a failed version query is not logged";

    // The version query is still set to fail, and that failure logs nothing, so the line found
    // here shows that the pointer is checked before the query.
    EXPECT_EQ(get_os_name(nullptr), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "system_type == NULL"));
}

#if defined(_WIN32)
// The system's own record (GetVersionExA). A process without a manifest is told 6.2 from
// Windows 8 on, which the table names "Microsoft Windows 7" as it does 6.1 (Windows 7 itself,
// what a fresh Wine prefix presents).
TEST_F(OsName, OnWindowsTheSystemsRecordIsNamed)
{
    cf_platform::os_version v{};
    ASSERT_TRUE(cf_platform::version_record(&v));
    EXPECT_EQ(v.platform_id, 2u) << "NT";
    EXPECT_EQ(cf_platform::processor_architecture(), cf_platform::ARCH_AMD64);
    char buf[OS_NAME_LEN];
    ASSERT_EQ(get_os_name(buf), 1);
    const std::string version = std::to_string(v.major) + "." + std::to_string(v.minor);
    const bool workstation = v.product_type == cf_platform::PRODUCT_WORKSTATION;
    if (version == "6.2" || (version == "6.1" && workstation)) {
        EXPECT_EQ(std::string(buf), "Microsoft Windows 7");
    } else {
        ADD_FAILURE() << "version " << version << " build " << v.build << " product " << int{v.product_type}
                      << " named " << buf;
    }
}
#else
TEST_F(OsName, OutsideWindowsTheStandInIsNotIdentified)
{
    char buf[OS_NAME_LEN];
    ASSERT_EQ(get_os_name(buf), 1);
    EXPECT_EQ(std::string(buf), UNKNOWN);
}
#endif

} // namespace
