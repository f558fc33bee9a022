// Settings of the host itself: where links are accepted, the local device id, which module is
// loaded, the recorders and their sources, the control socket and the log. They come from the
// command line and an optional JSON config file; the module keeps reading its own two files.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host_log.h"
#include "tcp_links.h"
#include "value_parse.h"

namespace gps_host {

enum class SourceType { file, tcp_listen, tcp_connect, serial, gpsd };
const char *source_type_name(SourceType t);

struct SourceSettings {
    SourceType type = SourceType::file;
    // file
    std::string path;     // also the serial device
    double speed = 1.0;   // file: 1 real pace of the sentence times, N times faster, 0 no pacing
    double max_gap = 2.0; // file: longest wait between two sentence times, in seconds
    bool loop = false;    // file: start over at the end
    bool wait = false;    // file: a file missing at start is waited for (else a configuration error)
    // tcp_listen, tcp_connect, gpsd
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    // serial
    unsigned baud = 4800;
    // gpsd
    std::string gpsd_device; // only this device's data (empty: every device)
    bool gpsd_nmea = false;  // ask for "nmea":true instead of "raw":1
    // every source
    bool crlf = true;          // lines that end in LF alone are sent with CR LF
    unsigned backoff_ms = 500; // first retry delay after a failure; doubles up to backoff_max_ms
    unsigned backoff_max_ms = 30000;

    std::string describe() const;
};

struct PieceSettings {
    size_t min = 64; // pieces are cut to a size drawn from [min, max]; equal: fixed size
    size_t max = 64;
    uint64_t seed = 1;
};

struct RecorderSettings {
    std::string id;
    SourceSettings source;
    PieceSettings pieces;
};

struct HostSettings {
    LinkSettings links;
    std::string local_id = "GPS-HOST";
    std::string module_path; // empty: libgps.so beside the build's host folder
    std::string workdir;     // empty: the current directory
    std::string ctl_socket;  // empty: a private directory under XDG_RUNTIME_DIR or /tmp
    std::string ctl_group;   // members of this group may use the control socket too
    bool metrics = false;    // serve /metrics on metrics_address:metrics_port
    std::string metrics_address = "127.0.0.1";
    uint16_t metrics_port = 0;
    size_t metrics_max_connections = 64; // metrics connections open at once; one more is closed
    std::string ready_file; // written once everything listens
    int threads = 4;
    LogSettings log;
    std::vector<RecorderSettings> recorders;
};

// Parses the command line (after the program name); a config file named by --config is read
// first, and the command line overrides it. Both go through one table of settings, so an
// option and its config member take the same values and refuse the same ones. Returns 0 to
// run, 1 on an error (message in *error), 2 when --help or --version was asked for (the text
// in *error).
int parse_host_options(int argc, char **argv, HostSettings *settings, std::string *error);
std::string host_help_text();
// The table's settings as (option, config member) pairs: what the command line and the file take.
std::vector<std::pair<std::string, std::string>> host_setting_names();

// One recorder from its command-line form ID=TYPE:ARGS[,key=value...].
bool parse_recorder_arg(const std::string &form, RecorderSettings *rec, std::string *error);
// The source part of a form (TYPE:ARGS[,key=value...]); relative paths are taken from base.
bool parse_source_text(const std::string &form, RecorderSettings *rec, const std::filesystem::path &base,
                       std::string *error);
// One recorder of the config file, an object {"id", "source", "pieces", "seed"}.
bool parse_config_recorder(json_object *r, const std::filesystem::path &base, RecorderSettings *rec,
                           std::string *error);
bool valid_recorder_id(const std::string &id, std::string *error);

// The control socket a host of this user listens on by default.
std::string default_ctl_socket_path();
// The control socket of the installed service (in its runtime directory).
std::string service_ctl_socket_path();
// The module beside the program: the installed layout's library folder, else the build tree's.
std::string default_module_path();

} // namespace gps_host
