#include "tcp_links.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <utility>
#include <vector>

#include "host_log.h"
#include "mp_wire.h"
#include "ms_host.h"
#include "net_util.h"

namespace gps_host {

enum class CloseReason {
    peer,
    error,
    overflow,
    garbage,
    invalid_package,
    package_timeout,
    login_timeout,
    stopping
};

// One reference to a package's shared bytes (one encoding for every link it goes to).
class SharedPackage {
  public:
    explicit SharedPackage(ms_shared_bytes *b) : b_(b) { ms_shared_bytes_ref(b_); }
    SharedPackage(SharedPackage &&o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    SharedPackage &operator=(SharedPackage &&o) noexcept
    {
        std::swap(b_, o.b_);
        return *this;
    }
    SharedPackage(const SharedPackage &) = delete;
    SharedPackage &operator=(const SharedPackage &) = delete;
    ~SharedPackage() { ms_shared_bytes_unref(b_); }
    asio::const_buffer buffer() const
    {
        return asio::buffer(ms_shared_bytes_data(b_), ms_shared_bytes_size(b_));
    }

  private:
    ms_shared_bytes *b_;
};

class LinkSession : public std::enable_shared_from_this<LinkSession> {
  public:
    // On an I/O thread: hands the write to the link's strand (no wake-up of another thread).
    void write_on_strand()
    {
        asio::post(strand_, [self = shared_from_this()] { self->do_write(); });
    }
    LinkSession(LinkServer &server, asio::ip::tcp::socket socket, std::shared_ptr<LinkCounters> counters)
        : server_(server), socket_(std::move(socket)), strand_(asio::make_strand(server.io_)),
          counters_(std::move(counters)), timer_(strand_), rbuf_(READ_SMALL)
    {
    }

    void start()
    {
        asio::post(strand_, [self = shared_from_this()] { self->open_and_read(); });
    }

    // Any thread.
    void close(CloseReason reason, std::string detail)
    {
        asio::post(strand_, [self = shared_from_this(), reason, d = std::move(detail)] {
            self->close_now(reason, d);
        });
    }

    static int send_cb(void *ctx, const uint8_t *bytes, size_t len)
    {
        if (bytes == nullptr) {
            HOST_LOG(LOG_LEVEL_FAILURE, "bytes == NULL");
            return 0;
        }
        auto *self = static_cast<LinkSession *>(ctx);
        ms_shared_bytes *b = ms_shared_bytes_new(bytes, len);
        if (b == nullptr) {
            self->server_.counters_.host().sends_refused.fetch_add(1, std::memory_order_relaxed);
            HOST_LOG(LOG_LEVEL_FAILURE, "ms_shared_bytes_new == NULL");
            return 0;
        }
        int taken = self->enqueue(b);
        ms_shared_bytes_unref(b);
        return taken;
    }

    static int send_shared_cb(void *ctx, ms_shared_bytes *bytes)
    {
        return static_cast<LinkSession *>(ctx)->enqueue(bytes);
    }

  private:
    // The read buffer holds a read's worth of small packages; it grows to the size of a larger
    // package while that one is read and returns to this size once it is delivered, so an idle
    // link holds only this much (8000 links: 32 MB).
    static constexpr size_t READ_SMALL = 4096;
    static constexpr size_t WRITE_BATCH = 64;

    void open_and_read()
    {
        static const ms_link_ops ops = {&LinkSession::send_cb, &LinkSession::send_shared_cb};
        link_ = ms_link_open(&ops, this);
        if (link_ == nullptr) {
            HOST_LOG(LOG_LEVEL_FAILURE, "link %llu from %s: ms_link_open failed", id(),
                     counters_->peer.c_str());
            close_now(CloseReason::error, "no link");
            return;
        }
        HOST_LOG(LOG_LEVEL_PROGRESS, "link %llu from %s connected", id(), counters_->peer.c_str());
        opened_ = Clock::now();
        watch();
        counters_->read_buffer_bytes.store(rbuf_.size(), std::memory_order_relaxed);
        do_read();
    }

    unsigned long long id() const { return static_cast<unsigned long long>(counters_->id); }

