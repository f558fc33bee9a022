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
#include <sstream>

#include "gps_version.h"
#include "settings.h"
#include "value_parse.h"

#ifndef GPS_HOST_SERVICE_SOCKET
// A build may define its own path before this point; service_ctl_socket_path() hands it out and
// the help text prints it.
#define GPS_HOST_SERVICE_SOCKET "/run/gps-host/ctl.sock"
#endif
#ifndef GPS_HOST_MODULE_FROM_BIN
// Taken from the folder of the running program, not from the current directory: with the program
// in /usr/bin, this default leads to /usr/lib/gps-module/libgps.so.
#define GPS_HOST_MODULE_FROM_BIN "../lib/gps-module/libgps.so"
#endif

namespace gps_host {

namespace fs = std::filesystem;

namespace {

// Declared ahead because the Apply signature names Setting, while Setting itself holds an Apply.
struct Setting;
// Applies a value given as text (the option's argument, or the config member's scalar as text);
// relative paths are taken from base. False when the value is refused (*why may add a detail).
using Apply = bool (*)(const Setting &, const std::string &value, const fs::path &base, HostSettings *,
                       std::string *why);
// A config member that is not a scalar (the recorders' array).
using ApplyJson = bool (*)(json_object *value, const fs::path &base, HostSettings *, std::string *error);

// One row describes an option, its config member and its help entry. Each row needs an option
// name, since by_option() compares it without a null check. A row with a max above 0 needs a key
// too, since the help text builds a string from it. The order of the fields matters: the
// designated initializers in SETTINGS must follow it.
struct Setting {
    const char *key;    // config member; "log.file" is member "file" of the "log" object; null: option only
    const char *option; // long option without "--"
    const char *arg;    // the argument's name in --help; null: a flag
    Apply apply;        // null: handled by the parser itself (--config, --help, --version)
    unsigned long long min = 0, max = 0; // bounds of a count (max 0: not a count)
    const char *expects = nullptr;       // what a refused value should have been, when not a count
    const char *help = "";
    // When set, read_members() hands the JSON value to this function and does not use apply for
    // the member; apply still serves the command line.
    ApplyJson apply_json = nullptr;
};

// A count within the setting's bounds, stored in the setting's field.
template <typename T> bool set_count(const Setting &t, const std::string &v, T *out)
{
    // The field is written only after the text has passed the bounds, so a refused value leaves it
    // as it was. The cast to T is not checked, so the max of a row must fit the type of the field
    // it fills.
    unsigned long long n = 0;
    if (!parse_uint(v, t.min, t.max, &n)) {
        return false;
    }
    *out = static_cast<T>(n);
    return true;
}

// The words that follow "is" in a refusal, for the command line and the config file alike, as in:
// --threads is a count from 1 to 256, not "0".
std::string expects_text(const Setting &t)
{
    // It is max that marks a count, not min: log.site_limit has a min of 0 and still counts from 0
    // to 1000000.
    if (t.max != 0) {
        return "a count from " + std::to_string(t.min) + " to " + std::to_string(t.max);
    }
    return t.expects != nullptr ? t.expects : "valid";
}

// Elements are appended one by one, so those before a refused element stay in the settings while
// the call returns false. Recorders given on the command line are applied later and add to these.
bool apply_recorders_json(json_object *v, const fs::path &base, HostSettings *s, std::string *error)
{
    if (!json_object_is_type(v, json_type_array)) {
        *error = "\"recorders\" is an array";
        return false;
    }
    for (size_t i = 0; i < json_object_array_length(v); ++i) {
        // A new object for each element, so that nothing one recorder sets carries over to the
        // next.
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
    // The text "2.5" becomes 2500 and the largest value, 86400, becomes 86400000, which fits 32
    // bits. "0.0004" would round to 0, and 0 means no limit for the package and login timeouts, so
    // the result is raised to 1: a tiny timeout must not turn into none.
    double v = 0;
    if (!parse_double(text, 86400, &v)) {
        return false;
    }
    *ms = v > 0 ? std::max(1u, static_cast<unsigned>(std::lround(v * 1000))) : 0;
    return true;
}

// The order of the rows is the order of --help, and lookups walk the table from the start. A key
// with a dot places the member in a nested object, which is_object_prefix() recognizes from the
// keys alone, so a new group needs no other change. The setters are lambdas without captures
// because Apply is a plain function pointer; whatever they need comes in as arguments.
const Setting SETTINGS[] = {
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
     .help = "where links are accepted (default 127.0.0.1:8900; port 0 picks one)"},
    {.key = "local_id",
     .option = "local-id",
     .arg = "ID",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &, HostSettings *s, std::string *) {
             // The length is counted in bytes, so a character that takes two bytes in UTF-8 counts
             // twice: 59 bytes pass and 60 are refused.
             if (v.empty() || v.size() > 59) {
                 return false;
             }
             s->local_id = v;
             return true;
         },
     .expects = "1 to 59 characters",
     .help = "the local device id that GPS and platform logins must name (default GPS-HOST)"},
    {.key = "module",
     .option = "module",
     .arg = "PATH",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &base, HostSettings *s, std::string *) {
             // The base is the current directory for an option and the config file's folder for a
             // member, so "x.so" in /etc/gps/host.json means /etc/gps/x.so. An empty value is
             // refused after the assignment, and the refusal ends the parse.
             s->module_path = absolute_from(v, base);
             return !v.empty();
         },
     .expects = "a path",
     .help = "the module's shared library (default: lib/gps-module/libgps.so of the installation, "
             "or gps/libgps.so of the build tree, found from the program's own folder)"},
    {.key = "workdir",
     .option = "workdir",
     .arg = "DIR",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &base, HostSettings *s, std::string *) {
             // Unlike the module path and the control socket, the working directory gets no
             // default at the end of parse_host_options(); when nobody sets it, the field stays as
             // the caller passed it.
             s->workdir = absolute_from(v, base);
             return !v.empty();
         },
     .expects = "a path",
     .help = "working directory of the module, which reads var/platform/gps_config.json and "
             "gps_patrol_config.json there (default: the current directory)"},
    {.key = "ctl_socket",
     .option = "ctl-socket",
     .arg = "PATH",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &base, HostSettings *s, std::string *) {
             // Refusing an empty value lets parse_host_options() read an empty field as "not
             // given" and put default_ctl_socket_path() there.
             s->ctl_socket = absolute_from(v, base);
             return !v.empty();
         },
     .expects = "a path",
     .help = "control socket (default $XDG_RUNTIME_DIR/gps-host/ctl.sock or "
             "/tmp/gps-host-UID/ctl.sock; its folder is made private, mode 0700)"},
    {.key = "ctl_group",
     .option = "ctl-group",
     .arg = "GROUP",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &, HostSettings *s, std::string *) {
             // Only the name is stored; whether such a group exists is not looked up here.
             s->ctl_group = v;
             return !v.empty();
         },
     .expects = "a group name",
     .help = "members of this group may use the control socket too (its folder 0750 and the socket "
             "0660, of that group); root and the host's user always may"},
    {.key = "ready_file",
     .option = "ready-file",
     .arg = "PATH",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &base, HostSettings *s, std::string *) {
             s->ready_file = absolute_from(v, base);
             return !v.empty();
         },
     .expects = "a path",
     .help = "written with the bound ports once everything listens; removed at the end"},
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
             // A flag of its own says that metrics are wanted; the port cannot, because port 0 is
             // a valid request to have one picked.
             s->metrics = true;
             return true;
         },
     .expects = "[ADDR:]PORT",
     .help = "serve /metrics (Prometheus text format) there; ADDR 127.0.0.1 when omitted, port 0 "
             "picks one; a port another server listens on is refused (default: off)"},
    {.key = "metrics_max_connections",
     .option = "metrics-max-connections",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->metrics_max_connections); },
     .min = 1,
     .max = 4096,
     .help = "metrics connections open at once; one more is closed at once and counted; kept out of "
             "the links' share of the open-descriptor limit (default 64)"},
    {.key = "threads",
     .option = "threads",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->threads); },
     .min = 1,
     .max = 256,
     .help = "I/O threads (default 4)"},
    {.key = "send_queue_bytes",
     .option = "send-queue-bytes",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.send_queue_bytes); },
     .min = 1024,
     .max = 1ull << 40,
     .help = "bytes a link may have waiting to be sent before it is judged by what its peer reads: "
             "over it, a link whose peer takes nothing for send-stall-timeout is closed (default "
             "1048576)"},
    {.key = "send_stall_timeout",
     .option = "send-stall-timeout",
     .arg = "S",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &, HostSettings *s, std::string *) {
             // parse_seconds_ms() accepts 0, which this setting does not allow, hence the second
             // test. A positive value is never rounded down to 0, so "0.0001" passes as 1 ms.
             return parse_seconds_ms(v, &s->links.send_stall_timeout_ms) &&
                    s->links.send_stall_timeout_ms > 0;
         },
     .expects = "above 0 and up to 86400 seconds",
     .help = "a link whose queue is over send-queue-bytes and whose peer has taken nothing for S "
             "seconds is closed; a short stall of the host or the machine cuts nobody (default 10; "
             "fractions allowed)"},
    {.key = "send_queue_max_bytes",
     .option = "send-queue-max-bytes",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.send_queue_max_bytes); },
     .min = 1024,
     .max = 1ull << 40,
     .help = "the hard bound of a link's queue: a link whose queue would pass it is closed at once, "
             "whatever its peer reads (default 67108864; at least send-queue-bytes)"},
    {.key = "send_queue_budget_bytes",
     .option = "send-queue-budget-bytes",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.send_queue_budget_bytes); },
     .min = 0,
     .max = 1ull << 40,
     .help = "bytes that all links' queues may hold beyond their send-queue-bytes together; a link "
             "whose queue would take more than is left is closed (default 536870912)"},
    {.key = "link_sndbuf",
     .option = "link-sndbuf",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.socket_send_buffer); },
     .min = 0,
     .max = 1ull << 30,
     .help = "the kernel's send buffer of each link (default 262144; 0: the system's autotuning, up "
             "to megabytes per link)"},
    {.key = "max_links",
     .option = "max-links",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.max_links); },
     .min = 1,
     .max = 1u << 24,
     .help = "links open at most; one more is closed at once (default 16384, lowered to what the "
             "open-descriptor limit can hold)"},
    {.key = "package_timeout",
     .option = "package-timeout",
     .arg = "S",
     .apply = [](const Setting &, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return parse_seconds_ms(v, &s->links.package_timeout_ms); },
     .expects = "0 to 86400 seconds",
     .help = "a link that has not completed a package S seconds after its first byte is closed "
             "(default 30; fractions allowed; 0: no limit)"},
    {.key = "login_timeout",
     .option = "login-timeout",
     .arg = "S",
     .apply = [](const Setting &, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return parse_seconds_ms(v, &s->links.login_timeout_ms); },
     .expects = "0 to 86400 seconds",
     .help = "a link whose login the module has not accepted S seconds after it opened is closed "
             "(default 30; 0: no limit)"},
    {.key = "keepalive_idle",
     .option = "keepalive-idle",
     .arg = "S",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.keepalive_idle_s); },
     .min = 0,
     .max = 32767,
     .help = "seconds a link may be silent before TCP keep-alive probes its peer (default 60; 0: no "
             "keep-alive)"},
    {.key = "keepalive_interval",
     .option = "keepalive-interval",
     .arg = "S",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.keepalive_interval_s); },
     .min = 1,
     .max = 32767,
     .help = "seconds between two keep-alive probes (default 10)"},
    {.key = "keepalive_probes",
     .option = "keepalive-probes",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->links.keepalive_probes); },
     .min = 1,
     .max = 127,
     .help = "unanswered probes in a row after which the link is closed (default 6: a peer whose "
             "machine is gone is found within idle + interval x probes, about two minutes; data "
             "left unacknowledged as long closes it too)"},
    {.key = "recorders",
     .option = "recorder",
     .arg = "ID=SOURCE",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &base, HostSettings *s, std::string *why) {
             RecorderSettings rec;
             // The first '=' ends the id, and later ones belong to the source:
             // "r1=file:/tmp/a.nmea,speed=max" gives the id "r1" and the source
             // "file:/tmp/a.nmea,speed=max".
             size_t eq = v.find('=');
             if (eq == std::string::npos) {
                 return false;
             }
             rec.id = v.substr(0, eq);
             // The id is checked before the source, so when both are bad the detail in why is
             // about the id.
             if (!valid_recorder_id(rec.id, why) || !parse_source_text(v.substr(eq + 1), &rec, base, why)) {
                 return false;
             }
             // Reached only when both parts were accepted. Appending is what makes the option
             // repeatable; the other setters overwrite or hand over their field.
             s->recorders.push_back(rec);
             return true;
         },
     .expects = "ID=TYPE:ARGS[,key=value...]",
     .help = "a recorder and its source, SOURCE = TYPE:ARGS[,key=value...] (repeatable, adds to the "
             "file's; in the file an array of {\"id\", \"source\", \"pieces\", \"seed\"}, \"source\" "
             "the same text or an object of the same keys); the types are below",
     .apply_json = apply_recorders_json},
    {.key = "log.file",
     .option = "log-file",
     .arg = "PATH",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &base, HostSettings *s, std::string *) {
             s->log.file = absolute_from(v, base);
             return !v.empty();
         },
     .expects = "a path",
     .help = "append the log to a file (default standard error); SIGHUP and SIGUSR1 reopen it"},
    {.key = "log.format",
     .option = "log-format",
     .arg = "text|json",
     .apply =
         [](const Setting &, const std::string &v, const fs::path &, HostSettings *s, std::string *) {
             // The match is exact and case counts, so "JSON" is refused.
             if (v != "text" && v != "json") {
                 return false;
             }
             s->log.json = v == "json";
             return true;
         },
     .expects = "text or json",
     .help = "text lines (the default), or one JSON object per line (time, level, file, line, text), "
             "valid UTF-8 whatever the text holds"},
    {.key = "log.levels",
     .option = "log-levels",
     .arg = "LIST",
     .apply = [](const Setting &, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return parse_level_list(v, &s->log.levels); },
     .expects = "a list such as 1,2,5 (or all)",
     .help = "levels written, e.g. 1,2,5 (1 progress, 2 failure, 4 detail, 5 fatal, 0 multi-part "
             "info lines); default all"},
    {.key = "log.min_level",
     .option = "log-min-level",
     .arg = "NAME",
     .apply = [](const Setting &, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return parse_min_level(v, &s->log.levels); },
     .expects = "fatal, failure, progress or detail",
     .help = "fatal, failure, progress or detail: that category and every more important one (in "
             "that order)"},
    {.key = "log.site_limit",
     .option = "log-site-limit",
     .arg = "N",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->log.site_limit); },
     .min = 0,
     .max = 1000000,
     .help = "lines per call site and window, then only a count (default 20; 0: no limit)"},
    {.key = "log.site_window",
     .option = "log-site-window",
     .arg = "S",
     .apply = [](const Setting &t, const std::string &v, const fs::path &, HostSettings *s,
                 std::string *) { return set_count(t, v, &s->log.site_window_seconds); },
     .min = 1,
     .max = 86400,
     .help = "the window in seconds (default 10)"},
    {.key = nullptr,
     .option = "version",
     .arg = nullptr,
     .apply = nullptr,
     .help = "the version and the git revision it was built from"},
    {.key = nullptr, .option = "help", .arg = nullptr, .apply = nullptr, .help = "this text"},
};

