#include "tcp_links.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "gps_cli.h"
#include "host_log.h"
#include "mp_wire.h"
#include "ms_host.h"
#include "net_util.h"

namespace gps_host {

enum class CloseReason {
    peer,
    error,
    overflow,    // the queue would pass its hard bound
    not_reading, // over its bound, and the peer took nothing for the stall timeout
    budget,      // over its bound, and the host's budget for such bytes is spent
    keepalive,   // the peer's machine did not answer (keep-alive probes, unacknowledged data)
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
    const uint8_t *data() const { return ms_shared_bytes_data(b_); }
    size_t size() const { return ms_shared_bytes_size(b_); }
    void reset() { ms_shared_bytes_unref(std::exchange(b_, nullptr)); }

  private:
    ms_shared_bytes *b_;
};

// Aligned to cache lines, so that what follows it in memory shares no line with its senders' part.
class alignas(64) LinkSession : public std::enable_shared_from_this<LinkSession> {
  public:
    // On an I/O thread: writes now, on this thread, when the link's strand is idle (else once
    // the strand is free): a write does not wait its turn again behind every handler queued on
    // the I/O threads (the recorders' reads), as a post would.
    void write_on_strand()
    {
        asio::dispatch(strand_, [self = shared_from_this()] { self->do_write(); });
    }
    LinkSession(LinkServer &server, asio::ip::tcp::socket socket, std::shared_ptr<LinkCounters> counters)
        : server_(server), socket_(std::move(socket)), strand_(asio::make_strand(server.io_)),
          counters_(std::move(counters)), timer_(strand_), rbuf_(READ_SMALL), stall_timer_(strand_)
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
    // One system call writes every package waiting, up to these (IOV_MAX is 1024), so a link
    // that carries a whole fleet writes in large pieces however small its packages are.
    static constexpr size_t GATHER_PACKAGES = 1024;
    static constexpr size_t GATHER_BYTES = 1u << 20;
    // Calls in a row for one link before the thread serves other handlers.
    static constexpr int WRITES_PER_TURN = 4;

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
        last_read_ns_.store(now_ns(), std::memory_order_relaxed);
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
                close_for_error(ec, "");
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
        const LinkSettings &s = server_.settings_;
        bool start_write = false;
        bool watch = false;
        {
            std::lock_guard<std::mutex> lock(qmu_);
            if (closing_) {
                server_.counters_.host().sends_refused.fetch_add(1, std::memory_order_relaxed);
                return 0;
            }
            const size_t after = queued_bytes_ + len;
            if (after > s.send_queue_max_bytes) {
                refuse_and_close(CloseReason::overflow, "send queue past its hard bound (" +
                                                            std::to_string(queued_bytes_) +
                                                            " bytes queued, hard bound " +
                                                            std::to_string(s.send_queue_max_bytes) + ")");
                return 0;
            }
            const size_t more_over = over_bound(after) - over_bound(queued_bytes_);
            if (more_over > 0 && !server_.take_budget(more_over)) {
                refuse_and_close(
                    CloseReason::budget,
                    "the host's send budget is spent (" + std::to_string(queued_bytes_) +
                        " bytes queued, bound " + std::to_string(s.send_queue_bytes) + "; " +
                        std::to_string(server_.over_bound_bytes_.load(std::memory_order_relaxed)) +
                        " bytes over their bounds on all links, budget " +
                        std::to_string(s.send_queue_budget_bytes) + ")");
                return 0;
            }
            incoming_.emplace_back(shared);
            queued_bytes_ = after;
            counters_->queued_bytes.store(queued_bytes_, std::memory_order_relaxed);
            if (!writing_) {
                writing_ = true;
                start_write = true;
            }
            if (after > s.send_queue_bytes && !stall_watched_) {
                stall_watched_ = true;
                watch = true;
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
        if (watch) {
            asio::post(strand_, [self = shared_from_this()] { self->watch_stall(); });
        }
        return 1;
    }

    // Under qmu_: refuses the send that would pass a bound and closes the link on its strand.
    void refuse_and_close(CloseReason reason, const std::string &why)
    {
        closing_ = true;
        server_.counters_.host().sends_refused.fetch_add(1, std::memory_order_relaxed);
        close(reason, why + "; the peer last read " + seconds_text(now_ns() - last_read_ns_.load()) +
                          " s ago: the peer does not read");
    }

    static int64_t now_ns()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

    static std::string seconds_text(int64_t ns)
    {
        char b[32];
        std::snprintf(b, sizeof b, "%.1f", static_cast<double>(std::max<int64_t>(ns, 0)) / 1e9);
        return b;
    }

    // Bytes of a queue of this size beyond the link's bound: what it draws on the host's budget.
    size_t over_bound(size_t queued) const
    {
        const size_t bound = server_.settings_.send_queue_bytes;
        return queued > bound ? queued - bound : 0;
    }

    // Writes as much of the queue as the kernel takes, gathered into few system calls (every
    // package waiting, up to GATHER_PACKAGES and GATHER_BYTES a call); when the socket is full,
    // waits until it can be written. Strand only.
    void do_write()
    {
        if (closed_) {
            return;
        }
        const int fd = socket_.native_handle();
        // One per thread, not per link: 8000 idle links would hold 16 KB each.
        thread_local std::array<iovec, GATHER_PACKAGES> iov;
        for (int turn = 0; turn < WRITES_PER_TURN; ++turn) {
            {
                // The senders' queue is taken whole, so they never wait while the write is put
                // together; and what was written is accounted under the same lock, one a round
                // (the senders' cache line comes to this thread once, not twice).
                std::lock_guard<std::mutex> lock(qmu_);
                account_written_locked();
                if (pending_at_ == pending_.size()) {
                    pending_.clear();
                    pending_at_ = 0;
                    if (incoming_.empty()) {
                        writing_ = false;
                        idle_ = true;
                        return;
                    }
                    pending_.swap(incoming_);
                    counters_->queued_bytes.store(queued_bytes_, std::memory_order_relaxed);
                }
            }
            if (idle_) {
                // The peer's time runs from when something came to wait for it.
                idle_ = false;
                last_read_ns_.store(now_ns(), std::memory_order_relaxed);
            }
            size_t count = 0, bytes = 0;
            size_t skip = front_written_;
            for (size_t i = pending_at_; i < pending_.size(); ++i) {
                const SharedPackage &p = pending_[i];
                if (count == iov.size() || bytes >= GATHER_BYTES) {
                    break;
                }
                iov[count].iov_base = const_cast<uint8_t *>(p.data() + skip);
                iov[count].iov_len = p.size() - skip;
                bytes += p.size() - skip;
                skip = 0;
                ++count;
            }
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = count;
            ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                const int err = errno;
                if (err == EINTR) {
                    continue;
                }
                if (err == EAGAIN || err == EWOULDBLOCK) {
                    wait_writable();
                    return;
                }
                if (err == EPIPE) {
                    // The kernel has ended the connection and reported why (a reset, or
                    // ETIMEDOUT: the user timeout or keep-alive) once, to the read in flight,
                    // which closes the link with that reason: an end in both directions makes
                    // the read return at once. Closing here would count every such end as the
                    // peer's.
                    return;
                }
                close_for_error(std::error_code(err, std::generic_category()), "write failed: ");
                return;
            }
            wrote(static_cast<size_t>(n));
            if (static_cast<size_t>(n) < bytes) {
                wait_writable(); // the kernel's buffer is full
                return;
            }
        }
        // Other links' handlers get their turn on this thread before this link writes on.
        asio::post(strand_, [self = shared_from_this()] { self->do_write(); });
    }

