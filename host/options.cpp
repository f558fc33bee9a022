// Command line and config file of the host.
#include <getopt.h>
#include <json-c/json.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "settings.h"

namespace gps_host {

namespace fs = std::filesystem;

const char *source_type_name(SourceType t)
{
    switch (t) {
    case SourceType::file:
        return "file";
    case SourceType::tcp_listen:
        return "listen";
    case SourceType::tcp_connect:
        return "tcp";
    case SourceType::serial:
        return "serial";
    case SourceType::gpsd:
        return "gpsd";
    }
    return "?";
}

std::string SourceSettings::describe() const
{
    std::ostringstream o;
    o << source_type_name(type) << ":";
    switch (type) {
    case SourceType::file:
        o << path << ",speed=" << speed << (loop ? ",loop" : ",once");
        break;
    case SourceType::serial:
        o << path << ",baud=" << baud;
        break;
    case SourceType::tcp_listen:
    case SourceType::tcp_connect:
    case SourceType::gpsd:
        o << host << ":" << port;
        if (type == SourceType::gpsd && !gpsd_device.empty()) {
            o << ",device=" << gpsd_device;
        }
        break;
    }
    return o.str();
}

bool parse_endpoint(const std::string &text, std::string *host, uint16_t *port)
{
    if (host == nullptr || port == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "host == NULL || port == NULL");
        return false;
    }
    std::string h, p;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return false;
        }
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            return false;
        }
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    }
    if (h.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    unsigned long v = std::strtoul(p.c_str(), nullptr, 10);
    if (v > 65535) {
        return false;
    }
    *host = h;
    *port = static_cast<uint16_t>(v);
    return true;
}

