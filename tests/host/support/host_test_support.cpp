/*
 * Gives the host tests a module side, I/O threads, a TCP client and temporary files. Events for
 * MODULE_GPS pass through one bound function to a handler kept in a global, so one BoundModule
 * should exist at a time: a second replaces the first's handler, and the end of either clears it.
 * Peer works with blocking calls under a deadline; its reads go through fill, which adds to a
 * buffer that read_package cuts packages from.
 */
#include "host_test_support.h"

#include <poll.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "mp_wire.h"

namespace host_test {

namespace {
std::mutex g_mu;
BoundModule::Handler g_handler;

void dispatch(mslink_t *link, int ev, void *arg)
{
    BoundModule::Handler h;
    {
        // Copied under the lock and called outside it, so handlers can run on several threads at
        // once.
        std::lock_guard<std::mutex> lock(g_mu);
        h = g_handler;
    }
    if (h) {
        h(link, ev, arg);
    }
}
} // namespace

BoundModule::BoundModule(Handler h)
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_handler = std::move(h);
    }
    // Bound after the handler is stored, so the first event already finds it.
    ms_bind_client_event(MODULE_GPS, dispatch);
}

BoundModule::~BoundModule()
{
    ms_bind_client_event(MODULE_GPS, nullptr);
    std::lock_guard<std::mutex> lock(g_mu);
    g_handler = nullptr;
}

// The work guard keeps run() from returning while there is nothing to do.
IoThreads::IoThreads(int n) : work_(asio::make_work_guard(io_))
{
    for (int i = 0; i < n; ++i) {
        threads_.emplace_back([this] { io_.run(); });
    }
}

IoThreads::~IoThreads()
{
    work_.reset();
    io_.stop();
    for (auto &t : threads_) {
        t.join();
    }
}

Peer::Peer(uint16_t port) : sock_(io_)
{
    sock_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

Peer::Peer(uint16_t port, int receive_buffer) : sock_(io_)
{
    sock_.open(asio::ip::tcp::v4());
    // Set before connecting, because TCP settles its window scale during the handshake.
    sock_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    sock_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

uint16_t Peer::local_port() const
{
    return sock_.local_endpoint().port();
}

void Peer::write(const std::vector<uint8_t> &bytes)
{
    asio::write(sock_, asio::buffer(bytes));
}

bool Peer::fill(std::chrono::steady_clock::time_point deadline)
{
    if (eof_) {
        return false;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd p{sock_.native_handle(), POLLIN, 0};
    // A timeout and a failed poll both give false and leave eof_ unset; only a failed read marks
    // the end.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    uint8_t tmp[65536];
    std::error_code ec;
    size_t n = sock_.read_some(asio::buffer(tmp), ec);
    if (ec) {
        eof_ = true;
        return false;
    }
    buf_.insert(buf_.end(), tmp, tmp + n);
    return true;
}

std::vector<uint8_t> Peer::read_package(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        long n = mp_frame_length(buf_.data(), buf_.size());
        // A length above what is buffered means more must be read; a negative one gives up. Bytes
        // after the package stay for the next call.
        if (n > 0 && static_cast<size_t>(n) <= buf_.size()) {
            std::vector<uint8_t> pkg(buf_.begin(), buf_.begin() + n);
            buf_.erase(buf_.begin(), buf_.begin() + n);
            return pkg;
        }
        if (n < 0 || !fill(deadline)) {
            return {};
        }
    }
}

bool Peer::closed_by_host(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && fill(deadline)) {
        // Data that still arrives is thrown away, including packages not yet read.
        buf_.clear();
    }
    return eof_;
}

void Peer::close()
{
    std::error_code ignored;
    sock_.close(ignored);
}

namespace {
// Every folder made for a test goes when the test program ends.
struct TempDirs {
    std::mutex mu;
    std::vector<std::string> dirs;
    ~TempDirs()
    {
        for (const auto &d : dirs) {
            std::error_code ignored;
            std::filesystem::remove_all(d, ignored);
        }
    }
};
TempDirs g_temp_dirs;
} // namespace

std::string temp_dir()
{
    // mkdtemp writes the name over the X's, so this must be an array and not a literal.
    char tmpl[] = "/tmp/gps-host-test-XXXXXX";
    char *d = mkdtemp(tmpl);
    if (d == nullptr) {
        return std::string();
    }
    std::lock_guard<std::mutex> lock(g_temp_dirs.mu);
    g_temp_dirs.dirs.emplace_back(d);
    return d;
}

std::string read_file(const std::string &path)
{
    // A file that can't be opened reads as "", like an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace host_test
