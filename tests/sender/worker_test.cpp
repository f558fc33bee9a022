// The sender end to end: receiver output pushed through the message service comes out as
// position-data events on the links that subscribed to the recorder's device or are bound to it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gps_intake.h"
#include "gps_patrol_state.h"
#include "gps_registry.h"
#include "gps_sender.h"
#include "gps_stats.h"
#include "gps_upload.h"
#include "ms_host.h"
#include "support/sender_module.h"
#include "support/sender_support.h"

using namespace sender_test;

namespace {

const std::string kSentence = "$GPRMC,080309.000,A,3127.1234,S,12130.5678,W,10.5,90.0,170524,,,A*65";

std::string expected_event(const std::string &id, const std::string &sentence)
{
    const auto fix = reference_parse(id + "," + sentence, "20");
    return fix ? reference_event(*fix, kPinnedNow) : "(refused)";
}

class WorkerTest : public SenderModuleTest {};

TEST_F(WorkerTest, APushedSentenceReachesBoundAndSubscribedLinks)
{
    auto bound = device_link("NVR01");
    auto client = gps_link();
    ASSERT_TRUE(subscribe(*client, {"NVR01"}));
    auto other = device_link("NVR02");

    auto host = make_host("NVR01");
    push_pieces(host.get(), "$GPGGA,1,2,3*00\r\n" + kSentence + "\r\n", 9);
    ASSERT_TRUE(bound->wait_for_sent(1, std::chrono::seconds(20)));
    ASSERT_TRUE(client->wait_for_sent(1, std::chrono::seconds(20)));
    ASSERT_TRUE(drain_worker());

    const std::string event = expected_event("NVR01", kSentence);
    EXPECT_NE(event.find("\"Lon\":-121.509450,\"Lat\":-31.452050"), std::string::npos) << event;
    EXPECT_EQ(data_texts(*bound), std::vector<std::string>{event});
    EXPECT_EQ(data_texts(*client), std::vector<std::string>{event});
    EXPECT_EQ(other->sent_count(), 0u);
}

// A recorder id with commas (any id the registry takes) gives the fixes a plain one gives.
TEST_F(WorkerTest, ARecorderIdWithCommasGivesItsFixes)
{
    for (const std::string id : {"NVR,01", ",", "A,$GPRMC,B"}) {
        auto bound = device_link(id);
        auto host = make_host(id);
        push_pieces(host.get(), kSentence + "\r\n" + kSentence + "\r\n", 7);
        ASSERT_TRUE(bound->wait_for_sent(2, std::chrono::seconds(20))) << id;
        std::string event = expected_event("NVR01", kSentence);
        event.replace(event.find("\"id\":\"NVR01\""), std::string("\"id\":\"NVR01\"").size(), "\"id\":\"" + id + "\"");
        EXPECT_EQ(data_texts(*bound), (std::vector<std::string>{event, event})) << id;
    }
}

// A fix of a device that no link listens to, with no platform link and an upload URL without
// "http://": the event finds an empty host list and nothing is uploaded; neither is a failure.
TEST_F(WorkerTest, AFixNobodyListensToIsNoFailure)
{
    auto host = make_host("LONELY");
    log_.clear();
    push_pieces(host.get(), kSentence + "\r\n" + kSentence + "\r\n" + kSentence + "\r\n", 512);
    ASSERT_TRUE(drain_worker());
    EXPECT_NE(gps_sender_find_dev("LONELY"), nullptr); // the fixes were accepted
    EXPECT_EQ(gps_upload_pending(), 0);
    for (const gps_test::LogLine &line : log_.lines()) {
        EXPECT_NE(line.level, LOG_LEVEL_FAILURE) << line.message;
    }
}

// Every capture, pushed through the message service in pieces of a few sizes, gives one event
// per sentence that the reference accepts, in stream order, and nothing else.
TEST_F(WorkerTest, CapturesGiveTheReferenceEvents)
{
    struct Capture {
        std::string id;
        std::string stream;
        std::vector<std::string> events;
        std::unique_ptr<gps_test::TestLink> link;
    };
    std::vector<Capture> captures;
    std::size_t total = 0;
    for (const std::string &path : capture_paths()) {
        Capture c;
        c.id = "CAP-" + capture_name(path);
        c.stream = receiver_stream(path);
        for (const std::string &s : reference_sentences(c.stream)) {
            if (const auto fix = reference_parse(c.id + "," + s, "20")) {
                c.events.push_back(reference_event(*fix, kPinnedNow));
            }
        }
        total += c.events.size();
        c.link = device_link(c.id);
        captures.push_back(std::move(c));
    }
    ASSERT_GT(total, 1000u);

    // Size 1 costs a push per byte: the small captures only.
    const std::size_t sizes[] = {1, 29, 511, 512, 600};
    for (std::size_t size : sizes) {
        for (Capture &c : captures) {
            if (size == 1 && c.stream.size() > 8000) {
                continue;
            }
            auto host = make_host(c.id);
            push_pieces(host.get(), c.stream, size);
        }
        ASSERT_TRUE(drain_worker()) << "size " << size;
        for (Capture &c : captures) {
            if (size == 1 && c.stream.size() > 8000) {
                continue;
            }
            EXPECT_EQ(data_texts(*c.link), c.events) << c.id << " in pieces of " << size;
            c.link->clear_sent();
        }
    }
}

TEST_F(WorkerTest, RefusedItemsSendNothingAndAreCountedByReason)
{
    auto bound = device_link("NVR01");
    auto host = make_host("NVR01");
    const gps_stat reasons[] = {gps_stat::refused_status, gps_stat::refused_checksum,
                                gps_stat::refused_no_latitude};
    uint64_t before[3];
    for (int i = 0; i < 3; ++i) {
        before[i] = gps_stat_get(reasons[i]);
    }
    push_pieces(host.get(),
                "$GPRMC,080309.000,V,3127.1234,N,12130.5678,E,1,2,170524,,,N\r\n"    // void
                "$GPRMC,080309.000,A,3127.1234,N,12130.5678,E,1,2,170524,,,A*00\r\n" // bad checksum
                "$GPRMC,080309.000,A,,N,12130.5678,E,1,2,170524,,,A\r\n",            // no latitude
                512);
    ASSERT_TRUE(drain_worker());
    EXPECT_EQ(bound->sent_count(), 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gps_stat_get(reasons[i]) - before[i], 1u) << gps_stat_name(reasons[i]);
    }
}