namespace {

std::string absolute_from(const std::string &path, const fs::path &base)
{
    if (path.empty()) {
        return path;
    }
    fs::path p(path);
    if (p.is_relative()) {
        p = base / p;
    }
    return p.lexically_normal().string();
}

bool parse_uint(const std::string &s, unsigned long long max, unsigned long long *out)
{
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (errno != 0 || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool parse_pieces(const std::string &s, PieceSettings *p)
{
    unsigned long long a = 0, b = 0;
    size_t dash = s.find('-');
    if (dash == std::string::npos) {
        if (!parse_uint(s, 65536, &a) || a == 0) {
            return false;
        }
        b = a;
    } else if (!parse_uint(s.substr(0, dash), 65536, &a) || !parse_uint(s.substr(dash + 1), 65536, &b) ||
               a == 0 || b < a) {
        return false;
    }
    p->min = a;
    p->max = b;
    return true;
}

// A number from 0 to max, the whole text.
bool parse_double(const std::string &s, double max, double *out)
{
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !(v >= 0.0) || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool parse_speed(const std::string &s, double *speed)
{
    if (s == "real") {
        *speed = 1.0;
        return true;
    }
    if (s == "max") {
        *speed = 0.0;
        return true;
    }
    return parse_double(s, 1e6, speed);
}

bool valid_recorder_id(const std::string &id, std::string *error)
{
    // The module's device registry holds identifiers of at most 59 characters.
    if (id.empty() || id.size() > 59) {
        *error = "a recorder id has 1 to 59 characters: \"" + id + "\"";
        return false;
    }
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7f) {
            *error = "a recorder id holds no control characters";
            return false;
        }
    }
    return true;
}

// One key=value (or bare flag) of a recorder form.
bool apply_option(const std::string &key, const std::string &value, bool has_value, RecorderSettings *rec,
                  std::string *error)
{
    SourceSettings &s = rec->source;
    unsigned long long n = 0;
    auto bad = [&] {
        *error = "recorder " + rec->id + ": invalid option " + key + (has_value ? "=" + value : "");
        return false;
    };
    if (key == "pieces") {
        return parse_pieces(value, &rec->pieces) || bad();
    }
    if (key == "seed") {
        if (!parse_uint(value, ULLONG_MAX, &n)) {
            return bad();
        }
        rec->pieces.seed = n;
        return true;
    }
    if (key == "crlf") {
        if (value != "0" && value != "1") {
            return bad();
        }
        s.crlf = value == "1";
        return true;
    }
    if (key == "backoff" || key == "backoff-max") {
        if (!parse_uint(value, 3600000, &n) || n == 0) {
            return bad();
        }
        (key == "backoff" ? s.backoff_ms : s.backoff_max_ms) = static_cast<unsigned>(n);
        return true;
    }
    if (s.type == SourceType::file) {
        if (key == "speed") {
            return parse_speed(value, &s.speed) || bad();
        }
        if (key == "loop" && !has_value) {
            s.loop = true;
            return true;
        }
        if (key == "once" && !has_value) {
            s.loop = false;
            return true;
        }
        if (key == "max-gap") {
            return parse_double(value, 3600, &s.max_gap) || bad();
        }
    }
    if (s.type == SourceType::serial && key == "baud") {
        if (!parse_uint(value, 4000000, &n) || n == 0) {
            return bad();
        }
        s.baud = static_cast<unsigned>(n);
        return true;
    }
    if (s.type == SourceType::gpsd) {
        if (key == "device" && has_value && !value.empty()) {
            s.gpsd_device = value;
            return true;
        }
        if (key == "nmea" && !has_value) {
            s.gpsd_nmea = true;
            return true;
        }
    }
    return bad();
}

bool parse_source_text(const std::string &form, RecorderSettings *rec, const fs::path &base,
                       std::string *error)
{
    std::vector<std::string> parts;
    std::stringstream ss(form);
    std::string item;
    while (std::getline(ss, item, ',')) {
        parts.push_back(item);
    }
    if (parts.empty()) {
        *error = "recorder " + rec->id + ": no source";
        return false;
    }
    const std::string &head = parts[0];
    size_t colon = head.find(':');
    std::string type = head.substr(0, colon);
    std::string arg = colon == std::string::npos ? std::string() : head.substr(colon + 1);
    SourceSettings &s = rec->source;
    if (type == "file") {
        s.type = SourceType::file;
        if (arg.empty()) {
            *error = "recorder " + rec->id + ": file source without a path";
            return false;
        }
        s.path = absolute_from(arg, base);
    } else if (type == "serial") {
        s.type = SourceType::serial;
        if (arg.empty()) {
            *error = "recorder " + rec->id + ": serial source without a device";
            return false;
        }
        s.path = arg;
    } else if (type == "listen" || type == "tcp" || type == "gpsd") {
        s.type = type == "listen" ? SourceType::tcp_listen
                 : type == "tcp"  ? SourceType::tcp_connect
                                  : SourceType::gpsd;
        if (arg.empty() && s.type == SourceType::gpsd) {
            arg = "127.0.0.1:2947";
        }
        if (!parse_endpoint(arg, &s.host, &s.port)) {
            *error = "recorder " + rec->id + ": " + type + " source needs ADDR:PORT, not \"" + arg + "\"";
            return false;
        }
    } else {
        *error = "recorder " + rec->id + ": unknown source type \"" + type + "\"";
        return false;
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        size_t eq = parts[i].find('=');
        bool has_value = eq != std::string::npos;
        if (!apply_option(parts[i].substr(0, eq), has_value ? parts[i].substr(eq + 1) : std::string(),
                          has_value, rec, error)) {
            return false;
        }
    }
    return true;
}

const char *json_string_member(json_object *o, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(o, key, &v) || !json_object_is_type(v, json_type_string)) {
        return nullptr;
    }
    return json_object_get_string(v);
}

// A recorder of the config file: {"id":..., "source": "TYPE:ARGS[,opts]" or an object whose
// members are the form's options ("type", "path", "address", "speed", "loop", ...),
// "pieces": N or "MIN-MAX", "seed": N}.
bool parse_config_recorder(json_object *r, const fs::path &base, RecorderSettings *rec, std::string *error)
{
    if (!json_object_is_type(r, json_type_object)) {
        *error = "config: every recorder is an object";
        return false;
    }
    const char *id = json_string_member(r, "id");
    if (id == nullptr) {
        *error = "config: a recorder without an \"id\" string";
        return false;
    }
    rec->id = id;
    json_object *src = nullptr;
    if (!json_object_object_get_ex(r, "source", &src)) {
        *error = "config: recorder " + rec->id + " has no \"source\"";
        return false;
    }
    std::string form;
    if (json_object_is_type(src, json_type_string)) {
        form = json_object_get_string(src);
    } else if (json_object_is_type(src, json_type_object)) {
        const char *type = json_string_member(src, "type");
        if (type == nullptr) {
            *error = "config: recorder " + rec->id + ": source without a \"type\"";
            return false;
        }
        form = type;
        const char *target = json_string_member(src, "path");
        if (target == nullptr) {
            target = json_string_member(src, "address");
        }
        if (target != nullptr) {
            form += std::string(":") + target;
        }
        json_object_object_foreach(src, key, val)
        {
            std::string k = key;
            if (k == "type" || k == "path" || k == "address") {
                continue;
            }
            for (char &c : k) {
                c = c == '_' ? '-' : c;
            }
            if (json_object_is_type(val, json_type_boolean)) {
                if (k == "crlf") {
                    form += ",crlf=" + std::string(json_object_get_boolean(val) ? "1" : "0");
                } else if (json_object_get_boolean(val)) {
                    form += "," + k;
                } else if (k == "loop") {
                    form += ",once";
                }
            } else {
                form += "," + k + "=" + json_object_get_string(val);
            }
        }
    } else {
        *error = "config: recorder " + rec->id + ": \"source\" is a string or an object";
        return false;
    }
    json_object *v = nullptr;
    if (json_object_object_get_ex(r, "pieces", &v)) {
        form += std::string(",pieces=") + json_object_get_string(v);
    }
    if (json_object_object_get_ex(r, "seed", &v)) {
        form += std::string(",seed=") + json_object_get_string(v);
    }
    return parse_source_text(form, rec, base, error);
}

bool read_config_file(const std::string &path, HostSettings *s, std::string *error)
{
    json_object *root = json_object_from_file(path.c_str());
    if (root == nullptr || !json_object_is_type(root, json_type_object)) {
        *error = "config: " + path + " is missing or is not a JSON object";
        json_object_put(root);
        return false;
    }
    fs::path base = fs::absolute(fs::path(path)).parent_path();
    bool ok = true;
    auto fail = [&](const std::string &msg) {
        *error = "config " + path + ": " + msg;
        ok = false;
    };
    json_object_object_foreach(root, key, val)
    {
        if (!ok) {
            break;
        }
        std::string k = key;
        const char *str = json_object_is_type(val, json_type_string) ? json_object_get_string(val) : nullptr;
        if (k == "listen") {
            if (str == nullptr || !parse_endpoint(str, &s->links.address, &s->links.port)) {
                fail("\"listen\" is \"ADDR:PORT\"");
            }
        } else if (k == "local_id" || k == "module" || k == "workdir" || k == "ctl_socket" ||
                   k == "ready_file") {
            if (str == nullptr) {
                fail("\"" + k + "\" is a string");
            } else if (k == "local_id") {
                s->local_id = str;
            } else if (k == "module") {
                s->module_path = absolute_from(str, base);
            } else if (k == "workdir") {
                s->workdir = absolute_from(str, base);
            } else if (k == "ctl_socket") {
                s->ctl_socket = absolute_from(str, base);
            } else {
                s->ready_file = absolute_from(str, base);
            }
        } else if (k == "link_sndbuf") {
            if (!json_object_is_type(val, json_type_int) || json_object_get_int64(val) < 0) {
                fail("\"link_sndbuf\" is a byte count");
            } else {
                s->links.socket_send_buffer =
                    static_cast<int>(std::min<int64_t>(json_object_get_int64(val), 1 << 30));
            }
        } else if (k == "threads" || k == "send_queue_bytes") {
            if (!json_object_is_type(val, json_type_int) || json_object_get_int64(val) < 1) {
                fail("\"" + k + "\" is a positive integer");
            } else if (k == "threads") {
                s->threads = static_cast<int>(std::min<int64_t>(json_object_get_int64(val), 256));
            } else {
                s->links.send_queue_bytes = static_cast<size_t>(json_object_get_int64(val));
            }
        } else if (k == "log") {
            if (!json_object_is_type(val, json_type_object)) {
                fail("\"log\" is an object");
                break;
            }
            const char *file = json_string_member(val, "file");
            if (file != nullptr) {
                s->log.file = absolute_from(file, base);
            }
            const char *levels = json_string_member(val, "levels");
            if (levels != nullptr && !parse_level_list(levels, &s->log.levels)) {
                fail("\"log\".\"levels\" is a list such as \"1,2,5\"");
            }
            const char *min = json_string_member(val, "min_level");
            if (min != nullptr && !parse_min_level(min, &s->log.levels)) {
                fail("\"log\".\"min_level\" is fatal, failure, progress or detail");
            }
            json_object *n = nullptr;
            if (json_object_object_get_ex(val, "site_limit", &n)) {
                s->log.site_limit = json_object_get_int(n);
            }
            if (json_object_object_get_ex(val, "site_window", &n)) {
                s->log.site_window_seconds = json_object_get_int(n);
            }
        } else if (k == "recorders") {
            if (!json_object_is_type(val, json_type_array)) {
                fail("\"recorders\" is an array");
                break;
            }
            for (size_t i = 0; ok && i < json_object_array_length(val); ++i) {
                RecorderSettings rec;
                if (!parse_config_recorder(json_object_array_get_idx(val, i), base, &rec, error)) {
                    ok = false;
                } else {
                    s->recorders.push_back(rec);
                }
            }
        } else {
            fail("unknown setting \"" + k + "\"");
        }
    }
    json_object_put(root);
    return ok;
}

} // namespace

