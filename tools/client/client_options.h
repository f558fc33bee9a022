// gps-client's command line.
#pragma once

#include <string>
#include <vector>

#include "gps_cli.h"

namespace gps_client {

// The member values are the defaults that hold for options not given on the command line.
struct ClientOptions {
    std::string host = "127.0.0.1";
    std::string port = "8900";
    std::string login = "gps";
    std::string id = "GPS-HOST";
    std::vector<std::string> subscribe;
    std::vector<std::string> unsubscribe;
    bool commands = false;
    // Negative means no limit, here and for stop_reading_after.
    long exit_after_events = -1;
    long stop_reading_after = -1;
    double connect_timeout = 10.0;
    // At 0 the system's own buffer size is kept.
    int rcvbuf = 0;
    bool text = false;
};

// The arguments after the program's name.
gps_cli::Parsed parse_client_args(const std::vector<std::string> &args, ClientOptions *options);

} // namespace gps_client
