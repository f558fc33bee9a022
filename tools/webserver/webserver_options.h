// gps-webserver's command line.
#pragma once

#include <string>
#include <vector>

#include "gps_cli.h"

namespace gps_web {

struct WebserverOptions {
    std::string host = "127.0.0.1";
    int port = 7000;
    std::string path = "/GPS/jsp/AddGPSInfo.jsp";
    int status = 200;
    bool text = false;
    bool count_only = false;
    bool hang = false;
    long delay_ms = 0;
    int threads = 0; // 0: cpp-httplib's own pool
};

// The arguments after the program's name.
gps_cli::Parsed parse_webserver_args(const std::vector<std::string> &args, WebserverOptions *options);

} // namespace gps_web