bool parse_recorder_arg(const std::string &form, RecorderSettings *rec, std::string *error)
{
    if (rec == nullptr || error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "rec == NULL || error == NULL");
        return false;
    }
    size_t eq = form.find('=');
    if (eq == std::string::npos) {
        *error = "--recorder is ID=TYPE:ARGS[,key=value...], not \"" + form + "\"";
        return false;
    }
    rec->id = form.substr(0, eq);
    if (!valid_recorder_id(rec->id, error)) {
        return false;
    }
    return parse_source_text(form.substr(eq + 1), rec, fs::current_path(), error);
}

std::string default_ctl_socket_path()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/gps-host"
                                                              : "/tmp/gps-host-" + std::to_string(geteuid());
    return dir + "/ctl.sock";
}

std::string default_module_path()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "libgps.so";
    }
    return (exe.parent_path().parent_path() / "gps" / "libgps.so").string();
}

std::string host_help_text()
{
    return R"(usage: gps-host [options]
       gps-host ctl [--socket PATH | --config FILE] COMMAND [PARAM]

Runs the GPS module on a platform stand-in: message-service links over TCP, recorders whose
receiver output is pushed to the module, and a control socket for operator commands.

Options (the command line overrides the config file):
  --config FILE          JSON config file (members: listen, local_id, module, workdir,
                         ctl_socket, ready_file, threads, send_queue_bytes, link_sndbuf, log,
                         recorders);
                         relative paths in it are taken from the file's folder
  --listen ADDR:PORT     where links are accepted (default 127.0.0.1:8900; port 0 picks one)
  --local-id ID          the local device id that GPS and platform logins must name
                         (default GPS-HOST)
  --module PATH          the module's shared library (default ../gps/libgps.so beside the
                         host's folder)
  --workdir DIR          working directory of the module, which reads
                         var/platform/gps_config.json and gps_patrol_config.json there
  --ctl-socket PATH      control socket (default $XDG_RUNTIME_DIR/gps-host/ctl.sock or
                         /tmp/gps-host-UID/ctl.sock; its folder is made private, mode 0700)
  --ready-file PATH      written with the bound ports once everything listens
  --threads N            I/O threads (default 4)
  --send-queue-bytes N   bytes a link may have waiting to be sent; a link whose queue would
                         pass it is closed (default 1048576)
  --link-sndbuf N        the kernel's send buffer of each link (default 262144; 0: the
                         system's autotuning, up to megabytes per link)
  --recorder ID=SOURCE   a recorder and its source, SOURCE = TYPE:ARGS[,key=value...]
                         (repeatable); types:
                           file:PATH     a capture replayed: speed=real|max|N (N times the pace
                                         of its sentence times; max: no pacing), loop|once,
                                         max-gap=SECONDS (longest wait, default 2); '#' lines
                                         are skipped
                           listen:ADDR:PORT  a port where a raw NMEA stream arrives
                           tcp:HOST:PORT     a connection to an NMEA server
                           serial:DEVICE     a serial device, baud=N (default 4800)
                           gpsd:HOST:PORT    gpsd, asking for raw NMEA; device=PATH to take one
                                         device only, nmea to ask for "nmea":true instead
                         for every type: pieces=N or pieces=MIN-MAX (piece sizes, default 64),
                         seed=N (for random sizes), crlf=0|1 (LF-only lines sent as CR LF,
                         default 1), backoff=MS and backoff-max=MS (retry delays after a
                         source ends or fails, default 500 and 30000)
  --log-file PATH        append the log to a file (default standard error)
  --log-levels LIST      levels written, e.g. 1,2,5 (1 progress, 2 failure, 4 detail,
                         5 fatal, 0 multi-part info lines); default all
  --log-min-level NAME   fatal, failure, progress or detail: that category and every more
                         important one (in that order)
  --log-site-limit N     lines per call site and window, then only a count (default 20;
                         0: no limit)
  --log-site-window S    the window in seconds (default 10)
  --help                 this text

Operator commands (gps-host ctl ...), over the control socket, which only this user can open:
  gps_info PARAM               push {"cmd":"gps_info","param":PARAM}; PARAM is a JSON object,
                               e.g. '{"url":"http://127.0.0.1:7000/GPS/jsp/","interval":0}'
  update_gps_config            make the module read its settings file again (no reply)
  update_config                start a configuration update
  get_update_config_status     whether an update is under way
  get_gps_stats                the module's counters, as the module answers them
  counters                     per recorder bytes and pieces pushed, per link packages sent by
                               kind, the refusals and drops the host sees, and the module's
                               counters ("module")
  status                       listen addresses and recorders
The module's reply (e.g. {"ret":0}) is printed on standard output.

Signals: SIGINT or SIGTERM stops the host: sources stop, links close, the module is cleaned up.
)";
}

