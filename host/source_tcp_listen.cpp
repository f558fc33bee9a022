// A TCP port on which a receiver's raw NMEA stream arrives. One stream at a time: a new
// connection takes over from the one before (a receiver that reconnects after a network fault
// must not be locked out by its own dead connection).
#include <mutex>

#include "gps_cli.h"
#include "host_log.h"
#include "net_util.h"
#include "source.h"

namespace gps_host {
namespace {

// Everything here runs in handlers on the recorder's strand: listen() opens the port and hands
// over to accept(), which stays pending while read() loops on the current stream. The state
// therefore has no lock except around endpoint_, and start() and stop() must not run at the same
// time as a handler. Each handler holds a shared_ptr to the source, so the source lives until the
// last one has run.
class TcpListenSource final : public Source {
  public:
    TcpListenSource(Recorder &rec, const SourceSettings &s)
        : rec_(rec), s_(s), acceptor_(rec.strand()), timer_(rec.strand()),
          backoff_(s.backoff_ms, s.backoff_max_ms),
          accept_backoff_(ACCEPT_BACKOFF_FIRST_MS, ACCEPT_BACKOFF_MAX_MS), crlf_(s.crlf), buf_(4096)
    {
    }

    // True does not mean that the port is open: a port that cannot be opened is retried from
    // listen() on a timer, and only source_can_start() makes the start fail.
    bool start(std::string *error) override
    {
        if (!source_can_start(rec_.settings(), error)) {
            return false;
        }
        std::error_code ec;
        addr_ = asio::ip::make_address(s_.host, ec);
        listen();
        return true;
    }

    void stop() override
    {
        // Set before anything is cancelled: a handler that is already queued with a success code
        // cannot be recalled, and it ends only because it finds this flag.
        stopped_ = true;
        std::error_code ignored;
        acceptor_.close(ignored);
        timer_.cancel();
        drop_stream();
    }

    std::string endpoint() const override
    {
        std::lock_guard<std::mutex> lock(mu_);
        return endpoint_;
    }

  private:
    // Runs from start() and again from its own timer until the port opens; after that only
    // accept() goes on.
    void listen()
    {
        if (stopped_) {
            return;
        }
        asio::ip::tcp::endpoint ep(addr_, s_.port);
        std::error_code ec;
        if (!open_and_listen(acceptor_, ep, 4, ec)) {
            rec_.counters().source_failures.fetch_add(1, std::memory_order_relaxed);
            auto delay = backoff_.next();
            std::string why = gps_cli::listen_refusal(s_.host + ":" + std::to_string(s_.port),
                                                      gps_cli::listen_reason(ec.value()),
                                                      "the recorder's source (listen:ADDR:PORT)");
            HOST_LOG(LOG_LEVEL_FAILURE, "recorder %s: %s; retry in %lld ms", rec_.id().c_str(), why.c_str(),
                     static_cast<long long>(delay.count()));
            rec_.set_state(SourceState::waiting);
            timer_.expires_after(delay);
            timer_.async_wait([self = shared_from_this(), this](std::error_code tec) {
                if (!tec) {
                    listen();
                }
            });
            return;
        }
        backoff_.reset();
        {
            // The lock ends with this block because the log line below calls endpoint(), which
            // takes the same non-recursive mutex. The port is read back from the socket: with port
            // 0 configured the system picks one, say 40123, and that is the number shown.
            std::lock_guard<std::mutex> lock(mu_);
            endpoint_ = s_.host + ":" + std::to_string(acceptor_.local_endpoint(ec).port());
        }
        HOST_LOG(LOG_LEVEL_PROGRESS, "recorder %s: waiting for a stream on %s", rec_.id().c_str(),
                 endpoint().c_str());
        rec_.set_state(SourceState::waiting);
        accept();
    }

