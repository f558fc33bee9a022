// The link table: first-fit allocation with serials, the count against a scan of the slots,
// release by type with its undoing of bindings and subscriptions, the platform set, and a start
// that finds records of an earlier run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "gps_host_list.h"
#include "gps_login.h"
#include "gps_subscribe.h"
#include "os_faults.h"
#include "support/core_fixture.h"

namespace {

using core_test::CoreTest;
using core_test::host_list_of;
using core_test::platform_links;
using core_test::scan_in_use;
using core_test::scan_platform_links;
using core_test::subscribed_ids_of;

using LinkTableTest = CoreTest;

// Stand-in link handles: the table only stores them.
mslink_t *fake_link(uintptr_t n) { return reinterpret_cast<mslink_t *>(0x1000 + 16 * n); }

// Slots are reused but serials are not. After b is released, d gets b's slot 1 rather than the
// unused slot 3, yet its serial is a's plus 3. The same pointer can thus stand for different links
// over time, and the serial tells them apart.
TEST_F(LinkTableTest, AllocationTakesTheLowestFreeSlotWithTheNextSerial)
{
    gpslink *a = gps_link_alloc(fake_link(0));
    gpslink *b = gps_link_alloc(fake_link(1));
    gpslink *c = gps_link_alloc(fake_link(2));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->index.load(), 0);
    EXPECT_EQ(b->index.load(), 1);
    EXPECT_EQ(c->index.load(), 2);
    EXPECT_EQ(b->serial, a->serial + 1);
    EXPECT_EQ(c->serial, a->serial + 2);
    EXPECT_EQ(gps_link_count(), 3u);

    EXPECT_EQ(gps_link_release(b), 1);
    gpslink *d = gps_link_alloc(fake_link(3));
    EXPECT_EQ(d, b);
    EXPECT_EQ(d->index.load(), 1);
    EXPECT_EQ(d->serial, a->serial + 3);
    EXPECT_EQ(gps_link_count(), 3u);

    // A fresh record whatever the slot held before.
    EXPECT_EQ(d->mslink.load(), fake_link(3));
    EXPECT_EQ(d->type.load(), GPS_LINK_TYPE_NONE);
    EXPECT_EQ(d->status.load(), GPS_LINK_STATUS_INIT);
    EXPECT_EQ(d->dev_id[0], '\0');
    EXPECT_EQ(d->node, nullptr);
    // The subscription list is made at allocation, before it is known whether the link will ever
    // subscribe.
    EXPECT_NE(d->subscribed_ids, nullptr);
}

TEST_F(LinkTableTest, FullTableRefusesAllocationSilently)
{
    std::vector<gpslink *> links;
    for (int i = 0; i < MAX_LINK_NUM; ++i) {
        links.push_back(gps_link_alloc(fake_link(i)));
        ASSERT_NE(links.back(), nullptr) << i;
    }
    // Clears whatever the filling logged, so the empty log below speaks for the refused allocation
    // alone.
    log_.clear();
    EXPECT_EQ(gps_link_alloc(fake_link(9999)), nullptr);
    EXPECT_EQ(gps_link_count(), static_cast<uint32_t>(MAX_LINK_NUM));
    EXPECT_TRUE(log_.lines().empty());

    // Freeing one slot in the middle makes exactly that slot available.
    ASSERT_EQ(gps_link_release(links[4321]), 1);
    EXPECT_EQ(gps_link_alloc(fake_link(4321)), links[4321]);
    EXPECT_EQ(gps_link_alloc(fake_link(9999)), nullptr);
    // The slot freed above was handed out again as the same pointer, so each entry of links is in
    // use once more and is released exactly once here.
    for (gpslink *link : links) {
        gps_link_release(link);
    }
    EXPECT_EQ(gps_link_count(), 0u);
}

TEST_F(LinkTableTest, ReleaseRefusals)
{
    EXPECT_EQ(gps_link_release(nullptr), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "gpslink == NULL"));

    gpslink *link = gps_link_alloc(fake_link(0));
    EXPECT_EQ(gps_link_release(link), 1);
    EXPECT_EQ(gps_link_count(), 0u);
    // A released record no longer has an index within the table, and that is how the second
    // release is recognised. Without this check the count would go down twice for one link.
    EXPECT_EQ(gps_link_release(link), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "gpslink->index < 0 || gpslink->index >= MAX_LINK_NUM"));
    EXPECT_EQ(gps_link_count(), 0u);
}

TEST_F(LinkTableTest, ReleaseUnderWayIsNotRepeated)
{
    gpslink *link = gps_link_alloc(fake_link(0));
    link->status.store(GPS_LINK_STATUS_CLOSED); // as another release would have left it
    // Returns 1 because the release is already being done by someone else, but frees nothing, so
    // the count stays at 1. Putting the status back to INIT below lets a real release finish the
    // job.
    EXPECT_EQ(gps_link_release(link), 1);
    EXPECT_EQ(gps_link_count(), 1u); // the other release frees the slot
    link->status.store(GPS_LINK_STATUS_INIT);
    EXPECT_EQ(gps_link_release(link), 1);
    EXPECT_EQ(gps_link_count(), 0u);
}