    void wait_writable()
    {
        socket_.async_wait(asio::socket_base::wait_write,
                           asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
                               if (self->closed_) {
                                   return;
                               }
                               if (ec) {
                                   self->close_for_error(ec, "write failed: ");
                                   return;
                               }
                               self->do_write();
                           }));
    }

    // n bytes of the queue were taken by the kernel: the peer reads. Strand only.
    void wrote(size_t n)
    {
        size_t left = n;
        while (left > 0 && pending_at_ < pending_.size()) {
            const size_t rest = pending_[pending_at_].size() - front_written_;
            if (left < rest) {
                front_written_ += left;
                break;
            }
            left -= rest;
            front_written_ = 0;
            pending_[pending_at_++].reset(); // its bytes go now, not with the rest of the batch
        }
        written_unaccounted_ += n; // taken off queued_bytes_ at the next round's lock
        last_read_ns_.store(now_ns(), std::memory_order_relaxed);
        counters_->bytes_sent.fetch_add(n, std::memory_order_relaxed);
    }

    // Under qmu_, on the strand: the bytes written since the last round leave the queue's count
    // and the host's budget.
    void account_written_locked()
    {
        if (written_unaccounted_ == 0) {
            return;
        }
        const size_t before = queued_bytes_;
        queued_bytes_ -= std::min(queued_bytes_, written_unaccounted_);
        written_unaccounted_ = 0;
        server_.give_budget(over_bound(before) - over_bound(queued_bytes_));
        counters_->queued_bytes.store(queued_bytes_, std::memory_order_relaxed);
    }

    // Bytes in the kernel's send queue of the socket, not yet acknowledged by the peer.
    size_t kernel_queued() const
    {
        int v = 0;
        return ::ioctl(const_cast<asio::ip::tcp::socket &>(socket_).native_handle(), SIOCOUTQ, &v) == 0 &&
                       v > 0
                   ? static_cast<size_t>(v)
                   : 0;
    }

    bool socket_writable()
    {
        pollfd p{socket_.native_handle(), POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
    }

    // The queue passed its bound: from now until it is back under it, the link is closed once
    // its peer has taken nothing for the stall timeout. Strand only.
    void watch_stall()
    {
        if (closed_) {
            return;
        }
        stall_outq_ = kernel_queued();
        arm_stall_check();
    }

    void arm_stall_check()
    {
        const int64_t at = last_read_ns_.load(std::memory_order_relaxed) +
                           static_cast<int64_t>(server_.settings_.send_stall_timeout_ms) * 1000000;
        stall_timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(at)));
        stall_timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec) {
            if (!ec) {
                self->check_stall();
            }
        }));
    }

    void check_stall()
    {
        if (closed_) {
            return;
        }
        const LinkSettings &s = server_.settings_;
        size_t queued = 0;
        {
            std::lock_guard<std::mutex> lock(qmu_);
            account_written_locked();
            queued = queued_bytes_;
            if (queued <= s.send_queue_bytes) {
                stall_watched_ = false;
                return;
            }
        }
        // A peer that read while this host did not get to write (its threads held, the machine
        // busy) has left room in the socket, or acknowledged what the kernel held: it reads.
        const int64_t now = now_ns();
        const size_t outq = kernel_queued();
        if (outq < stall_outq_ || socket_writable()) {
            last_read_ns_.store(now, std::memory_order_relaxed);
        }
        stall_outq_ = outq;
        const int64_t idle = now - last_read_ns_.load(std::memory_order_relaxed);
        if (idle >= static_cast<int64_t>(s.send_stall_timeout_ms) * 1000000) {
            close_now(CloseReason::not_reading,
                      "send queue over its bound (" + std::to_string(queued) + " bytes queued, bound " +
                          std::to_string(s.send_queue_bytes) + ") and nothing read by the peer for " +
                          seconds_text(idle) + " s (limit " +
                          seconds_text(int64_t{s.send_stall_timeout_ms} * 1000000) +
                          " s): the peer does not read");
            return;
        }
        arm_stall_check();
    }

    // A failed read or write: the peer's end, its machine gone silent, or another error.
    void close_for_error(const std::error_code &ec, const char *what)
    {
        if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
            ec == std::errc::connection_reset || ec == std::errc::broken_pipe) {
            close_now(CloseReason::peer, what + ec.message());
        } else if (ec == asio::error::timed_out || ec == std::errc::timed_out) {
            const LinkSettings &s = server_.settings_;
            close_now(CloseReason::keepalive,
                      std::string(what) + ec.message() + ": no answer from the peer's machine within " +
                          std::to_string(s.keepalive_idle_s + s.keepalive_interval_s * s.keepalive_probes) +
                          " s (keep-alive)");
        } else {
            close_now(CloseReason::error, what + ec.message());
        }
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
        case CloseReason::not_reading:
            return &h.links_closed_not_reading;
        case CloseReason::budget:
            return &h.links_closed_budget;
        case CloseReason::keepalive:
            return &h.links_closed_keepalive;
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
        size_t dropped_bytes = 0, dropped_packages = pending_.size() - pending_at_;
        {
            std::lock_guard<std::mutex> lock(qmu_);
            closing_ = true;
            account_written_locked();
            server_.give_budget(over_bound(queued_bytes_));
            dropped_bytes = queued_bytes_;
            dropped_packages += incoming_.size();
            incoming_.clear();
            queued_bytes_ = 0;
            counters_->queued_bytes.store(0, std::memory_order_relaxed);
        }
        if (std::atomic<uint64_t> *closed_count = close_counter(reason)) {
            closed_count->fetch_add(1, std::memory_order_relaxed);
        }
        // What was queued and not written goes with the link: counted, and named in its line.
        std::string dropped;
        if (dropped_bytes > 0) {
            HostCounters &h = server_.counters_.host();
            h.send_packages_dropped.fetch_add(dropped_packages, std::memory_order_relaxed);
            h.send_bytes_dropped.fetch_add(dropped_bytes, std::memory_order_relaxed);
            dropped = " (" + std::to_string(dropped_packages) + " packages, " + std::to_string(dropped_bytes) +
                      " bytes queued and not written are dropped)";
        }
        if (reason == CloseReason::peer) {
            HOST_LOG(LOG_LEVEL_PROGRESS, "link %llu from %s: %s%s", id(), counters_->peer.c_str(),
                     detail.c_str(), dropped.c_str());
        } else if (reason == CloseReason::stopping) {
            HOST_LOG(LOG_LEVEL_PROGRESS, "link %llu from %s: closed, %s%s", id(), counters_->peer.c_str(),
                     detail.c_str(), dropped.c_str());
        } else {
            HOST_LOG(LOG_LEVEL_FAILURE, "link %llu from %s closed: %s%s", id(), counters_->peer.c_str(),
                     detail.c_str(), dropped.c_str());
        }
        pending_.clear();
        pending_at_ = 0;
        front_written_ = 0;
        std::error_code ignored;
        timer_.cancel();
        stall_timer_.cancel();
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
    size_t written_unaccounted_ = 0; // written, still in queued_bytes_
    bool idle_ = true;               // the writer had nothing to write at its last round
    // Taken from incoming_ whole; written from pending_at_ (and front_written_ bytes of it) on.
    // Vectors, which an idle link holds empty (a deque allocates at its construction).
    std::vector<SharedPackage> pending_;
    size_t pending_at_ = 0;
    size_t front_written_ = 0;
    asio::steady_timer stall_timer_;
    size_t stall_outq_ = 0; // the kernel's send queue at the last stall check

    // When the peer last took bytes (or, when nothing was waiting for it, when something came
    // to wait), in steady-clock nanoseconds: written on the strand, read by a send that closes
    // the link.
    alignas(64) std::atomic<int64_t> last_read_ns_{0};

    // Shared with the module's sending threads, on cache lines of their own.
    alignas(64) std::mutex qmu_;
    std::vector<SharedPackage> incoming_; // sent, not yet taken by the strand
    size_t queued_bytes_ = 0;            // of incoming_ and what pending_ has not written
    bool writing_ = false; // the strand writes, or waits to write, what is queued
    bool closing_ = false;
    bool stall_watched_ = false; // a stall check is armed or about to be
};

