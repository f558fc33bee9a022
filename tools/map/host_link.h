// The link to the host, kept up: log in, subscribe (in commands that fit a package), read
// everything the host sends on this thread (and nothing else: the host never waits for gps-map),
// parse it on a second one, which folds each event into the fleet and hands it to the history;
// after a cut log in and subscribe again. The link's state goes to the pages as it changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_connection.h"
#include "event_source.h"
#include "fleet.h"
#include "history.h"
#include "link_state.h"
#include "page_feed.h"

namespace gps_map {

struct LinkConfig {
    std::string host = "127.0.0.1";
    std::string port = "8900";
    bool connect_given = false;
    std::string id = "GPS-HOST";
    bool id_given = false;
    std::vector<std::string> subscribe;
    std::string ctl_socket;
    double connect_timeout = 10.0;
};

// The host's status over its control socket: the link address, the local id and the recorders
// (added to cfg->subscribe).
bool host_status(const std::string &path, double timeout_s, LinkConfig *cfg, std::string *error);
void drop_repeated_ids(std::vector<std::string> *ids);

// Standard output's lines ({"listening":...}, {"link":...}), one at a time.
void out_line(const std::string &line);

class HostLink final : public EventSource {
  public:
    // given: the configuration as given, before the host's status was read; cfg: with it.
    HostLink(const LinkConfig &given, const LinkConfig &cfg, Fleet &fleet, LinkState &link, PageFeed &feed,
             History *history);

    void run() override; // until stop()
    void stop() override;
    uint64_t events_received() const override { return received_.load(std::memory_order_relaxed); }
    // The most bytes read and not yet parsed at once, over every link so far.
    size_t pipe_high_water() const override { return pipe_high_.load(); }

  private:
    std::chrono::milliseconds session(gps_client::ClientConnection &client);
    void set(const std::string &state, const std::string &reason, bool keep_reason = false);
    void on_event(const char *text, size_t len, bool broadcast);

    const LinkConfig given_;
    LinkConfig cfg_; // the link thread's own
    Fleet &fleet_;
    LinkState &link_;
    PageFeed &feed_;
    History *history_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> received_{0};
    std::atomic<size_t> pipe_high_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<gps_client::ClientConnection> current_;
};

} // namespace gps_map
