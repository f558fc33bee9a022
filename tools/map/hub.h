// The pages watching the map: each gets every message published after it joined, through a
// queue of its own. A message is shared by every queue (one text, however many pages). A page
// that lets its queue grow past its bound (it does not read) is dropped; its browser then
// reconnects and starts over from a snapshot.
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

using Message = std::shared_ptr<const std::string>;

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

    // max_queued_bytes: the texts a watcher may hold unsent before it is dropped.
    Hub(size_t max_watchers, size_t max_queued_bytes) : max_watchers_(max_watchers), max_queued_(max_queued_bytes) {}

    // first: the watcher's first message (its snapshot), queued before anything published later.
    // nullptr when max_watchers watch already, or the hub has stopped.
    Handle join(Message first);
    void leave(const Handle &w);

    // Returns how many watchers were dropped for a full queue.
    size_t publish(const Message &message);
    size_t publish(std::string text) { return publish(std::make_shared<const std::string>(std::move(text))); }

    // Waits up to timeout for messages. *ended: the hub stopped or the watcher was dropped; what
    // is returned then is still to be sent.
    std::vector<Message> next(const Handle &w, std::chrono::milliseconds timeout, bool *ended);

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
    std::deque<Message> queue; // under the hub's mutex
    size_t bytes = 0;
    bool dropped = false;
};

} // namespace gps_map
