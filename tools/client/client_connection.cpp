/*
 * Keeps one blocking TCP socket to a host and turns its byte stream into whole packages. A caller
 * connects first, then sends requests, then stays in a read loop that hands over each package
 * through a callback until the callback, the host or a bad head ends it. Sending takes a mutex and
 * reading does not, so one thread can send while another is blocked in a read. Shutting the socket
 * down from another thread is what ends such a read.
 */
#include "client_connection.h"

#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "mp_wire.h"

namespace gps_client {

uint16_t login_kind(const std::string &name)
{
    return name == "gps" ? LOGIN_GPS : name == "platform" ? LOGIN_PLATFORM : name == "device" ? LOGIN_DEVICE : 0;
}

std::vector<std::string> split_ids(const std::string &s)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

// Each round resolves the name again and tries its addresses in order. The deadline is looked at
// only after a whole round has failed, so a timeout of 0 still gives one attempt.
bool ClientConnection::connect(const std::string &host, const std::string &port, double timeout_s,
                               int rcvbuf, std::string *error)
{
    asio::ip::tcp::resolver resolver(io_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        std::error_code ec;
        auto results = resolver.resolve(host, port, ec);
        if (!ec) {
            // Stands as the error if the result list is empty; otherwise each attempt overwrites
            // it, so the message tells of the last address tried.
            ec = asio::error::host_not_found;
            for (const auto &entry : results) {
                std::error_code cec;
                sock_.close(cec);
                sock_.open(entry.endpoint().protocol(), cec);
                if (!cec && rcvbuf > 0) {
                    // Set between open and connect because TCP settles its window scaling during
                    // the handshake. If the option is refused, this address counts as failed.
                    sock_.set_option(asio::socket_base::receive_buffer_size(rcvbuf), cec);
                }
                if (!cec) {
                    sock_.connect(entry.endpoint(), cec);
                }
                ec = cec;
                if (!cec) {
                    break;
                }
            }
        }
        if (!ec) {
            std::error_code ignored;
            sock_.set_option(asio::ip::tcp::no_delay(true), ignored);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (error != nullptr) {
                *error = "cannot connect to " + host + ":" + port + ": " + ec.message();
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool ClientConnection::send(const std::vector<uint8_t> &bytes)
{
    if (bytes.empty()) {
        return false;
    }
    // Held for the whole write, which may take several system calls, so that the bytes of two
    // packages never mix.
    std::lock_guard<std::mutex> lock(send_mu_);
    std::error_code ec;
    asio::write(sock_, asio::buffer(bytes), ec);
    return !ec;
}

ClientConnection::End ClientConnection::read_packages(const std::function<bool(const Described &)> &on_package,
                                                     std::string *reason)
{
    return read_frames([&](const uint8_t *bytes, size_t len) { return on_package(describe_package(bytes, len)); },
                       reason);
}

// The frame pointer is good only during the callback, since the buffer is shifted and refilled
// afterwards. Bytes read past the package that stopped the loop are dropped with the local buffer.
ClientConnection::End ClientConnection::read_frames(const std::function<bool(const uint8_t *, size_t)> &on_frame,
                                                    std::string *reason)
{
    std::vector<uint8_t> rbuf(MP_MAX_PACKAGE_LEN * 2);
    size_t rlen = 0;
    for (;;) {
        size_t off = 0;
        for (;;) {
            long n = mp_frame_length(rbuf.data() + off, rlen - off);
            if (n < 0) {
                if (reason != nullptr) {
                    *reason = "the stream is broken (invalid package head)";
                }
                return End::broken;
            }
            // Zero means too few bytes to tell the length; a length above what is left means the
            // package is still incomplete. Both need another read.
            if (n == 0 || static_cast<size_t>(n) > rlen - off) {
                break;
            }
            const uint8_t *frame = rbuf.data() + off;
            off += static_cast<size_t>(n);
            if (!on_frame(frame, static_cast<size_t>(n))) {
                return End::stopped;
            }
        }
        // Moves the incomplete rest to the front; the ranges may overlap, hence memmove. With 300
        // bytes holding packages of 120 and 150, off is 270 and 30 bytes stay.
        std::memmove(rbuf.data(), rbuf.data() + off, rlen - off);
        rlen -= off;
        std::error_code ec;
        size_t got = sock_.read_some(asio::buffer(rbuf.data() + rlen, rbuf.size() - rlen), ec);
        if (ec) {
            if (reason != nullptr) {
                *reason = ec == asio::error::eof ? std::string("closed by the host") : ec.message();
            }
            return End::closed;
        }
        rlen += got;
    }
}

size_t ClientConnection::read_some(uint8_t *buf, size_t len, std::string *reason)
{
    std::error_code ec;
    size_t got = sock_.read_some(asio::buffer(buf, len), ec);
    if (ec) {
        if (reason != nullptr) {
            *reason = ec == asio::error::eof ? std::string("closed by the host") : ec.message();
        }
        return 0;
    }
    return got;
}

// Does not take send_mu_, so it need not wait for a send in progress. The descriptor stays open
// and still belongs to sock_.
void ClientConnection::shutdown()
{
    // The descriptor itself, so that a read blocked in another thread returns.
    ::shutdown(sock_.native_handle(), SHUT_RDWR);
}

} // namespace gps_client
