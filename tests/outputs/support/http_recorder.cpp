/*
 * Runs a real loopback HTTP server for the upload tests and keeps a copy of each POST it gets. The
 * constructor binds a port and hands the server to a thread; handlers then record requests under
 * one mutex and signal a condition variable, on which waiting tests and unanswered handlers both
 * sleep. Readers get copies, taken under the same mutex. A separate type holds a bound socket that
 * never listens, for tests that need connections refused.
 */
#include "http_recorder.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace gps_test {

namespace {

bool iequals(const std::string &a, const std::string &b)
{
    // Sizes are compared first because this form of std::equal reads as many characters of b as a
    // has. The casts matter too: tolower is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::string RecordedRequest::header(const std::string &name) const
{
    for (const auto &[key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return "";
}

struct HttpRecorder::Impl {
    Reply reply;
    httplib::Server server;
    std::thread thread;
    int port = 0;

    // Guards requests, refuse and stopping. The reply and port are set before the server thread
    // starts and not changed after, so they are read without it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> requests;
    std::function<bool(const RecordedRequest &)> refuse;
    bool stopping = false;

    void handle(const httplib::Request &req, httplib::Response &res)
    {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.headers.insert(req.headers.begin(), req.headers.end());
        rec.body = req.body;
        for (const auto &[key, value] : req.params) {
            // emplace keeps the first value when a form name is repeated.
            rec.form.emplace(key, value);
        }
        rec.remote_port = req.remote_port;
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate runs with the mutex held, so it must not call back into the recorder
        // (requests(), say), which would deadlock. An empty function refuses nothing.
        rec.refused = refuse && refuse(rec);
        requests.push_back(std::move(rec));
        changed.notify_all();
        // The lock is still held, so back() is this handler's own request although rec was moved
        // from. A refusal takes precedence over the configured reply.
        if (requests.back().refused) {
            res.status = 503;
            res.set_content("refused", "text/plain");
            return;
        }
        switch (reply) {
        case Reply::ok:
            res.set_content("OK", "text/plain");
            break;
        case Reply::status_500:
            res.status = 500;
            res.set_content("error", "text/plain");
            break;
        case Reply::status_400:
            res.status = 400;
            res.set_content("bad request", "text/plain");
            break;
        case Reply::silent:
            // Waiting releases the mutex, so tests can still read the records, and other requests
            // can be recorded, while this one hangs.
            changed.wait(lock, [this] { return stopping; });
            break;
        case Reply::large_body:
            res.set_content(std::string(LARGE_BODY_LEN, 'x'), "text/plain");
            break;
        }
    }
};

HttpRecorder::HttpRecorder(Reply reply) : impl_(std::make_unique<Impl>())
{
    impl_->reply = reply;
    impl_->server.Post(".*", [impl = impl_.get()](const httplib::Request &req, httplib::Response &res) {
        impl->handle(req, res);
    });
    impl_->server.set_tcp_nodelay(true);
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    // Binding happens here rather than on the thread, so the port is known once the constructor
    // returns. Throwing before the thread exists also leaves no running thread to unwind.
    if (impl_->port <= 0) {
        throw std::runtime_error("HttpRecorder: cannot bind 127.0.0.1");
    }
    impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
}

HttpRecorder::~HttpRecorder()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Set under the mutex so that a silent handler cannot check the flag, miss the
        // notification and then sleep on. Without this release the join below would wait for that
        // handler.
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    impl_->thread.join();
}

int HttpRecorder::port() const
{
    return impl_->port;
}

std::string HttpRecorder::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/GPS/jsp/";
}

void HttpRecorder::refuse_while(std::function<bool(const RecordedRequest &)> pred)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->refuse = std::move(pred);
}

std::vector<RecordedRequest> HttpRecorder::requests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

std::size_t HttpRecorder::request_count() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests.size();
}

bool HttpRecorder::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    // Refused requests count as well. A request is counted when recorded, so the client may not
    // have its answer yet when this returns; false means the timeout passed first.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

#if defined(_WIN32)
// Winsock is started by httplib's own initialiser.
using socket_t = SOCKET;
constexpr socket_t NO_SOCKET = INVALID_SOCKET;
void close_socket(socket_t fd)
{
    ::closesocket(fd);
}
#else
using socket_t = int;
constexpr socket_t NO_SOCKET = -1;
void close_socket(socket_t fd)
{
    ::close(fd);
}
#endif

ClosedPort::ClosedPort()
{
    const socket_t fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd == NO_SOCKET) {
        throw std::runtime_error("ClosedPort: socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname then writes the chosen one back into
    // addr.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        // A constructor that throws gets no destructor call, so the socket has to be closed here.
        close_socket(fd);
        throw std::runtime_error("ClosedPort: bind");
    }
    socket_ = static_cast<std::uintptr_t>(fd);
    port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort()
{
    close_socket(static_cast<socket_t>(socket_));
}

} // namespace gps_test
