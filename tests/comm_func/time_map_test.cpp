// Time maps: ranges read from JSON into a caller's list, and sorting that list by start.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os_faults.h"
#include "support/dvr_time_eq.h"
#include "test_platform.h"
#include "time_map.h"

namespace {

// Checks that JSON pairs become heap-allocated ranges in a caller's list and that the list is
// sorted by start. A list element is a pointer to a range, not the range, so the fixture frees the
// ranges itself before it destroys the list. The handle field doubles as a tag: add() puts a
// number there, and tags() reads the order back after a sort. os_fault_set makes a chosen list
// call fail, to show what is left in the list afterwards.
constexpr int L_FAILURE = 2;

class TimeMap : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(list_, nullptr); }
    void TearDown() override
    {
        // A fault that was armed but not used up must not fire in the next test.
        os_fault_clear_all();
        // The pointers are read out of the nodes, so the ranges have to be freed while the list
        // still exists.
        for (time_dev_map *r : ranges()) {
            std::free(r);
        }
        adt_dlist_destroy(list_);
    }

    std::vector<time_dev_map *> ranges() const
    {
        std::vector<time_dev_map *> out;
        for (adt_dlist_node_t *n = adt_dlist_head(list_); n != nullptr; n = adt_dlist_next(n)) {
            // adt_dlist_getdata yields the address of the stored pointer, hence the extra
            // dereference. The pointer itself may be null, as SortDropsNodesWithoutARange adds
            // one.
            out.push_back(*static_cast<time_dev_map **>(adt_dlist_getdata(n)));
        }
        return out;
    }

    // A range of the caller's own, as one that reached the list some other way.
    void add(dvr_time start, int tag)
    {
        auto *r = static_cast<time_dev_map *>(std::malloc(sizeof(time_dev_map)));
        *r = time_dev_map{start, start, nullptr, tag};
        // The address of r is passed because the element is the pointer itself. A failed ASSERT
        // leaves only add(), not the test that called it.
        ASSERT_NE(adt_dlist_add(list_, nullptr, &r), nullptr);
    }

    std::vector<int64_t> tags() const
    {
        std::vector<int64_t> out;
        for (time_dev_map *r : ranges()) {
            out.push_back(r->handle);
        }
        return out;
    }

    adt_dlist_t *list_ = adt_dlist_create(sizeof(time_dev_map *));
    int owner_ = 0; // the caller's object
};

TEST_F(TimeMap, ReadsOnePairIntoARange)
{
    ASSERT_EQ(parse_time_dev_map(R"({"param":[["2024-05-17 08:00:00","2024-05-17 09:00:00"]]})", list_, &owner_),
              1);
    const auto r = ranges();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->start, (dvr_time{2024, 5, 17, 8, 0, 0}));
    EXPECT_EQ(r[0]->end, (dvr_time{2024, 5, 17, 9, 0, 0}));
    EXPECT_EQ(r[0]->data, &owner_);
    EXPECT_EQ(r[0]->handle, -1);
}

TEST_F(TimeMap, BadPairsAreLoggedAndLeftOut)
{
    // An empty pair lacks both times but reports the start, which shows that the start is checked
    // first.
    struct Case {
        const char *pair;
        const char *message;
    } const bad[] = {
        {R"(["2024-05-17 10:00:00"])", "json_end_time == NULL"},
        {R"([])", "json_start_time == NULL"},
        {R"([null, "2024-05-17 10:00:00"])", "json_start_time == NULL"},
        {R"(null)", "jso_host == NULL"},
        {R"("2024-05-17 10:00:00")", "!json_object_is_type(jso_host, json_type_array)"},
        {R"({"start":"2024-05-17 10:00:00"})", "!json_object_is_type(jso_host, json_type_array)"},
    };
    for (const auto &c : bad) {
        gps_test::LogCapture log;
        const std::string text = std::string(R"({"param":[["2024-05-17 08:00:00","2024-05-17 08:30:00"],)") +
                                 c.pair + R"(,["2024-05-17 09:00:00","2024-05-17 09:30:00"]]})";
        // The list keeps growing over the cases, so each is measured against its own starting
        // size: 0, 2, 4 and so on.
        const size_t before = ranges().size();
        ASSERT_EQ(parse_time_dev_map(text.c_str(), list_, &owner_), 1) << c.pair;
        EXPECT_EQ(ranges().size(), before + 2) << c.pair << ": the good pairs around it are still read";
        EXPECT_TRUE(log.contains(L_FAILURE, c.message)) << c.pair;
    }
}

TEST_F(TimeMap, TextsWithoutAParamArray)
{
    // Only text that cannot be parsed gives 0. Valid JSON with a missing or wrongly typed param
    // returns 1 with nothing added, so the return value does not tell it from an empty array; the
    // log does.
    struct Case {
        const char *text;
        int expected;
        const char *message;
    } const cases[] = {
        {R"({"other":[]})", 1, "jso_param == NULL"},
        {R"({"param":null})", 1, "jso_param == NULL"},
        {R"({"param":"2024-05-17 08:00:00"})", 1, "!json_object_is_type(jso_param, json_type_array)"},
        {R"({"param":[]})", 1, nullptr},
        {R"({"param":[["2024-05-17 08:00:00")", 0, "jso == NULL"},
        {"", 0, "jso == NULL"},
    };
    for (const auto &c : cases) {
        gps_test::LogCapture log;
        EXPECT_EQ(parse_time_dev_map(c.text, list_, &owner_), c.expected) << c.text;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(L_FAILURE, c.message)) << c.text;
        }
    }
    EXPECT_EQ(ranges().size(), 0u);
}

