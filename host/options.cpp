// The host's settings: one table that both the command line and the config file go through, so
// that an option and its config member take the same values and refuse the same ones; --help
// is made from it.
#include <json-c/json.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "gps_cli.h"
#include "gps_version.h"
#include "settings.h"
#include "value_parse.h"

#ifndef GPS_HOST_SERVICE_SOCKET
#define GPS_HOST_SERVICE_SOCKET "/run/gps-host/ctl.sock"
#endif
#ifndef GPS_HOST_MODULE_FROM_BIN
#define GPS_HOST_MODULE_FROM_BIN "../lib/gps-module/libgps.so"
#endif

namespace gps_host {

namespace fs = std::filesystem;

namespace {

struct Setting;
// Applies a value given as text (the option's argument, or the config member's scalar as text);
// relative paths are taken from base. False when the value is refused (*why may add a detail).
using Apply = bool (*)(const Setting &, const std::string &value, const fs::path &base, HostSettings *,
                       std::string *why);
// A config member that is not a scalar (the recorders' array).
using ApplyJson = bool (*)(json_object *value, const fs::path &base, HostSettings *, std::string *error);

struct Setting {
    const char *key;    // config member; "log.file" is member "file" of the "log" object; null: option only
    const char *option; // long option without "--"
    const char *arg;    // the argument's name in --help; null: a flag
    Apply apply;        // null: handled by the parser itself (--config, --help, --version)
    unsigned long long min = 0, max = 0; // bounds of a count (max 0: not a count)
    const char *expects = nullptr;       // what a refused value should have been, when not a count
    const char *help = "";
    ApplyJson apply_json = nullptr;
    // How a reload (SIGHUP) takes a new value: live settings are applied at once; the others
    // need a restart, and shown gives the value in force, to tell whether the new one differs.
    bool live = false;
    std::string (*shown)(const HostSettings &) = nullptr;
};

// A count within the setting's bounds, stored in the setting's field.
template <typename T> bool set_count(const Setting &t, const std::string &v, T *out)
{
    unsigned long long n = 0;
    if (!parse_uint(v, t.min, t.max, &n)) {
        return false;
    }
    *out = static_cast<T>(n);
    return true;
}

std::string expects_text(const Setting &t)
{
    if (t.max != 0) {
        return "a count from " + std::to_string(t.min) + " to " + std::to_string(t.max);
    }
    return t.expects != nullptr ? t.expects : "valid";
}

bool apply_recorders_json(json_object *v, const fs::path &base, HostSettings *s, std::string *error)
{
    if (!json_object_is_type(v, json_type_array)) {
        *error = "\"recorders\" is an array";
        return false;
    }
    for (size_t i = 0; i < json_object_array_length(v); ++i) {
        RecorderSettings rec;
        if (!parse_config_recorder(json_object_array_get_idx(v, i), base, &rec, error)) {
            return false;
        }
        s->recorders.push_back(rec);
    }
    return true;
}

// Seconds (fractions allowed) as milliseconds; 0 stays 0, anything above it is at least 1 ms.
bool parse_seconds_ms(const std::string &text, unsigned *ms)
{
    double v = 0;
    if (!parse_double(text, 86400, &v)) {
        return false;
    }
    *ms = v > 0 ? std::max(1u, static_cast<unsigned>(std::lround(v * 1000))) : 0;
    return true;
}

constexpr Setting SETTINGS[] = {
    {.key = nullptr,
     .option = "config",
     .arg = "FILE",
     .apply = nullptr,
     .help = "JSON config file, read before the other options (which override it); its members are "
             "the names in brackets below, \"log.X\" being member X of the \"log\" object; relative "
             "paths in it are taken from the file's folder"},
    {.key = "listen",
     .option = "listen",
     .arg = "ADDR:PORT",
     .apply = [](const Setting &, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return parse_endpoint(v, &s->links.address, &s->links.port); },
     .expects = "ADDR:PORT",
     .help = "where links are accepted (default 127.0.0.1:8900; port 0 picks one)",
     .shown = [](const HostSettings &s) -> std::string {
         return s.links.address + ":" + std::to_string(s.links.port);
     }},
    {.key = "local_id",
     .option = "local-id",
     .arg = "ID",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &, HostSettings *s, std::string *) {
             if (v.empty() || v.size() > 59) {
                 return false;
             }
             s->local_id = v;
             return true;
         },
     .expects = "1 to 59 characters",
     .help = "the local device id that GPS and platform logins must name (default GPS-HOST)",
     .shown = [](const HostSettings &s) -> std::string { return s.local_id; }},
    {.key = "module",
     .option = "module",
     .arg = "PATH",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &base, HostSettings *s, std::string *) {
             s->module_path = absolute_from(v, base);
             return !v.empty();
         },
     .expects = "a path",
     .help = "the module's shared library (default: lib/gps-module/libgps.so of the installation, "
             "or gps/libgps.so of the build tree, found from the program's own folder)",
     .shown = [](const HostSettings &s) -> std::string { return s.module_path; }},
    {.key = "workdir",
     .option = "workdir",
     .arg = "DIR",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &base, HostSettings *s, std::string *) {
             s->workdir = absolute_from(v, base);
             return !v.empty();
         },
     .expects = "a path",
     .help = "working directory of the module, which reads var/platform/gps_config.json and "
             "gps_patrol_config.json there (default: the current directory)",
     .shown = [](const HostSettings &s) -> std::string { return s.workdir; }},
    {.key = "ctl_socket",
     .option = "ctl-socket",
     .arg = "PATH",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &base, HostSettings *s, std::string *) {
             s->ctl_socket = absolute_from(v, base);
             return !v.empty();
         },
     .expects = "a path",
     .help = "control socket (default $XDG_RUNTIME_DIR/gps-host/ctl.sock or "
             "/tmp/gps-host-UID/ctl.sock; its folder is made private, mode 0700)",
     .shown = [](const HostSettings &s) -> std::string { return s.ctl_socket; }},
    {.key = "ctl_group",
     .option = "ctl-group",
     .arg = "GROUP",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &, HostSettings *s, std::string *) {
             s->ctl_group = v;
             return !v.empty();
         },
     .expects = "a group name",
     .help = "members of this group may use the control socket too (its folder 0750 and the socket "
             "0660, of that group); root and the host's user always may",
     .shown = [](const HostSettings &s) -> std::string { return s.ctl_group; }},
    {.key = "ready_file",
     .option = "ready-file",
     .arg = "PATH",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &base, HostSettings *s, std::string *) {
             s->ready_file = absolute_from(v, base);
             return !v.empty();
         },
     .expects = "a path",
     .help = "written with the bound ports once everything listens; removed at the end",
     .shown = [](const HostSettings &s) -> std::string { return s.ready_file; }},
    {.key = "metrics",
     .option = "metrics",
     .arg = "[ADDR:]PORT",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &, HostSettings *s, std::string *) {
             unsigned long long port = 0;
             if (v.find(':') == std::string::npos) {
                 if (!parse_uint(v, 0, 65535, &port)) {
                     return false;
                 }
                 s->metrics_address = "127.0.0.1";
                 s->metrics_port = static_cast<uint16_t>(port);
             } else if (!parse_endpoint(v, &s->metrics_address, &s->metrics_port)) {
                 return false;
             }
             s->metrics = true;
             return true;
         },
     .expects = "[ADDR:]PORT",
     .help = "serve /metrics (Prometheus text format) there; ADDR 127.0.0.1 when omitted, port 0 "
             "picks one; a port another server listens on is refused (default: off)",
     .shown = [](const HostSettings &s) -> std::string {
         return s.metrics ? s.metrics_address + ":" + std::to_string(s.metrics_port) : std::string("off");
     }},
    {.key = "metrics_max_connections",
     .option = "metrics-max-connections",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->metrics_max_connections); },
     .min = 1,
     .max = 4096,
     .help = "metrics connections open at once; one more is closed at once and counted; kept out of "
             "the links' share of the open-descriptor limit (default 64)",
     .shown = [](const HostSettings &s) -> std::string { return std::to_string(s.metrics_max_connections); }},
    {.key = "threads",
     .option = "threads",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->threads); },
     .min = 1,
     .max = 256,
     .help = "I/O threads (default 4)",
     .shown = [](const HostSettings &s) -> std::string { return std::to_string(s.threads); }},
    {.key = "send_queue_bytes",
     .option = "send-queue-bytes",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.send_queue_bytes); },
     .min = 1024,
     .max = 1ull << 40,
     .help = "bytes a link may have waiting to be sent before it is judged by what its peer reads: "
             "over it, a link whose peer takes nothing for send-stall-timeout is closed (default "
             "1048576)",
     .shown = [](const HostSettings &s) -> std::string { return std::to_string(s.links.send_queue_bytes); }},
    {.key = "send_stall_timeout",
     .option = "send-stall-timeout",
     .arg = "S",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &, HostSettings *s, std::string *) {
             return parse_seconds_ms(v, &s->links.send_stall_timeout_ms) &&
                    s->links.send_stall_timeout_ms > 0;
         },
     .expects = "above 0 and up to 86400 seconds",
     .help = "a link whose queue is over send-queue-bytes and whose peer has taken nothing for S "
             "seconds is closed; a short stall of the host or the machine cuts nobody (default 10; "
             "fractions allowed)",
     .shown = [](const HostSettings &s) -> std::string {
         return std::to_string(s.links.send_stall_timeout_ms) + " ms";
     }},
    {.key = "send_queue_max_bytes",
     .option = "send-queue-max-bytes",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.send_queue_max_bytes); },
     .min = 1024,
     .max = 1ull << 40,
     .help = "the hard bound of a link's queue: a link whose queue would pass it is closed at once, "
             "whatever its peer reads (default 67108864; at least send-queue-bytes)",
     .shown = [](const HostSettings &s) -> std::string {
         return std::to_string(s.links.send_queue_max_bytes);
     }},
    {.key = "send_queue_budget_bytes",
     .option = "send-queue-budget-bytes",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.send_queue_budget_bytes); },
     .min = 0,
     .max = 1ull << 40,
     .help = "bytes that all links' queues may hold beyond their send-queue-bytes together; a link "
             "whose queue would take more than is left is closed (default 536870912)",
     .shown = [](const HostSettings &s) -> std::string {
         return std::to_string(s.links.send_queue_budget_bytes);
     }},
    {.key = "link_sndbuf",
     .option = "link-sndbuf",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.socket_send_buffer); },
     .min = 0,
     .max = 1ull << 30,
     .help = "the kernel's send buffer of each link (default 262144; 0: the system's autotuning, up "
             "to megabytes per link)",
     .shown = [](const HostSettings &s) -> std::string {
         return std::to_string(s.links.socket_send_buffer);
     }},
    {.key = "max_links",
     .option = "max-links",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.max_links); },
     .min = 1,
     .max = 1u << 24,
     .help = "links open at most; one more is closed at once (default 16384, lowered to what the "
             "open-descriptor limit can hold)",
     .shown = [](const HostSettings &s) -> std::string { return std::to_string(s.links.max_links); }},
    {.key = "package_timeout",
     .option = "package-timeout",
     .arg = "S",
     .apply = [](const Setting &, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return parse_seconds_ms(v, &s->links.package_timeout_ms); },
     .expects = "0 to 86400 seconds",
     .help = "a link that has not completed a package S seconds after its first byte is closed "
             "(default 30; fractions allowed; 0: no limit)",
     .shown = [](const HostSettings &s) -> std::string {
         return std::to_string(s.links.package_timeout_ms) + " ms";
     }},
    {.key = "login_timeout",
     .option = "login-timeout",
     .arg = "S",
     .apply = [](const Setting &, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return parse_seconds_ms(v, &s->links.login_timeout_ms); },
     .expects = "0 to 86400 seconds",
     .help = "a link whose login the module has not accepted S seconds after it opened is closed "
             "(default 30; 0: no limit)",
     .shown = [](const HostSettings &s) -> std::string {
         return std::to_string(s.links.login_timeout_ms) + " ms";
     }},
    {.key = "keepalive_idle",
     .option = "keepalive-idle",
     .arg = "S",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.keepalive_idle_s); },
     .min = 0,
     .max = 32767,
     .help = "seconds a link may be silent before TCP keep-alive probes its peer (default 60; 0: no "
             "keep-alive)",
     .shown = [](const HostSettings &s) -> std::string { return std::to_string(s.links.keepalive_idle_s); }},
    {.key = "keepalive_interval",
     .option = "keepalive-interval",
     .arg = "S",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.keepalive_interval_s); },
     .min = 1,
     .max = 32767,
     .help = "seconds between two keep-alive probes (default 10)",
     .shown = [](const HostSettings &s) -> std::string {
         return std::to_string(s.links.keepalive_interval_s);
     }},
    {.key = "keepalive_probes",
     .option = "keepalive-probes",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.keepalive_probes); },
     .min = 1,
     .max = 127,
     .help = "unanswered probes in a row after which the link is closed (default 6: a peer whose "
             "machine is gone is found within idle + interval x probes, about two minutes; data "
             "left unacknowledged as long closes it too)",
     .shown = [](const HostSettings &s) -> std::string { return std::to_string(s.links.keepalive_probes); }},
    {.key = "recorders",
     .option = "recorder",
     .arg = "ID=SOURCE",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &base, HostSettings *s, std::string *why) {
             RecorderSettings rec;
             size_t eq = v.find('=');
             if (eq == std::string::npos) {
                 return false;
             }
             rec.id = v.substr(0, eq);
             if (!valid_recorder_id(rec.id, why) || !parse_source_text(v.substr(eq + 1), &rec, base, why)) {
                 return false;
             }
             s->recorders.push_back(rec);
             return true;
         },
     .expects = "ID=TYPE:ARGS[,key=value...]",
     .help = "a recorder and its source, SOURCE = TYPE:ARGS[,key=value...] (repeatable, adds to the "
             "file's; in the file an array of {\"id\", \"source\", \"pieces\", \"seed\"}, \"source\" "
             "the same text or an object of the same keys); the types are below",
     .apply_json = apply_recorders_json,
     .live = true},
    {.key = "log.file",
     .option = "log-file",
     .arg = "PATH",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &base, HostSettings *s, std::string *) {
             s->log.file = absolute_from(v, base);
             return !v.empty();
         },
     .expects = "a path",
     .help = "append the log to a file (default standard error); SIGHUP and SIGUSR1 reopen it",
     .live = true},
    {.key = "log.format",
     .option = "log-format",
     .arg = "text|json",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &, HostSettings *s, std::string *) {
             if (v != "text" && v != "json") {
                 return false;
             }
             s->log.json = v == "json";
             return true;
         },
     .expects = "text or json",
     .help = "text lines (the default), or one JSON object per line (time, level, file, line, text), "
             "valid UTF-8 whatever the text holds",
     .live = true},
    {.key = "log.journal",
     .option = "log-journal",
     .arg = "auto|yes|no",
     .apply = [](const Setting &, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return parse_journal_mode(v, &s->log.journal); },
     .expects = "auto, yes or no",
     .help = "lines on standard error begin with their syslog priority (<3> failure, <6> progress, "
             "...), for systemd's journal; auto (the default): when standard error is the journal's "
             "stream (JOURNAL_STREAM); a log file never has them",
     .live = true},
    {.key = "log.levels",
     .option = "log-levels",
     .arg = "LIST",
     .apply = [](const Setting &, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return parse_level_list(v, &s->log.levels); },
     .expects = "a list such as 1,2,5 (or all)",
     .help = "levels written, e.g. 1,2,5 (1 progress, 2 failure, 4 detail, 5 fatal, 0 multi-part "
             "info lines); default all",
     .live = true},
    {.key = "log.min_level",
     .option = "log-min-level",
     .arg = "NAME",
     .apply = [](const Setting &, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return parse_min_level(v, &s->log.levels); },
     .expects = "fatal, failure, progress or detail",
     .help = "fatal, failure, progress or detail: that category and every more important one (in "
             "that order)",
     .live = true},
    {.key = "log.site_limit",
     .option = "log-site-limit",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->log.site_limit); },
     .min = 0,
     .max = 1000000,
     .help = "lines per call site and window, then only a count (default 20; 0: no limit)",
     .live = true},
    {.key = "log.site_window",
     .option = "log-site-window",
     .arg = "S",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->log.site_window_seconds); },
     .min = 1,
     .max = 86400,
     .help = "the window in seconds (default 10)",
     .live = true},
};