    void accept()
    {
        // The new socket gets the recorder's strand as its executor, so its read handlers never
        // run beside the accept and timer handlers.
        acceptor_.async_accept(
            rec_.strand(), [self = shared_from_this(), this](std::error_code ec, asio::ip::tcp::socket sock) {
                if (stopped_ || ec == asio::error::operation_aborted) {
                    return;
                }
                if (ec) {
                    rec_.counters().accept_failures.fetch_add(1, std::memory_order_relaxed);
                    auto delay = accept_backoff_.next();
                    HOST_LOG(LOG_LEVEL_FAILURE, "recorder %s: accept failed: %s; accepting again in %lld ms",
                             rec_.id().c_str(), ec.message().c_str(), static_cast<long long>(delay.count()));
                    // The timer also serves the retry in listen(), but the two waits cannot
                    // overlap: accepting begins only once listening has succeeded.
                    timer_.expires_after(delay);
                    timer_.async_wait([self = shared_from_this(), this](std::error_code tec) {
                        if (!tec && !stopped_) {
                            accept();
                        }
                    });
                    return;
                }
                accept_backoff_.reset();
                {
                    peer_ = peer_text(sock);
                    // On a takeover the old stream is closed first, then the recorder is flushed
                    // and the line-end state reset, so that nothing left from the old stream's
                    // last bytes is joined to the first bytes of the new one.
                    if (stream_) {
                        HOST_LOG(LOG_LEVEL_PROGRESS, "recorder %s: a new stream from %s takes over",
                                 rec_.id().c_str(), peer_.c_str());
                        drop_stream();
                    } else {
                        HOST_LOG(LOG_LEVEL_PROGRESS, "recorder %s: stream from %s", rec_.id().c_str(),
                                 peer_.c_str());
                    }
                    rec_.flush();
                    crlf_.reset();
                    stream_ = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
                    rec_.counters().source_starts.fetch_add(1, std::memory_order_relaxed);
                    rec_.set_state(SourceState::running);
                    read(stream_);
                }
                // Accepts again at once, while the stream is still being read; without this a
                // reconnecting receiver could not take over.
                accept();
            });
    }

    // The handler keeps its own pointer to the socket it read from. After a takeover that pointer
    // differs from stream_, so a late completion of the old read returns before it touches buf_ or
    // closes the new stream. As the old socket object is still held, the new one cannot have the
    // same address.
    void read(const std::shared_ptr<asio::ip::tcp::socket> &stream)
    {
        stream->async_read_some(
            asio::buffer(buf_), [self = shared_from_this(), this, stream](std::error_code ec, size_t n) {
                if (stopped_ || stream != stream_) {
                    return;
                }
                if (ec) {
                    HOST_LOG(LOG_LEVEL_PROGRESS, "recorder %s: stream from %s ended: %s", rec_.id().c_str(),
                             peer_.c_str(), ec == asio::error::eof ? "closed" : ec.message().c_str());
                    // Only the stream ends here. The accept is still pending, so the source goes
                    // back to waiting without a timer or a new listen().
                    rec_.flush();
                    drop_stream();
                    rec_.set_state(SourceState::waiting);
                    return;
                }
                // A read may end anywhere, even between CR and LF, so the normaliser is a member
                // that lasts from one read to the next.
                crlf_.feed(rec_, buf_.data(), n);
                rec_.flush();
                // The next read starts only after the bytes are fed, since it writes into the same
                // buffer.
                read(stream);
            });
    }

    // Does nothing without a stream. Clearing stream_ also makes the cancelled read's handler see
    // a different pointer and return without logging an end.
    void drop_stream()
    {
        if (stream_) {
            std::error_code ignored;
            stream_->close(ignored);
            stream_.reset();
        }
    }

    // Not owned: the recorder must outlive the source and its pending handlers.
    Recorder &rec_;
    SourceSettings s_;
    asio::ip::address addr_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer timer_;
    Backoff backoff_;
    Backoff accept_backoff_;
    CrlfNormaliser crlf_;
    std::vector<char> buf_;
    std::shared_ptr<asio::ip::tcp::socket> stream_;
    // Kept as text for the log line at the stream's end, when the socket may no longer know its
    // peer.
    std::string peer_;
    // Never cleared, so a stopped source cannot be started again.
    bool stopped_ = false;
    mutable std::mutex mu_;
    // Empty until the port has been opened for the first time.
    std::string endpoint_;
};

} // namespace

// Shared ownership is required: the handlers call shared_from_this(), which throws if no
// shared_ptr owns the source.
std::shared_ptr<Source> make_tcp_listen_source(Recorder &rec, const SourceSettings &s)
{
    return std::make_shared<TcpListenSource>(rec, s);
}

} // namespace gps_host
