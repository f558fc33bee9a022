/*
 * Turns the state of the fleet and the link into messages and hands them to the hub. join(),
 * tick() and link_changed() read that state under mu_ and hold it until the hub has the message,
 * so messages leave in the order of the states they show.
 */
#include "page_feed.h"

#include <chrono>

#include "rate_log.h"

namespace gps_map {

int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void PageFeed::publish(const Message &m)
{
    size_t dropped = hub_.publish(m);
    if (dropped > 0) {
        map_log().line("dropped", "queue of a page >= max queued: %zu page(s) dropped (they reconnect)", dropped);
    }
}

Hub::Handle PageFeed::join()
{
    std::lock_guard<std::mutex> lock(mu_);
    FleetChanges c = fleet_.take(Clock::now(), true);
    int64_t now = wall_ms();
    // The changes taken here go to the pages already joined, before the new page is added, which
    // has them in its snapshot.
    if (!c.empty()) {
        publish(std::make_shared<const std::string>(update_message(c, now)));
    }
    return hub_.join(std::make_shared<const std::string>(snapshot_message(*c.snapshot, link_.view(), fleet_.limits(), now)));
}

void PageFeed::tick(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mu_);
    FleetChanges c = fleet_.take(now, false);
    if (!c.empty()) {
        publish(std::make_shared<const std::string>(update_message(c, wall_ms())));
    }
}

void PageFeed::link_changed()
{
    std::lock_guard<std::mutex> lock(mu_);
    publish(std::make_shared<const std::string>(link_message(link_.view(), wall_ms())));
}

void PageFeed::stats(const StatsView &s)
{
    std::lock_guard<std::mutex> lock(mu_);
    publish(std::make_shared<const std::string>(stats_message(s, wall_ms())));
}

} // namespace gps_map
