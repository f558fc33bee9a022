// Binding an httplib server so that a port another server listens on is refused.
#pragma once

#include <httplib.h>

#include <string>

namespace gps_web {

// cpp-httplib's default socket options set SO_REUSEPORT, which lets a second server bind a port
// that one already listens on (the kernel then splits the connections between them). This binds
// with SO_REUSEADDR alone. Port 0 picks a free one. Returns the bound port, or -1 with *error
// saying why.
int bind_exclusive(httplib::Server &server, const std::string &host, int port, std::string *error);

} // namespace gps_web