    void do_read()
    {
        if (closed_) {
            return;
        }
        socket_.async_read_some(
            asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_),
            asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, size_t n) {
                self->on_read(ec, n);
            }));
    }

    void on_read(std::error_code ec, size_t n)
    {
        if (closed_) {
            return;
        }
        if (ec) {
            if (ec == asio::error::eof || ec == asio::error::connection_reset) {
                close_now(CloseReason::peer,
                          rlen_ > 0 ? "closed by the peer inside a package" : "closed by the peer");
            } else {
                close_now(CloseReason::error, ec.message());
            }
            return;
        }
        const bool was_partial = rlen_ > 0;
        rlen_ += n;
        counters_->bytes_read.fetch_add(n, std::memory_order_relaxed);
        size_t delivered = 0;
        if (!deliver_frames(&delivered)) {
            return;
        }
        // A package's time runs from its first byte: from this read when the bytes held now
        // began in it (nothing was held before, or the package held before was completed).
        if (rlen_ == 0) {
            partial_ = false;
        } else if (!was_partial || delivered > 0) {
            partial_ = true;
            partial_since_ = Clock::now();
            watch();
        }
        do_read();
    }

    // Delivers every whole package in the buffer (counted in *delivered); false once the link
    // was closed.
    bool deliver_frames(size_t *delivered)
    {
        size_t off = 0;
        while (!closed_) {
            long n = mp_frame_length(rbuf_.data() + off, rlen_ - off);
            if (n < 0) {
                close_now(CloseReason::garbage, "invalid package head (bad magic or length)");
                return false;
            }
            if (n == 0 || static_cast<size_t>(n) > rlen_ - off) {
                break;
            }
            counters_->packages_read.fetch_add(1, std::memory_order_relaxed);
            server_.counters_.host().packages_read.fetch_add(1, std::memory_order_relaxed);
            if (!ms_link_deliver_read(link_, rbuf_.data() + off, static_cast<size_t>(n))) {
                package pkg{};
                mp_decode_result r = mp_decode(rbuf_.data() + off, static_cast<size_t>(n), &pkg);
                close_now(CloseReason::invalid_package,
                          std::string("invalid package: ") + mp_decode_result_text(r));
                return false;
            }
            off += static_cast<size_t>(n);
            ++*delivered;
        }
        if (closed_) {
            return false;
        }
        if (off > 0) {
            std::memmove(rbuf_.data(), rbuf_.data() + off, rlen_ - off);
            rlen_ -= off;
        }
        size_read_buffer();
        return true;
    }

    using Clock = std::chrono::steady_clock;

    // The earliest time a limit of this link runs out: the login's while the module has not
    // accepted one, the held package's while there is one.
    bool next_deadline(Clock::time_point *at) const
    {
        const LinkSettings &s = server_.settings_;
        bool any = false;
        if (s.login_timeout_ms > 0 && !logged_in_.load(std::memory_order_relaxed)) {
            *at = opened_ + std::chrono::milliseconds(s.login_timeout_ms);
            any = true;
        }
        if (s.package_timeout_ms > 0 && partial_) {
            Clock::time_point p = partial_since_ + std::chrono::milliseconds(s.package_timeout_ms);
            *at = any ? std::min(*at, p) : p;
            any = true;
        }
        return any;
    }

    // Arms the timer for the next deadline unless it is armed for an earlier one; a timer that
    // fires early finds the deadline moved and waits again. Strand only.
    void watch()
    {
        Clock::time_point at;
        if (closed_ || !next_deadline(&at) || (armed_ && armed_until_ <= at)) {
            return;
        }
        armed_ = true;
        armed_until_ = at;
        timer_.expires_at(at);
        timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
            if (!ec) {
                self->on_deadline();
            }
        }));
    }

    void on_deadline()
    {
        armed_ = false;
        if (closed_) {
            return;
        }
        const LinkSettings &s = server_.settings_;
        const Clock::time_point now = Clock::now();
        if (s.login_timeout_ms > 0 && !logged_in_.load(std::memory_order_relaxed) &&
            now >= opened_ + std::chrono::milliseconds(s.login_timeout_ms)) {
            close_now(CloseReason::login_timeout,
                      "no login accepted within " + std::to_string(s.login_timeout_ms) + " ms of opening");
            return;
        }
        if (s.package_timeout_ms > 0 && partial_ &&
            now >= partial_since_ + std::chrono::milliseconds(s.package_timeout_ms)) {
            close_now(CloseReason::package_timeout,
                      "package not completed within " + std::to_string(s.package_timeout_ms) +
                          " ms of its first byte (" + std::to_string(rlen_) + " bytes held)");
            return;
        }
        watch();
    }

    // Room for the package that starts the buffer (its length is known once its head is in),
    // and no more than the small size when that is enough.
    void size_read_buffer()
    {
        long n = mp_frame_length(rbuf_.data(), rlen_);
        size_t need = std::max(READ_SMALL, n > 0 ? static_cast<size_t>(n) : rlen_);
        if (need > rbuf_.size()) {
            rbuf_.resize(need);
        } else if (need == READ_SMALL && rbuf_.size() > READ_SMALL) {
            std::vector<uint8_t> small(READ_SMALL);
            std::memcpy(small.data(), rbuf_.data(), rlen_);
            rbuf_.swap(small);
        }
        counters_->read_buffer_bytes.store(rbuf_.size(), std::memory_order_relaxed);
    }

    // Called by the module on any thread; never blocks on the peer. The queue keeps a
    // reference to the bytes, which other links may share.
    int enqueue(ms_shared_bytes *shared)
    {
        const uint8_t *bytes = ms_shared_bytes_data(shared);
        size_t len = ms_shared_bytes_size(shared);
        if (bytes == nullptr) {
            HOST_LOG(LOG_LEVEL_FAILURE, "bytes == NULL");
            return 0;
        }
        if (len == 0) {
            return 0;
        }
        SentKind kind = classify_package(bytes, len);
        if (kind == SentKind::login_accept) {
            logged_in_.store(true, std::memory_order_relaxed);
        }
        bool start_write = false;
        {
            std::lock_guard<std::mutex> lock(qmu_);
            if (closing_) {
                server_.counters_.host().sends_refused.fetch_add(1, std::memory_order_relaxed);
                return 0;
            }
            if (queued_bytes_ + len > server_.settings_.send_queue_bytes) {
                closing_ = true;
                server_.counters_.host().sends_refused.fetch_add(1, std::memory_order_relaxed);
                size_t queued = queued_bytes_;
                close(CloseReason::overflow,
                      "send queue full (" + std::to_string(queued) + " bytes queued, limit " +
                          std::to_string(server_.settings_.send_queue_bytes) + "): the peer does not read");
                return 0;
            }
            queue_.emplace_back(shared);
            queued_bytes_ += len;
            counters_->queued_bytes.store(queued_bytes_, std::memory_order_relaxed);
            if (!writing_) {
                writing_ = true;
                start_write = true;
            }
        }
        counters_->sent[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
        server_.counters_.host().sent[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
        if (kind == SentKind::position_event) {
            server_.counters_.latency().event_sent(bytes, len, LatencyProbe::coarse_now_ns());
        }
        if (start_write) {
            server_.schedule_write(shared_from_this());
        }
        return 1;
    }

    void do_write()
    {
        if (closed_) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(qmu_);
            while (!queue_.empty() && batch_.size() < WRITE_BATCH) {
                batch_.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            if (batch_.empty()) {
                writing_ = false;
                return;
            }
        }
        std::vector<asio::const_buffer> bufs;
        bufs.reserve(batch_.size());
        for (const auto &b : batch_) {
            bufs.emplace_back(b.buffer());
        }
        asio::async_write(
            socket_, bufs,
            asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, size_t n) {
                self->on_write(ec, n);
            }));
    }

    void on_write(std::error_code ec, size_t n)
    {
        batch_.clear();
        if (closed_) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(qmu_);
            queued_bytes_ -= std::min(queued_bytes_, n);
            counters_->queued_bytes.store(queued_bytes_, std::memory_order_relaxed);
        }
        counters_->bytes_sent.fetch_add(n, std::memory_order_relaxed);
        if (ec) {
            close_now(ec == asio::error::broken_pipe || ec == asio::error::connection_reset
                          ? CloseReason::peer
                          : CloseReason::error,
                      "write failed: " + ec.message());
            return;
        }
        do_write();
    }

    // The host counter a close for this reason counts in (none when the host stops).
    std::atomic<uint64_t> *close_counter(CloseReason reason)
    {
        HostCounters &h = server_.counters_.host();
        switch (reason) {
        case CloseReason::peer:
            return &h.links_closed_by_peer;
        case CloseReason::error:
            return &h.links_closed_error;
        case CloseReason::overflow:
            return &h.links_closed_overflow;
        case CloseReason::garbage:
            return &h.links_closed_garbage;
        case CloseReason::invalid_package:
            return &h.links_closed_invalid_package;
        case CloseReason::package_timeout:
            return &h.links_closed_package_timeout;
        case CloseReason::login_timeout:
            return &h.links_closed_login_timeout;
        case CloseReason::stopping:
            break;
        }
        return nullptr;
    }

    void close_now(CloseReason reason, const std::string &detail)
    {
        if (closed_) {
            return;
        }
        closed_ = true;
        {
            std::lock_guard<std::mutex> lock(qmu_);
            closing_ = true;
            queue_.clear();
            queued_bytes_ = 0;
        }
        if (std::atomic<uint64_t> *closed_count = close_counter(reason)) {
            closed_count->fetch_add(1, std::memory_order_relaxed);
        }
        if (reason == CloseReason::peer) {
            HOST_LOG(LOG_LEVEL_PROGRESS, "link %llu from %s: %s", id(), counters_->peer.c_str(),
                     detail.c_str());
        } else if (reason == CloseReason::stopping) {
            HOST_LOG(LOG_LEVEL_PROGRESS, "link %llu from %s: closed, %s", id(), counters_->peer.c_str(),
                     detail.c_str());
        } else {
            HOST_LOG(LOG_LEVEL_FAILURE, "link %llu from %s closed: %s", id(), counters_->peer.c_str(),
                     detail.c_str());
        }
        std::error_code ignored;
        timer_.cancel();
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        if (link_ != nullptr) {
            // From here on the module's sends on this link fail inside the service and no
            // longer reach send_cb.
            ms_link_deliver_close(link_);
            ms_link_release(link_);
            link_ = nullptr;
        }
        server_.counters_.remove_link(counters_);
        server_.session_ended(shared_from_this());
    }

    LinkServer &server_;
    asio::ip::tcp::socket socket_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::shared_ptr<LinkCounters> counters_;
    mslink_t *link_ = nullptr;
    asio::steady_timer timer_;
    std::atomic<bool> logged_in_{false}; // set by the module's sends

    // Strand only.
    Clock::time_point opened_{};
    bool partial_ = false; // bytes of an incomplete package are held
    Clock::time_point partial_since_{};
    bool armed_ = false;
    Clock::time_point armed_until_{};
    std::vector<uint8_t> rbuf_;
    size_t rlen_ = 0;
    bool closed_ = false;
    std::vector<SharedPackage> batch_;

    // Shared with the module's sending threads.
    std::mutex qmu_;
    std::deque<SharedPackage> queue_;
    size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool closing_ = false;
};