namespace {
// Long enough to gather the packages of a few fixes, far below what an event may wait.
constexpr auto WRITE_GATHER = std::chrono::microseconds(200);
// Ticks that find nothing before the timer stops: a few milliseconds, longer than the pauses
// of a steady stream (the module's worker sends in rounds half a millisecond apart), so the
// sending threads do not arm it again every round.
constexpr int WRITE_IDLE_TICKS = 25;
} // namespace

void LinkServer::schedule_write(std::shared_ptr<LinkSession> s)
{
    bool arm = false;
    {
        std::lock_guard<std::mutex> lock(write_mu_);
        writes_due_.push_back(std::move(s));
        if (!writes_armed_ && !writes_stopped_) {
            writes_armed_ = true;
            arm = true;
        }
    }
    if (arm) {
        arm_write_timer();
    }
}

void LinkServer::arm_write_timer()
{
    write_timer_.expires_after(WRITE_GATHER);
    write_timer_.async_wait([this](std::error_code ec) {
        if (!ec) {
            start_scheduled_writes();
        }
    });
}

// The timer ticks on while links get something, so under load the sending threads arm nothing
// (arming a timer is a system call, made on the sending thread); after WRITE_IDLE_TICKS ticks
// in a row that find nothing due it stops, and the next send arms it again.
// A stop waits for the tick under way (the timer's handler holds `this`), and no tick is armed
// once it has begun.
void LinkServer::start_scheduled_writes()
{
    {
        std::lock_guard<std::mutex> lock(write_mu_);
        if (writes_stopped_ || (writes_due_.empty() && ++writes_idle_ticks_ >= WRITE_IDLE_TICKS)) {
            writes_armed_ = false;
            writes_idle_ticks_ = 0;
            writes_disarmed_.notify_all();
            return;
        }
        if (!writes_due_.empty()) {
            writes_idle_ticks_ = 0;
            writes_starting_.swap(writes_due_);
        }
    }
    for (const auto &s : writes_starting_) {
        s->write_on_strand();
    }
    writes_starting_.clear();
    {
        std::lock_guard<std::mutex> lock(write_mu_);
        if (writes_stopped_) {
            writes_armed_ = false;
            writes_disarmed_.notify_all();
            return;
        }
    }
    arm_write_timer(); // after the writes: one tick at a time uses writes_starting_
}

