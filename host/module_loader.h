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

} // namespace gps_host