namespace {
// Long enough to gather the packages of a few fixes, far below what an event may wait.
constexpr auto WRITE_GATHER = std::chrono::microseconds(200);
} // namespace

void LinkServer::schedule_write(std::shared_ptr<LinkSession> s)
{
    bool arm = false;
    {
        std::lock_guard<std::mutex> lock(write_mu_);
        writes_due_.push_back(std::move(s));
        if (!writes_armed_) {
            writes_armed_ = true;
            arm = true;
        }
    }
    if (arm) {
        write_timer_.expires_after(WRITE_GATHER);
        write_timer_.async_wait([this](std::error_code ec) {
            if (!ec) {
                start_scheduled_writes();
            }
        });
    }
}

void LinkServer::start_scheduled_writes()
{
    std::vector<std::shared_ptr<LinkSession>> due;
    {
        std::lock_guard<std::mutex> lock(write_mu_);
        due.swap(writes_due_);
        writes_armed_ = false;
    }
    for (const auto &s : due) {
        s->write_on_strand();
    }
}

LinkServer::LinkServer(asio::io_context &io, LinkSettings settings, CounterRegistry &counters)
    : io_(io), settings_(std::move(settings)), counters_(counters), acceptor_(asio::make_strand(io)),
      accept_timer_(acceptor_.get_executor()), accept_backoff_(ACCEPT_BACKOFF_FIRST_MS, ACCEPT_BACKOFF_MAX_MS),
      write_timer_(io)
{
}