TEST_F(LinkTableTest, ReleasingAGpsClientUndoesEverySubscription)
{
    // The other client subscribes to A first and stays. The release must therefore pick out its
    // own entry from A's list and not empty the list.
    gpslink *other = gps_link_alloc(fake_link(1));
    other->type.store(GPS_LINK_TYPE_LOGIN_GPS);
    gpslink *link = gps_link_alloc(fake_link(0));
    link->type.store(GPS_LINK_TYPE_LOGIN_GPS);
    ASSERT_EQ(gps_subscribe_bind_device("A", other), 1);
    ASSERT_EQ(gps_subscribe_bind_device("A", link), 1);
    ASSERT_EQ(gps_subscribe_bind_device("B", link), 1);
    ASSERT_EQ(subscribed_ids_of(link), (std::vector<std::string>{"A", "B"}));

    // The device ids to undo come from the record's own subscription list, here A and B. The
    // record is a slot of the table, so its fields can still be looked at after the release.
    EXPECT_EQ(gps_link_release(link), 1);
    EXPECT_EQ(host_list_of("A"), std::vector<gpslink *>{other});
    EXPECT_TRUE(host_list_of("B").empty());
    EXPECT_EQ(link->subscribed_ids, nullptr); // destroyed with its copies (ASan sees leaks)
    EXPECT_EQ(gps_link_count(), 1u);
}

TEST_F(LinkTableTest, ReleasingADeviceLoginTakesItOutOfItsHostList)
{
    gpslink *first = gps_link_alloc(fake_link(0));
    gpslink *second = gps_link_alloc(fake_link(1));
    ASSERT_EQ(gps_bind_device("DEV", first), 1);
    ASSERT_EQ(gps_bind_device("DEV", second), 1);
    for (gpslink *l : {first, second}) {
        // Binding puts the link in the host list but is not a whole login. Release goes by type
        // and device id, so both are set here before it is called.
        std::strcpy(l->dev_id, "DEV");
        l->type.store(GPS_LINK_TYPE_LOGIN_DEVICE);
    }
    EXPECT_EQ(gps_link_release(first), 1);
    EXPECT_EQ(host_list_of("DEV"), std::vector<gpslink *>{second});
    EXPECT_EQ(gps_link_release(second), 1);
    EXPECT_TRUE(host_list_of("DEV").empty());
}

TEST_F(LinkTableTest, ReleasingOtherTypesOnlyFreesTheSlot)
{
    for (int32_t type : {GPS_LINK_TYPE_NONE, GPS_LINK_TYPE_LOGIN_PLATFORM}) {
        gpslink *link = gps_link_alloc(fake_link(0));
        // The type goes through gps_link_set_type and not a plain store, because that call also
        // keeps the platform set in step. The release has to take a platform login out of that set
        // again.
        gps_link_set_type(link, type);
        EXPECT_EQ(gps_link_release(link), 1) << type;
        EXPECT_EQ(link->subscribed_ids, nullptr) << type;
        EXPECT_EQ(gps_link_count(), 0u) << type;
        EXPECT_TRUE(platform_links().empty()) << type;
    }
}

TEST_F(LinkTableTest, RecordWithoutSubscriptionListIsHandedOutAndReleased)
{
    // Makes the next list creation fail, which is the one inside the allocation below; it has to
    // be armed directly before that call. The link is still handed out, without a list.
    os_fault_set(OS_FAULT_DLIST_CREATE, 1);
    gpslink *link = gps_link_alloc(fake_link(0));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->subscribed_ids, nullptr);
    link->type.store(GPS_LINK_TYPE_LOGIN_GPS);
    // The bind must fail as a whole. If the record entered A's host list with no id noted on its
    // own side, its release would have nothing from which to undo the entry.
    EXPECT_EQ(gps_subscribe_bind_device("A", link), 0); // cannot keep a subscription
    EXPECT_TRUE(host_list_of("A").empty());
    EXPECT_EQ(gps_link_release(link), 1);
    EXPECT_EQ(gps_link_count(), 0u);
}

TEST_F(LinkTableTest, UnbindingOneDevice)
{
    gpslink *link = gps_link_alloc(fake_link(0));
    EXPECT_EQ(gps_subscribe_unbind_device(nullptr, link), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "devid == NULL"));
    EXPECT_EQ(gps_subscribe_unbind_device("A", nullptr), 0);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "link == NULL"));

    // Undoing a subscription that never existed counts as done. The device is looked up and not
    // added, so unknown ids do not grow the device table.
    EXPECT_EQ(gps_subscribe_unbind_device("NEVER-SEEN", link), 1);
    EXPECT_EQ(gps_sender_find_dev("NEVER-SEEN"), nullptr); // not registered by the undo

    gpslink *other = gps_link_alloc(fake_link(1));
    link->type.store(GPS_LINK_TYPE_LOGIN_GPS);
    other->type.store(GPS_LINK_TYPE_LOGIN_GPS);
    gps_subscribe_bind_device("A", link);
    gps_subscribe_bind_device("A", other);
    EXPECT_EQ(gps_subscribe_unbind_device("A", link), 1);
    EXPECT_EQ(host_list_of("A"), std::vector<gpslink *>{other});
}

