// The host's running recorders, which a reload changes while the control socket reads them.
//
// Threads: the main thread starts, changes and stops them; any thread may describe them. The
// list is guarded by a mutex that is never held while a recorder starts or stops (those wait for
// the recorder's strand, on the I/O threads that may be waiting for the list).
#pragma once

#include <asio.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "counters.h"
#include "recorder.h"
#include "settings.h"

struct json_object;

namespace gps_host {

class RecorderSet {
  public:
    RecorderSet(asio::io_context &io, CounterRegistry &counters) : io_(io), counters_(counters) {}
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
    asio::io_context &io_;
    CounterRegistry &counters_;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Recorder>> recorders_; // under mu_, in the configured order
};

// The change in words: "recorders: NVR-3 added; NVR-1 removed; NVR-2 restarted; 4 unchanged".
std::string describe_change(const RecorderSet::Change &change);

} // namespace gps_host