LinkServer::~LinkServer()
{
    if (started_) {
        stop();
    }
}

bool LinkServer::start(std::string *error)
{
    if (error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "error == NULL");
        return false;
    }
    std::error_code ec;
    asio::ip::address addr = asio::ip::make_address(settings_.address, ec);
    if (ec) {
        *error = "invalid listen address " + settings_.address;
        return false;
    }
    asio::ip::tcp::endpoint ep(addr, settings_.port);
    if (!open_and_listen(acceptor_, ep, asio::socket_base::max_listen_connections, ec)) {
        *error = "cannot listen on " + settings_.address + ":" + std::to_string(settings_.port) + ": " +
                 ec.message();
        return false;
    }
    bound_port_ = acceptor_.local_endpoint(ec).port();
    started_ = true;
    HOST_LOG(LOG_LEVEL_PROGRESS, "links: listening on %s:%u", settings_.address.c_str(), bound_port_);
    asio::post(acceptor_.get_executor(), [this] { do_accept(); });
    return true;
}

void LinkServer::do_accept()
{
    acceptor_.async_accept(asio::make_strand(io_), [this](std::error_code ec, asio::ip::tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
                return;
            }
            accept_again_later(ec);
            return;
        }
        accept_backoff_.reset();
        {
            std::string peer = peer_text(socket);
            std::error_code pec;
            socket.set_option(asio::ip::tcp::no_delay(true), pec);
            if (settings_.socket_send_buffer > 0) {
                socket.set_option(asio::socket_base::send_buffer_size(settings_.socket_send_buffer), pec);
            }
            std::shared_ptr<LinkSession> s;
            size_t open = 0;
            bool refused = false;
            {
                std::lock_guard<std::mutex> lock(mu_);
                open = sessions_.size();
                refused = !stopping_ && open >= settings_.max_links;
                if (!stopping_ && !refused) {
                    s = std::make_shared<LinkSession>(*this, std::move(socket), counters_.add_link(peer));
                    sessions_.insert(s);
                }
            }
            if (refused) {
                counters_.host().links_refused_limit.fetch_add(1, std::memory_order_relaxed);
                HOST_LOG(LOG_LEVEL_FAILURE, "links: %s refused: %zu links open, the most allowed",
                         peer.c_str(), open);
                std::error_code ignored;
                socket.close(ignored);
            }
            if (s) {
                counters_.host().links_accepted.fetch_add(1, std::memory_order_relaxed);
                s->start();
            }
        }
        if (acceptor_.is_open()) {
            do_accept();
        }
    });
}