// Takes the name without its dashes and wants it whole, which is why "--thread" does not find
// "threads". The pointer leads into the static table and stays valid as long as the program runs.
const Setting *by_option(const std::string &name)
{
    for (const Setting &t : SETTINGS) {
        if (name == t.option) {
            return &t;
        }
    }
    return nullptr;
}

// Takes the full dotted name, such as "log.file". Rows without a key are passed over, so "config",
// "version" and "help" are unknown settings when they appear in a config file.
const Setting *by_key(const std::string &key)
{
    for (const Setting &t : SETTINGS) {
        if (t.key != nullptr && key == t.key) {
            return &t;
        }
    }
    return nullptr;
}

// Tells whether a name stands for a nested object, that is, whether some key continues it after a
// dot. "log" does, because of "log.file"; "log.file" itself and "lo" do not.
bool is_object_prefix(const std::string &key)
{
    for (const Setting &t : SETTINGS) {
        // The dot is part of the comparison, hence size() + 1; without it "lo" would count as a
        // prefix of "log.file".
        if (t.key != nullptr && std::strncmp(t.key, (key + ".").c_str(), key.size() + 1) == 0) {
            return true;
        }
    }
    return false;
}

// A scalar member as the text its option would take.
bool scalar_text(json_object *v, std::string *out)
{
    // Going through text is what lets a config member and its option share one setter: the number
    // 8 and the string "8" both reach it as "8".
    switch (json_object_get_type(v)) {
    case json_type_string:
        *out = json_object_get_string(v);
        return true;
    case json_type_int:
        *out = std::to_string(json_object_get_int64(v));
        return true;
    // For a value that is not a string, json_object_get_string() returns its JSON text, so true
    // becomes "true" and the setter decides whether that is acceptable.
    case json_type_double:
    case json_type_boolean:
        *out = json_object_get_string(v);
        return true;
    // Objects, arrays and null have no option text; the caller reports them with the same message
    // as a refused value.
    default:
        return false;
    }
}

