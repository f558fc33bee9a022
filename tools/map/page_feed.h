// What the pages are sent, and when: the fleet's changes folded and batched (tick, a few times a
// second, from the feed's own thread), the link's changes as they happen, the counters once a
// second. join() starts a page from a snapshot taken in the same instant as the last batch, so
// that the page neither misses a change nor gets one twice.
#pragma once

#include <cstdint>
#include <mutex>

#include "fleet.h"
#include "hub.h"
#include "link_state.h"
#include "page_messages.h"

namespace gps_map {

int64_t wall_ms(); // epoch milliseconds, by this machine's clock

class PageFeed {
  public:
    PageFeed(Fleet &fleet, LinkState &link, Hub &hub) : fleet_(fleet), link_(link), hub_(hub) {}

    Hub::Handle join();
    void tick(Clock::time_point now);
    // Sends the link's state as it is now (after a change): read under the feed's lock, so that
    // a page never sees an older state after a newer one.
    void link_changed();
    void stats(const StatsView &s);

  private:
    void publish(const Message &m); // under mu_

    Fleet &fleet_;
    LinkState &link_;
    Hub &hub_;
    std::mutex mu_; // one publisher at a time: a join sits between two batches, never inside one
};

} // namespace gps_map
