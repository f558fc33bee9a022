// Pushed commands of the platform. A push request carries no payload of its own but addresses
// in the platform's memory (the platform and the module share one process): of the command
// text, of the recorder's nvr_host record and of a reply buffer and reply-size integer. The
// handler keeps none of them after it returns.
//
// A push for a recorder (one with a "hostaddr") carries that recorder's receiver output, which
// is outside input: a JSON object at the start of its piece (a report of gpsd, which a recorder
// that reads its receiver through gpsd sends before the NMEA) is skipped, never run as a
// configuration command, and the rest of the piece goes to the intake. Configuration commands
// are the pushes without a recorder.
#include "gps_push_cmd.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string_view>

#include <json-c/json.h>

#include "gps_clock.h"
#include "gps_config_file.h"
#include "gps_intake.h"
#include "gps_log.h"
#include "gps_log_gate.h"
#include "gps_ret_reply.h"
#include "gps_sender.h"
#include "gps_stats.h"
#include "json_ext.h"
#include "nvr_host.h"

namespace {

template <typename T> T *from_address(int64_t address)
{
    return reinterpret_cast<T *>(static_cast<intptr_t>(address));
}

// The reply of "update_config" and "get_update_config_status", written only into a usable buffer.
void write_reply(int64_t ret, int32_t ret_buf_size, int64_t ret_size, int r)
{
    if (ret == 0 || ret_buf_size <= 0 || ret_size == 0) {
        return;
    }
    *from_address<int32_t>(ret_size) = gps_write_ret_reply(from_address<char>(ret), ret_buf_size, r);
}

gps_log_gate s_skipped_log{std::chrono::seconds(1)};
gps_log_gate s_command_log{std::chrono::seconds(1)};

// The length of the JSON object that the len bytes at text begin with, as json-c reads it (the
// white space around it included), or 0 when they do not begin with a whole object. has_cmd
// tells whether the object names a command.
std::size_t leading_object(const char *text, std::size_t len, bool *has_cmd)
{
    if (len == 0 || len > static_cast<std::size_t>(INT32_MAX)) {
        return 0;
    }
    // An object begins with '{' after white space (json-c's reader also skips comments, which
    // begin with '/'): any other first byte, as in nearly every piece of NMEA, is no object,
    // and json-c's reader, which sets up a locale of its own under a lock of the whole process
    // at every call, need not be asked.
    std::size_t first = 0;
    while (first < len && (text[first] == ' ' || (text[first] >= '\t' && text[first] <= '\r'))) {
        ++first;
    }
    if (first == len || (text[first] != '{' && text[first] != '/')) {
        return 0;
    }
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "tok == NULL");
        return 0;
    }
    json_object *o = json_tokener_parse_ex(tok, text, static_cast<int>(len));
    std::size_t end = 0;
    if (o != nullptr && json_object_get_type(o) == json_type_object) {
        end = json_tokener_get_parse_end(tok);
        *has_cmd = json_object_object_get_ex(o, "cmd", nullptr);
    }
    json_object_put(o);
    json_tokener_free(tok);
    return end <= len ? end : 0;
}

// Skips the JSON objects that begin the piece; returns how many bytes they took.
std::size_t skip_leading_objects(const nvr_host *host, const char *piece, std::size_t size)
{
    std::size_t off = 0;
    for (;;) {
        bool has_cmd = false;
        const std::size_t n = leading_object(piece + off, strnlen(piece + off, size - off), &has_cmd);
        if (n == 0) {
            return off;
        }
        off += n;
        gps_stat_add(gps_stat::receiver_objects_skipped);
        const int id_len = static_cast<int>(strnlen(host->id, NVR_HOST_ID_LEN));
        if (has_cmd) {
            if (const uint64_t held = s_command_log.count()) {
                GPS_LOG(LOG_LEVEL_FAILURE, "host[%.*s]: a command in receiver output is not run (%llu so)",
                        id_len, host->id, static_cast<unsigned long long>(held));
            }
        } else if (const uint64_t held = s_skipped_log.count()) {
            GPS_LOG(LOG_LEVEL_PROGRESS, "host[%.*s]: JSON object before receiver output skipped (%llu so)",
                    id_len, host->id, static_cast<unsigned long long>(held));
        }
    }
}