// Renders a refused value as JSON for the error message. Strings keep their quotes, so "x" and a
// bare number can be told apart, and slashes are not escaped, which keeps paths readable.
std::string shown(json_object *v)
{
    // json-c owns the returned text, which lives no longer than the object; the std::string return
    // value makes a copy.
    return json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Applies the members of one object and calls itself for a nested one, with the prefix "" at the
// top and "log." inside "log". The first refusal ends the walk; members applied before it stay in
// the settings, so after false the settings are only partly filled.
bool read_members(json_object *obj, const std::string &prefix, const fs::path &base, HostSettings *s,
                  std::string *error)
{
    // json-c keeps one value per name, so a member written twice in the file turns up here once,
    // with its last value.
    json_object_object_foreach(obj, name, val)
    {
        std::string key = prefix + name;
        // Asked before by_key(), because "log" has no row of its own and would be reported as an
        // unknown setting.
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
        // An unknown member is an error and is not skipped, so a misspelt name stops the start and
        // cannot leave a default in force unnoticed.
        if (t == nullptr) {
            *error = "unknown setting \"" + key + "\"";
            return false;
        }
        // Such a handler writes the whole message itself, so nothing is added to its error here.
        if (t->apply_json != nullptr) {
            if (!t->apply_json(val, base, s, error)) {
                return false;
            }
            continue;
        }
        std::string text, why;
        // The setter runs only if the value is a scalar; otherwise why stays empty and the message
        // ends after the value, as in: "threads" is a count from 1 to 256, not [].
        if (!scalar_text(val, &text) || !t->apply(*t, text, base, s, &why)) {
            *error = "\"" + key + "\" is " + expects_text(*t) + ", not " + shown(val) +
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

// Reads the file whole, parses it and applies it to the settings. A false return carries a message
// that starts with the path, and with line and column too when the text itself is at fault. Past
// the parser, each way out has to release root.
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
    // The length leaves out the terminating null, so the parser asks for more when the text stops
    // early. That shows as json_tokener_continue, which an empty file gives as well.
    json_object *root = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    // The error and the end offset live in the tokener and have to be read before it is freed. The
    // parsed tree does not belong to it and outlives it.
    json_tokener_error jerr = json_tokener_get_error(tok);
    size_t end = json_tokener_get_parse_end(tok);
    json_tokener_free(tok);
    if (root == nullptr || jerr != json_tokener_success) {
        // The root may be null here, which json_object_put() accepts.
        json_object_put(root);
        const char *why =
            jerr == json_tokener_continue ? "the text ends inside a value" : json_tokener_error_desc(jerr);
        *error = "config " + path + ":" + where(text, end) + ": " + why;
        return false;
    }
    // The parser stops after the first complete value, so anything but white space behind it has
    // to be looked for separately. For "{} x" the parse ends at offset 2 and the stray text is
    // reported at 1:4.
    size_t rest = text.find_first_not_of(" \t\r\n", end);
    if (rest != std::string::npos) {
        json_object_put(root);
        *error = "config " + path + ":" + where(text, rest) + ": text after the settings object";
        return false;
    }
    // An array or a string is valid JSON and gets this far, but read_members() can only walk an
    // object.
    if (!json_object_is_type(root, json_type_object)) {
        json_object_put(root);
        *error = "config " + path + ": the settings are a JSON object";
        return false;
    }
    // Made absolute first, because a bare file name has an empty parent path: "host.json" read in
    // /srv gives the base /srv.
    fs::path base = fs::absolute(fs::path(path)).parent_path();
    std::string why;
    bool ok = read_members(root, "", base, s, &why);
    json_object_put(root);
    if (!ok) {
        *error = "config " + path + ": " + why;
    }
    return ok;
}

// Words of text wrapped into lines of at most width characters after indent spaces (the first
// line starts at column first).
std::string wrap(const std::string &text, size_t first, size_t indent, size_t width)
{
    // Extraction splits at any white space, so line breaks and repeated spaces in the input come
    // out as one space or a wrap.
    std::istringstream words(text);
    std::string out, word;
    // The caller has already written what stands before this column; the function itself indents
    // only from the second line on.
    size_t col = first;
    bool line_start = true;
    while (words >> word) {
        // The 1 is the space before the word. At column 95 with a width of 100, a word of 4 ends
        // exactly at 100 and stays, while one of 5 moves down. The first word of a line is exempt,
        // so a word longer than the line stands alone and makes no empty line.
        if (!line_start && col + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            col = indent;
            line_start = true;
        }
        if (!line_start) {
            out += ' ';
            ++col;
        }
        out += word;
        col += word.size();
        line_start = false;
    }
    return out;
}

} // namespace

// Pairs of option name and config member, option first, in table order. Rows that exist only as
// options are left out, since they have no member to pair with.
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

// With XDG_RUNTIME_DIR at /run/user/1000 the result is /run/user/1000/gps-host/ctl.sock; without
// it, user 1000 gets /tmp/gps-host-1000/ctl.sock. The path depends on the environment and the
// effective user, so two processes agree on it only when both are the same.
std::string default_ctl_socket_path()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    // The variable counts only when it holds an absolute path; an empty or relative value is
    // treated as if it were not set.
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
    // The link names the running program itself, so the search depends neither on the current
    // directory nor on how the program was called.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        // A name without a slash makes dlopen search the system's library paths, the last resort
        // when the program's own place is unknown.
        return "libgps.so";
    }
    // Normalizing works on the text alone: /opt/gps/bin/../lib/gps-module/libgps.so becomes
    // /opt/gps/lib/gps-module/libgps.so, which reads better in messages.
    fs::path installed = (exe.parent_path() / GPS_HOST_MODULE_FROM_BIN).lexically_normal();
    if (fs::exists(installed, ec)) {
        return installed.string();
    }
    // The build tree's layout: a program at build/host/gps-host finds build/gps/libgps.so. This
    // path is returned without a check that it exists, so a missing library shows only when it is
    // loaded.
    return (exe.parent_path().parent_path() / "gps" / "libgps.so").string();
}

