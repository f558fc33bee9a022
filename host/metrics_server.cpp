#include "metrics_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "gps_cli.h"
#include "host_log.h"
#include "http_listen.h"
#include "metrics.h"

namespace gps_host {

namespace {

using Clock = std::chrono::steady_clock;

std::string address_text(const sockaddr_storage &a, int *port)
{
    char text[INET6_ADDRSTRLEN] = "?";
    *port = 0;
    if (a.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        *port = ntohs(in->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        *port = ntohs(in6->sin6_port);
    }
    return text;
}

std::string peer_text(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    int port = 0;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        return "a peer that left";
    }
    const std::string address = address_text(a, &port);
    return address + ":" + std::to_string(port);
}

// cpp-httplib's view of one connection, with deadlines over the whole request and the whole
// answer (its own stream times each read alone, so a byte every few seconds would hold a
// connection for ever). Reads are buffered: the request parser reads its lines a byte at a time.
class DeadlineStream : public httplib::Stream {
  public:
    enum class Expired { no, idle, reading, writing };

    DeadlineStream(int fd, const MetricsLimits &limits)
        : fd_(fd), limits_(limits), read_deadline_(Clock::now() + limits.idle_timeout)
    {
    }

    Expired expired() const { return expired_; }

    bool is_readable() const override { return used_ < filled_ || wait(POLLIN, read_deadline_); }
    bool is_writable() const override { return wait(POLLOUT, write_deadline()); }

    ssize_t read(char *ptr, size_t size) override
    {
        while (used_ == filled_) {
            if (!wait(POLLIN, read_deadline_)) {
                expire(got_any_ ? Expired::reading : Expired::idle);
                return -1;
            }
            ssize_t n = ::recv(fd_, buf_, sizeof(buf_), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            }
            if (n <= 0) {
                return n;
            }
            if (!got_any_) {
                got_any_ = true;
                read_deadline_ = Clock::now() + limits_.read_timeout;
            }
            used_ = 0;
            filled_ = static_cast<size_t>(n);
        }
        size_t n = std::min(size, filled_ - used_);
        std::memcpy(ptr, buf_ + used_, n);
        used_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        size_t done = 0;
        while (done < size) {
            if (!wait(POLLOUT, write_deadline())) {
                expire(Expired::writing);
                return -1;
            }
            ssize_t n = ::send(fd_, ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return -1;
            }
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage a{};
        socklen_t len = sizeof(a);
        ip = ::getpeername(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? address_text(a, &port) : "";
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage a{};
        socklen_t len = sizeof(a);
        ip = ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0 ? address_text(a, &port) : "";
    }
    socket_t socket() const override { return fd_; }

  private:
    // The answer's deadline runs from its first write.
    Clock::time_point write_deadline() const
    {
        if (!writing_) {
            writing_ = true;
            write_deadline_ = Clock::now() + limits_.write_timeout;
        }
        return write_deadline_;
    }
    void expire(Expired what)
    {
        if (expired_ == Expired::no) {
            expired_ = what;
        }
    }
    // Until fd is ready for events or the deadline has passed.
    bool wait(short events, Clock::time_point deadline) const
    {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            pollfd p{fd_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (r > 0) {
                return true; // readable, writable, or closed: the read or write says which
            }
            if (r < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    int fd_;
    const MetricsLimits &limits_;
    Clock::time_point read_deadline_;
    mutable Clock::time_point write_deadline_{};
    mutable bool writing_ = false;
    bool got_any_ = false;
    Expired expired_ = Expired::no;
    char buf_[4096];
    size_t used_ = 0, filled_ = 0;
};

// Set on the accept thread while it runs a connection's task itself: the connection is refused.
thread_local bool t_refusing = false;

// cpp-httplib's task queue for the accepted connections: a connection is admitted while fewer
// than max are open and runs at once on an idle thread or a new one (never more than max
// threads); one beyond is handed back to the accept thread with t_refusing set, so the server
// closes it at once.
class AdmittingQueue : public httplib::TaskQueue {
  public:
    // admitted mirrors open_ for readers outside the queue, which lives only while the server
    // listens.
    AdmittingQueue(size_t max, std::atomic<size_t> &admitted) : max_(max), admitted_(admitted) {}

    void enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (open_ < max_ && !shutdown_) {
                admitted_.store(++open_, std::memory_order_relaxed);
                jobs_.push_back(std::move(fn));
                // Each waiting job has a waiting thread of its own, so none waits for another.
                if (jobs_.size() > idle_) {
                    threads_.emplace_back([this] { work(); });
                } else {
                    wake_.notify_one();
                }
                return;
            }
        }
        t_refusing = true;
        fn();
        t_refusing = false;
    }

    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(mu_);
            shutdown_ = true;
        }
        wake_.notify_all();
        for (auto &t : threads_) {
            t.join();
        }
    }

  private:
    void work()
    {
        pthread_setname_np(pthread_self(), "gps-metrics");
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
            --idle_;
            if (jobs_.empty()) {
                return;
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            admitted_.store(--open_, std::memory_order_relaxed);
        }
    }

    const size_t max_;
    std::atomic<size_t> &admitted_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t open_ = 0, idle_ = 0;
    bool shutdown_ = false;
};

} // namespace

class MetricsHttpServer : public httplib::Server {
  public:
    MetricsHttpServer(CounterRegistry &counters, const MetricsLimits &limits) : counters_(counters), limits_(limits)
    {
        new_task_queue = [this] { return new AdmittingQueue(limits_.max_connections, admitted_); };
    }

