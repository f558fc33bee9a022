// One backend of the publisher: its spool, its client and the messages between the two.
//
// Every message taken is written to the spool before the client sees it, and a record leaves the
// spool only once the broker has confirmed every message in it (or refused one for good). The
// records are sent in the order they were made, oldest first; up to a window of messages is in
// flight. A message that fails (time-out, refusal that may pass, lost connection) is sent again,
// in its place in the order, after a back-off (1 s doubling to 60 s) and once nothing else is in
// flight, so a broker that comes back gets every device's messages in the order they were made.
// After a restart, what the spool holds is sent again first (delivery is at least once: what the
// broker had confirmed in the last moments before a stop may come twice).
//
// Used by the publisher thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "gps_latency_histogram.h"
#include "gps_log_gate.h"
#include "gps_publish_client.h"
#include "gps_spool.h"
#include "gps_stats.h"

// Messages handed to a client and not yet confirmed, at most.
constexpr std::size_t GPS_PUBLISH_WINDOW = 16384;

using gps_publish_client_factory =
    std::function<std::unique_ptr<gps_publish_client>(std::function<void()> wake, std::string *why)>;

class gps_publish_lane {
  public:
    using clock = std::chrono::steady_clock;

    // wake is handed to the clients: they call it when reports wait.
    gps_publish_lane(gps_backend backend, std::function<void()> wake);
    ~gps_publish_lane();
    gps_publish_lane(const gps_publish_lane &) = delete;
    gps_publish_lane &operator=(const gps_publish_lane &) = delete;

    // Opens the spool in dir and takes in what an earlier run left there.
    void open(const std::string &dir);
    // A client from now on made by factory: what the old one had in flight is sent again by the
    // new one. events: whether patrol events are published by this backend.
    void configure(gps_publish_client_factory factory, bool events);
    bool takes_events() const { return events_; }

    // Spools messages (in the order given); made is the clock for the spool's age.
    void take(std::vector<gps_publish_message> &messages, int64_t made);
    // Collects the client's reports, removes what is confirmed from the spool, sends more.
    void turn();
    // When the lane needs a turn even without news (a back-off that ends).
    clock::time_point next_turn() const;
    // Gives the client drain_ms to finish what is in flight, then stops it and closes the spool.
    void stop(int drain_ms);
    // Nothing spooled and nothing in flight.
    bool drained() const { return spool_.empty() && in_flight_ == 0; }

  private:
    enum class state : uint8_t { unsent, in_flight, done };
    struct message {
        gps_publish_message m;
        state s;
    };
    struct record {
        uint64_t spool_id;
        std::vector<message> messages;
        std::size_t next = 0; // messages before it are not unsent
        std::size_t left;     // messages not done
    };

    void make_client();
    void stop_client(int drain_ms);
    void apply(const gps_publish_report &report, bool replacing);
    void pause();
    void send();
    bool send_record(record &r);
    bool load_next();
    void pop_done();
    void publish_gauges();
    void log_failure(const gps_publish_report &report);

    const gps_backend backend_;
    const char *const name_;
    std::function<void()> wake_;
    gps_spool spool_;
    gps_publish_client_factory factory_;
    std::unique_ptr<gps_publish_client> client_;
    bool events_ = false;

    std::deque<record> records_;   // the spool's oldest records, in its order
    std::size_t first_unsent_ = 0; // records before it have no unsent message
    std::size_t open_messages_ = 0; // in records_, not done
    uint64_t next_spool_id_ = 0;   // the spool's first record not in records_
    std::unordered_map<uint64_t, std::pair<record *, std::size_t>> by_seq_;
    uint64_t seq_ = 0;
    std::size_t in_flight_ = 0;

    bool paused_ = false;
    clock::time_point retry_at_{};
    long backoff_ms_ = 0;
    clock::time_point client_retry_at_{};

    gps_latency_histogram latency_;
    std::vector<gps_publish_report> reports_;
    gps_log_gate failure_log_{std::chrono::seconds(1)};
    gps_log_gate client_log_{std::chrono::seconds(1)};
    uint64_t failures_held_ = 0;
};
