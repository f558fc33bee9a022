// gps-map's command line (CLI11): the options, their bounds and help, and the checks that need
// more than one option (an address beyond loopback only with TLS and a login).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host_link.h"

namespace gps_map {

struct MapOptions {
    LinkConfig link;
    std::string mqtt;                // --mqtt URL: the fleet from a broker instead of a host's link
    std::vector<std::string> mqtt_topics{"gps/#"};
    std::string listen_host = "127.0.0.1";
    int listen_port = 8980;
    long quiet_after = 30;
    long track = 30;
    long max_devices = 4096;
    long max_pages = 16;
    long update_rate = 4;
    std::string assets;
    std::string tiles;
    std::string tiles_attribution;
    int tiles_max_zoom = 19;
    std::string history;
    int keep_days = 0;
    size_t history_queue = 1 << 18;
    std::string tls_cert, tls_key, users;
    // gps-map passwd --users FILE USER
    bool passwd = false;
    std::string passwd_user;
};

bool is_loopback(const std::string &host);

// The exit status of a command line refused (as every program of the project has it).
constexpr int USAGE_ERROR = 2;

// Parses argv. Returns -1 to go on, else the exit status (0 after --help or --version,
// USAGE_ERROR after a refusal, said on err with the option and the way out).
int parse_map_options(int argc, const char *const *argv, MapOptions *o, FILE *out, FILE *err);

} // namespace gps_map
