// Delivery of a text to a device's host list: one package for every link, the refusals, and a
// failed send that does not keep the package from the others.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "death_pattern.h"
#include "gps_host_list.h"
#include "gps_login.h"
#include "ms_host.h"
#include "support/core_fixture.h"

namespace {

using core_test::command;
using core_test::CoreTest;
using core_test::record_of;
using core_test::subscribe_json;

using DeliveryTest = CoreTest;

// The length handed to the broadcast counts the closing NUL, so "fix" is sent with 4, not 3.
uint32_t len_of(const std::string &text) { return static_cast<uint32_t>(text.size() + 1); }

TEST_F(DeliveryTest, EmptyHostListSendsNothing)
{
    // Registers the device without a login, so nothing is bound to it, and the client has not
    // subscribed: its host list is empty. The broadcast still returns 1, because having nobody to
    // send to is no error.
    gps_device *dev = gps_sender_add_dev("NVR-1");
    auto client = core_test::gps_client(); // not subscribed
    const std::string text = R"({"event":12})";
    ms_fail_next_build(1); // would be fatal if a package were built
    EXPECT_EQ(gps_broadcast_data(dev, text.c_str(), len_of(text)), 1);
    EXPECT_EQ(client->sent_count(), 0u);
    EXPECT_TRUE(log_.lines().empty());
}

// Subscribers and links bound by a device login share one host list, so a single broadcast reaches
// both. Client two also follows NVR-2 and must still get one package, while the link bound to
// NVR-2 gets none.
TEST_F(DeliveryTest, EverySubscriberAndBoundLinkGetsTheSamePackage)
{
    auto one = core_test::gps_client();
    auto two = core_test::gps_client();
    auto bound = core_test::device_client("NVR-1");
    auto other = core_test::device_client("NVR-2");
    command(*one, subscribe_json({"NVR-1"}));
    command(*two, subscribe_json({"NVR-1", "NVR-2"}));
    // Drops what the links were sent while subscribing, so that sent[0] below is the broadcast
    // itself.
    one->clear_sent();
    two->clear_sent();

    const std::string text = R"({"event":12,"host_id":"NVR-1"})";
    ASSERT_EQ(gps_broadcast_data(gps_sender_find_dev("NVR-1"), text.c_str(), len_of(text)), 1);
    EXPECT_EQ(other->sent_count(), 0u);
    std::vector<std::vector<uint8_t>> bytes;
    for (gps_test::TestLink *link : {one.get(), two.get(), bound.get()}) {
        const auto sent = link->sent();
        ASSERT_EQ(sent.size(), 1u);
        const auto &p = sent[0];
        EXPECT_EQ(p.code(), MP_CODE_SEND_RES);
        EXPECT_EQ(p.head(MP_HEAD_SEQ_HI), 130);
        EXPECT_EQ(p.head(MP_HEAD_SEQ_LO), 2);
        EXPECT_EQ(p.attr(MP_ATTR_RES_DATA), (std::vector<uint8_t>{3, 0, 0, 0}));
        // The text and its NUL: the attribute's length field is the text's length plus 5.
        const auto data = p.attr(MP_ATTR_DATA);
        EXPECT_EQ(data.size(), text.size() + 1);
        EXPECT_EQ(p.text(MP_ATTR_DATA), text);
        bytes.push_back(p.bytes());
    }
    // Whole packages are compared, heads included, so nothing in them may differ from link to
    // link. Two comparisons cover the three links.
    EXPECT_EQ(bytes[0], bytes[1]);
    EXPECT_EQ(bytes[1], bytes[2]);
}

TEST_F(DeliveryTest, LengthLimit)
{
    auto bound = core_test::device_client("NVR-1");
    gps_device *dev = gps_sender_find_dev("NVR-1");
    // The limit includes the NUL: MP_MAX_DATA_LEN - 1 characters plus the NUL is the longest text
    // accepted, and it must arrive uncut.
    const std::string largest(MP_MAX_DATA_LEN - 1, 'x'); // with its NUL: MP_MAX_DATA_LEN
    ASSERT_EQ(gps_broadcast_data(dev, largest.c_str(), MP_MAX_DATA_LEN), 1);
    ASSERT_EQ(bound->sent_count(), 1u);
    EXPECT_EQ(bound->sent()[0].text(MP_ATTR_DATA), largest);

    bound->clear_sent();
    // Refused for the stated length alone, though the text itself is one character long.
    EXPECT_EQ(gps_broadcast_data(dev, "x", MP_MAX_DATA_LEN + 1), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "len > MP_MAX_DATA_LEN"));
    EXPECT_EQ(bound->sent_count(), 0u);