bool LinkServer::take_budget(size_t n)
{
    const size_t before = over_bound_bytes_.fetch_add(n, std::memory_order_relaxed);
    if (before + n > settings_.send_queue_budget_bytes) {
        over_bound_bytes_.fetch_sub(n, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void LinkServer::give_budget(size_t n)
{
    if (n > 0) {
        over_bound_bytes_.fetch_sub(n, std::memory_order_relaxed);
    }
}

bool set_keepalive(int fd, const LinkSettings &s, std::string *error)
{
    if (s.keepalive_idle_s == 0) {
        return true;
    }
    const int on = 1;
    const int idle = static_cast<int>(s.keepalive_idle_s);
    const int interval = static_cast<int>(s.keepalive_interval_s);
    const int probes = static_cast<int>(s.keepalive_probes);
    // Unacknowledged data is given up after the same span, so a half-open link that has data
    // waiting (when keep-alive does not probe) goes in the same time.
    const unsigned user_timeout_ms =
        (s.keepalive_idle_s + s.keepalive_interval_s * s.keepalive_probes) * 1000u;
    struct Opt {
        int level, name;
        const void *value;
        socklen_t size;
        const char *text;
    };
    const Opt opts[] = {
        {SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on, "SO_KEEPALIVE"},
        {IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle, "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval, "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes, "TCP_KEEPCNT"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms, "TCP_USER_TIMEOUT"},
    };
    for (const Opt &o : opts) {
        if (::setsockopt(fd, o.level, o.name, o.value, o.size) != 0) {
            if (error != nullptr) {
                *error = std::string(o.text) + ": " + std::strerror(errno);
            }
            return false;
        }
    }
    return true;
}

LinkServer::LinkServer(asio::io_context &io, LinkSettings settings, CounterRegistry &counters)
    : io_(io), settings_(std::move(settings)), counters_(counters), acceptor_(asio::make_strand(io)),
      accept_timer_(acceptor_.get_executor()),
      accept_backoff_(ACCEPT_BACKOFF_FIRST_MS, ACCEPT_BACKOFF_MAX_MS), write_timer_(io)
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
    if (!listen(error)) {
        return false;
    }
    start_accepting();
    return true;
}

bool LinkServer::listen(std::string *error)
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
        *error = "links: " + gps_cli::listen_refusal(settings_.address + ":" + std::to_string(settings_.port),
                                                     gps_cli::listen_reason(ec.value()),
                                                     "--listen or the config member \"listen\"");
        return false;
    }
    bound_port_ = acceptor_.local_endpoint(ec).port();
    started_ = true;
    HOST_LOG(LOG_LEVEL_PROGRESS, "links: listening on %s:%u", settings_.address.c_str(), bound_port_);
    return true;
}