// The options are listed from SETTINGS, so a new row appears by itself. The recorder sources,
// commands and signals are fixed text that has to be kept in step by hand.
std::string host_help_text()
{
    constexpr size_t COLUMN = 25, WIDTH = 100;
    std::string out = R"(usage: gps-host [options]
       gps-host ctl [--socket PATH | --config FILE] [--timeout SECONDS] COMMAND [PARAM]

Runs the GPS module on a platform stand-in: message-service links over TCP, recorders whose
receiver output is pushed to the module, and a control socket for operator commands.

Options (--name VALUE or --name=VALUE, never abbreviated; [member] is the config file's name):
)";
    for (const Setting &t : SETTINGS) {
        std::string head =
            std::string("  --") + t.option + (t.arg != nullptr ? std::string(" ") + t.arg : "");
        std::string help = t.help;
        // The bounds come from the same fields that set_count() checks, so the help cannot drift
        // from what is accepted. The threads row, for example, ends in "[threads, 1 to 256]".
        if (t.max != 0) {
            help += " [" + std::string(t.key) + ", " + std::to_string(t.min) + " to " +
                    std::to_string(t.max) + "]";
        } else if (t.key != nullptr) {
            help += " [" + std::string(t.key) + "]";
        }
        // At least two spaces must separate the option from its help. "  --threads N" takes 13
        // columns and is padded with 12; "  --metrics-max-connections N" takes 29, so its help
        // starts on the next line.
        if (head.size() + 2 > COLUMN) {
            out += head + "\n" + std::string(COLUMN, ' ') + wrap(help, COLUMN, COLUMN, WIDTH) + "\n";
        } else {
            out += head + std::string(COLUMN - head.size(), ' ') + wrap(help, COLUMN, COLUMN, WIDTH) + "\n";
        }
    }
    // The service's socket path is inserted between two raw strings, so a build that defines
    // another path also prints it.
    out += R"(
Recorder sources (SOURCE = TYPE:ARGS[,key=value...]):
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

Operator commands (gps-host ctl ...), over the control socket (the host's user, root and the
members of --ctl-group may use it). ctl finds the socket from --socket, else from the config
file's ctl_socket, else the default above, else the installed service's )" +
           service_ctl_socket_path() + R"(;