TEST_F(TimeMap, NullArgumentsInTheirOrder)
{
    gps_test::LogCapture log;
    const char *text = R"({"param":[]})";
    EXPECT_EQ(parse_time_dev_map(nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "json == NULL"));
    // Data and list are both null here, so the line logged shows that data is checked before the
    // list.
    EXPECT_EQ(parse_time_dev_map(text, nullptr, nullptr), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "data == NULL"));
    EXPECT_EQ(parse_time_dev_map(text, nullptr, &owner_), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "ls_pair_time == NULL"));
}

TEST_F(TimeMap, ARangeTheListRefusesIsFreedAndReported)
{
    gps_test::LogCapture log;
    // The first add is refused and the second goes through: reading continues after the failure,
    // but the result stays 0. A 0 can therefore come with new ranges in the list, which the caller
    // still has to free.
    os_fault_set(OS_FAULT_DLIST_ADD, 1);
    EXPECT_EQ(parse_time_dev_map(R"({"param":[["2024-05-17 08:00:00","2024-05-17 09:00:00"],
                                               ["2024-05-17 10:00:00","2024-05-17 11:00:00"]]})",
                                 list_, &owner_),
              0);
    EXPECT_TRUE(log.contains(L_FAILURE, "adt_dlist_add(ls_pair_time, NULL, &time_dev_map) == NULL"));
    ASSERT_EQ(ranges().size(), 1u);
    EXPECT_EQ(ranges()[0]->start.hour, 10);
}

TEST_F(TimeMap, SortsByStartKeepingEqualStartsInOrder)
{
    add({2024, 5, 17, 10, 0, 0}, 1);
    add({2024, 5, 17, 8, 0, 0}, 2);
    add({2024, 5, 17, 9, 0, 0}, 3);
    add({2024, 5, 17, 8, 0, 0}, 4);
    add({2024, 5, 16, 23, 59, 59}, 5);
    add({2024, 5, 17, 10, 0, 0}, 6);
    ASSERT_EQ(sort_time_dev_map(list_), 1);
    // Tags 2 and 4 both start at 8:00, and 1 and 6 at 10:00; each pair keeps its order. Tag 5 has
    // the latest hour but comes first because its day is earlier.
    EXPECT_EQ(tags(), (std::vector<int64_t>{5, 2, 4, 3, 1, 6}));
}

TEST_F(TimeMap, SortTableOfShapes)
{
    struct Case {
        const char *legend;
        std::vector<int> hours; // start hours in list order; the tag is the position
        std::vector<int64_t> expected;
    } const cases[] = {
        {"empty", {}, {}},
        {"one", {8}, {0}},
        {"sorted", {8, 9, 10}, {0, 1, 2}},
        {"reversed", {10, 9, 8}, {2, 1, 0}},
        {"all equal", {8, 8, 8}, {0, 1, 2}},
        {"earliest last", {9, 10, 11, 8}, {3, 0, 1, 2}},
    };
    for (const auto &c : cases) {
        // One fixture serves all the cases, so the list is emptied before each: first the ranges,
        // while the nodes still hold their addresses, then the nodes.
        for (time_dev_map *r : ranges()) {
            std::free(r);
        }
        while (adt_dlist_head(list_) != nullptr) {
            adt_dlist_delete(list_, adt_dlist_head(list_));
        }
        for (size_t i = 0; i < c.hours.size(); ++i) {
            add({2024, 5, 17, static_cast<uint16_t>(c.hours[i]), 0, 0}, static_cast<int>(i));
        }
        ASSERT_EQ(sort_time_dev_map(list_), 1) << c.legend;
        EXPECT_EQ(tags(), c.expected) << c.legend;
    }
}

TEST_F(TimeMap, SortDropsNodesWithoutARange)
{
    add({2024, 5, 17, 9, 0, 0}, 1);
    time_dev_map *none = nullptr;
    ASSERT_NE(adt_dlist_add(list_, nullptr, &none), nullptr);
    add({2024, 5, 17, 8, 0, 0}, 2);
    ASSERT_EQ(sort_time_dev_map(list_), 1);
    // tags() dereferences each element, so the null one has to be gone from the list, not merely
    // moved to its end.
    EXPECT_EQ(tags(), (std::vector<int64_t>{2, 1}));
}

TEST_F(TimeMap, SortFailures)
{
    gps_test::LogCapture log;
    EXPECT_EQ(sort_time_dev_map(nullptr), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "lst == NULL"));

    add({2024, 5, 17, 9, 0, 0}, 1);
    add({2024, 5, 17, 8, 0, 0}, 2);
    os_fault_set(OS_FAULT_DLIST_CREATE, 1);
    EXPECT_EQ(sort_time_dev_map(list_), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "ls_data_time_map == NULL"));
    EXPECT_EQ(tags(), (std::vector<int64_t>{1, 2})) << "the list is left as it was";

    // The work list refuses the first range: every range stays in the list, and the result says
    // that the list is not sorted.
    log.clear();
    // Armed only after the two ranges are in, because add() goes through adt_dlist_add too and
    // would use the fault up.
    os_fault_set(OS_FAULT_DLIST_ADD, 1);
    EXPECT_EQ(sort_time_dev_map(list_), 0);
    EXPECT_TRUE(log.contains(L_FAILURE, "adt_dlist_add(ls_data_time_map, NULL, &time_dev_map) == NULL"));
    EXPECT_EQ(tags(), (std::vector<int64_t>{1, 2}));

    // The fault is spent, and the same list now sorts: the failed attempts lost neither range.
    EXPECT_EQ(sort_time_dev_map(list_), 1);
    EXPECT_EQ(tags(), (std::vector<int64_t>{2, 1}));
}

} // namespace
