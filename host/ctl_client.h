// `gps-host ctl ...`: sends one operator command to a running host and prints the answer.
#pragma once

#include <string>
#include <vector>

#include "gps_cli.h"

namespace gps_host {

struct CtlRequest {
    std::string socket; // --socket
    std::string config; // --config
    int timeout_s = 10;
    std::string command;
    std::string param; // gps_info's JSON object
};

// The command line after "ctl". Parsed::Kind::run with the request filled in, or the help, the
// version or a refusal.
gps_cli::Parsed parse_ctl_args(const std::vector<std::string> &args, CtlRequest *request);

// The socket ctl tries without --socket and --config: this user's default when a socket is
// there, else the installed service's.
std::string ctl_socket_to_try(const std::string &own, const std::string &service);
// Why the host at path cannot be reached (errno of the connect), and what to do about it; names
// the service's socket when path is another, and this user's own (own, when not empty) when the
// service's was tried.
std::string ctl_unreachable_text(const std::string &path, int error_number, const std::string &service,
                                 const std::string &own = "");

// argv[0] is "ctl". Returns the process's exit status.
int run_ctl(int argc, char **argv);

} // namespace gps_host
