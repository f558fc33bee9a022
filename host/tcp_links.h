// Message-service links over TCP. Each accepted connection is one mslink: whole packages read
// from it are delivered as read events, its end as a close event. Reads, deliveries and the
// close of one connection run on its own strand, so its events reach the module one at a time;
// packages the module sends are queued (bounded) and written from that strand.
//
// Who owns what: the server keeps every open session; a session keeps its socket, its mslink
// (opened in start, released once the close event has been delivered) and its send queue.
// The module's sends arrive on any thread through LinkSession::send_cb and only touch the
// queue, under the session's mutex.
#pragma once

#include <asio.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "counters.h"

namespace gps_host {

struct LinkSettings {
    std::string address = "127.0.0.1";
    uint16_t port = 8900;
    size_t send_queue_bytes = 1u << 20; // a link whose queue would pass this is closed
    // The kernel's send buffer of each link socket (SO_SNDBUF); 0 leaves the system's
    // autotuning, which lets a peer that stops reading hold megabytes in the kernel per link.
    int socket_send_buffer = 256 * 1024;
};

class LinkSession;

class LinkServer {
  public:
    LinkServer(asio::io_context &io, LinkSettings settings, CounterRegistry &counters);
    ~LinkServer();
    LinkServer(const LinkServer &) = delete;
    LinkServer &operator=(const LinkServer &) = delete;

    // Binds and starts accepting. False with a reason when the address cannot be bound.
    bool start(std::string *error);
    // The bound port (the chosen one when 0 was asked for).
    uint16_t port() const { return bound_port_; }
    std::string address() const { return settings_.address; }
    // Stops accepting, closes every link (each gets its close event) and waits for them.
    void stop();
    size_t open_links() const;

  private:
    friend class LinkSession;
    void do_accept();
    void session_ended(const std::shared_ptr<LinkSession> &s);

    asio::io_context &io_;
    LinkSettings settings_;
    CounterRegistry &counters_;
    asio::ip::tcp::acceptor acceptor_;
    uint16_t bound_port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::shared_ptr<LinkSession>> sessions_;
    bool stopping_ = false;
    bool started_ = false;
};

} // namespace gps_host
