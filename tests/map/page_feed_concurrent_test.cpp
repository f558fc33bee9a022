// Pages that join while fixes pour in and batches go out: each page's snapshot and the batches
// after it hold every fix exactly once, in order (a join sits between two batches).
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "page_feed.h"

namespace {

using namespace gps_map;

// The lat_e6 values a page's messages give the device "D": its snapshot's track, then every
// batch's appended fixes.
std::vector<int64_t> fixes_seen(const std::vector<Message> &messages)
{
    std::vector<int64_t> seen;
    for (const Message &m : messages) {
        json_object *o = json_tokener_parse(m->c_str());
        json_object *type = nullptr, *devices = nullptr;
        json_object_object_get_ex(o, "type", &type);
        json_object_object_get_ex(o, "devices", &devices);
        const std::string t = type != nullptr ? json_object_get_string(type) : "";
        for (size_t i = 0; devices != nullptr && i < json_object_array_length(devices); ++i) {
            json_object *points = nullptr;
            json_object_object_get_ex(json_object_array_get_idx(devices, i), t == "snapshot" ? "track" : "append",
                                      &points);
            for (size_t k = 0; points != nullptr && k < json_object_array_length(points); ++k) {
                double lat = json_object_get_double(json_object_array_get_idx(json_object_array_get_idx(points, k), 0));
                seen.push_back(std::llround(lat * 1e6));
            }
        }
        json_object_put(o);
    }
    return seen;
}

TEST(PageFeedConcurrent, APageThatJoinsMidStreamMissesNoFixAndGetsNoneTwice)
{
    constexpr int FIXES = 5000, PAGES = 6;
    FleetLimits limits;
    limits.track_points = FIXES; // no batch is cut short: every fix is in some message
    Fleet fleet(limits);
    LinkState link;
    Hub hub(PAGES, 256u << 20);
    PageFeed feed(fleet, link, hub);

    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (int i = 1; i <= FIXES; ++i) {
            MapEvent e;
            e.kind = MapEvent::Kind::position;
            e.id = "D";
            e.lat_e6 = i;
            ASSERT_TRUE(fleet.apply(e, Clock::now(), nullptr));
            if (i % 64 == 0) {
                std::this_thread::yield();
            }
        }
        done = true;
    });
    std::thread ticker([&] {
        while (!done) {
            feed.tick(Clock::now());
            std::this_thread::yield();
        }
    });
    std::vector<Hub::Handle> pages;
    while (pages.size() < PAGES) {
        pages.push_back(feed.join());
        ASSERT_TRUE(pages.back());
        std::this_thread::sleep_for(std::chrono::microseconds(300)); // spread the joins over the stream
    }
    reader.join();
    ticker.join();
    feed.tick(Clock::now()); // the last batch
    for (size_t p = 0; p < pages.size(); ++p) {
        SCOPED_TRACE("page " + std::to_string(p));
        bool ended = false;
        std::vector<int64_t> seen = fixes_seen(hub.next(pages[p], std::chrono::milliseconds(0), &ended));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), FIXES) << "up to the last fix";
        for (size_t i = 1; i < seen.size(); ++i) {
            ASSERT_EQ(seen[i], seen[i - 1] + 1) << "at " << i << ": every fix once, in order";
        }
    }
}

} // namespace
