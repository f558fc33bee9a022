// Type code translation and the command runner that runs nothing.
#include <climits>
#include <fstream>

#include <gtest/gtest.h>

#include "run_cmd.h"
#include "test_platform.h"
#include "type_code.h"

namespace {

// Pins the type code mapping, where the tested codes outside 0 to 7 come back unchanged, and a
// run_cmd that returns 0 without starting the command, touching the result or logging.
TEST(MapTypeCode, Table)
{
    const struct {
        int32_t code, expected;
    } cases[] = {{0, 255}, {1, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 4},
                 {8, 8},   {-1, -1}, {255, 255}, {INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}};
    for (const auto &c : cases) {
        EXPECT_EQ(map_type_code(c.code), c.expected) << c.code;
    }
}

TEST(RunCmd, RunsNothing)
{
    gps_test::ScopedWorkDir dir;
    gps_test::LogCapture log;
    char result[16] = "keep";
    EXPECT_EQ(run_cmd("touch ran", result, sizeof result), 0);
    EXPECT_STREQ(result, "keep");
    EXPECT_FALSE(std::ifstream("ran").good());
    EXPECT_TRUE(log.lines().empty());
    // The return value is 0 as for a real command; only the logged line tells the null case apart.
    EXPECT_EQ(run_cmd(nullptr, nullptr, 0), 0);
    EXPECT_TRUE(log.contains(2, "cmd == NULL"));
}

} // namespace