// Receiver output for the recorder at hostaddr. 1 handed over, 0 refused.
int push_raw_output(int32_t cmd_size, int64_t hostaddr, const char *cmd_text)
{
    if (cmd_size == -1 || hostaddr == -1 || hostaddr == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "-1");
        return 0;
    }
    auto *host = from_address<nvr_host>(hostaddr);
    if (std::atomic_ref<int32_t>(host->destroying).load(std::memory_order_relaxed) != 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "host[%.*s] is destroying.",
                static_cast<int>(strnlen(host->id, NVR_HOST_ID_LEN)), host->id);
        return 0;
    }
    if (cmd_size < 0) {
        gps_sender_push_data(host, cmd_text, cmd_size); // refuses a negative size itself
        return 0;
    }
    const std::size_t size = static_cast<std::size_t>(cmd_size);
    const std::size_t skipped = skip_leading_objects(host, cmd_text, size);
    if (skipped < size) {
        gps_sender_push_data(host, cmd_text + skipped, static_cast<int32_t>(size - skipped));
    }
    return 1;
}

int push_raw_output(json_object *request, const char *cmd_text)
{
    return push_raw_output(json_object_get_field_int(request, "cmd_size", -1),
                           json_object_get_field_int64(request, "hostaddr", -1), cmd_text);
}

// A recorder's push request as the platform writes it, a flat object of integer members, read
// without json-c: json-c's reader sets up a locale of its own at every call, under a lock of the
// whole process, and at four times the design point the recorders' threads queued on that lock.
// Only strict JSON of that form is read here, with the values json-c gives it (a member named
// twice has its last value); any other text is left to json-c, as before.
struct flat_request {
    int64_t cmd = 0, cmd_size = -1, hostaddr = -1;
    bool cmd_size_int32 = true; // json_object_get_field_int's range
};

bool is_json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool read_flat_request(const char *p, flat_request *out)
{
    auto skip = [&p] {
        while (is_json_space(*p)) {
            ++p;
        }
    };
    skip();
    if (*p++ != '{') {
        return false;
    }
    skip();
    if (*p == '}') {
        ++p;
    } else {
        for (;;) {
            if (*p++ != '"') {
                return false;
            }
            const char *key = p;
            while ((*p >= 'a' && *p <= 'z') || *p == '_') {
                ++p;
            }
            const std::size_t key_len = static_cast<std::size_t>(p - key);
            if (*p++ != '"') {
                return false;
            }
            skip();
            if (*p++ != ':') {
                return false;
            }
            skip();
            const bool negative = *p == '-';
            p += negative ? 1 : 0;
            if (*p < '0' || *p > '9' || (*p == '0' && p[1] >= '0' && p[1] <= '9')) {
                return false; // no digit, or a leading zero
            }
            int64_t v = 0;
            int digits = 0;
            for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
                if (digits == 18) {
                    return false; // beyond what needs no overflow check
                }
                v = v * 10 + (*p - '0');
            }
            if (*p == '.' || *p == 'e' || *p == 'E') {
                return false;
            }
            v = negative ? -v : v;
            const std::string_view name(key, key_len);
            if (name == "cmd") {
                out->cmd = v;
            } else if (name == "cmd_size") {
                out->cmd_size = v;
                out->cmd_size_int32 = v >= INT32_MIN && v <= INT32_MAX;
            } else if (name == "hostaddr") {
                out->hostaddr = v;
            }
            skip();
            if (*p == ',') {
                ++p;
                skip();
                continue;
            }
            if (*p++ != '}') {
                return false;
            }
            break;
        }
    }
    skip();
    return *p == '\0';
}

void run_gps_info(json_object *request, const char *cmd_text)
{
    const int32_t cmd_size = json_object_get_field_int(request, "cmd_size", -1);
    const int64_t ret = json_object_get_field_int64(request, "ret", -1);
    const int32_t ret_buf_size = json_object_get_field_int(request, "ret_buf_size", -1);
    const int64_t ret_size = json_object_get_field_int64(request, "ret_size", -1);
    if (cmd_size == -1 || ret == -1 || ret_buf_size == -1 || ret_size == -1) {
        GPS_LOG(LOG_LEVEL_FAILURE, "-1");
        return;
    }
    if (!deal_nvr_push_msg2(cmd_text, cmd_size, from_address<char>(ret), ret_buf_size,
                            from_address<int32_t>(ret_size))) {
        GPS_LOG(LOG_LEVEL_FAILURE, "!deal_nvr_push_msg2");
    }
}