void LinkServer::accept_again_later(const std::error_code &ec)
{
    counters_.host().links_accept_failures.fetch_add(1, std::memory_order_relaxed);
    auto delay = accept_backoff_.next();
    HOST_LOG(LOG_LEVEL_FAILURE, "links: accept failed: %s; accepting again in %lld ms", ec.message().c_str(),
             static_cast<long long>(delay.count()));
    accept_timer_.expires_after(delay);
    accept_timer_.async_wait([this](std::error_code tec) {
        if (!tec && acceptor_.is_open()) {
            do_accept();
        }
    });
}

void LinkServer::session_ended(const std::shared_ptr<LinkSession> &s)
{
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(s);
    cv_.notify_all();
}

size_t LinkServer::open_links() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return sessions_.size();
}

void LinkServer::stop()
{
    std::set<std::shared_ptr<LinkSession>> open;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ || !started_) {
            return;
        }
        stopping_ = true;
        open = sessions_;
    }
    std::promise<void> closed;
    asio::post(acceptor_.get_executor(), [this, &closed] {
        std::error_code ignored;
        acceptor_.close(ignored);
        accept_timer_.cancel();
        closed.set_value();
    });
    closed.get_future().wait();
    for (const auto &s : open) {
        s->close(CloseReason::stopping, "the host is stopping");
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return sessions_.empty(); });
}

size_t raise_fd_limit()
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        HOST_LOG(LOG_LEVEL_FAILURE, "getrlimit(RLIMIT_NOFILE) failed: %s", std::strerror(errno));
        return 1024;
    }
    if (lim.rlim_cur < lim.rlim_max) {
        rlim_t was = lim.rlim_cur;
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            HOST_LOG(LOG_LEVEL_FAILURE, "setrlimit(RLIMIT_NOFILE, %llu) failed: %s",
                     static_cast<unsigned long long>(lim.rlim_max), std::strerror(errno));
            lim.rlim_cur = was;
        } else {
            HOST_LOG(LOG_LEVEL_PROGRESS, "open descriptors: limit raised from %llu to %llu",
                     static_cast<unsigned long long>(was), static_cast<unsigned long long>(lim.rlim_cur));
        }
    }
    return lim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(lim.rlim_cur);
}

size_t fit_links_to_fd_limit(size_t max_links, size_t fd_limit, size_t other_connections, bool *lowered)
{
    // Room for everything else the host holds open: the module's files and upload sockets, the
    // log, the recorders' sources, the control socket and its sessions, the I/O reactor; and the
    // other servers' connections, with one more for a connection refused beyond their bound.
    const size_t others = other_connections > 0 ? other_connections + 2 : 0; // and the listener
    const size_t reserve = std::min<size_t>(256, fd_limit / 4) + others;
    const size_t room = fd_limit > reserve ? fd_limit - reserve : 1;
    if (lowered != nullptr) {
        *lowered = max_links > room;
    }
    return std::max<size_t>(1, std::min(max_links, room));
}

} // namespace gps_host
