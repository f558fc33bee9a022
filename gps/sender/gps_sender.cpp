// Start and stop of the sender, its upload settings and the configuration update.
//
// Threads: gps_sender_init and gps_sender_cleanup run on the thread that starts and stops the
// module; the settings commands and the update run on message-service threads; the worker reads
// the settings through gps_sender_settings; the update thread replaces the patrol list under the
// write side of the patrol lock. Cleanup clears the running flag first and releases nothing
// until the worker has left its loop and no update thread is left.
#include "gps_sender.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <json-c/json.h>

#include "gps_files.h"
#include "gps_intake.h"
#include "gps_log.h"
#include "gps_mutex.h"
#include "gps_patrol.h"
#include "gps_patrol_state.h"
#include "gps_registry.h"
#include "gps_settings.h"
#include "gps_upload.h"
#include "gps_worker.h"
#include "json_ext.h"

#if defined(_WIN32)
const char *const GPS_CONFIG_PATH = "var\\platform\\gps_config.json";
#else
const char *const GPS_CONFIG_PATH = "var/platform/gps_config.json";
#endif
const char *const GPS_DEFAULT_BASE_URL = "http://127.0.0.1:7000/GPS/jsp/";

namespace {

constexpr std::size_t PATROL_ELEMENT_SIZE = sizeof(void *);

std::atomic<int> s_is_running{0};
std::atomic<int> s_is_update{0};
os_thread_t s_gps_thread;

// What a start has created so far, so that a failed start and the stop release exactly that.
struct started_parts {
    bool intake = false;
    bool registry_mutex = false;
    bool upload = false;
};
started_parts s_started;

void free_patrol_list()
{
    adt_dlist_t *list = gps_patrol_state_exchange_list(nullptr);
    if (list != nullptr) {
        gps_patrol_list_free(list);
    }
}

// Releases what the start created. The worker and any update thread are gone by now.
void release_started()
{
    if (s_started.registry_mutex) {
        gps_registry_mutex_destroy();
    }
    if (s_started.intake) {
        gps_intake_stop();
    }
    if (s_started.upload) {
        gps_upload_stop();
    }
    if (os_rwlock_t *lock = gps_patrol_state_take_lock()) {
        os_rwlock_destroy(lock);
    }
    free_patrol_list();
    s_started = started_parts{};
}

void wait_for_update_thread()
{
    while (s_is_update.load(std::memory_order_seq_cst) != 0) {
        os_sleep(1);
    }
}

// Stops what a start began and reports the failure.
int fail_start()
{
    s_is_running.store(0, std::memory_order_seq_cst);
    gps_intake_close();
    gps_worker_wait_stopped();
    wait_for_update_thread();
    release_started();
    return 0;
}


// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code points
// beyond U+10FFFF. json-c's reader lets such bytes through strings and writes them back as they
// are, which would leave a settings file that is not JSON.
bool is_utf8(const char *text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
        const unsigned c = *p;
        int extra = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

// Prepares a parsed param for storing as JSON: its numbers are written in json-c's own form
// rather than the text they came in (json-c keeps "0." or "1e5" as it read them, and "0." is not
// JSON). False when a number is not finite (NaN or infinity, which JSON has no text for).
bool normalise_numbers(json_object *o)
{
    switch (json_object_get_type(o)) {
    case json_type_double:
        if (!std::isfinite(json_object_get_double(o))) {
            return false;
        }
        json_object_set_serializer(o, nullptr, nullptr, nullptr);
        return true;
    case json_type_int:
        json_object_set_serializer(o, nullptr, nullptr, nullptr);
        return true;
    case json_type_object: {
        bool ok = true;
        json_object_object_foreach(o, key, value)
        {
            (void)key;
            ok = ok && (value == nullptr || normalise_numbers(value));
        }
        return ok;
    }
    case json_type_array:
        for (std::size_t i = 0; i < json_object_array_length(o); ++i) {
            json_object *value = json_object_array_get_idx(o, i);
            if (value != nullptr && !normalise_numbers(value)) {
                return false;
            }
        }
        return true;
    default:
        return true;
    }
}

} // namespace

int32_t gps_write_ret_reply(char *buf, int32_t size, int r)
{
    if (buf == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "buf == NULL");
        return 0;
    }
    char text[32] = "{\"ret\":";
    std::to_chars_result end = std::to_chars(text + 7, text + sizeof text - 2, r);
    *end.ptr++ = '}';
    *end.ptr = '\0';
    const auto len = static_cast<int32_t>(end.ptr - text);
    if (size <= len) {
        if (size > 0) {
            buf[0] = '\0';
        }
        return 0;
    }
    std::memcpy(buf, text, static_cast<std::size_t>(len) + 1);
    return len + 1;
}

