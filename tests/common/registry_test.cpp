// The device registry: registration order, exact matching, capacity, identifier length, the
// lookup index agreeing with the plain scan, and the emptying at a start.
#include <gtest/gtest.h>

#include <string>

#include "os_faults.h"
#include "support/core_fixture.h"

namespace {

using core_test::CoreTest;

using RegistryTest = CoreTest;

// Each wrong probe is one small step from the registered id: other letter case, one byte short,
// one trailing space. All three must miss, so matching compares whole texts byte by byte. Misses
// must also write nothing, since the log is checked last, after them.
TEST_F(RegistryTest, FirstRegistrationTakesPositionZeroAndMatchesExactly)
{
    gps_device *dev = gps_sender_add_dev("NVR-Alpha");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev, gps_registry_at(0));
    EXPECT_EQ(gps_registry_count(), 1);
    EXPECT_STREQ(dev->id, "NVR-Alpha");
    EXPECT_EQ(dev->last_upload_time, 0);
    EXPECT_NE(dev->host_list, nullptr);
    EXPECT_EQ(gps_sender_find_dev("NVR-Alpha"), dev);
    EXPECT_EQ(gps_sender_find_dev("nvr-alpha"), nullptr);
    EXPECT_EQ(gps_sender_find_dev("NVR-Alph"), nullptr);
    EXPECT_EQ(gps_sender_find_dev("NVR-Alpha "), nullptr);
    EXPECT_TRUE(log_.lines().empty()); // an unknown identifier is no failure
}

TEST_F(RegistryTest, RegisteringAgainReturnsTheSameRecord)
{
    gps_device *first = gps_sender_add_dev("A");
    gps_sender_add_dev("B");
    EXPECT_EQ(gps_sender_add_dev("A"), first);
    EXPECT_EQ(gps_registry_count(), 2);
}

// gps_registry_empty() leaves a record's id as empty text too, so an empty id cannot serve as the
// mark of an unused position; here it must be found and counted like the rest.
TEST_F(RegistryTest, EmptyTextIsAnIdentifierLikeAnyOther)
{
    gps_device *dev = gps_sender_add_dev("");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(gps_sender_find_dev(""), dev);
    EXPECT_EQ(gps_sender_add_dev(""), dev);
    EXPECT_EQ(gps_registry_count(), 1);
}

TEST_F(RegistryTest, FullRegistryRefusesNewIdentifiersAndKeepsEveryRecord)
{
    // Registered before the fill, so it holds position 0 and can be asked for again once nothing
    // more fits.
    gps_device *first = gps_sender_add_dev("FIRST");
    core_test::fill_registry();
    ASSERT_EQ(gps_registry_count(), MAX_DVR_NUM);

    EXPECT_EQ(gps_sender_add_dev("ONE-TOO-MANY"), nullptr);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "device_num >= MAX_DVR_NUM "));
    EXPECT_EQ(gps_registry_count(), MAX_DVR_NUM);
    EXPECT_EQ(gps_sender_find_dev("ONE-TOO-MANY"), nullptr);
    // A registered identifier is still answered with its record, not refused.
    EXPECT_EQ(gps_sender_add_dev("FIRST"), first);

    // Every record is found at its position, by the index and by the scan alike.
    for (int i = 0; i < MAX_DVR_NUM; ++i) {
        gps_device *dev = gps_registry_at(i);
        // ASSERT rather than EXPECT: the loop stops at the first position that disagrees instead
        // of reporting up to MAX_DVR_NUM of them.
        ASSERT_EQ(gps_sender_find_dev(dev->id), dev) << i;
        ASSERT_EQ(gps_registry_find_linear(dev->id), dev) << i;
    }
    EXPECT_EQ(first, gps_registry_at(0));
}

