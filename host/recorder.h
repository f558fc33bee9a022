// One recorder: the platform's nvr_host record with its identifier, a source of receiver
// output, and the pushes that hand that output to the module in pieces; and the host's set of
// them, which a reload changes.
//
// Threads: everything a recorder does (its source's I/O, cutting, pushing) runs on its own
// strand, so its pieces reach the module one at a time and in stream order, whatever thread
// of the pool runs them. Different recorders push concurrently.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "counters.h"
#include "nvr_host.h"
#include "push_request.h"
#include "settings.h"

struct json_object;

namespace gps_host {

class Source;
using Strand = asio::strand<asio::io_context::executor_type>;

class Recorder {
  public:
    Recorder(asio::io_context &io, RecorderSettings settings, CounterRegistry &counters);
    // Only once stopped (or never started); its counters leave the registry.
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Starts the source. False with a reason when it cannot even begin (a bad listen address).
    bool start(std::string *error);
    // Stops the source and waits until no push is running; nothing is pushed afterwards.
    void stop();

    const std::string &id() const { return settings_.id; }
    const RecorderSettings &settings() const { return settings_; }
    std::string endpoint() const; // what a listening source bound, else empty
    RecorderCounters &counters() { return *counters_; }
    asio::io_context &io() { return io_; }
    Strand &strand() { return strand_; }

    // Strand only. Appends receiver output and pushes every whole piece; flush pushes what is
    // left as a shorter piece (a source calls it before it waits).
    void feed(const char *data, size_t len);
    void flush();
    void set_state(SourceState s) { counters_->state.store(static_cast<int>(s)); }

  private:
    void push_piece(const char *data, size_t len);
    size_t draw_piece_size();

    asio::io_context &io_;
    RecorderSettings settings_;
    std::shared_ptr<RecorderCounters> counters_;
    CounterRegistry &registry_;
    Strand strand_;
    std::unique_ptr<nvr_host> host_;
    std::shared_ptr<Source> source_;

    // Strand only.
    bool stopped_ = false;
    std::string pending_;
    size_t next_size_ = 0;
    std::mt19937_64 rng_;
    std::string piece_; // the piece's text and a NUL, as the push request addresses it
    RmcLineWatch rmc_watch_;
    std::shared_ptr<LatencyProbe::Recent> recent_rmc_;
    PushReply reply_;
};

// The host's running recorders, which a reload changes while the control socket reads them.
//
// Threads: the main thread starts, changes and stops them; any thread may describe them. The
// list is guarded by a mutex that is never held while a recorder starts or stops (those wait for
// the recorder's strand, on the I/O threads that may be waiting for the list).
class RecorderSet {
  public:
    // Each recorder runs on the context place gives it when it starts (io without one).
    using Place = std::function<asio::io_context &()>;
    RecorderSet(asio::io_context &io, CounterRegistry &counters, Place place = {})
        : place_(place ? std::move(place) : Place([&io]() -> asio::io_context & { return io; })),
          counters_(counters)
    {
    }
    ~RecorderSet() { stop_all(); }
    RecorderSet(const RecorderSet &) = delete;
    RecorderSet &operator=(const RecorderSet &) = delete;

    // Starts a recorder for each of the list, in order. False with the reason at the first that
    // cannot start; those started before it run until stop_all.
    bool start(const std::vector<RecorderSettings> &list, std::string *error);

    struct Change {
        std::vector<std::string> added, removed, restarted;
        std::vector<std::string> failed; // why a new or changed one could not start (then it is removed)
        size_t unchanged = 0;
    };
    // Makes the running recorders those of the list: a recorder no longer in it stops, a new one
    // starts, one whose settings changed restarts (with counters from 0); the others go on
    // untouched.
    Change apply(const std::vector<RecorderSettings> &list);
    void stop_all();

    // Adds a member per recorder: {"source", "endpoint" when it listens}.
    void describe(json_object *recorders) const;
    size_t size() const;
    // "2 recorders: 1 running, 1 waiting"
    std::string summary() const;

  private:
    Place place_;
    CounterRegistry &counters_;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Recorder>> recorders_; // under mu_, in the configured order
};

// The change in words: "recorders: NVR-3 added; NVR-1 removed; NVR-2 restarted; 4 unchanged".
std::string describe_change(const RecorderSet::Change &change);

} // namespace gps_host