int parse_host_options(int argc, char **argv, HostSettings *s, std::string *error)
{
    if (argv == nullptr || s == nullptr || error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "argv == NULL || s == NULL || error == NULL");
        return 1;
    }
    enum {
        OPT_CONFIG = 1000,
        OPT_LISTEN,
        OPT_LOCAL_ID,
        OPT_MODULE,
        OPT_WORKDIR,
        OPT_CTL,
        OPT_READY,
        OPT_THREADS,
        OPT_QUEUE,
        OPT_SNDBUF,
        OPT_RECORDER,
        OPT_LOG_FILE,
        OPT_LOG_LEVELS,
        OPT_LOG_MIN,
        OPT_LOG_LIMIT,
        OPT_LOG_WINDOW,
        OPT_HELP
    };
    static const option long_options[] = {{"config", required_argument, nullptr, OPT_CONFIG},
                                          {"listen", required_argument, nullptr, OPT_LISTEN},
                                          {"local-id", required_argument, nullptr, OPT_LOCAL_ID},
                                          {"module", required_argument, nullptr, OPT_MODULE},
                                          {"workdir", required_argument, nullptr, OPT_WORKDIR},
                                          {"ctl-socket", required_argument, nullptr, OPT_CTL},
                                          {"ready-file", required_argument, nullptr, OPT_READY},
                                          {"threads", required_argument, nullptr, OPT_THREADS},
                                          {"send-queue-bytes", required_argument, nullptr, OPT_QUEUE},
                                          {"link-sndbuf", required_argument, nullptr, OPT_SNDBUF},
                                          {"recorder", required_argument, nullptr, OPT_RECORDER},
                                          {"log-file", required_argument, nullptr, OPT_LOG_FILE},
                                          {"log-levels", required_argument, nullptr, OPT_LOG_LEVELS},
                                          {"log-min-level", required_argument, nullptr, OPT_LOG_MIN},
                                          {"log-site-limit", required_argument, nullptr, OPT_LOG_LIMIT},
                                          {"log-site-window", required_argument, nullptr, OPT_LOG_WINDOW},
                                          {"help", no_argument, nullptr, OPT_HELP},
                                          {nullptr, 0, nullptr, 0}};
    // The config file first, so that every other option overrides it.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string path;
        if (a == "--config" && i + 1 < argc) {
            path = argv[i + 1];
        } else if (a.rfind("--config=", 0) == 0) {
            path = a.substr(9);
        } else if (a == "--help") {
            *error = host_help_text();
            return 2;
        }
        if (!path.empty() && !read_config_file(path, s, error)) {
            return 1;
        }
    }
    optind = 1;
    opterr = 0;
    unsigned long long n = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        std::string arg = optarg != nullptr ? optarg : "";
        fs::path cwd = fs::current_path();
        switch (c) {
        case OPT_CONFIG:
            break;
        case OPT_LISTEN:
            if (!parse_endpoint(arg, &s->links.address, &s->links.port)) {
                *error = "--listen is ADDR:PORT";
                return 1;
            }
            break;
        case OPT_LOCAL_ID:
            s->local_id = arg;
            break;
        case OPT_MODULE:
            s->module_path = absolute_from(arg, cwd);
            break;
        case OPT_WORKDIR:
            s->workdir = absolute_from(arg, cwd);
            break;
        case OPT_CTL:
            s->ctl_socket = absolute_from(arg, cwd);
            break;
        case OPT_READY:
            s->ready_file = absolute_from(arg, cwd);
            break;
        case OPT_THREADS:
            if (!parse_uint(arg, 256, &n) || n == 0) {
                *error = "--threads is 1 to 256";
                return 1;
            }
            s->threads = static_cast<int>(n);
            break;
        case OPT_QUEUE:
            if (!parse_uint(arg, 1ull << 40, &n) || n < 1024) {
                *error = "--send-queue-bytes is at least 1024";
                return 1;
            }
            s->links.send_queue_bytes = static_cast<size_t>(n);
            break;
        case OPT_SNDBUF:
            if (!parse_uint(arg, 1u << 30, &n)) {
                *error = "--link-sndbuf is a byte count (0: the system's autotuning)";
                return 1;
            }
            s->links.socket_send_buffer = static_cast<int>(n);
            break;
        case OPT_RECORDER: {
            RecorderSettings rec;
            if (!parse_recorder_arg(arg, &rec, error)) {
                return 1;
            }
            s->recorders.push_back(rec);
            break;
        }
        case OPT_LOG_FILE:
            s->log.file = absolute_from(arg, cwd);
            break;
        case OPT_LOG_LEVELS:
            if (!parse_level_list(arg, &s->log.levels)) {
                *error = "--log-levels is a list such as 1,2,5 (or all)";
                return 1;
            }
            break;
        case OPT_LOG_MIN:
            if (!parse_min_level(arg, &s->log.levels)) {
                *error = "--log-min-level is fatal, failure, progress or detail";
                return 1;
            }
            break;
        case OPT_LOG_LIMIT:
            if (!parse_uint(arg, 1000000, &n)) {
                *error = "--log-site-limit is a count (0: no limit)";
                return 1;
            }
            s->log.site_limit = static_cast<int>(n);
            break;
        case OPT_LOG_WINDOW:
            if (!parse_uint(arg, 86400, &n) || n == 0) {
                *error = "--log-site-window is 1 to 86400 seconds";
                return 1;
            }
            s->log.site_window_seconds = static_cast<int>(n);
            break;
        case OPT_HELP:
            *error = host_help_text();
            return 2;
        default:
            *error = std::string("unknown or incomplete option ") +
                     (optind > 0 && optind <= argc ? argv[optind - 1] : "") + " (see --help)";
            return 1;
        }
    }
    if (optind < argc) {
        *error = std::string("unexpected argument ") + argv[optind] + " (see --help)";
        return 1;
    }
    if (s->local_id.empty() || s->local_id.size() >= 60) {
        *error = "the local id has 1 to 59 characters";
        return 1;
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
    if (s->module_path.empty()) {
        s->module_path = default_module_path();
    }
    if (s->ctl_socket.empty()) {
        s->ctl_socket = default_ctl_socket_path();
    }
    return 0;
}

} // namespace gps_host