int gps_sender_init()
{
    if (s_is_running.exchange(1, std::memory_order_seq_cst) != 0) {
        return 1;
    }
    if (!gps_intake_start()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!gps_intake_start()");
        return fail_start();
    }
    s_started.intake = true;
    if (!gps_registry_mutex_init()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!gps_registry_mutex_init()");
        return fail_start();
    }
    s_started.registry_mutex = true;
    os_rwlock_t *rwlock = os_rwlock_create();
    if (rwlock == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "os_rwlock_create faild!");
        return fail_start();
    }
    gps_patrol_state_set_lock(rwlock);

    gps_sender_get_gpsserver_addr();

    // The patrol list and the empty registry are in place before the worker starts.
    adt_dlist_t *patrols = adt_dlist_create(PATROL_ELEMENT_SIZE);
    if (patrols == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "adt_dlist_create s_ls_gps_patrol_list fail");
        return fail_start();
    }
    // Loaded (and indexed) before it is put in force, as an update does.
    if (!init_outrange_list(patrols)) {
        GPS_LOG(LOG_LEVEL_PROGRESS, "!init_outrange_list(s_ls_gps_patrol_list)");
    }
    gps_patrol_state_exchange_list(patrols);
    gps_registry_empty();

    gps_worker_mark_started();
    if (!os_thread_create(&s_gps_thread, 0, thr_gps_sender, nullptr)) {
        gps_worker_mark_stopped();
        GPS_LOG(LOG_LEVEL_FAILURE, "!os_thread_create(&s_gps_thread, 0, thr_gps_sender, NULL)");
        return fail_start();
    }
    if (!os_thread_detach(&s_gps_thread)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!os_thread_detach(&s_gps_thread)");
        return fail_start();
    }
    // The uploader runs beside the worker; until it runs, the worker has no fix to hand it.
    if (!gps_upload_start()) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!gps_upload_start()");
        return fail_start();
    }
    s_started.upload = true;
    return 1;
}

void gps_sender_cleanup()
{
    if (s_is_running.exchange(0, std::memory_order_seq_cst) == 0) {
        return;
    }
    gps_intake_close();
    gps_worker_wait_stopped();
    wait_for_update_thread();
    release_started();
}

bool gps_sender_is_running()
{
    return s_is_running.load(std::memory_order_acquire) != 0;
}

int gps_sender_get_gpsserver_addr()
{
    json_object *jso_file = json_object_from_file_ex(GPS_CONFIG_PATH);
    if (jso_file == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "is_error(jso_file)");
        gps_settings_replace(GPS_DEFAULT_BASE_URL, false, 0);
        return 1;
    }
    const char *url = json_object_get_field_string(jso_file, "url");
    const int interval = json_object_get_field_int(jso_file, "interval", 1);
    // The URL text belongs to the object: the settings are replaced before it is released.
    gps_settings_replace(url != nullptr ? url : GPS_DEFAULT_BASE_URL, true, interval);
    json_object_put(jso_file);
    return 1;
}

int gps_sender_set_gpsserver_addr(const char *url)
{
    return gps_settings_replace(url, false, 0);
}

