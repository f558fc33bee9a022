// The pages watching the map: each gets every message published after it joined, through a
// queue of its own. A page that lets its queue fill (it does not read) is dropped; its browser
// then reconnects and starts over from a snapshot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace gps_map {

class Hub {
  public:
    struct Watcher;
    using Handle = std::shared_ptr<Watcher>;

    struct Counters {
        uint64_t joined = 0;
        uint64_t refused = 0; // joins beyond max_watchers
        uint64_t dropped = 0; // watchers whose queue was full
        uint64_t published = 0;
        size_t watching = 0;
    };

    Hub(size_t max_watchers, size_t max_queued) : max_watchers_(max_watchers), max_queued_(max_queued) {}

    // first: the watcher's first message (its snapshot), queued before anything published later.
    // nullptr when max_watchers watch already, or the hub has stopped.
    Handle join(const std::string &first);
    void leave(const Handle &w);

    // Returns how many watchers were dropped for a full queue.
    size_t publish(const std::string &message);

    // Waits up to timeout for messages. *ended: the hub stopped or the watcher was dropped; what
    // is returned then is still to be sent.
    std::vector<std::string> next(const Handle &w, std::chrono::milliseconds timeout, bool *ended);

    void stop(); // ends every watcher's wait
    Counters counters() const;

  private:
    const size_t max_watchers_;
    const size_t max_queued_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::list<Handle> watchers_;
    bool stopped_ = false;
    Counters counters_;
};

struct Hub::Watcher {
    std::deque<std::string> queue; // under the hub's mutex
    bool dropped = false;
};

} // namespace gps_map