// A queue at its memory bound drops its oldest waiting item for each new one: the backlog is
// never dropped whole, the newest items are kept, and the drops are counted and logged.
TEST_F(WorkerTest, AFullQueueDropsItsOldestItemsOneAtATime)
{
    struct SmallQueue {
        SmallQueue() { gps_intake_set_max_bytes(std::size_t{1} << 20); }
        ~SmallQueue() { gps_intake_set_max_bytes(0); }
    } small;
    const std::size_t limit = gps_intake_limit();
    ASSERT_GT(limit, 100u);
    ASSERT_LT(limit, 20000u);

    auto bound = device_link("NVR01");
    auto host = make_host("NVR01");
    os_rwlock_t *patrol_lock = gps_sender_patrol_rwlock();
    ASSERT_NE(patrol_lock, nullptr);

    // The patrol check of the first fix waits for the lock while the backlog builds up.
    HeldLock held(patrol_lock, true);
    push_pieces(host.get(), kSentence + "\r\n", 512);
    for (int i = 0; i < 200 && gps_intake_pending() != 0; ++i) {
        os_sleep(10);
    }
    ASSERT_EQ(gps_intake_pending(), 0u) << "the worker did not take the first item";

    // Sentence i carries i as its time of day, so each event tells which item it came from.
    constexpr std::size_t kExtra = 10;
    auto sentence = [](std::size_t i) {
        char text[128];
        std::snprintf(text, sizeof text, "$GPRMC,%02zu%02zu%02zu,A,0000.0000,N,00000.0000,E,0,0,010124,,,A\r\n",
                      i / 3600, i / 60 % 60, i % 60);
        return std::string(text);
    };
    auto time_of = [](std::size_t i) {
        char text[64];
        std::snprintf(text, sizeof text, "2024-01-01 %02zu:%02zu:%02zu", i / 3600, i / 60 % 60, i % 60);
        return std::string(text);
    };
    const uint64_t dropped_before = gps_stat_get(gps_stat::items_dropped_queue_full);
    std::string backlog;
    for (std::size_t i = 0; i < limit + kExtra; ++i) {
        backlog += sentence(i);
    }
    push_pieces(host.get(), backlog, 100000);
    EXPECT_EQ(gps_intake_pending(), limit);
    EXPECT_EQ(gps_stat_get(gps_stat::items_dropped_queue_full) - dropped_before, kExtra);
    EXPECT_TRUE(log_.contains_text("intake queue full, 1 oldest items dropped"));
    held.release();

    // A push now would meet the full queue and drop one more: wait for the events instead.
    ASSERT_TRUE(bound->wait_for_sent(1 + limit, std::chrono::seconds(20)));
    ASSERT_TRUE(drain_worker());
    const std::vector<std::string> texts = data_texts(*bound);
    ASSERT_EQ(texts.size(), 1 + limit) << texts.front() << "\n" << texts[1] << "\n" << texts.back();
    EXPECT_EQ(texts[0], expected_event("NVR01", kSentence));
    EXPECT_NE(texts[1].find(time_of(kExtra)), std::string::npos) << texts[1];
    EXPECT_NE(texts.back().find(time_of(limit + kExtra - 1)), std::string::npos) << texts.back();
}

// With a platform link the fix is forwarded and never uploaded; without one it goes towards the
// upload when the URL has "http://". The event goes out either way.
class WorkerUploadTest : public SenderModuleTest {
  protected:
    // Nothing listens on port 9 of the loopback: a post fails at once.
    std::string config_text() const override
    {
        return "{\"url\":\"http://127.0.0.1:9/GPS/\",\"interval\":0}";
    }
};

TEST_F(WorkerUploadTest, APlatformLinkTakesTheFixInsteadOfTheUpload)
{
    auto bound = device_link("NVR01");
    auto host = make_host("NVR01");
    {
        auto platform = platform_link();
        push_pieces(host.get(), kSentence + "\r\n" + kSentence + "\r\n", 512);
        ASSERT_TRUE(drain_worker());
        EXPECT_EQ(platform->sent_count(), 3u); // with the sentinel's fix
        EXPECT_EQ(gps_upload_pending(), 0);
        EXPECT_EQ(bound->sent_count(), 2u);
    }
    // The platform link is gone: the next fixes join the upload batch (the first may be posted
    // at once, the rest wait for the batch to fill).
    push_pieces(host.get(), kSentence + "\r\n" + kSentence + "\r\n" + kSentence + "\r\n", 512);
    ASSERT_TRUE(drain_worker());
    EXPECT_GE(gps_upload_pending(), 2);
    EXPECT_EQ(bound->sent_count(), 5u);
}

} // namespace
