#include "module_loader.h"

#include <dlfcn.h>

#include "host_log.h"

namespace gps_host {

ModuleLibrary::~ModuleLibrary()
{
    // The library stays loaded until the process ends: a module's detached threads may still be
    // on their way out of its code after gps_cleanup has returned.
}

bool ModuleLibrary::load(const std::string &path, std::string *error)
{
    if (error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "error == NULL");
        return false;
    }
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char *e = dlerror();
        *error = "cannot load the module " + path + ": " + (e != nullptr ? e : "?");
        return false;
    }
    startup_ = reinterpret_cast<int (*)()>(dlsym(handle_, "gps_startup"));
    cleanup_ = reinterpret_cast<int (*)()>(dlsym(handle_, "gps_cleanup"));
    if (startup_ == nullptr || cleanup_ == nullptr) {
        *error = "the module " + path + " does not export gps_startup and gps_cleanup";
        return false;
    }
    return true;
}

int ModuleLibrary::startup()
{
    return startup_ != nullptr ? startup_() : 0;
}

int ModuleLibrary::cleanup()
{
    return cleanup_ != nullptr ? cleanup_() : 0;
}

} // namespace gps_host
