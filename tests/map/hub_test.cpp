// A page's queue is bounded by the bytes it holds: the message that would pass the bound drops
// the page instead (it reconnects), and a page that reads is never dropped.
#include <gtest/gtest.h>

#include "hub.h"

namespace {

using gps_map::Hub;

TEST(Hub, APageIsDroppedByTheMessageThatWouldPassItsBoundInBytes)
{
    Hub hub(2, 10);
    auto idle = hub.join(std::make_shared<const std::string>("snapshot")); // 8 bytes
    auto reader = hub.join(std::make_shared<const std::string>("s"));
    ASSERT_TRUE(idle && reader);
    EXPECT_EQ(hub.publish("x"), 0u);
    EXPECT_EQ(hub.publish("y"), 0u) << "10 bytes: at the bound, not past it";
    bool ended = false;
    EXPECT_EQ(hub.next(reader, std::chrono::milliseconds(0), &ended).size(), 3u);
    EXPECT_EQ(hub.publish("z"), 1u) << "11 bytes: the idle page goes";
    EXPECT_EQ(hub.next(idle, std::chrono::milliseconds(0), &ended).size(), 0u);
    EXPECT_TRUE(ended);
    auto got = hub.next(reader, std::chrono::milliseconds(0), &ended);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0], "z");
    EXPECT_FALSE(ended) << "the reading page stays";
    EXPECT_EQ(hub.counters().dropped, 1u);
}

} // namespace