void run_command(json_object *request, json_object *command, const char *cmd_text)
{
    const char *name = json_object_get_field_string(command, "cmd");
    if (name == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "cmd == NULL");
        return;
    }
    const int64_t ret = json_object_get_field_int64(request, "ret", 0);
    const int32_t ret_buf_size = json_object_get_field_int(request, "ret_buf_size", 0);
    const int64_t ret_size = json_object_get_field_int64(request, "ret_size", 0);
    if (std::strcmp(name, "gps_info") == 0) {
        run_gps_info(request, cmd_text);
    } else if (std::strcmp(name, "update_gps_config") == 0) {
        gps_sender_get_gpsserver_addr();
    } else if (std::strcmp(name, "update_config") == 0) {
        write_reply(ret, ret_buf_size, ret_size, gps_sender_update());
    } else if (std::strcmp(name, "get_update_config_status") == 0) {
        write_reply(ret, ret_buf_size, ret_size, gps_sender_get_update_status());
    } else if (std::strcmp(name, "get_gps_stats") == 0) {
        if (ret != 0 && ret_buf_size > 0 && ret_size != 0) {
            *from_address<int32_t>(ret_size) =
                gps_write_stats_reply(from_address<char>(ret), ret_buf_size, gps_clock_now());
        }
    }
}

} // namespace

int deal_nvr_push_msg(const char *text)
{
    if (text == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "text == NULL");
        return 0;
    }
    if (flat_request f; read_flat_request(text, &f) && f.hostaddr != -1 && f.hostaddr != 0) {
        if (f.cmd == 0) {
            GPS_LOG(LOG_LEVEL_FAILURE, "cmd == NULL");
            return 0;
        }
        return push_raw_output(f.cmd_size_int32 ? static_cast<int32_t>(f.cmd_size) : -1, f.hostaddr,
                               from_address<const char>(f.cmd));
    }
    json_object *jso = json_tokener_parse(text);
    if (jso == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "is_error(jso)");
        return 0;
    }
    int result = 1;
    const int64_t cmd = json_object_get_field_int64(jso, "cmd", 0);
    if (cmd == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "cmd == NULL");
        json_object_put(jso);
        return 0;
    }
    const char *cmd_text = from_address<const char>(cmd);
    if (const int64_t hostaddr = json_object_get_field_int64(jso, "hostaddr", -1); hostaddr != -1 && hostaddr != 0) {
        result = push_raw_output(json_object_get_field_int(jso, "cmd_size", -1), hostaddr, cmd_text);
        json_object_put(jso);
        return result;
    }
    json_object *command = json_tokener_parse(cmd_text);
    if (command == nullptr || json_object_get_type(command) != json_type_object) {
        // Text that is not a JSON object is a piece of the recorder's receiver output.
        json_object_put(command);
        result = push_raw_output(jso, cmd_text);
    } else {
        run_command(jso, command, cmd_text);
        json_object_put(command);
    }
    json_object_put(jso);
    return result;
}

int deal_nvr_push_msg2(const char *cmd_text, int32_t, char *ret_buf, int32_t ret_buf_size, int32_t *ret_size)
{
    if (cmd_text == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "cmd_text == NULL");
        return 0;
    }
    if (ret_buf == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "ret_buf == NULL");
        return 0;
    }
    if (ret_size == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "ret_size == NULL");
        return 0;
    }
    json_object *jso = json_tokener_parse(cmd_text);
    json_object *jso_param = jso != nullptr ? json_object_object_get(jso, "param") : nullptr;
    if (jso_param == nullptr) {
        GPS_LOG(LOG_LEVEL_FAILURE, "jso_param == NULL || is_error(jso_param)");
        json_object_put(jso);
        return 0;
    }
    gps_sender_set_config(json_object_to_json_string(jso_param), ret_buf, ret_size, ret_buf_size);
    json_object_put(jso);
    // A reply that did not fit has the size 0.
    if (*ret_size == 0) {
        GPS_LOG(LOG_LEVEL_FAILURE, "ret-1 >= ret_buf_size");
        return 0;
    }
    return 1;
}
