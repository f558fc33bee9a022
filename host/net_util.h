// Small Asio helpers the listening parts share.
#pragma once

#include <asio.hpp>
#include <string>

namespace gps_host {

// Opens, binds and listens; false with the error in ec.
template <typename Acceptor, typename Endpoint>
bool open_and_listen(Acceptor &acceptor, const Endpoint &ep, int backlog, std::error_code &ec)
{
    acceptor.open(ep.protocol(), ec);
    if (!ec) {
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(ep, ec);
    }
    if (!ec) {
        acceptor.listen(backlog, ec);
    }
    if (ec) {
        std::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    return true;
}

// The peer of a connected socket as "address:port", "?" when it cannot be told.
inline std::string peer_text(const asio::ip::tcp::socket &socket)
{
    std::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    return ec ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
}

} // namespace gps_host
