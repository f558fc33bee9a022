// The module's file seam: the folders of a settings file, made with the system's own calls.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gps_files.h"
#include "test_platform.h"

namespace {

TEST(GpsFiles, MakesTheMissingFoldersOfAPath)
{
    struct Case {
        const char *path;
        const char *folder; // that must exist afterwards; null: none
    } cases[] = {
        {"cfg.json", nullptr},
        {"var/platform/gps_config.json", "var/platform"},
        {"var/platform/again.json", "var/platform"}, // the folders exist already
        {"a//b/c.json", "a/b"},
#if defined(_WIN32)
        {"w\\x\\y.json", "w/x"},
        {"m/n\\o.json", "m/n"},
#endif
    };
    gps_test::ScopedWorkDir dir;
    for (const Case &c : cases) {
        EXPECT_EQ(gps_make_parent_dirs(c.path), 1) << c.path;
        if (c.folder != nullptr) {
            EXPECT_TRUE(std::filesystem::is_directory(c.folder)) << c.path;
        }
    }
    EXPECT_EQ(gps_make_parent_dirs((dir.path() + "/abs/d/e.json").c_str()), 1);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/abs/d"));
}

TEST(GpsFiles, AFileInTheWayOrNoPathFails)
{
    gps_test::ScopedWorkDir dir;
    std::ofstream("plain") << "x";
    gps_test::LogCapture log;
    EXPECT_EQ(gps_make_parent_dirs("plain/sub/cfg.json"), 0);
    EXPECT_FALSE(std::filesystem::exists("plain/sub"));
    EXPECT_EQ(gps_make_parent_dirs(nullptr), 0);
    EXPECT_TRUE(log.contains(2, "path == NULL"));
}

} // namespace
