/*
 * Binds an httplib server to an address and, when that fails, finds out why. The socket options
 * are replaced before the bind, and a failure leads to a second, short-lived bind on a plain
 * socket whose errno supplies the reason. Both binds share the same option function, so the probe
 * meets the same conflicts as the server did.
 */
#include "http_listen.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gps_cli.h"

namespace gps_web {

namespace {

void reuse_addr_only(socket_t sock)
{
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// httplib says only that the bind failed; a bind of our own with the same options says why.
std::string bind_failure(const std::string &host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
        return std::string("the address does not resolve: ") + ::gai_strerror(rc);
    }
    std::string why = "the bind failed";
    // A host may resolve to several addresses. The last failure is the one reported, except that
    // an address in use ends the search at once, so a later address cannot replace that reason.
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (fd < 0) {
            why = std::string("no socket: ") + std::strerror(errno);
            continue;
        }
        reuse_addr_only(fd);
        int brc = ::bind(fd, ai->ai_addr, ai->ai_addrlen);
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd);
        if (brc == 0) {
            why = "the bind failed, but the port is free now (try again)";
            break;
        }
        why = gps_cli::listen_reason(err);
        if (err == EADDRINUSE) {
            break;
        }
    }
    ::freeaddrinfo(res);
    return why;
}

} // namespace

int bind_exclusive(httplib::Server &server, const std::string &host, int port, std::string *error)
{
    // This must precede the bind, because httplib applies the options when it creates the socket.
    server.set_socket_options(reuse_addr_only);
    int bound = port;
    if (port == 0) {
        bound = server.bind_to_any_port(host);
    } else if (port < 0 || port > 65535 || !server.bind_to_port(host, port)) {
        bound = -1;
    }
    if (bound <= 0) {
        // The probe runs only if the caller wants a reason; a port out of range never reaches it.
        if (error != nullptr) {
            *error = port < 0 || port > 65535 ? "port < 0 || port > 65535" : bind_failure(host, port);
        }
        return -1;
    }
    return bound;
}

} // namespace gps_web