const Setting *by_key(const std::string &key)
{
    for (const Setting &t : SETTINGS) {
        if (t.key != nullptr && key == t.key) {
            return &t;
        }
    }
    return nullptr;
}

bool is_object_prefix(const std::string &key)
{
    for (const Setting &t : SETTINGS) {
        if (t.key != nullptr && std::strncmp(t.key, (key + ".").c_str(), key.size() + 1) == 0) {
            return true;
        }
    }
    return false;
}

// A scalar member as the text its option would take.
bool scalar_text(json_object *v, std::string *out)
{
    switch (json_object_get_type(v)) {
    case json_type_string:
        *out = json_object_get_string(v);
        return true;
    case json_type_int:
        *out = std::to_string(json_object_get_int64(v));
        return true;
    case json_type_double:
    case json_type_boolean:
        *out = json_object_get_string(v);
        return true;
    default:
        return false;
    }
}

std::string json_text(json_object *v)
{
    return json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

bool read_members(json_object *obj, const std::string &prefix, const fs::path &base, HostSettings *s,
                  std::string *error)
{
    json_object_object_foreach(obj, name, val)
    {
        std::string key = prefix + name;
        if (is_object_prefix(key)) {
            if (!json_object_is_type(val, json_type_object)) {
                *error = "\"" + key + "\" is an object";
                return false;
            }
            if (!read_members(val, key + ".", base, s, error)) {
                return false;
            }
            continue;
        }
        const Setting *t = by_key(key);
        if (t == nullptr) {
            *error = "unknown setting \"" + key + "\"";
            return false;
        }
        if (t->apply_json != nullptr) {
            if (!t->apply_json(val, base, s, error)) {
                return false;
            }
            continue;
        }
        std::string text, why;
        if (!scalar_text(val, &text) || !t->apply(*t, text, base, s, &why)) {
            *error = "\"" + key + "\" is " + expects_text(*t) + ", not " + json_text(val) +
                     (why.empty() ? "" : ": " + why);
            return false;
        }
    }
    return true;
}

// Line and column (from 1) of a byte offset of the text.
std::string where(const std::string &text, size_t offset)
{
    size_t line = 1, col = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return std::to_string(line) + ":" + std::to_string(col);
}

bool read_config_file(const std::string &path, HostSettings *s, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "config " + path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    json_tokener *tok = json_tokener_new();
    json_object *root = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    json_tokener_error jerr = json_tokener_get_error(tok);
    size_t end = json_tokener_get_parse_end(tok);
    json_tokener_free(tok);
    if (root == nullptr || jerr != json_tokener_success) {
        json_object_put(root);
        const char *why =
            jerr == json_tokener_continue ? "the text ends inside a value" : json_tokener_error_desc(jerr);
        *error = "config " + path + ":" + where(text, end) + ": " + why;
        return false;
    }
    size_t rest = text.find_first_not_of(" \t\r\n", end);
    if (rest != std::string::npos) {
        json_object_put(root);
        *error = "config " + path + ":" + where(text, rest) + ": text after the settings object";
        return false;
    }
    if (!json_object_is_type(root, json_type_object)) {
        json_object_put(root);
        *error = "config " + path + ": the settings are a JSON object";
        return false;
    }
    fs::path base = fs::absolute(fs::path(path)).parent_path();
    std::string why;
    bool ok = read_members(root, "", base, s, &why);
    json_object_put(root);
    if (!ok) {
        *error = "config " + path + ": " + why;
    }
    return ok;
}

// Every setting says how a reload takes it: applied at once, or kept until a restart (and then
// it can be shown, to tell whether the file changed it).
constexpr bool every_setting_has_a_reload_rule()
{
    for (const Setting &t : SETTINGS) {
        if (t.key != nullptr && !t.live && t.shown == nullptr) {
            return false;
        }
    }
    return true;
}
static_assert(every_setting_has_a_reload_rule(), "a setting of the table needs .live or .shown");

// The option's help with its config member and bounds, as --help shows it.
std::string option_help(const Setting &t)
{
    std::string help = t.help;
    if (t.max != 0) {
        help +=
            " [" + std::string(t.key) + ", " + std::to_string(t.min) + " to " + std::to_string(t.max) + "]";
    } else if (t.key != nullptr) {
        help += " [" + std::string(t.key) + "]";
    }
    return help;
}

const char *const HELP_DESCRIPTION =
    "Runs the GPS module on a platform stand-in: message-service links over TCP, recorders whose\n"
    "receiver output is pushed to the module, and a control socket for operator commands, which\n"
    "gps-host ctl [OPTIONS] COMMAND [PARAM] sends (gps-host ctl --help).\n\n"
    "An option is --name VALUE or --name=VALUE, never abbreviated; [member] is its name in the config\n"
    "file. A refused option or setting ends the host with status 2.";

std::string help_footer()
{
    return R"(Recorder sources (SOURCE = TYPE:ARGS[,key=value...]):
  file:PATH              a capture replayed: speed=real|max|N (N times the pace of its sentence
                         times; max: no pacing), loop|once, max-gap=SECONDS (longest wait, default
                         2); '#' lines are skipped; a file missing at start is an error unless
                         wait=1 (then it is tried again until it appears)
  listen:ADDR:PORT       a port where a raw NMEA stream arrives
  tcp:HOST:PORT          a connection to an NMEA server
  serial:DEVICE          a serial device, baud=N (default 4800)
  gpsd:HOST:PORT         gpsd, asking for raw NMEA; device=PATH to take one device only, nmea to
                         ask for "nmea":true instead
  for every type: pieces=N or pieces=MIN-MAX (piece sizes, default 64), seed=N (for random
  sizes), crlf=0|1 (LF-only lines sent as CR LF, default 1), backoff=MS and backoff-max=MS
  (retry delays after a source ends or fails, default 500 and 30000)

Operator commands: gps-host ctl [--socket PATH | --config FILE] [--timeout SECONDS] COMMAND [PARAM],
over the control socket (the host's user, root and the members of --ctl-group may use it); ctl
finds the socket from --socket, else from the config file's ctl_socket, else the default above,
else the installed service's )" +
           service_ctl_socket_path() + R"(. gps-host ctl --help lists the commands (gps_info,
update_gps_config, update_config, get_update_config_status, get_gps_stats, counters, status).

Signals: SIGINT or SIGTERM stops the host: sources stop, links close, the module is cleaned up.
SIGHUP reloads: the config file is read again (recorders added, removed or changed start, stop or
restart; the log settings apply; settings that need a restart are named and kept), then the
module reads its settings files again (update_config) and the log file is reopened. SIGUSR1
reopens the log file (for logrotate). Other signals that would end a process (SIGUSR2, SIGALRM,
SIGPIPE, ...) are ignored. Under systemd (Type=notify) the host reports its start, reloads and
stop with sd_notify.
)";
}

