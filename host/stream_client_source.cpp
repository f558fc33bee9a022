/*
 * Drives one client connection in a cycle: connect() resolves and connects, read() hands each
 * piece to on_data() and reads again, and every error ends in failed(), which waits and calls
 * connect() once more. What ties the steps together is gen_, the number of the current attempt:
 * handlers carry the number they started with and return when it is no longer current. stop()
 * leaves the cycle for good.
 */
#include "stream_client_source.h"

#include "host_log.h"

namespace gps_host {

// The text behind what is not copied, only its pointer, so it must outlive the source, as a string
// literal does.
StreamClientSource::StreamClientSource(Recorder &rec, const SourceSettings &s, const char *what)
    : rec_(rec), s_(s), what_(what), resolver_(rec.strand()), socket_(rec.strand()), timer_(rec.strand()),
      backoff_(s.backoff_ms, s.backoff_max_ms), crlf_(s.crlf), buf_(4096)
{
}

// Succeeds even when the server cannot be reached; that shows later as a failure and a retry.
bool StreamClientSource::start(std::string *)
{
    connect();
    return true;
}

void StreamClientSource::stop()
{
    stopped_ = true;
    ++gen_;
    std::error_code ignored;
    resolver_.cancel();
    timer_.cancel();
    socket_.close(ignored);
}

void StreamClientSource::connect()
{
    if (stopped_) {
        return;
    }
    // For example, the first attempt gets 1, failed() raises the number to 2 and the next attempt
    // gets 3, so a late handler that carries 1 does nothing.
    unsigned gen = ++gen_;
    rec_.set_state(SourceState::waiting);
    resolver_.async_resolve(
        s_.host, std::to_string(s_.port),
        [self = shared_from_this(), this, gen](std::error_code ec,
                                               asio::ip::tcp::resolver::results_type results) {
            if (stopped_ || gen != gen_) {
                return;
            }
            if (ec) {
                failed("cannot resolve " + s_.host + ": " + ec.message());
                return;
            }
            asio::async_connect(
                socket_, results, [self, this, gen](std::error_code cec, const asio::ip::tcp::endpoint &) {
                    if (stopped_ || gen != gen_) {
                        return;
                    }
                    if (cec) {
                        failed("cannot connect: " + cec.message());
                        return;
                    }
                    std::error_code lec, rec;
                    // Both error codes are needed: if both calls fail they return default
                    // endpoints, which compare equal without any self-connection.
                    if (socket_.local_endpoint(lec) == socket_.remote_endpoint(rec) && !lec && !rec) {
                        // A connection to a free local port of the ephemeral range can meet itself
                        // (TCP simultaneous open): nobody is there.
                        failed("connected to itself: no server on the port");
                        return;
                    }
                    std::error_code ignored;
                    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
                    connected_ = true;
                    // Cleared for each connection, so that data from an earlier one does not count
                    // as success for this one.
                    got_data_ = false;
                    crlf_.reset();
                    rec_.counters().source_starts.fetch_add(1, std::memory_order_relaxed);
                    rec_.set_state(SourceState::running);
                    HOST_LOG(LOG_LEVEL_PROGRESS, "recorder %s: connected to %s %s:%u", rec_.id().c_str(),
                             what_, s_.host.c_str(), s_.port);
                    on_connected();
                    read(gen);
                });
        });
}

void StreamClientSource::read(unsigned gen)
{
    socket_.async_read_some(
        asio::buffer(buf_), [self = shared_from_this(), this, gen](std::error_code ec, size_t n) {
            if (stopped_ || gen != gen_) {
                return;
            }
            if (ec) {
                failed(ec == asio::error::eof ? std::string("the connection was closed") : ec.message());
                return;
            }
            got_data_ = true;
            on_data(buf_.data(), n);
            rec_.flush();
            read(gen);
        });
}

// The buffer only points into pending_write_, which must stay unchanged until the write completes:
// a derived source may have one write under way at a time.
void StreamClientSource::write(std::string text)
{
    pending_write_ = std::move(text);
    unsigned gen = gen_;
    asio::async_write(socket_, asio::buffer(pending_write_),
                      [self = shared_from_this(), this, gen](std::error_code ec, size_t) {
                          // A broken connection can fail the read and the write alike. The first
                          // to report raises gen_, so the second is ignored and only one retry is
                          // armed.
                          if (!stopped_ && gen == gen_ && ec) {
                              failed("write failed: " + ec.message());
                          }
                      });
}

void StreamClientSource::on_data(const char *data, size_t len)
{
    pass_on(data, len);
}

// Not virtual, so an override of on_data() can choose which bytes reach the recorder and still use
// the shared line-end handling.
void StreamClientSource::pass_on(const char *data, size_t len)
{
    crlf_.feed(rec_, data, len);
}

void StreamClientSource::failed(const std::string &why)
{
    // Comes before the close, so that the handlers the close cancels are already out of date when
    // they run.
    ++gen_;
    std::error_code ignored;
    socket_.close(ignored);
    rec_.flush();
    rec_.counters().source_failures.fetch_add(1, std::memory_order_relaxed);
    // A connection alone is not enough: a server that accepts and closes at once without sending a
    // byte does not restart the back-off.
    if (connected_ && got_data_) {
        backoff_.reset(); // it worked: try again soon
    }
    connected_ = false;
    auto delay = backoff_.next();
    HOST_LOG(LOG_LEVEL_FAILURE, "recorder %s: %s %s:%u: %s; retry in %lld ms", rec_.id().c_str(), what_,
             s_.host.c_str(), s_.port, why.c_str(), static_cast<long long>(delay.count()));
    rec_.set_state(SourceState::waiting);
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this(), this](std::error_code ec) {
        // Cancelling cannot recall a wait that has already expired, hence the check of stopped_ as
        // well.
        if (!ec && !stopped_) {
            connect();
        }
    });
}

} // namespace gps_host