--timeout SECONDS (default 10) bounds the wait for the answer.
  gps_info PARAM               push {"cmd":"gps_info","param":PARAM}; PARAM is a JSON object,
                               e.g. '{"url":"http://127.0.0.1:7000/GPS/jsp/","interval":0}'
  update_gps_config            make the module read its upload settings again (prints nothing)
  update_config                make the module read both settings files again (the patrol
                               windows start over)
  get_update_config_status     whether an update is under way
  get_gps_stats                the module's counters, as the module answers them
  counters                     per recorder bytes and pieces pushed, per link packages sent by
                               kind, the refusals and drops the host sees, and the module's
                               counters ("module")
  status                       listen addresses and recorders
The module's reply is printed on standard output: {"ret":0} done; {"ret":-1} refused (gps_info:
the param lacks a usable url or interval, or the settings file could not be written;
update_config: the module is not running or could not start the update); {"ret":-2} an update is
already under way. The host's log says why.

Signals: SIGINT or SIGTERM stops the host: sources stop, links close, the module is cleaned up.
SIGHUP pushes update_config and reopens the log file; SIGUSR1 reopens the log file (for
logrotate). Other signals that would end a process (SIGUSR2, SIGALRM, SIGPIPE, ...) are ignored.
)";
    return out;
}

