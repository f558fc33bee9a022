// Counters an operator reads through the control socket: per recorder what was pushed, per link
// what was sent by kind, and the refusals and drops the host sees. Counters are atomics written
// on the I/O threads; the registry's lists are guarded by its mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "latency_probe.h"

struct json_object;

namespace gps_host {

// Kinds of packages a link is sent, told apart by code and, for send responses, by the head
// values the module uses for platform fixes (130/1) and position-data events (130/2).
enum class SentKind : int {
    login_accept,
    login_reject,
    send_response,
    platform_fix,
    position_event,
    command_reply,
    broadcast,
    other,
    count_
};
const char *sent_kind_name(SentKind kind);
SentKind classify_package(const uint8_t *bytes, size_t len);

// The sending threads count what they queue (sent), the link's I/O thread what it reads and
// writes: each group on cache lines of its own, so neither side's counting moves the other's line.
struct LinkCounters {
    uint64_t id = 0;
    std::string peer;
    alignas(64) std::array<std::atomic<uint64_t>, static_cast<size_t>(SentKind::count_)> sent{};
    std::atomic<uint64_t> queued_bytes{0}; // set by each send, and by the I/O thread once per write
    alignas(64) std::atomic<uint64_t> bytes_sent{0};
    std::atomic<uint64_t> packages_read{0};
    std::atomic<uint64_t> bytes_read{0};
    std::atomic<uint64_t> read_buffer_bytes{0}; // the read buffer's size now
};

enum class SourceState : int { starting, running, waiting, finished, stopped };
const char *source_state_name(SourceState s);

struct RecorderCounters {
    std::string id;
    std::string source;
    std::atomic<uint64_t> bytes_pushed{0};
    std::atomic<uint64_t> pieces_pushed{0};
    std::atomic<uint64_t> source_starts{0};
    std::atomic<uint64_t> source_failures{0};
    std::atomic<uint64_t> accept_failures{0}; // a listening source's accept loop
    std::atomic<int> state{static_cast<int>(SourceState::starting)};
};

struct HostCounters {
    std::atomic<uint64_t> links_accepted{0};
    std::atomic<uint64_t> links_closed_by_peer{0};
    std::atomic<uint64_t> links_closed_overflow{0};    // the queue would pass its hard bound
    std::atomic<uint64_t> links_closed_not_reading{0}; // over its bound, nothing read for the stall timeout
    std::atomic<uint64_t> links_closed_budget{0};      // over its bound, the host's budget spent
    std::atomic<uint64_t> links_closed_keepalive{0};   // the peer's machine stopped answering
    std::atomic<uint64_t> links_closed_garbage{0};
    std::atomic<uint64_t> links_closed_invalid_package{0};
    std::atomic<uint64_t> links_closed_error{0};
    std::atomic<uint64_t> links_closed_package_timeout{0};
    std::atomic<uint64_t> links_closed_login_timeout{0};
    std::atomic<uint64_t> links_refused_limit{0}; // beyond the connection cap: closed at once
    std::atomic<uint64_t> links_accept_failures{0};
    std::atomic<uint64_t> ctl_accept_failures{0};
    std::atomic<uint64_t> sends_refused{0};
    std::atomic<uint64_t> send_packages_dropped{0}; // queued, not written when their link closed
    std::atomic<uint64_t> send_bytes_dropped{0};
    std::atomic<uint64_t> packages_read{0};
    std::atomic<uint64_t> commands{0};
    std::array<std::atomic<uint64_t>, static_cast<size_t>(SentKind::count_)> sent{};
    // The metrics endpoint: requests answered, connections beyond its bound closed at once,
    // connections closed because the request or the answer took too long.
    std::atomic<uint64_t> metrics_scrapes{0};
    std::atomic<uint64_t> metrics_refused_limit{0};
    std::atomic<uint64_t> metrics_closed_timeout{0};
};

class CounterRegistry {
  public:
    HostCounters &host() { return host_; }
    const HostCounters &host() const { return host_; }
    LatencyProbe &latency() { return latency_; }
    const LatencyProbe &latency() const { return latency_; }
    std::shared_ptr<LinkCounters> add_link(const std::string &peer);
    void remove_link(const std::shared_ptr<LinkCounters> &link);
    std::shared_ptr<RecorderCounters> add_recorder(const std::string &id, const std::string &source);

    // Calls the functions for every recorder and every open link, under the registry's lock.
    void visit(const std::function<void(const RecorderCounters &)> &recorder,
               const std::function<void(const LinkCounters &)> &link) const;

    // A JSON object with every counter ("host", "recorders", "links"); the caller releases it.
    json_object *to_json() const;
    // Its parts: the host's counters, and the recorders' array.
    json_object *host_json() const;
    json_object *recorders_json() const;

  private:
    HostCounters host_;
    LatencyProbe latency_;
    mutable std::mutex mu_;
    uint64_t next_link_id_ = 1;
    std::list<std::shared_ptr<LinkCounters>> links_;
    std::list<std::shared_ptr<RecorderCounters>> recorders_;
};

} // namespace gps_host
