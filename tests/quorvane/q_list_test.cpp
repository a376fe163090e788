/*
 * Exercises a doubly linked list of item pointers with optional destructors: its length limit,
 * sorted insertion, removal, pop and shift, and destruction. The tests fill a list, change it and
 * mostly pass it to walk(), which checks the links both ways against the item count before
 * returning the values. Stack variables go in without a destructor, while heap integers are
 * released through count_free, whose static counter shows how often it ran. Refusals are confirmed
 * by reading the log that the fixture inherits.
 */
#include "q_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_support.h"
#include "test_support.h"

namespace {

// The counter is static and public because count_free is a plain callback with no fixture object
// to reach it through.
class ListTest : public testsupport::LogFileTest {
protected:
    void SetUp() override {
        // This override replaces the base SetUp, which therefore has to be called by hand.
        LogFileTest::SetUp();
        // A static outlives the fixture object, so without this reset a count would carry over
        // between tests sharing a process.
        destroyed = 0;
    }

public:
    static int destroyed;
};
int ListTest::destroyed = 0;

// Calls free(), so it may only be paired with items that came from malloc, such as those of
// new_int.
void count_free(void *p) {
    ListTest::destroyed++;
    free(p);
}

int *new_int(int v) {
    int *p = (int *)malloc(sizeof(int));
    *p = v;
    return p;
}

/* Walks both ways, checks the links agree and returns the values in order. */
std::vector<int> walk(const LIST *l) {
    std::vector<int> fwd, back;
    const LIST_NODE *last = nullptr;
    for (const LIST_NODE *n = l->start; n; n = n->next) {
        // The first node must have a null prev, because last is still null at that point.
        EXPECT_EQ(n->prev, last);
        fwd.push_back(*(int *)n->item_ptr);
        last = n;
    }
    // For an empty list last is still null, so this also requires a null end.
    EXPECT_EQ(last, l->end);
    for (const LIST_NODE *n = l->end; n; n = n->prev)
        back.insert(back.begin(), *(int *)n->item_ptr);
    EXPECT_EQ(fwd, back);
    EXPECT_EQ(fwd.size(), l->item_count);
    // Both ends must be null exactly when the count is 0; a list with one end set is broken.
    EXPECT_EQ(l->start == nullptr, l->item_count == 0);
    EXPECT_EQ(l->end == nullptr, l->item_count == 0);
    return fwd;
}

TEST_F(ListTest, LimitRefusesEveryInsertionUntilRoomIsMade) {
    LIST *l = new_generic_list(2);
    ASSERT_NE(l, nullptr);
    int a = 1, b = 2, c = 3;
    EXPECT_TRUE(list_push(l, &a, nullptr));
    EXPECT_TRUE(list_unshift(l, &b, nullptr));
    auto cmp = [](const void *x, const void *y) { return *(const int *)x - *(const int *)y; };
    EXPECT_FALSE(list_push(l, &c, nullptr));
    EXPECT_FALSE(list_unshift(l, &c, nullptr));
    EXPECT_FALSE(list_push_sorted(l, &c, cmp, nullptr));
    EXPECT_FALSE(list_unshift_sorted(l, &c, cmp, nullptr));
    // A refused node stays with the caller: the same node is pushed again below, once the shift
    // has made room.
    LIST_NODE *node = new_list_node(&c, nullptr);
    EXPECT_FALSE(list_node_push(l, node));
    EXPECT_FALSE(list_node_unshift(l, node));
    EXPECT_NE(log().find("list is full"), std::string::npos);
    // The second item was unshifted, so it stands before the first.
    EXPECT_EQ(walk(l), (std::vector<int>{2, 1}));
    EXPECT_EQ(list_shift_f(l, __FILE__, __LINE__), &b);
    EXPECT_TRUE(list_node_push(l, node));
    EXPECT_EQ(walk(l), (std::vector<int>{1, 3}));
    EXPECT_TRUE(list_destroy(&l));
}

TEST_F(ListTest, SortedInsertionsWithAlwaysEqualComparator) {
    auto equal = [](const void *, const void *) { return 0; };
    // A limit of 0 sets no bound, so all five insertions must succeed.
    LIST *pushed = new_generic_list(0);
    LIST *unshifted = new_generic_list(0);
    int v[5] = {0, 1, 2, 3, 4};
    for (int &x : v) {
        ASSERT_TRUE(list_push_sorted(pushed, &x, equal, nullptr));
        ASSERT_TRUE(list_unshift_sorted(unshifted, &x, equal, nullptr));
    }
    // With every comparison a tie, only the tie rule decides the place: list_push_sorted goes
    // after equal items and list_unshift_sorted before them, which reverses the arrival order.
    EXPECT_EQ(walk(pushed), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(walk(unshifted), (std::vector<int>{4, 3, 2, 1, 0}));
    list_destroy(&pushed);
    list_destroy(&unshifted);
}

TEST_F(ListTest, SortedInsertionsKeepOrderAndTieRules) {
    /* Values compare by tens; the unit digit records arrival. */
    auto by_tens = [](const void *x, const void *y) { return *(const int *)x / 10 - *(const int *)y / 10; };
    LIST *p = new_generic_list(0);
    LIST *u = new_generic_list(0);
    int v[] = {30, 10, 31, 20, 11, 40, 0, 32};
    for (int &x : v) {
        ASSERT_TRUE(list_push_sorted(p, &x, by_tens, nullptr));
        ASSERT_TRUE(list_unshift_sorted(u, &x, by_tens, nullptr));
    }
    // 30, 31 and 32 all compare as 3, so here they keep their arrival order; in the other list
    // they come out as 32, 31, 30.
    EXPECT_EQ(walk(p), (std::vector<int>{0, 10, 11, 20, 30, 31, 32, 40}));
    EXPECT_EQ(walk(u), (std::vector<int>{0, 11, 10, 20, 32, 31, 30, 40}));
    list_destroy(&p);
    list_destroy(&u);
}

TEST_F(ListTest, RemoveFirstMiddleLastAndOnly) {
    struct Case {
        int remove_index;
        std::vector<int> rest;
    } cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
    int v[3] = {0, 1, 2};
    for (const Case &c : cases) {
        LIST *l = new_generic_list(0);
        for (int &x : v)
            list_push(l, &x, nullptr);
        LIST_NODE *n = l->start;
        for (int i = 0; i < c.remove_index; i++)
            n = n->next;
        // Removal returns the item pointer, not the node, so the caller gets back the address it
        // stored.
        EXPECT_EQ(remove_list_node_f(l, n), &v[c.remove_index]);
        EXPECT_EQ(walk(l), c.rest) << "removing index " << c.remove_index;
        list_destroy(&l);
    }
    LIST *l = new_generic_list(0);
    list_push(l, &v[0], nullptr);
    EXPECT_EQ(remove_list_node_f(l, l->start), &v[0]);
    EXPECT_EQ(walk(l), std::vector<int>{});
    // The list is empty by now, so a null node gives a null result and a logged message.
    EXPECT_EQ(remove_list_node_f(l, nullptr), nullptr);
    EXPECT_NE(log().find("can't remove from NULL list->start"), std::string::npos);
    list_destroy(&l);
}

TEST_F(ListTest, PopShiftAndNodeOperationsOnEmptyAndFullLists) {
    LIST *l = new_generic_list(0);
    EXPECT_EQ(list_pop_f(l), nullptr);
    EXPECT_EQ(list_shift_f(l, "x.cpp", 1), nullptr);
    EXPECT_EQ(list_node_pop(l), nullptr);
    EXPECT_EQ(l->item_count, 0u);
    int v[3] = {0, 1, 2};
    for (int &x : v)
        list_push(l, &x, nullptr);
    EXPECT_EQ(list_pop_f(l), &v[2]);
    // The node itself is handed over with both links cleared, which lets it be put back with
    // list_node_unshift below.
    LIST_NODE *n = list_node_shift(l);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->next, nullptr);
    EXPECT_EQ(n->prev, nullptr);
    EXPECT_EQ(walk(l), std::vector<int>{1});
    EXPECT_TRUE(list_node_unshift(l, n));
    EXPECT_EQ(walk(l), (std::vector<int>{0, 1}));
    // After the unshift the list is 0, 1, so the second value sits at the end; the third was
    // popped earlier and is not found.
    EXPECT_EQ(list_search(l, &v[1]), l->end);
    EXPECT_EQ(list_search(l, &v[2]), nullptr);
    // The callback signals a hit with a nonzero result, here for the value 0 at the start.
    EXPECT_EQ(list_search_with_f(l, [](void *p) { return *(int *)p == 0 ? 1 : 0; }), l->start);
    // The file and line passed in are the caller's position, and they reappear in the logged
    // message.
    EXPECT_EQ(list_shift_f(nullptr, "caller.cpp", 77), nullptr);
    EXPECT_NE(log().find("caller.cpp:77: invalid list: NULL"), std::string::npos);
    list_destroy(&l);
}

TEST_F(ListTest, DestructorsRunExactlyOnceAndNullItemsAreRefused) {
    LIST *l = new_generic_list(0);
    EXPECT_FALSE(list_push(l, nullptr, count_free));
    EXPECT_NE(log().find("invalid ptr: NULL"), std::string::npos);
    int kept = 5;
    ASSERT_TRUE(list_push(l, new_int(1), count_free));
    ASSERT_TRUE(list_push(l, &kept, nullptr)); /* no destructor: left alone */
    ASSERT_TRUE(list_unshift(l, new_int(2), count_free));
    int *taken = (int *)list_pop_f(l); /* taken out: not destroyed */
    EXPECT_EQ(taken, &kept);
    // The order was 2, 1, 5 and the pop took the 5, so two items with destructors are left to be
    // counted.
    EXPECT_TRUE(list_empty(l));
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(walk(l), std::vector<int>{});

    // These items carry no destructor of their own; list_empty_with_f applies the one it is given,
    // raising the count from 2 to 4.
    ASSERT_TRUE(list_push(l, new_int(3), nullptr));
    ASSERT_TRUE(list_push(l, new_int(4), nullptr));
    EXPECT_TRUE(list_empty_with_f(l, count_free));
    EXPECT_EQ(destroyed, 4);

    ASSERT_TRUE(list_push(l, new_int(5), count_free));
    // The address of the pointer is passed so that it can be set to null, which is how the second
    // call below recognises a destroyed list.
    EXPECT_TRUE(list_destroy(&l));
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(destroyed, 5);
    EXPECT_FALSE(list_destroy(&l));
    EXPECT_NE(log().find("list already destroyed"), std::string::npos);
    EXPECT_FALSE(list_empty(nullptr));
}

}  // namespace
