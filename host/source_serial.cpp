// A serial device (a receiver on a UART or USB serial port, or a pty in tests), set to raw
// mode at the configured speed with termios.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_log.h"
#include "source.h"

namespace gps_host {
namespace {

// Reads a serial device into a recorder and reopens it after failures. start() maps the baud rate
// to its termios constant, and open_device() opens and configures the line, then hands the
// descriptor to asio. From there read() re-arms itself after each chunk until an error leads to
// failed(), which closes the port and sets the timer for the next open_device(). gen_ ties each
// read to the opening it belongs to, so late completions are ignored.
bool baud_constant(unsigned baud, speed_t *out)
{
    static const struct {
        unsigned baud;
        speed_t constant;
    } table[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
                 {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
                 {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto &e : table) {
        if (e.baud == baud) {
            *out = e.constant;
            return true;
        }
    }
    return false;
}

class SerialSource final : public Source {
  public:
    SerialSource(Recorder &rec, const SourceSettings &s)
        : rec_(rec), s_(s), port_(rec.strand()), timer_(rec.strand()),
          backoff_(s.backoff_ms, s.backoff_max_ms), crlf_(s.crlf), buf_(4096)
    {
    }

    bool start(std::string *error) override
    {
        // Only a rate missing from the table fails the start; a device that is absent is retried
        // later.
        if (!baud_constant(s_.baud, &speed_)) {
            *error = "recorder " + rec_.id() + ": unsupported baud rate " + std::to_string(s_.baud);
            return false;
        }
        open_device();
        return true;
    }

    void stop() override
    {
        stopped_ = true;
        // Makes the completion of a pending read stale, so the close below is not reported as a
        // failure.
        ++gen_;
        timer_.cancel();
        std::error_code ignored;
        port_.close(ignored);
    }

  private:
    void open_device()
    {
        if (stopped_) {
            return;
        }
        // O_NOCTTY keeps the device from becoming the process's controlling terminal, O_NONBLOCK
        // keeps open() from waiting for a carrier, and O_CLOEXEC keeps the descriptor out of
        // executed programs.
        int fd = ::open(s_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            failed(std::string("cannot open: ") + std::strerror(errno));
            return;
        }
        termios tio{};
        if (::tcgetattr(fd, &tio) != 0) {
            // Saved first because close() may overwrite errno.
            int e = errno;
            ::close(fd);
            failed(std::string("not a terminal: ") + std::strerror(e));
            return;
        }
        ::cfmakeraw(&tio);
        // CLOCAL ignores the modem status lines, which many receivers do not drive, and CREAD
        // enables reception.
        tio.c_cflag |= CLOCAL | CREAD;
        // Together with the 8 data bits from cfmakeraw() this gives 8N1 without hardware flow
        // control.
        tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | CSTOPB | PARENB);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        ::cfsetispeed(&tio, speed_);
        ::cfsetospeed(&tio, speed_);
        if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
            int e = errno;
            ::close(fd);
            failed(std::string("cannot set the line: ") + std::strerror(e));
            return;
        }
        std::error_code ec;
        // On success port_ owns the descriptor and closes it; on failure it is still ours to
        // close.
        port_.assign(fd, ec);
        if (ec) {
            ::close(fd);
            failed("cannot watch the device: " + ec.message());
            return;
        }
        got_data_ = false;
        crlf_.reset();
        rec_.counters().source_starts.fetch_add(1, std::memory_order_relaxed);
        rec_.set_state(SourceState::running);
        HOST_LOG(LOG_LEVEL_PROGRESS, "recorder %s: reading %s at %u baud", rec_.id().c_str(), s_.path.c_str(),
                 s_.baud);
        read(++gen_);
    }

    void read(unsigned gen)
    {
        port_.async_read_some(
            asio::buffer(buf_), [self = shared_from_this(), this, gen](std::error_code ec, size_t n) {
                // Must come before the error test: a read cut off by failed() or stop() completes
                // with an error that has already been dealt with.
                if (stopped_ || gen != gen_) {
                    return;
                }
                if (ec) {
                    failed(ec == asio::error::eof ? std::string("the device was closed") : ec.message());
                    return;
                }
                got_data_ = true;
                crlf_.feed(rec_, buf_.data(), n);
                rec_.flush();
                // Started only after the chunk has been fed, as every read fills the same buf_.
                read(gen);
            });
    }

    void failed(const std::string &why)
    {
        ++gen_;
        std::error_code ignored;
        // Also reached before a descriptor was assigned, when there is nothing to close; the error
        // is ignored for that reason.
        port_.close(ignored);
        rec_.flush();
        rec_.counters().source_failures.fetch_add(1, std::memory_order_relaxed);
        // Only received data restarts the back-off. A device that opens but fails before sending
        // anything carries on with the delays where they were.
        if (got_data_) {
            backoff_.reset();
            got_data_ = false;
        }
        auto delay = backoff_.next();
        HOST_LOG(LOG_LEVEL_FAILURE, "recorder %s: serial %s: %s; retry in %lld ms", rec_.id().c_str(),
                 s_.path.c_str(), why.c_str(), static_cast<long long>(delay.count()));
        rec_.set_state(SourceState::waiting);
        timer_.expires_after(delay);
        timer_.async_wait([self = shared_from_this(), this](std::error_code ec) {
            if (!ec && !stopped_) {
                open_device();
            }
        });
    }

    Recorder &rec_;
    SourceSettings s_;
    asio::posix::stream_descriptor port_;
    asio::steady_timer timer_;
    Backoff backoff_;
    CrlfNormaliser crlf_;
    std::vector<char> buf_;
    // A placeholder until start() stores the constant for the configured rate.
    speed_t speed_ = B4800;
    unsigned gen_ = 0;
    bool stopped_ = false;
    bool got_data_ = false;
};

} // namespace

std::shared_ptr<Source> make_serial_source(Recorder &rec, const SourceSettings &s)
{
    return std::make_shared<SerialSource>(rec, s);
}

} // namespace gps_host