void gps_sender_set_config(const char *param, char *ret_buf, int32_t *ret_size, int32_t ret_buf_size)
{
    int result = -1;
    if (param == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "param == NULL");
    } else if (ret_buf == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "ret_buf == NULL");
    } else if (!is_utf8(param)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "param is not valid UTF-8");
    } else if (json_object *jso_param = json_tokener_parse(param); jso_param == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "jso_param == NULL");
    } else if (!normalise_numbers(jso_param)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "param holds a number that is not finite");
        json_object_put(jso_param);
    } else {
        const char *url = json_object_get_field_string(jso_param, "url");
        if (url == nullptr) {
            GPS_LOG(LOG_LEVEL_FAILURE, "url == NULL");
        } else {
            const int interval = json_object_get_field_int(jso_param, "interval", 0);
            // The object is stored as it came, other keys included, and only a stored object is
            // applied: a write that fails (a full or read-only disk) keeps the old values live,
            // as a restart would find them, and answers -1. One command at a time, so the file
            // and the live values end with the same command.
            static gps_mutex write_lock;
            gps_lock guard(write_lock);
            if (!gps_make_parent_dirs(GPS_CONFIG_PATH) ||
                !json_object_to_file_ex(GPS_CONFIG_PATH, jso_param)) {
                GPS_LOG(LOG_LEVEL_FAILURE, "!json_object_to_file_ex(GPS_CONFIG_PATH, jso_param)");
            } else {
                gps_settings_replace(url, true, interval);
                result = 0;
            }
        }
        json_object_put(jso_param);
    }
    const int32_t written = ret_buf != nullptr ? gps_write_ret_reply(ret_buf, ret_buf_size, result) : 0;
    if (ret_size != nullptr) {
        *ret_size = written;
    }
}

int gps_sender_update()
{
    GPS_LOG(LOG_LEVEL_PROGRESS, "[GPS] update config start");
    int idle = 0;
    if (!s_is_update.compare_exchange_strong(idle, 1, std::memory_order_seq_cst)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "thr_update_config_file is updateing");
        return -2;
    }
    // Cleanup clears the running flag before it waits for s_is_update: either it waits for this
    // update, or this update sees the sender stopped.
    if (s_is_running.load(std::memory_order_seq_cst) == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!s_is_running");
        s_is_update.store(0, std::memory_order_seq_cst);
        return -1;
    }
    gps_sender_get_gpsserver_addr();
    adt_dlist_t *list_new = adt_dlist_create(PATROL_ELEMENT_SIZE);
    if (list_new == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "adt_dlist_create list_new fail");
        s_is_update.store(0, std::memory_order_seq_cst);
        return -1;
    }
    if (!init_outrange_list(list_new)) {
        GPS_LOG(LOG_LEVEL_PROGRESS, "!init_outrange_list(list_new)");
    }
    // A handle of this call's own: the thread may end, and another update begin, before the
    // detach below.
    os_thread_t update_config_thread{};
    if (!os_thread_create(&update_config_thread, 0, thr_update_config_file, list_new)) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gps_sender_update create s_update_config_thread fail");
        gps_patrol_list_free(list_new);
        s_is_update.store(0, std::memory_order_seq_cst);
        return -1;
    }
    os_thread_detach(&update_config_thread);
    GPS_LOG(LOG_LEVEL_PROGRESS, "[GPS] update config complete");
    return 0;
}

int thr_update_config_file(void *new_list)
{
    auto *list_new = static_cast<adt_dlist_t *>(new_list);
    if (list_new == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "arg == NULL");
    } else if (os_rwlock_t *lock = gps_sender_patrol_rwlock(); lock == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "s_patrol_rwlock == NULL");
        gps_patrol_list_free(list_new);
    } else {
        // The write side waits for a running patrol check; no check sees a freed record.
        os_rwlock_wrlock(lock);
        adt_dlist_t *old = gps_patrol_state_exchange_list(list_new);
        if (old != nullptr) {
            gps_patrol_list_free(old);
        }
        os_rwlock_unlock(lock);
    }
    s_is_update.store(0, std::memory_order_seq_cst); // the last touch of the sender's state
    return 0;
}

int gps_sender_get_update_status()
{
    if (s_is_update.load(std::memory_order_seq_cst) != 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "gps s_is_update");
        return -2;
    }
    return 0;
}
