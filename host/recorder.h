// One recorder: the platform's nvr_host record with its identifier, a source of receiver
// output, and the pushes that hand that output to the module in pieces.
//
// Threads: everything a recorder does (its source's I/O, cutting, pushing) runs on its own
// strand, so its pieces reach the module one at a time and in stream order, whatever thread
// of the pool runs them. Different recorders push concurrently.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <random>
#include <string>

#include "counters.h"
#include "nvr_host.h"
#include "push_request.h"
#include "settings.h"

namespace gps_host {

class Source;
using Strand = asio::strand<asio::io_context::executor_type>;

class Recorder {
  public:
    Recorder(asio::io_context &io, RecorderSettings settings, CounterRegistry &counters);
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

} // namespace gps_host