// The command line: one list option per setting of the table, whose values are applied
// afterwards, in the order given, in the table's own terms.
struct CommandLine {
    gps_cli::CommandLine cl{"gps-host", HELP_DESCRIPTION, gps_version_line("gps-host")};
    std::vector<std::string> values[std::size(SETTINGS)];
    CommandLine()
    {
        for (size_t i = 0; i < std::size(SETTINGS); ++i) {
            const Setting &t = SETTINGS[i];
            cl.list(std::string("--") + t.option, &values[i], t.arg, option_help(t));
        }
        cl.footer(help_footer());
    }
};

const Setting *by_option_name(const std::string &name)
{
    for (const Setting &t : SETTINGS) {
        if (name == std::string("--") + t.option) {
            return &t;
        }
    }
    return nullptr;
}

} // namespace

std::vector<std::pair<std::string, std::string>> host_setting_names()
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const Setting &t : SETTINGS) {
        if (t.key != nullptr) {
            out.emplace_back(t.option, t.key);
        }
    }
    return out;
}

std::string default_ctl_socket_path()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/gps-host"
                                                              : "/tmp/gps-host-" + std::to_string(geteuid());
    return dir + "/ctl.sock";
}

std::string service_ctl_socket_path()
{
    return GPS_HOST_SERVICE_SOCKET;
}

