// The upload settings file, var/platform/gps_config.json: read at start and by the
// configuration update, written by the "gps_info" command.
#include "gps_config_file.h"

#include <cmath>
#include <cstdint>

#include <json-c/json.h>

#include "gps_files.h"
#include "gps_log.h"
#include "gps_mutex.h"
#include "gps_ret_reply.h"
#include "gps_settings.h"
#include "json_ext.h"

#if defined(_WIN32)
const char *const GPS_CONFIG_PATH = "var\\platform\\gps_config.json";
#else
const char *const GPS_CONFIG_PATH = "var/platform/gps_config.json";
#endif
const char *const GPS_DEFAULT_BASE_URL = "http://127.0.0.1:7000/GPS/jsp/";

namespace {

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

// The refusal of a param whose "url" or "interval" has a value the upload cannot use, which
// would otherwise be stored and turn the upload off in silence; nullptr when both are usable (or
// absent: a missing "url" is refused apart, a missing "interval" means 0).
const char *wrong_member(json_object *param)
{
    json_object *url = nullptr;
    if (json_object_object_get_ex(param, "url", &url) && url != nullptr &&
        !json_object_is_type(url, json_type_string)) {
        return "param \"url\" is not a string";
    }
    json_object *interval = nullptr;
    if (json_object_object_get_ex(param, "interval", &interval) &&
        (interval == nullptr || !json_object_is_type(interval, json_type_int) || json_object_get_int64(interval) < 0 ||
         json_object_get_int64(interval) > INT32_MAX)) {
        return "param \"interval\" is not a whole number of 0 or more";
    }
    return nullptr;
}

} // namespace

int gps_sender_get_gpsserver_addr()
{
    json_object *jso_file = json_object_from_file_ex(GPS_CONFIG_PATH);
    if (jso_file == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "is_error(jso_file)");
        gps_settings_replace(GPS_DEFAULT_BASE_URL, false, 0);
        gps_settings_set_connections(GPS_UPLOAD_CONNECTIONS_DEFAULT);
        return 1;
    }
    const char *url = json_object_get_field_string(jso_file, "url");
    const int interval = json_object_get_field_int(jso_file, "interval", 1);
    // The URL text belongs to the object: the settings are replaced before it is released.
    gps_settings_replace(url != nullptr ? url : GPS_DEFAULT_BASE_URL, true, interval);
    gps_settings_set_connections(json_object_get_field_int(jso_file, "connections", GPS_UPLOAD_CONNECTIONS_DEFAULT));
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
        if (const char *wrong = wrong_member(jso_param)) {
            GPS_LOG(LOG_LEVEL_FAILURE, "%s", wrong);
        } else if (url == nullptr) {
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
                gps_settings_set_connections(
                    json_object_get_field_int(jso_param, "connections", GPS_UPLOAD_CONNECTIONS_DEFAULT));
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

