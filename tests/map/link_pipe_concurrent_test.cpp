// The link's bytes between its reader and its parser: every byte comes through once and in
// order, the pipe never holds more than its bound (the reader waits), the end and its reason
// come after the last block, and a parser that stops frees a reader that waits.
#include <gtest/gtest.h>

#include <thread>

#include "link_pipe.h"

namespace {

using gps_map::LinkPipe;

TEST(LinkPipeConcurrent, EveryByteOnceInOrderWithinTheBoundThenTheEnd)
{
    constexpr size_t BOUND = 64 << 10, TOTAL = 8 << 20;
    LinkPipe pipe(BOUND);
    std::thread reader([&] {
        size_t sent = 0, k = 0;
        while (sent < TOTAL) {
            size_t len = std::min<size_t>(1 + (k++ * 7919) % 20000, TOTAL - sent);
            std::vector<uint8_t> b = pipe.block(20000);
            for (size_t i = 0; i < len; ++i) {
                b[i] = static_cast<uint8_t>((sent + i) * 31 % 251);
            }
            ASSERT_TRUE(pipe.put(std::move(b), len));
            sent += len;
        }
        pipe.end("closed by the host");
    });
    std::vector<uint8_t> got;
    std::string why;
    while (pipe.take(&got, &why)) {
        if (got.size() % 97 == 0) {
            std::this_thread::yield(); // a parser that falls behind now and then
        }
    }
    reader.join();
    EXPECT_EQ(why, "closed by the host");
    ASSERT_EQ(got.size(), TOTAL);
    for (size_t i = 0; i < TOTAL; ++i) {
        ASSERT_EQ(got[i], static_cast<uint8_t>(i * 31 % 251)) << "byte " << i;
    }
    EXPECT_LE(pipe.high_water(), BOUND) << "the reader waited for room";
}

TEST(LinkPipeConcurrent, AParserThatStopsFreesTheReaderThatWaitsForRoom)
{
    LinkPipe pipe(100);
    ASSERT_TRUE(pipe.put(pipe.block(100), 100));
    std::thread reader([&] { EXPECT_FALSE(pipe.put(pipe.block(50), 50)) << "closed while it waited"; });
    pipe.close();
    reader.join();
}

} // namespace