    // Connections admitted and not yet done with (their thread has not finished them).
    size_t admitted() const { return admitted_.load(std::memory_order_relaxed); }

    // The kernel's queue of connections not yet accepted, which cpp-httplib makes 5 long: a burst
    // beyond it would wait for the clients' SYN retries instead of being accepted and refused.
    // A waiting connection takes no descriptor of the process.
    bool set_backlog(int n) { return ::listen(svr_sock_, n) == 0; }

    // Shuts every open connection down, and every one admitted from now on.
    void end_connections()
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        for (int fd : open_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }

  private:
    bool process_and_close_socket(socket_t sock) override
    {
        HostCounters &h = counters_.host();
        if (t_refusing) {
            h.metrics_refused_limit.fetch_add(1, std::memory_order_relaxed);
            HOST_LOG(LOG_LEVEL_FAILURE, "metrics: %s refused: %zu connections open, the most allowed "
                     "(metrics_max_connections)", peer_text(sock).c_str(), limits_.max_connections);
            ::close(sock);
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) {
                ::close(sock);
                return false;
            }
            open_.insert(sock);
        }
        DeadlineStream stream(sock, limits_);
        bool closed = false;
        bool ok = process_request(stream, true, closed, nullptr);
        {
            std::lock_guard<std::mutex> lock(mu_);
            open_.erase(sock);
        }
        if (stream.expired() != DeadlineStream::Expired::no) {
            h.metrics_closed_timeout.fetch_add(1, std::memory_order_relaxed);
            const char *why = "no request within %lld ms of opening";
            long long ms = limits_.idle_timeout.count();
            if (stream.expired() == DeadlineStream::Expired::reading) {
                why = "request not complete within %lld ms of its first byte";
                ms = limits_.read_timeout.count();
            } else if (stream.expired() == DeadlineStream::Expired::writing) {
                why = "answer not taken within %lld ms";
                ms = limits_.write_timeout.count();
            }
            char text[96];
            std::snprintf(text, sizeof(text), why, ms);
            HOST_LOG(LOG_LEVEL_FAILURE, "metrics: connection from %s closed: %s", peer_text(sock).c_str(), text);
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    CounterRegistry &counters_;
    const MetricsLimits &limits_;
    std::atomic<size_t> admitted_{0};
    std::mutex mu_;
    std::set<int> open_;
    bool stopping_ = false;
};

MetricsServer::MetricsServer(CounterRegistry &counters, ModuleStatsFn module_stats, MetricsLimits limits)
    : counters_(counters), module_stats_(std::move(module_stats)), limits_(limits)
{
}

MetricsServer::~MetricsServer()
{
    stop();
}

bool MetricsServer::start(const std::string &address, uint16_t port, std::string *error)
{
    if (error == nullptr) {
        HOST_LOG(LOG_LEVEL_FAILURE, "error == NULL");
        return false;
    }
    server_ = std::make_unique<MetricsHttpServer>(counters_, limits_);
    // SO_REUSEADDR alone: a restart may bind at once, but a port another server listens on
    // (with or without SO_REUSEPORT) is refused.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // A scrape is a GET: a body is never needed.
    server_->set_payload_max_length(8192);
    server_->Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        counters_.host().metrics_scrapes.fetch_add(1, std::memory_order_relaxed);
        std::string stats = module_stats_ ? module_stats_() : std::string();
        res.set_content(render_metrics(counters_, stats), "text/plain; version=0.0.4; charset=utf-8");
    });
    server_->Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("gps-host: the metrics are at /metrics\n", "text/plain");
    });
    // bind_exclusive keeps SO_REUSEADDR alone too, and says why a bind failed.
    std::string why;
    int bound = gps_web::bind_exclusive(*server_, address, port, &why);
    if (bound <= 0) {
        *error = "metrics: " + gps_cli::listen_refusal(address + ":" + std::to_string(port), why,
                                                       "--metrics or the config member \"metrics\"");
        server_.reset();
        return false;
    }
    port_ = static_cast<uint16_t>(bound);
    if (!server_->set_backlog(SOMAXCONN)) {
        HOST_LOG(LOG_LEVEL_FAILURE, "metrics: listen(SOMAXCONN) failed: %s; the queue stays 5 long", std::strerror(errno));
    }
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "gps-metrics-acc");
        server_->listen_after_bind();
    });
    // stop() only ends a server that runs; wait until it does (a few milliseconds).
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    HOST_LOG(LOG_LEVEL_PROGRESS, "metrics: serving http://%s:%u/metrics (at most %zu connections)", address.c_str(),
             port_, limits_.max_connections);
    return true;
}

size_t MetricsServer::admitted_connections() const
{
    return server_ ? server_->admitted() : 0;
}

void MetricsServer::stop()
{
    if (server_) {
        server_->end_connections();
        server_->stop();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    server_.reset();
}

} // namespace gps_host
