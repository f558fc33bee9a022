// Small Asio helpers the listening parts share.
#pragma once

#include <asio.hpp>
#include <chrono>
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

// Retry delays: the first, then doubled each time up to the maximum; reset after success.
class Backoff {
  public:
    Backoff(unsigned first_ms, unsigned max_ms)
        : first_(first_ms), max_(max_ms < first_ms ? first_ms : max_ms)
    {
    }
    std::chrono::milliseconds next()
    {
        unsigned d = current_ == 0 ? first_ : current_;
        current_ = d >= max_ / 2 ? max_ : d * 2;
        return std::chrono::milliseconds(d);
    }
    void reset() { current_ = 0; }

  private:
    unsigned first_;
    unsigned max_;
    unsigned current_ = 0;
};

// An accept loop that fails (out of descriptors, mostly) waits before it accepts again: 100 ms,
// doubled at each failure in a row up to 1 s, so a full descriptor table costs neither a core
// nor a log line per try.
constexpr unsigned ACCEPT_BACKOFF_FIRST_MS = 100;
constexpr unsigned ACCEPT_BACKOFF_MAX_MS = 1000;

// The peer of a connected socket as "address:port", "?" when it cannot be told.
inline std::string peer_text(const asio::ip::tcp::socket &socket)
{
    std::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    return ec ? std::string("?") : remote.address().to_string() + ":" + std::to_string(remote.port());
}

} // namespace gps_host