TEST_F(RegistryTest, IndexAgreesWithTheScanForHitsAndMisses)
{
    // Identifiers that differ in one byte, by length, or only in letter case.
    const char *registered[] = {"dev", "dev1", "dev10", "Dev", "d", "dev-01", "ABCDEFGHIJ"};
    for (const char *id : registered) {
        ASSERT_NE(gps_sender_add_dev(id), nullptr);
    }
    const char *probes[] = {"dev", "dev1", "dev10", "Dev", "d", "dev-01", "ABCDEFGHIJ",
                            "DEV", "de",   "dev100", "",   "dev-1", "abcdefghij", "dev "};
    for (const char *id : probes) {
        // Seven probes are registered and seven are not; for a miss both sides return null, which
        // compares equal, so one check covers both kinds.
        EXPECT_EQ(gps_sender_find_dev(id), gps_registry_find_linear(id)) << id;
    }
}

TEST_F(RegistryTest, IdentifierLengthLimit)
{
    // 59 bytes and the terminator fill the 60 of GPS_DEVICE_ID_LEN, so 59 is the longest id
    // accepted and 60 the shortest refused.
    const std::string longest(59, 'x');
    const std::string too_long(60, 'y');
    ASSERT_NE(gps_sender_add_dev(longest.c_str()), nullptr);
    EXPECT_EQ(gps_sender_find_dev(longest.c_str())->id, longest);

    EXPECT_EQ(gps_sender_add_dev(too_long.c_str()), nullptr);
    // The number in brackets is the length of the refused text, not the limit; the two only
    // coincide here.
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "strlen(id) >= GPS_DEVICE_ID_LEN (60)"));
    EXPECT_EQ(gps_sender_find_dev(too_long.c_str()), nullptr);
    // A longer text whose first 59 bytes are a registered identifier is not that identifier.
    EXPECT_EQ(gps_sender_find_dev((longest + "x").c_str()), nullptr);
    EXPECT_EQ(gps_registry_count(), 1);
}

TEST_F(RegistryTest, NullIdentifierIsRefused)
{
    EXPECT_EQ(gps_sender_add_dev(nullptr), nullptr);
    EXPECT_EQ(gps_sender_find_dev(nullptr), nullptr);
    // One line from each call: unlike an unknown identifier, a null one is logged as a failure by
    // the lookup too.
    EXPECT_EQ(log_.count(LOG_LEVEL_FAILURE, "id == NULL"), 2);
    EXPECT_EQ(gps_registry_count(), 0);
}

TEST_F(RegistryTest, HostListThatCannotBeCreatedFailsTheRegistration)
{
    os_fault_set(OS_FAULT_DLIST_CREATE, 1);
    EXPECT_EQ(gps_sender_add_dev("A"), nullptr);
    EXPECT_TRUE(log_.contains(LOG_LEVEL_FAILURE, "dev->host_list == NULL"));
    // The failed attempt must use up no position: the retry below succeeds, because the fault was
    // set for one creation only, and gets position 0.
    EXPECT_EQ(gps_registry_count(), 0);
    EXPECT_EQ(gps_sender_find_dev("A"), nullptr);

    gps_device *dev = gps_sender_add_dev("A");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev, gps_registry_at(0));
    EXPECT_NE(dev->host_list, nullptr);
}

TEST_F(RegistryTest, EmptyingForgetsEveryDevice)
{
    gps_device *a = gps_sender_add_dev("A");
    gps_sender_add_dev("B");
    a->last_upload_time = 1700000000;

    gps_registry_empty();
    EXPECT_EQ(gps_registry_count(), 0);
    EXPECT_EQ(gps_sender_find_dev("A"), nullptr);
    EXPECT_EQ(gps_sender_find_dev("B"), nullptr);
    // a may still be read here because emptying resets the records in place; the next registration
    // hands out the same address.
    EXPECT_EQ(a->id[0], '\0');
    EXPECT_EQ(a->last_upload_time, 0);
    EXPECT_EQ(a->host_list, nullptr); // destroyed, not left behind

    gps_device *b = gps_sender_add_dev("B");
    EXPECT_EQ(b, a); // position 0 again
    EXPECT_NE(b->host_list, nullptr);
    EXPECT_EQ(gps_sender_find_dev("B"), b);
    // Position 0 is in use again, now by "B", so a leftover index entry for "A" would lead to the
    // wrong record.
    EXPECT_EQ(gps_sender_find_dev("A"), nullptr);
}

} // namespace
