// The module's shared library, loaded by path at run time as the platform loads it.
#pragma once

#include <string>

namespace gps_host {

class ModuleLibrary {
  public:
    ModuleLibrary() = default;
    ~ModuleLibrary();
    ModuleLibrary(const ModuleLibrary &) = delete;
    ModuleLibrary &operator=(const ModuleLibrary &) = delete;

    // dlopen and look up gps_startup and gps_cleanup. False with dlerror's text.
    bool load(const std::string &path, std::string *error);
    int startup();
    int cleanup();

  private:
    void *handle_ = nullptr;
    int (*startup_)() = nullptr;
    int (*cleanup_)() = nullptr;
};

// The settings file the module writes, relative to the working folder, and the temporary files
// its writer makes beside it ("gps_config.json.tmp" and six letters or digits) before a rename.
constexpr const char *MODULE_SETTINGS_FILE = "var/platform/gps_config.json";

// Removes the writer's temporary files that a killed process left beside the settings file in
// folder (the working folder when empty). Returns how many were removed; logs that count at
// level 1 when there were any, and each file that could not be removed at level 2. To be called
// before the module starts, when no writer can be at work.
int remove_stale_settings_temps(const std::string &folder = "");

} // namespace gps_host
