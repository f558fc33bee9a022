// Disk-status file names and the disk-check activity test, in a folder of the test's own.
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cf_platform.h"
#include "cf_testing.h"
#include "diskstatus.h"
#include "test_platform.h"

namespace {

// Levels the disk check logs at: inactive or missing file at 1, bad arguments at 2, unparsable
// content at 4.
constexpr int L_PROGRESS = 1;
constexpr int L_FAILURE = 2;
constexpr int L_DETAIL = 4;

TEST(GetDiskstatusFilename, Names)
{
    const std::string long_path = "/" + std::string(300, 'd');
    // The expected names spell out the rule. A leading "/rbxq" is dropped, even with no slash
    // after it, so "/rbxqdisk" becomes "disk"; elsewhere in the path it stays. Each remaining
    // slash turns into an underscore. A size of 10 leaves room for the 9 characters of "/var/run/"
    // and the terminating zero.
    struct Case {
        std::string path;
        int32_t size;
        std::string expected;
    } cases[] = {
        {"/rbxq/sda1", 128, "/var/run/diskstatus/_sda1"},
        {"/mnt/a", 128, "/var/run/diskstatus/_mnt_a"},
        {"/rbxq", 128, "/var/run/diskstatus/"},
        {"/rbxqdisk", 128, "/var/run/diskstatus/disk"},
        {"/mnt/rbxq/a", 128, "/var/run/diskstatus/_mnt_rbxq_a"},
        {"sdb", 128, "/var/run/diskstatus/sdb"},
        {"", 128, "/var/run/diskstatus/"},
        {long_path, 512, "/var/run/diskstatus/_" + std::string(254, 'd')}, // cut to 255 characters
        {"/mnt/a", 10, "/var/run/"},                                        // cut to the buffer
        {"/mnt/a", 1, ""},
    };
    for (const auto &c : cases) {
        char buf[512];
        // With the buffer full of 'x', a name left without its terminating zero would fail the
        // comparison.
        std::memset(buf, 'x', sizeof buf);
        get_diskstatus_filename(c.path.c_str(), buf, c.size);
        EXPECT_EQ(std::string(buf), c.expected) << c.path << " / " << c.size;
    }
}

TEST(GetDiskstatusFilename, Refusals)
{
    gps_test::LogCapture log;
    char buf[8] = "keep";
    get_diskstatus_filename(nullptr, buf, sizeof buf);
    get_diskstatus_filename("/mnt/a", nullptr, 8);
    EXPECT_EQ(log.count(L_FAILURE, "path == NULL || filename == NULL"), 2);
    get_diskstatus_filename("/mnt/a", buf, 0);
    get_diskstatus_filename("/mnt/a", buf, -1);
    EXPECT_EQ(log.count(L_FAILURE, "len <= 0"), 2);
    // None of the refused calls may write, not even an empty string.
    EXPECT_STREQ(buf, "keep");
}

// Points the status folder at a temporary directory. The folder and the pinned uptime are set
// outside this object, so TearDown must undo both or later tests would inherit them. It runs
// before dir_ is destroyed, while the directory still exists.
class DiskCheck : public ::testing::Test {
  protected:
    void SetUp() override { cf_testing::set_diskstatus_dir(dir_.path() + "/"); }
    void TearDown() override
    {
        cf_testing::set_diskstatus_dir("");
        cf_testing::pin_uptime(std::nullopt);
    }
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the check reads it. Each call replaces the earlier content.
    void write_checktime(const std::string &content) { std::ofstream(dir_.path() + "/checktime") << content; }

    gps_test::ScopedWorkDir dir_;
};

TEST_F(DiskCheck, FileNamesFollowTheFolder)
{
    char buf[512];
    get_diskstatus_filename("/rbxq/sda1", buf, sizeof buf);
    EXPECT_EQ(std::string(buf), dir_.path() + "/_sda1");
}

// The check is active while uptime minus the stored time is below the limit: 1000 - 900 = 100
// passes a limit of 101 but not 100. Subtracting the smallest 64-bit number would overflow, so the
// difference is expected to stop at 9223372036854775807. A stored time later than the uptime gives
// a negative difference, here -1000, which is below -500.
TEST_F(DiskCheck, ActiveWhileTheLastCheckIsRecent)
{
    cf_testing::pin_uptime(1000);
    struct Case {
        const char *content;
        int32_t limit;
        int expected;
        const char *message; // level 1 line when inactive
    } cases[] = {
        {"900", 101, 1, nullptr},
        {"900", 100, 0, "uptime:1000-update_time:900:100 >= 100, disk_check is unactive"},
        {"900\n", 50, 0, "uptime:1000-update_time:900:100 >= 50, disk_check is unactive"},
        {" \n 990 trailing", 11, 1, nullptr},
        {"1000", 0, 0, "uptime:1000-update_time:1000:0 >= 0, disk_check is unactive"},
        {"2000", -500, 1, nullptr}, // a check after the current uptime
        {"-9223372036854775808", 100,
         0, "uptime:1000-update_time:-9223372036854775808:9223372036854775807 >= 100, disk_check is unactive"},
        {"99999999999999999999", 100, 1, nullptr}, // saturates to the largest number
    };
    for (const auto &c : cases) {
        gps_test::LogCapture log;
        write_checktime(c.content);
        EXPECT_EQ(disk_check_is_active(c.limit), c.expected) << c.content << " / " << c.limit;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(L_PROGRESS, c.message)) << c.content;
        } else {
            EXPECT_TRUE(log.lines().empty()) << c.content;
        }
    }
}

TEST_F(DiskCheck, MissingOrUnreadableFile)
{
    gps_test::LogCapture log;
    // This has to come first, because write_checktime creates the file.
    EXPECT_EQ(disk_check_is_active(100), 0);
    // The message names the fixed path even though the fixture has moved the folder.
    EXPECT_TRUE(log.contains(L_PROGRESS, "!fopen(\"/var/run/diskstatus/checktime\", \"r\")"));
    for (const char *content : {"", "abc", "  \n"}) {
        log.clear();
        write_checktime(content);
        EXPECT_EQ(disk_check_is_active(100), 0) << content;
        EXPECT_TRUE(log.contains(L_DETAIL, "!fscanf")) << content;
    }
}

// The real uptime, against the kernel's own account of it.
TEST_F(DiskCheck, UsesTheSystemUptime)
{
    double proc_uptime = 0;
    std::ifstream("/proc/uptime") >> proc_uptime;
    ASSERT_GT(proc_uptime, 0);
    int64_t seam_uptime = 0;
    ASSERT_TRUE(cf_platform::uptime_seconds(&seam_uptime));
    // The two readings are taken one after the other and one is in whole seconds, hence the
    // tolerance.
    EXPECT_NEAR(static_cast<double>(seam_uptime), proc_uptime, 2.0);

    // A check 5 seconds old is well inside 3600 and already past 2, so a slow run does not change
    // either result.
    write_checktime(std::to_string(static_cast<int64_t>(std::floor(proc_uptime)) - 5));
    EXPECT_EQ(disk_check_is_active(3600), 1);
    EXPECT_EQ(disk_check_is_active(2), 0);
}

} // namespace
