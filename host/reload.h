// What SIGHUP does with the host's own configuration: the command line and its config file are
// read again; the recorders and the log take the new settings at once, the settings that need a
// restart are named and keep their values, and a configuration with an error is refused whole.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "recorder_set.h"
#include "settings.h"

namespace gps_host {

struct CommandLineOrigin {
    std::vector<std::string> args;    // after the program's name
    std::filesystem::path start_dir; // the folder they were given in (their relative paths)
};

// Logs what changed (or why nothing did) and returns it in a short line for systemd's status.
// *running is the configuration in force, as configured (before the host adjusted anything);
// it takes the new recorders and log settings.
std::string reload_host_config(const CommandLineOrigin &origin, HostSettings *running, RecorderSet &recorders);

} // namespace gps_host
