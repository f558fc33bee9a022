/*
 * Loads the module's shared library, keeps the addresses of its two entry points and calls them on
 * request; apart from that, it clears out temporary files the module's settings writer left on
 * disk. load() comes first: before it has run, startup() and cleanup() find null pointers and
 * return 0. The clearing uses only the file system and needs no loaded library.
 */
#include "module_loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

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
    // RTLD_NOW resolves every symbol here, so an unresolved function fails the load and not a
    // later call; RTLD_LOCAL keeps the module's symbols out of the lookup for libraries loaded
    // afterwards.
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

namespace {
// For target "gps_config.json", the name "gps_config.json.tmpA1b2C3" matches;
// "gps_config.json.tmp" is too short and "gps_config.json.tmp-12345" fails at the hyphen.
bool is_writer_temp(const std::string &name, const std::string &target)
{
    const std::string prefix = target + ".tmp";
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}
} // namespace

int remove_stale_settings_temps(const std::string &folder)
{
    // An empty folder leaves the path relative, so it is resolved from the current directory.
    const std::filesystem::path settings = std::filesystem::path(folder) / MODULE_SETTINGS_FILE;
    const std::filesystem::path dir = settings.parent_path();
    const std::string target = settings.filename().string();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        return 0; // no folder yet: nothing was ever written
    }
    int removed = 0;
    // When increment fails, the iterator becomes the end iterator, so an error ends the loop.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_writer_temp(name, target) || !it->is_regular_file(ec)) {
            continue;
        }
        std::error_code rm;
        if (std::filesystem::remove(it->path(), rm)) {
            ++removed;
        } else {
            HOST_LOG(LOG_LEVEL_FAILURE, "cannot remove %s: %s", it->path().c_str(), rm.message().c_str());
        }
    }
    if (removed > 0) {
        HOST_LOG(LOG_LEVEL_PROGRESS, "removed %d stale temporary files of the settings writer in %s", removed,
                 dir.c_str());
    }
    return removed;
}

} // namespace gps_host
