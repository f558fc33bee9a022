/*
 * Creates a path's missing parent folders by cutting off the file name, then testing and making
 * each longer prefix through the gps_files_os calls.
 */
#include "gps_files.h"

#include <string>

#include "gps_files_os.h"
#include "gps_log.h"

int gps_make_parent_dirs(const char *path)
{
    if (path == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "path == NULL");
        return 0;
    }
    std::string parent(path);
    while (!parent.empty() && !gps_files_os::is_separator(parent.back())) {
        parent.pop_back();
    }
    // Trailing separators go, but a lone root stays: "var/platform/gps_config.json" gives
    // "var/platform", and "/a.json" gives "/".
    while (parent.size() > 1 && gps_files_os::is_separator(parent.back())) {
        parent.pop_back();
    }
    if (parent.empty()) {
        return 1;
    }
    if (gps_files_os::is_dir(parent.c_str())) {
        return 1;
    }
    // Each folder from the top down; a part that exists already (the root, a drive) is passed.
    for (size_t at = 1; at <= parent.size(); ++at) {
        if (at == parent.size() || gps_files_os::is_separator(parent[at])) {
            const std::string part = parent.substr(0, at);
            // Only a failure at the full parent ends the walk; a shorter prefix that fails is
            // passed over.
            if (!gps_files_os::is_dir(part.c_str()) && !gps_files_os::make_dir(part.c_str()) &&
                at == parent.size()) {
                return 0;
            }
        }
    }
    return gps_files_os::is_dir(parent.c_str()) ? 1 : 0;
}