void LinkServer::start_accepting()
{
    asio::post(acceptor_.get_executor(), [this] { do_accept(); });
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
            std::string kerr;
            if (!set_keepalive(socket.native_handle(), settings_, &kerr)) {
                HOST_LOG(LOG_LEVEL_FAILURE, "links: %s: keep-alive not set: %s", peer.c_str(), kerr.c_str());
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

void LinkServer::drain(std::chrono::milliseconds longest)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + longest;
    auto sent_total = [this] {
        uint64_t n = 0;
        for (const auto &k : counters_.host().sent) {
            n += k.load(std::memory_order_relaxed);
        }
        return n;
    };
    uint64_t sent = sent_total();
    auto quiet_since = Clock::now();
    while (Clock::now() < deadline) {
        uint64_t queued = 0;
        counters_.visit([](const RecorderCounters &) {}, [&](const LinkCounters &l) { queued += l.queued_bytes; });
        const uint64_t now_sent = sent_total();
        if (now_sent != sent || queued > 0) {
            sent = now_sent;
            quiet_since = Clock::now();
        } else if (Clock::now() - quiet_since >= std::chrono::milliseconds(50)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return sessions_.empty(); });
    }
    // The write timer's tick runs on the I/O threads within WRITE_GATHER; without running I/O
    // threads it never runs, hence the bound on the wait.
    std::unique_lock<std::mutex> lock(write_mu_);
    writes_stopped_ = true;
    writes_disarmed_.wait_for(lock, std::chrono::seconds(2), [this] { return !writes_armed_; });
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
