// The /metrics endpoint: cpp-httplib's request handling on connections this class admits and
// times. At most max_connections are open at once, each on a thread of its own (made when
// needed, kept for the next), so a slow client holds only its own; one beyond is closed at once
// and counted (metrics_refused_limit). A connection must bring its request's first byte within
// idle_timeout of its opening and the rest within read_timeout of that byte, and take the answer
// within write_timeout; otherwise it is closed and counted (metrics_closed_timeout). Each
// connection carries one request (the answer says "Connection: close"). The bound is part of the
// host's descriptor budget: the links' cap leaves room for it (fit_links_to_fd_limit).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "counters.h"

namespace gps_host {

struct MetricsLimits {
    size_t max_connections = 64;
    std::chrono::milliseconds idle_timeout{5000};  // opening to the request's first byte
    std::chrono::milliseconds read_timeout{5000};  // first byte to the request's end
    std::chrono::milliseconds write_timeout{5000}; // the whole answer
};

class MetricsHttpServer;

class MetricsServer {
  public:
    using ModuleStatsFn = std::function<std::string()>;

    MetricsServer(CounterRegistry &counters, ModuleStatsFn module_stats, MetricsLimits limits = {});
    ~MetricsServer();
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // Binds (port 0 picks one) and starts serving. A port another socket is bound to is refused,
    // even when that socket allows sharing it (cpp-httplib's own default is SO_REUSEPORT, with
    // which two servers split the requests of one port).
    bool start(const std::string &address, uint16_t port, std::string *error);
    // Ends the open connections at once and waits for their threads.
    void stop();
    uint16_t port() const { return port_; }
    // Connections admitted whose thread has not finished with them yet (for tests).
    size_t admitted_connections() const;

  private:
    CounterRegistry &counters_;
    ModuleStatsFn module_stats_;
    MetricsLimits limits_;
    std::unique_ptr<MetricsHttpServer> server_;
    std::thread thread_;
    uint16_t port_ = 0;
};

} // namespace gps_host
