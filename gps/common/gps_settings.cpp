/*
 * Holds one set of upload settings under a mutex and counts its changes in an atomic version.
 * Writers prepare and check their values first, then store them and raise the version inside the
 * same lock. A reader on the frequent path compares the version with the one its thread-local copy
 * was taken at, and takes the lock only when the two differ. A settings change therefore reaches
 * each thread at its next call, without any notification.
 */
#include "gps_settings.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "gps_log.h"
#include "gps_mutex.h"

namespace {

// A base of 7 characters or fewer has nothing behind the scheme: it leaves the stored URL alone
// and still counts as success.
constexpr std::size_t HTTP_PREFIX_LEN = 7; // "http://"
constexpr char UPLOAD_PAGE[] = "AddGPSInfo.jsp";

// Held only for a copy of a few hundred bytes; a plain mutex needs no start, so the settings
// keep working before the sender starts and after it stops.
gps_mutex s_settings_lock;
gps_upload_settings s_settings OS_GUARDED_BY(s_settings_lock){{}, 0, GPS_UPLOAD_CONNECTIONS_DEFAULT}; // s_gps_server_url and s_gps_upload_interval
std::atomic<uint32_t> s_settings_version{0};

} // namespace

int gps_settings_replace(const char *base_url, bool set_interval, int interval)
{
    char url[GPS_MAX_URL];
    bool set_url = false;
    int result = 1;
    if (base_url == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "url == NULL");
        result = 0;
    } else {
        const std::size_t len = strnlen(base_url, GPS_MAX_URL);
        // 1 when a "/" must be added. The page name has 14 characters, so a base without a final
        // "/" may have up to 244 (244 + 1 + 14 = 259, plus the NUL), one with it 245.
        const std::size_t slash = len > 0 && base_url[len - 1] != '/' ? 1 : 0;
        // Refused alike: a base URL of GPS_MAX_URL characters or more, and one whose upload URL
        // would not fit with its "/", the page name and the NUL.
        if (len >= static_cast<std::size_t>(GPS_MAX_URL) ||
            len + slash + (sizeof UPLOAD_PAGE - 1) >= static_cast<std::size_t>(GPS_MAX_URL)) {
            GPS_LOG(LOG_LEVEL_FAILURE, "strlen(url) >= MAX_PATH");
            result = 0;
        } else if (len > HTTP_PREFIX_LEN) {
            std::memcpy(url, base_url, len);
            if (slash != 0) {
                url[len] = '/';
            }
            std::memcpy(url + len + slash, UPLOAD_PAGE, sizeof UPLOAD_PAGE);
            set_url = true;
        }
    }
    // A refused or ignored URL does not hold back the interval: with set_interval it is stored
    // even when the result is 0.
    if (set_url || set_interval) {
        gps_lock guard(s_settings_lock);
        if (set_url) {
            std::memcpy(s_settings.url, url, sizeof url);
        }
        if (set_interval) {
            s_settings.interval = interval;
        }
        s_settings_version.fetch_add(1, std::memory_order_release);
    }
    return result;
}

void gps_settings_set_connections(int connections)
{
    if (connections < 1 || connections > GPS_UPLOAD_CONNECTIONS_MAX) {
        GPS_LOG(LOG_LEVEL_FAILURE, "connections < 1 || connections > GPS_UPLOAD_CONNECTIONS_MAX");
        connections = GPS_UPLOAD_CONNECTIONS_DEFAULT;
    }
    gps_lock guard(s_settings_lock);
    if (s_settings.connections != connections) {
        s_settings.connections = connections;
        s_settings_version.fetch_add(1, std::memory_order_release);
    }
}

void gps_sender_settings(gps_upload_settings *out)
{
    if (out == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "out == NULL");
        return;
    }
    gps_lock guard(s_settings_lock);
    *out = s_settings;
}

uint32_t gps_sender_settings_version()
{
    return s_settings_version.load(std::memory_order_acquire);
}

const gps_upload_settings &gps_settings_current()
{
    struct cached {
        gps_upload_settings settings;
        uint32_t version;
        bool loaded;
    };
    thread_local cached t_cache{};
    // The version is read before the copy. A replacement in between leaves a newer copy under an
    // older number, which costs one more refresh; the other order could keep a stale copy.
    const uint32_t version = gps_sender_settings_version();
    // Both versions start at 0, so without loaded a new thread would take its zeroed cache, with 0
    // connections, for the settings.
    if (!t_cache.loaded || version != t_cache.version) {
        gps_sender_settings(&t_cache.settings);
        t_cache.version = version;
        t_cache.loaded = true;
    }
    return t_cache.settings;
}

bool gps_settings_upload_on(const gps_upload_settings &settings)
{
    return std::strstr(settings.url, "http://") != nullptr;
}