// The platform set gives what a scan of all slots would give, through a random mix of
// allocations, platform logins and releases.
TEST_F(LinkTableTest, PlatformLinksMatchAScanOfTheSlots)
{
    // A fixed seed, so a failure comes back at the same step number on the next run.
    std::mt19937 rng(12345);
    std::vector<gpslink *> in_use;
    for (int step = 0; step < 3000; ++step) {
        const int choice = static_cast<int>(rng() % 10);
        // Six steps in ten allocate and the rest release, so the table grows by about one link in
        // five steps, to some 600 by the end. An empty in_use also leads here, which keeps the
        // modulo below from dividing by zero. A choice of 0 gives a record without a link handle.
        if (choice < 6 || in_use.empty()) {
            gpslink *link = gps_link_alloc(choice == 0 ? nullptr : fake_link(static_cast<uintptr_t>(step)));
            ASSERT_NE(link, nullptr);
            if (rng() % 2 == 0) {
                gps_link_set_type(link, GPS_LINK_TYPE_LOGIN_PLATFORM);
            } else {
                // A plain store is enough for this type, since it does not belong to the platform
                // set.
                link->type.store(GPS_LINK_TYPE_LOGIN_GPS);
            }
            in_use.push_back(link);
        } else {
            const size_t at = rng() % in_use.size();
            ASSERT_EQ(gps_link_release(in_use[at]), 1);
            in_use.erase(in_use.begin() + static_cast<long>(at));
        }
        // Compared after each step, so a set or count that drifts shows at the step that caused it
        // and not at the end.
        ASSERT_EQ(platform_links(), scan_platform_links()) << "step " << step;
        ASSERT_EQ(gps_link_count(), scan_in_use()) << "step " << step;
    }
    // Fewer handles than there are links: the first ones in slot order.
    const auto all = scan_platform_links();
    ASSERT_GE(all.size(), 3u);
    std::vector<mslink_t *> first(3);
    // The second argument is the room in the array: the call fills at most that many and returns
    // how many it wrote. With no room it returns 0.
    EXPECT_EQ(gps_link_platform_links(first.data(), 3), 3);
    EXPECT_EQ(first, std::vector<mslink_t *>(all.begin(), all.begin() + 3));
    EXPECT_EQ(gps_link_platform_links(first.data(), 0), 0);
}

TEST_F(LinkTableTest, PlatformSetIgnoresARecordNotInUse)
{
    gpslink *link = gps_link_alloc(fake_link(0));
    gps_link_release(link);
    // The record has already been released, so the set must not take it in; otherwise it would
    // list a link that no longer holds a slot.
    gps_link_set_type(link, GPS_LINK_TYPE_LOGIN_PLATFORM);
    EXPECT_TRUE(platform_links().empty());
    gps_link_set_type(nullptr, GPS_LINK_TYPE_LOGIN_PLATFORM);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "gpslink == NULL"));
}

TEST_F(LinkTableTest, StartReleasesTheRecordsOfAnEarlierRun)
{
    // A real link, because the test reads its user data back. The other two records carry made-up
    // handles.
    gps_test::TestLink client;
    gpslink *sub = gps_link_alloc(client.link());
    mslink_set_udata(client.link(), sub);
    sub->type.store(GPS_LINK_TYPE_LOGIN_GPS);
    ASSERT_EQ(gps_subscribe_bind_device("A", sub), 1);
    gpslink *dev = gps_link_alloc(fake_link(1));
    ASSERT_EQ(gps_bind_device("B", dev), 1);
    std::strcpy(dev->dev_id, "B");
    dev->type.store(GPS_LINK_TYPE_LOGIN_DEVICE);
    gpslink *plat = gps_link_alloc(fake_link(2));
    gps_link_set_type(plat, GPS_LINK_TYPE_LOGIN_PLATFORM);

    // The table is started with a subscriber, a device login and a platform login still in use.
    // Each kind has its own undoing, so host lists, platform set and count are all checked
    // afterwards.
    ASSERT_EQ(gps_link_table_start(), 1);
    EXPECT_EQ(gps_link_count(), 0u);
    EXPECT_EQ(scan_in_use(), 0u);
    EXPECT_TRUE(host_list_of("A").empty());
    EXPECT_TRUE(host_list_of("B").empty());
    EXPECT_TRUE(platform_links().empty());
    // The link outlives its record. If its user data still pointed there, a later event on the
    // link would reach a slot that may by then belong to another.
    EXPECT_EQ(mslink_get_udata(client.link()), nullptr);
    // Allocation begins at the lowest slot again, as in an empty table.
    EXPECT_EQ(gps_link_alloc(fake_link(3)), gps_link_slot(0));
}

} // namespace
