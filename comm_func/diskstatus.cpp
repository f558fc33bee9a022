/*
 * Builds the status file name of a disk and decides whether the last disk check is recent enough.
 * Both jobs take the folder from one mutex-guarded string, copied out under the lock so that a
 * test may replace it at any time. The recency check subtracts the uptime stored in the checktime
 * file from the current one, and failing to get either number counts as not active.
 */
#include "diskstatus.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cf_platform.h"
#include "cf_testing.h"
#include "comm_log.h"

namespace {

struct folder_state {
    std::mutex mutex;
    std::string dir = DISKSTATUS_DIR;
};

folder_state &folder()
{
    static folder_state s;
    return s;
}

std::string diskstatus_dir()
{
    std::lock_guard lock(folder().mutex);
    return folder().dir;
}

struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

} // namespace

namespace cf_testing {
void set_diskstatus_dir(const std::string &dir)
{
    std::lock_guard lock(folder().mutex);
    folder().dir = dir.empty() ? std::string(DISKSTATUS_DIR) : dir;
}
} // namespace cf_testing

extern "C" {

void get_diskstatus_filename(const char *path, char *filename, int32_t len)
{
    if (path == nullptr || filename == nullptr) {
        CF_LOG(LOG_LEVEL_FAILURE, "path == NULL || filename == NULL");
        return;
    }
    if (len <= 0) {
        CF_LOG(LOG_LEVEL_FAILURE, "len <= 0");
        return;
    }
    constexpr const char PREFIX[] = "/rbxq";
    // sizeof counts the terminating zero, so the - 1 compares and skips exactly the 5 characters
    // of the prefix.
    if (std::strncmp(path, PREFIX, sizeof PREFIX - 1) == 0) {
        path += sizeof PREFIX - 1;
    }
    char name[256];
    // Reads at most 255 characters of path, which leaves room in name for the terminating zero.
    const size_t n = strnlen(path, sizeof name - 1);
    for (size_t i = 0; i < n; ++i) {
        name[i] = path[i] == '/' ? '_' : path[i];
    }
    name[n] = '\0';
    // len is at least 1 here, so the result is zero-terminated even when it is cut.
    std::snprintf(filename, static_cast<size_t>(len), "%s%s", diskstatus_dir().c_str(), name);
}

int disk_check_is_active(int32_t limit)
{
    int64_t uptime = 0;
    if (!cf_platform::uptime_seconds(&uptime)) {
        CF_LOG(LOG_LEVEL_FAILURE, "!uptime_seconds(&uptime)");
        return 0;
    }
    const std::string path = diskstatus_dir() + "checktime";
    std::unique_ptr<std::FILE, file_closer> fp(std::fopen(path.c_str(), "r"));
    if (!fp) {
        CF_LOG(LOG_LEVEL_PROGRESS, "!fopen(\"/var/run/diskstatus/checktime\", \"r\")");
        return 0;
    }
    // The number is read from a bounded head of the file; an out-of-range one saturates.
    char text[64];
    const size_t n = std::fread(text, 1, sizeof text - 1, fp.get());
    text[n] = '\0';
    char *end = nullptr;
    const long long update_time = std::strtoll(text, &end, 10);
    if (end == text) {
        CF_LOG(LOG_LEVEL_DETAIL, "!fscanf");
        return 0;
    }
    const long long up = uptime;
    long long diff;
    // Saturates instead of overflowing, because the file may hold any number. With an uptime of
    // 100 and a stored LLONG_MIN, the bound is -1, 100 lies above it, and diff becomes LLONG_MAX.
    if (update_time < 0 && up > LLONG_MAX + update_time) {
        diff = LLONG_MAX;
    } else if (update_time > 0 && up < LLONG_MIN + update_time) {
        diff = LLONG_MIN;
    } else {
        diff = up - update_time;
    }
    // The limit itself is already too old: uptime 1000 and stored 940 give 60, which is inactive
    // for a limit of 60 and active for 61.
    if (diff >= limit) {
        CF_LOG(LOG_LEVEL_PROGRESS, "uptime:%lld-update_time:%lld:%lld >= %d, disk_check is unactive",
               up, update_time, diff, limit);
        return 0;
    }
    return 1;
}

} // extern "C"