    // A text longer than its stated length may not run past the work buffer.
    const std::string huge(MP_MAX_DATA_LEN + 100, 'y');
    // A stated length of 10 passes the first check while the text is 100 characters over the
    // limit, so the real length needs a check of its own.
    EXPECT_EQ(gps_broadcast_data(dev, huge.c_str(), 10), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "strlen(data) >= MP_MAX_DATA_LEN"));
    EXPECT_EQ(bound->sent_count(), 0u);
}

TEST_F(DeliveryTest, Refusals)
{
    gps_device *dev = gps_sender_add_dev("NVR-1");
    // Both arguments are bad here. Only the first message may appear, which fixes the order of the
    // checks.
    EXPECT_EQ(gps_broadcast_data(dev, nullptr, MP_MAX_DATA_LEN + 1), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "data == NULL")); // before the length
    EXPECT_FALSE(log_.contains(LOG_LEVEL_FAILURE, "len > MP_MAX_DATA_LEN"));
    EXPECT_EQ(gps_broadcast_data(nullptr, "x", 2), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "host == NULL"));
}

TEST_F(DeliveryTest, FailedSendDoesNotStopTheOthers)
{
    auto first = core_test::device_client("NVR-1");
    auto second = core_test::device_client("NVR-1");
    // Both links are bound to the same device and just this one fails. The broadcast still returns
    // 1, so its result does not tell whether every link was reached.
    first->fail_sends(true);
    EXPECT_EQ(gps_broadcast_data(gps_sender_find_dev("NVR-1"), "fix", 4), 1);
    EXPECT_EQ(first->sent_count(), 0u);
    EXPECT_EQ(second->sent_count(), 1u);
}

TEST_F(DeliveryTest, RecordWithoutLinkHandleIsSkipped)
{
    // A record without a link handle, bound directly instead of through a login. The broadcast
    // must log it, pass over it and go on to the bound link.
    gpslink *handleless = gps_link_alloc(nullptr);
    ASSERT_EQ(gps_bind_device("NVR-1", handleless), 1);
    auto bound = core_test::device_client("NVR-1");
    EXPECT_EQ(gps_broadcast_data(gps_sender_find_dev("NVR-1"), "fix", 4), 1);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "gpslink->mslink == NULL"));
    EXPECT_EQ(bound->sent_count(), 1u);
    // Release undoes a binding by the record's type and device id, which a login would have filled
    // in. They are set by hand here so that the release takes the record out of the host list;
    // otherwise the list would keep a released record.
    std::strcpy(handleless->dev_id, "NVR-1");
    handleless->type.store(GPS_LINK_TYPE_LOGIN_DEVICE);
    gps_link_release(handleless);
}

TEST_F(DeliveryTest, ClosedSubscriberGetsNoMore)
{
    auto client = core_test::gps_client();
    auto bound = core_test::device_client("NVR-1");
    command(*client, subscribe_json({"NVR-1"}));
    client->clear_sent();
    // Closing takes a link out of the host lists, whether it came in by subscription or by device
    // login. The broadcast then meets an empty list and returns 1, as for a device nobody follows.
    client->close();
    bound->close();
    EXPECT_EQ(gps_broadcast_data(gps_sender_find_dev("NVR-1"), "fix", 4), 1);
    EXPECT_EQ(client->sent_count(), 0u);
    EXPECT_EQ(bound->sent_count(), 0u);
    EXPECT_TRUE(core_test::host_list_of("NVR-1").empty());
}

} // namespace

namespace {

// Not built on the fixture: the core is started and stopped by hand around the death test.
TEST(DeliveryFatalTest, PackageNotBuilt)
{
    // In this style the child runs the test program anew up to the EXPECT_EXIT, instead of going
    // on from a fork of a process that may have other threads. start_core therefore runs in the
    // child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    core_test::start_core();
    // The client and the armed build failure exist only in the child. The parent's core sees
    // neither and is stopped normally afterwards. The child must leave with code 1 and print the
    // failed check.
    EXPECT_EXIT(
        {
            auto bound = core_test::device_client("NVR-1");
            ms_fail_next_build(1);
            gps_broadcast_data(gps_sender_find_dev("NVR-1"), "fix", 4);
        },
        ::testing::ExitedWithCode(1), "\\[5\\] gps_host_list.cpp:" GPS_DEATH_NUMBER " !mp_build_package_send_res");
    core_test::stop_core();
}

} // namespace
