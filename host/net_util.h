// Small Asio helpers the listening parts share.
#pragma once

#include <asio.hpp>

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

} // namespace gps_host
