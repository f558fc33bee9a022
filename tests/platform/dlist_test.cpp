// The OS-support list: element copies, order of add and insert, deletion while walking.
#include <gtest/gtest.h>

#include <vector>

#include "os_faults.h"
#include "os_support.h"
#include "test_platform.h"

namespace {
// Checks the OS-support list through its public calls alone. Two helpers flatten a list of ints
// into a vector, one along the next links from the head and one along the prev links from the
// tail, so a single comparison covers both order and content. The fixture gives each test a new
// int list and destroys it afterwards, while lists a test creates itself are destroyed by hand.
// The last test does without the fixture because its elements are not ints.
std::vector<int> contents(adt_dlist_t *list)
{
    std::vector<int> out;
    for (adt_dlist_node_t *n = adt_dlist_head(list); n != nullptr; n = adt_dlist_next(n)) {
        out.push_back(*static_cast<int *>(adt_dlist_getdata(n)));
    }
    return out;
}

// Follows the prev links on their own, since a node spliced in with a wrong back link would still
// look right when walked from the head.
std::vector<int> contents_backwards(adt_dlist_t *list)
{
    std::vector<int> out;
    for (adt_dlist_node_t *n = adt_dlist_tail(list); n != nullptr; n = adt_dlist_prev(n)) {
        out.push_back(*static_cast<int *>(adt_dlist_getdata(n)));
    }
    return out;
}

struct ListTest : ::testing::Test {
    adt_dlist_t *list = adt_dlist_create(sizeof(int));
    ~ListTest() override { adt_dlist_destroy(list); }
    // Passes the address of its own parameter, which ends with this call; that works only because
    // the list copies the element. A null node means append at the tail.
    adt_dlist_node_t *add(int v, adt_dlist_node_t *after = nullptr) { return adt_dlist_add(list, after, &v); }
};
} // namespace

TEST_F(ListTest, AddInsertAndWalkBothWays)
{
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(adt_dlist_empty(list));
    adt_dlist_node_t *one = add(1);
    adt_dlist_node_t *three = add(3);
    add(2, one); // after node 1
    int zero = 0, four = 4, twohalf = 25;
    adt_dlist_insert(list, one, &zero);     // before the head
    adt_dlist_insert(list, nullptr, &four); // node 0: at the tail
    // The list holds 0, 1, 2, 3, 4 at this point, so inserting before node 3 puts 25 between 2 and
    // 3.
    adt_dlist_insert(list, three, &twohalf);
    EXPECT_EQ(contents(list), (std::vector<int>{0, 1, 2, 25, 3, 4}));
    EXPECT_EQ(contents_backwards(list), (std::vector<int>{4, 3, 25, 2, 1, 0}));
    EXPECT_EQ(adt_dlist_size(list), 6u);
    EXPECT_FALSE(adt_dlist_empty(list));
}

TEST_F(ListTest, ElementIsCopiedIntoItsNode)
{
    int v = 7;
    adt_dlist_node_t *n = adt_dlist_add(list, nullptr, &v);
    // Changing the source after the add tells a copy from a stored pointer: the node must still
    // read 7.
    v = 8;
    EXPECT_EQ(*static_cast<int *>(adt_dlist_getdata(n)), 7);
    EXPECT_NE(adt_dlist_getdata(n), &v);
}

TEST_F(ListTest, DeleteWhileWalkingAndDeleteEx)
{
    for (int i = 0; i < 6; ++i) {
        add(i);
    }
    // Remove the even elements with delete_ex, which gives the next node.
    for (adt_dlist_node_t *n = adt_dlist_head(list); n != nullptr;) {
        if (*static_cast<int *>(adt_dlist_getdata(n)) % 2 == 0) {
            // The node is gone after this call, so the loop header has no step and each branch
            // moves on by itself. Of 0 to 5, the elements 1, 3 and 5 stay.
            n = adt_dlist_delete_ex(list, n);
        } else {
            n = adt_dlist_next(n);
        }
    }
    EXPECT_EQ(contents(list), (std::vector<int>{1, 3, 5}));
    // Takes 5 and then 1 off the ends of {1, 3, 5}, so both the tail and the head must come to
    // rest on node 3.
    EXPECT_EQ(adt_dlist_delete(list, adt_dlist_tail(list)), 1);
    EXPECT_EQ(adt_dlist_delete(list, adt_dlist_head(list)), 1);
    EXPECT_EQ(contents(list), (std::vector<int>{3}));
    EXPECT_EQ(adt_dlist_delete_ex(list, adt_dlist_head(list)), nullptr);
    EXPECT_TRUE(adt_dlist_empty(list));
    EXPECT_EQ(adt_dlist_head(list), nullptr);
    EXPECT_EQ(adt_dlist_tail(list), nullptr);
}

TEST_F(ListTest, RefusesNodesOfAnotherListAndNullArguments)
{
    adt_dlist_t *other = adt_dlist_create(sizeof(int));
    int v = 1;
    adt_dlist_node_t *foreign = adt_dlist_add(other, nullptr, &v);
    // The node is valid but belongs to the other list. The size check on that list below shows
    // that the refused calls changed nothing there.
    EXPECT_EQ(adt_dlist_delete(list, foreign), 0);
    EXPECT_EQ(adt_dlist_add(list, foreign, &v), nullptr);
    EXPECT_EQ(adt_dlist_insert(list, foreign, &v), nullptr);
    // The null node is legal here and means the tail; it is the null element that is refused.
    EXPECT_EQ(adt_dlist_add(list, nullptr, nullptr), nullptr);
    EXPECT_EQ(adt_dlist_size(other), 1u);
    EXPECT_EQ(adt_dlist_create(0), nullptr);
    EXPECT_EQ(adt_dlist_size(nullptr), 0u);
    adt_dlist_destroy(other);
}

TEST_F(ListTest, LockIsRecursiveAndFaultsRefuseAdds)
{
    gps_test::ScopedFaultReset reset;
    EXPECT_EQ(adt_dlist_lock(list), 1);
    // A second lock by the same thread would block or fail on a plain mutex. Each lock is paired
    // with its own unlock.
    EXPECT_EQ(adt_dlist_lock(list), 1);
    EXPECT_EQ(adt_dlist_unlock(list), 1);
    EXPECT_EQ(adt_dlist_unlock(list), 1);
    // Arms a single failure: the next add gives null and the one after it succeeds, so only 2 is
    // in the list.
    os_fault_set(OS_FAULT_DLIST_ADD, 1);
    EXPECT_EQ(add(1), nullptr);
    EXPECT_NE(add(2), nullptr);
    EXPECT_EQ(contents(list), (std::vector<int>{2}));
    os_fault_set(OS_FAULT_DLIST_CREATE, 1);
    EXPECT_EQ(adt_dlist_create(8), nullptr);
}

TEST(ListElements, LargeElementsKeepTheirBytesAndAlignment)
{
    struct big {
        char text[100];
        double d;
    };
    adt_dlist_t *list = adt_dlist_create(sizeof(big));
    big b{"hello", 2.5};
    adt_dlist_node_t *n = adt_dlist_add(list, nullptr, &b);
    auto *copy = static_cast<big *>(adt_dlist_getdata(n));
    // The list knows the size of an element but not its type, so the data must be aligned for any
    // standard type, here for the double.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy) % alignof(std::max_align_t), 0u);
    EXPECT_STREQ(copy->text, "hello");
    EXPECT_EQ(copy->d, 2.5);
    adt_dlist_destroy(list);
}
