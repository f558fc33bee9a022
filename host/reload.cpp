/*
 * Reads the configuration again and applies what can change in a running host, first the log and
 * then the recorders, while *running is kept in step with what was taken over.
 */
#include "reload.h"

#include "host_log.h"

namespace gps_host {

std::string reload_host_config(const CommandLineOrigin &origin, HostSettings *running, RecorderSet &recorders)
{
    HostSettings next;
    std::string error;
    // Parsed into a separate object, so an error returns before anything in force has been
    // touched.
    if (parse_host_args(origin.args, origin.start_dir, &next, &error) != 0) {
        HOST_LOG(LOG_LEVEL_FAILURE, "SIGHUP: the configuration is refused and the running one stays: %s",
                 error.c_str());
        return "reload refused: " + error;
    }
    std::vector<SettingChange> kept = settings_needing_restart(*running, next);
    if (!kept.empty()) {
        std::string list;
        for (const SettingChange &c : kept) {
            list += (list.empty() ? "" : ", ") + c.key + " (" + c.running + "; then " + c.wanted + ")";
        }
        HOST_LOG(LOG_LEVEL_PROGRESS, "SIGHUP: settings that need a restart keep their values until then: %s",
                 list.c_str());
    }
    if (!(next.log == running->log)) {
        if (!next.log.file.empty()) {
            std::error_code ignored;
            // A failure here is ignored, also for a bare file name without a folder, because
            // log_setup reports whether the log can be used.
            std::filesystem::create_directories(std::filesystem::path(next.log.file).parent_path(), ignored);
        }
        if (log_setup(next.log, &error)) {
            // Taken over only on success, so the next reload still sees a difference and tries
            // again.
            running->log = next.log;
            HOST_LOG(LOG_LEVEL_PROGRESS, "SIGHUP: the log settings are applied");
        } else {
            HOST_LOG(LOG_LEVEL_FAILURE, "SIGHUP: %s; the log keeps its settings", error.c_str());
        }
    }
    RecorderSet::Change change = recorders.apply(next.recorders);
    // Includes recorders that failed to start; apply compares with the live ones, so the next
    // reload tries them again.
    running->recorders = next.recorders;
    std::string line = describe_change(change);
    HOST_LOG(change.failed.empty() ? LOG_LEVEL_PROGRESS : LOG_LEVEL_FAILURE, "SIGHUP: %s", line.c_str());
    return "reloaded: " + line + (kept.empty() ? "" : "; " + std::to_string(kept.size()) + " settings wait for a restart");
}

} // namespace gps_host