// Returns 0 when the settings are ready, 1 with a message in error, and 2 when error holds text
// that was asked for, the help or the version. The work goes in passes: split the arguments, read
// the config files, apply the other options, check values against each other, fill in defaults.
// After 1 the settings may be partly changed.
int parse_host_options(int argc, char **argv, HostSettings *s, std::string *error)
{
    if (argv == nullptr || s == nullptr || error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "argv == NULL || s == NULL || error == NULL");
        return 1;
    }
    // Each argument as name and value: "--name=value" or "--name value"; no abbreviations.
    struct Given {
        const Setting *setting;
        std::string value;
    };
    // Nothing is applied while splitting, because a --config may come after the options that must
    // override it.
    std::vector<Given> given;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Turns away plain words, short options such as "-h", and "--" alone, which has no name
        // after the dashes.
        if (a.rfind("--", 0) != 0 || a.size() == 2) {
            *error = "unexpected argument " + a + " (see --help)";
            return 1;
        }
        size_t eq = a.find('=');
        // For "--threads=8" the '=' is at 9, so the name is the 7 characters from position 2. Only
        // the first '=' splits, and a value may hold more of them, as the one of --recorder does.
        std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const Setting *t = by_option(name);
        if (t == nullptr) {
            *error = "unknown option --" + name + " (options are never abbreviated; see --help)";
            return 1;
        }
        Given g{t, ""};
        if (t->arg == nullptr) {
            if (eq != std::string::npos) {
                *error = "--" + name + " takes no value";
                return 1;
            }
        } else if (eq != std::string::npos) {
            // The value may be empty, as in "--module="; it is left to the setter to refuse it.
            g.value = a.substr(eq + 1);
        } else if (i + 1 < argc) {
            // The next argument is the value whatever it looks like, even if it starts with "--";
            // the increment keeps the loop from reading it again as an option.
            g.value = argv[++i];
        } else {
            *error = "--" + name + " needs " + t->arg;
            return 1;
        }
        // Answered on the spot, before any config file is read, so help and version work with a
        // broken file. Arguments further on are not looked at, but a mistake before this one has
        // already returned 1.
        if (name == "help") {
            *error = host_help_text();
            return 2;
        }
        if (name == "version") {
            *error = gps_version_line("gps-host") + "\n";
            return 2;
        }
        given.push_back(g);
    }
    // The config files first, so that every other option overrides them.
    for (const Given &g : given) {
        // A null apply can only mean --config here, since help and version have returned above.
        // Several files are read in the order given, and a later one overrides the scalars of an
        // earlier one.
        if (g.setting->apply == nullptr && !read_config_file(g.value, s, error)) {
            return 1;
        }
    }
    fs::path cwd = fs::current_path();
    // Options apply in the order given, so "--threads 2 --threads 8" leaves 8, while each
    // --recorder adds one more.
    for (const Given &g : given) {
        std::string why;
        if (g.setting->apply != nullptr && !g.setting->apply(*g.setting, g.value, cwd, s, &why)) {
            *error = "--" + std::string(g.setting->option) + " is " + expects_text(*g.setting) + ", not \"" +
                     g.value + "\"" + (why.empty() ? "" : ": " + why);
            return 1;
        }
    }
    // Checked over the joined list, because a recorder from the file and one from the command line
    // can share a name that neither source could see. Comparing with earlier entries only covers
    // each pair once.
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
    // The two values can come from different places, so they are compared only when everything has
    // been applied. Raising send-queue-bytes above the bound alone is refused; equal values pass.
    if (s->links.send_queue_max_bytes < s->links.send_queue_bytes) {
        *error = "send-queue-max-bytes (" + std::to_string(s->links.send_queue_max_bytes) +
                 ") is below send-queue-bytes (" + std::to_string(s->links.send_queue_bytes) + ")";
        return 1;
    }
    // The setters refuse empty paths, so an empty field means that nobody gave one. Filling it
    // last keeps the search for the module out of runs that name their own.
    if (s->module_path.empty()) {
        s->module_path = default_module_path();
    }
    if (s->ctl_socket.empty()) {
        s->ctl_socket = default_ctl_socket_path();
    }
    return 0;
}

} // namespace gps_host
