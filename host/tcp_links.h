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
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "counters.h"
#include "net_util.h"

namespace gps_host {

struct LinkSettings {
    std::string address = "127.0.0.1";
    uint16_t port = 8900;
    // A link is judged by what its peer reads, not by what the host could not write in time: a
    // queue over send_queue_bytes is closed only once its peer has taken nothing for
    // send_stall_timeout_ms, or at once when it would pass send_queue_max_bytes. Beyond
    // send_queue_bytes a queue draws on one budget of the whole host (send_queue_budget_bytes),
    // so thousands of links cannot hold more than that between them; a link that would take
    // more than is left is closed.
    size_t send_queue_bytes = 1u << 20;
    unsigned send_stall_timeout_ms = 10000;
    size_t send_queue_max_bytes = 64u << 20;
    size_t send_queue_budget_bytes = 512u << 20;
    // The kernel's send buffer of each link socket (SO_SNDBUF); 0 leaves the system's
    // autotuning, which lets a peer that stops reading hold megabytes in the kernel per link.
    int socket_send_buffer = 256 * 1024;
    // Connections held open at most; one beyond is closed at once (and counted). The host lowers
    // it when its descriptor limit cannot hold that many (fit_links_to_fd_limit).
    size_t max_links = 16384;
    // A link that has not completed a package this long after the package's first byte, or whose
    // login the module has not accepted this long after it opened, is closed. 0: no limit.
    unsigned package_timeout_ms = 30000;
    unsigned login_timeout_ms = 30000;
    // TCP keep-alive on every link: probes after this many idle seconds, then every interval, and
    // the link is closed when probes in a row go unanswered (a peer whose machine is gone). The
    // same span bounds how long sent data may stay unacknowledged, or wait at a peer's shut
    // window (TCP_USER_TIMEOUT), so a half-open link with data waiting goes in the same time.
    // keepalive_idle_s 0: no keep-alive.
    unsigned keepalive_idle_s = 60;
    unsigned keepalive_interval_s = 10;
    unsigned keepalive_probes = 6;
};

// Sets the keep-alive options of a link's socket; false with the first failure in *error.
bool set_keepalive(int fd, const LinkSettings &settings, std::string *error);

// Raises the soft limit of open descriptors to the hard one; returns the soft limit in force.
size_t raise_fd_limit();
// The connection cap that a descriptor limit can hold: the cap itself, or the limit less room
// for the host's other descriptors (the module, the log, recorders, the control socket) and
// for other_connections (the metrics endpoint's bound). Sets *lowered when it had to lower it.
size_t fit_links_to_fd_limit(size_t max_links, size_t fd_limit, size_t other_connections, bool *lowered);

class LinkSession;

class LinkServer {
  public:
    LinkServer(asio::io_context &io, LinkSettings settings, CounterRegistry &counters);
    ~LinkServer();
    LinkServer(const LinkServer &) = delete;
    LinkServer &operator=(const LinkServer &) = delete;

    // Binds and starts accepting. False with a reason when the address cannot be bound.
    bool start(std::string *error);
    // The same in two steps: the host binds before the module starts, so that a port in use
    // stops it before anything is written, and accepts once the module runs.
    bool listen(std::string *error);
    void start_accepting();
    // The bound port (the chosen one when 0 was asked for).
    uint16_t port() const { return bound_port_; }
    std::string address() const { return settings_.address; }
    // Waits, at most longest, until the module has stopped sending (nothing queued on any link
    // for 50 ms) and every link's queue is written out: with its inputs stopped, what the module
    // still sends reaches the peers before a stop closes the links.
    void drain(std::chrono::milliseconds longest);
    // Stops accepting, closes every link (each gets its close event) and waits for them.
    void stop();
    size_t open_links() const;

  private:
    friend class LinkSession;
    void do_accept();
    void accept_again_later(const std::error_code &ec);
    void session_ended(const std::shared_ptr<LinkSession> &s);
    // Links whose writer is to start, gathered from the sending threads for a short window and
    // started together by one handler: a package sent to many links, and the packages of the
    // next fixes, wake the I/O threads once per window instead of once per package and link.
    void schedule_write(std::shared_ptr<LinkSession> s);
    void arm_write_timer();
    void start_scheduled_writes();
    // The host's budget for bytes queued beyond their link's bound: take fails, taking nothing,
    // when fewer than n are left.
    bool take_budget(size_t n);
    void give_budget(size_t n);

    asio::io_context &io_;
    LinkSettings settings_;
    CounterRegistry &counters_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_timer_; // the acceptor's strand
    Backoff accept_backoff_;          // the acceptor's strand
    uint16_t bound_port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::shared_ptr<LinkSession>> sessions_;
    // Bytes queued beyond their link's send_queue_bytes, over every link (see LinkSettings).
    std::atomic<size_t> over_bound_bytes_{0};
    bool stopping_ = false;
    bool started_ = false;
    std::mutex write_mu_;
    std::vector<std::shared_ptr<LinkSession>> writes_due_; // under write_mu_
    bool writes_armed_ = false;                            // under write_mu_: the timer ticks
    bool writes_stopped_ = false;                          // under write_mu_: stop() has begun
    int writes_idle_ticks_ = 0;                            // under write_mu_: ticks that found nothing
    std::condition_variable writes_disarmed_;              // writes_armed_ turned false
    std::vector<std::shared_ptr<LinkSession>> writes_starting_; // the tick's handler only
    // Armed only by the thread that set writes_armed_, run only after it fired.
    asio::steady_timer write_timer_;
};

} // namespace gps_host