std::string default_module_path()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "libgps.so";
    }
    fs::path installed = (exe.parent_path() / GPS_HOST_MODULE_FROM_BIN).lexically_normal();
    if (fs::exists(installed, ec)) {
        return installed.string();
    }
    return (exe.parent_path().parent_path() / "gps" / "libgps.so").string();
}

std::string host_help_text()
{
    CommandLine cl;
    return cl.cl.help();
}

int parse_host_options(int argc, char **argv, HostSettings *s, std::string *error)
{
    if (argv == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "argv == NULL");
        return 1;
    }
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    return parse_host_args(args, fs::current_path(), s, error);
}

int parse_host_args(const std::vector<std::string> &args, const fs::path &cwd, HostSettings *s,
                    std::string *error)
{
    if (s == nullptr || error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "s == NULL || error == NULL");
        return 1;
    }
    CommandLine cl;
    gps_cli::Parsed parsed = cl.cl.parse(args);
    if (parsed.kind == gps_cli::Parsed::Kind::help || parsed.kind == gps_cli::Parsed::Kind::version) {
        *error = parsed.text;
        return 2;
    }
    if (parsed.kind == gps_cli::Parsed::Kind::refused) {
        *error = parsed.text;
        return 1;
    }
    // The values in the order given: the config files first, so that every other option
    // overrides them.
    struct Given {
        const Setting *setting;
        std::string value;
    };
    std::vector<Given> given;
    for (const auto &[name, value] : cl.cl.given()) {
        if (const Setting *t = by_option_name(name)) {
            given.push_back({t, value});
        }
    }
    for (const Given &g : given) {
        if (g.setting->apply == nullptr && !read_config_file(absolute_from(g.value, cwd), s, error)) {
            return 1;
        }
    }
    for (const Given &g : given) {
        std::string why;
        if (g.setting->apply != nullptr && !g.setting->apply(*g.setting, g.value, cwd, s, &why)) {
            *error = "--" + std::string(g.setting->option) + " is " + expects_text(*g.setting) + ", not \"" +
                     g.value + "\"" + (why.empty() ? "" : ": " + why);
            return 1;
        }
    }
    for (size_t i = 0; i < s->recorders.size(); ++i) {
        if (!valid_recorder_id(s->recorders[i].id, error)) {
            return 1;
        }
        for (size_t j = 0; j < i; ++j) {
            if (s->recorders[j].id == s->recorders[i].id) {
                *error = "two recorders named " + s->recorders[i].id;
                return 1;
            }
        }
    }
    if (s->links.send_queue_max_bytes < s->links.send_queue_bytes) {
        *error = "send-queue-max-bytes (" + std::to_string(s->links.send_queue_max_bytes) +
                 ") is below send-queue-bytes (" + std::to_string(s->links.send_queue_bytes) + ")";
        return 1;
    }
    if (s->module_path.empty()) {
        s->module_path = default_module_path();
    }
    if (s->ctl_socket.empty()) {
        s->ctl_socket = default_ctl_socket_path();
    }
    return 0;
}

std::vector<SettingChange> settings_needing_restart(const HostSettings &running, const HostSettings &next)
{
    std::vector<SettingChange> out;
    for (const Setting &t : SETTINGS) {
        if (t.key == nullptr || t.live || t.shown == nullptr) {
            continue;
        }
        std::string now = t.shown(running), then = t.shown(next);
        if (now != then) {
            out.push_back({t.key, now, then});
        }
    }
    return out;
}

} // namespace gps_host
