// The settings file through the running host: what a killed writer left is cleared at the start,
// the file is the owner's only, a write that fails is answered -1, and the log of a command keeps
// the URL's user and password out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "gps_config_file.h"
#include "support/e2e_host.h"

using namespace e2e;

namespace {

using SettingsE2E = HostTest;

TEST_F(SettingsE2E, TheSettingsFileThroughTheHost)
{
    const std::filesystem::path folder = std::filesystem::path(host_.workdir()) / "var/platform";
    std::filesystem::create_directories(folder);
    const std::filesystem::path config = folder / "gps_config.json";
    for (const char *name : {"gps_config.json.tmpAb12Cd", "gps_config.json.tmpZZZZZZ"}) {
        std::ofstream(folder / name) << "{\"url\":";
    }
    std::ofstream(folder / "keep.tmpAb12Cd") << "x";
    ASSERT_TRUE(host_.start({})) << host_.log();
    EXPECT_FALSE(std::filesystem::exists(folder / "gps_config.json.tmpAb12Cd"));
    EXPECT_FALSE(std::filesystem::exists(folder / "gps_config.json.tmpZZZZZZ"));
    EXPECT_TRUE(std::filesystem::exists(folder / "keep.tmpAb12Cd"));
    EXPECT_NE(host_.log().find("removed 2 stale temporary files of the settings writer"), std::string::npos)
        << host_.log();

    std::string out;
    ASSERT_EQ(host_.ctl({"gps_info", R"({"url":"http://op:s3cret@127.0.0.1:9/GPS/","interval":3})"}, &out), 0);
    EXPECT_EQ(out, "{\"ret\":0}\n");
    struct stat st {};
    ASSERT_EQ(stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file may hold a password";
    EXPECT_NE(read_file(config.string()).find("op:s3cret@"), std::string::npos);
    EXPECT_NE(host_.log().find("ctl: pushing"), std::string::npos) << host_.log();
    EXPECT_EQ(host_.log().find("s3cret"), std::string::npos) << host_.log();

    // A folder where the file should be: the write fails, the reply says so.
    std::filesystem::rename(config, folder / "saved.json");
    std::filesystem::create_directories(config / "x");
    ASSERT_EQ(host_.ctl({"gps_info", R"({"url":"http://127.0.0.1:9/other/","interval":5})"}, &out), 0);
    EXPECT_EQ(out, "{\"ret\":-1}\n");
    EXPECT_NE(host_.log().find("!json_object_to_file_ex(GPS_CONFIG_PATH, jso_param)"), std::string::npos);
    std::filesystem::remove_all(config);
    std::filesystem::rename(folder / "saved.json", config);
    EXPECT_EQ(host_.stop(), 0);
}

} // namespace
