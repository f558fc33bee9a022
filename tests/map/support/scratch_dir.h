// A folder of a test's own under the system's temporary folder, removed with the test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

struct ScratchDir {
    ScratchDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "gps-map-test-XXXXXX").string();
        path = mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string &name) const { return (std::filesystem::path(path) / name).string(); }
    std::string path;
};
