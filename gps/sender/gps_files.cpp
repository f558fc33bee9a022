#include "gps_files.h"

#include <filesystem>
#include <system_error>

#include "gps_log.h"

int gps_make_parent_dirs(const char *path)
{
    if (path == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "path == NULL");
        return 0;
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) {
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    return std::filesystem::is_directory(parent, ec) ? 1 : 0;
}
