// Support for the host's tests: a module stand-in bound to MODULE_GPS that hands every event to
// a function of the test, an io_context running on a few threads, and a plain TCP peer.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "wait_until.h"

#include "msg_service.h"

namespace host_test {

// Binds itself to MODULE_GPS for its lifetime; every event goes to the function given.
class BoundModule {
  public:
    using Handler = std::function<void(mslink_t *, int, void *)>;
    explicit BoundModule(Handler h);
    ~BoundModule();
    BoundModule(const BoundModule &) = delete;
    BoundModule &operator=(const BoundModule &) = delete;
};

class IoThreads {
  public:
    explicit IoThreads(int n = 3);
    ~IoThreads();
    asio::io_context &io() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

using gps_test::wait_until;

// A blocking TCP peer of a link server.
class Peer {
  public:
    explicit Peer(uint16_t port);
    // With the socket's receive buffer set before it connects (so the kernel holds little of what
    // the host sends while the peer does not read).
    Peer(uint16_t port, int receive_buffer);
    uint16_t local_port() const;
    void write(const std::vector<uint8_t> &bytes);
    // Reads one whole package (framed by mp_frame_length); empty on EOF or after the timeout.
    std::vector<uint8_t> read_package(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the host closed the connection (EOF or reset) within the timeout, reading and
    // dropping whatever arrives before.
    bool closed_by_host(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    asio::io_context io_;
    asio::ip::tcp::socket sock_;
    std::vector<uint8_t> buf_;
    bool eof_ = false;
};

std::string temp_dir(); // a fresh private directory under /tmp
std::string read_file(const std::string &path); // "" when it cannot be read

} // namespace host_test
