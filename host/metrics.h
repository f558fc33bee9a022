// /metrics in the Prometheus text format (version 0.0.4), served over HTTP by cpp-httplib on
// its own threads: the host's counters (with recorder, kind and reason labels), the module's
// counters from its "get_gps_stats" reply, and process figures read from /proc.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "counters.h"

namespace httplib {
class Server;
}

namespace gps_host {

// The text of one scrape. module_stats is the module's reply to get_gps_stats (a flat JSON
// object, {"ret":0,...} with integer members), or "" when the module gave none: each integer
// member but "ret" becomes gps_module_<member>, a gauge when its name is listed in
// module_gauge_members(), else a counter.
std::string render_metrics(const CounterRegistry &counters, const std::string &module_stats);
// The module's members that are levels rather than counts.
bool is_module_gauge_member(const std::string &member);

class MetricsServer {
  public:
    using ModuleStatsFn = std::function<std::string()>;

    MetricsServer(const CounterRegistry &counters, ModuleStatsFn module_stats);
    ~MetricsServer();
    MetricsServer(const MetricsServer &) = delete;
    MetricsServer &operator=(const MetricsServer &) = delete;

    // Binds (port 0 picks one) and starts serving. A port another socket is bound to is refused,
    // even when that socket allows sharing it (cpp-httplib's own default is SO_REUSEPORT, with
    // which two servers split the requests of one port).
    bool start(const std::string &address, uint16_t port, std::string *error);
    void stop();
    uint16_t port() const { return port_; }
    uint64_t scrapes() const { return scrapes_.load(std::memory_order_relaxed); }

  private:
    const CounterRegistry &counters_;
    ModuleStatsFn module_stats_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    uint16_t port_ = 0;
    std::atomic<uint64_t> scrapes_{0};
};

} // namespace gps_host
