/*
 * Exercises the table-wide helpers of the hash library: prime sizing, resizing, optimizing,
 * duplication and integer keys. Classic tables are checked both through the getters and by walking
 * their bucket lists, while a trie is used to check how the helpers refuse that mode. Because
 * bucket positions depend on a table's seed, the tests recompute the hash to find keys that do or
 * don't collide. The destroy and duplicate callbacks report through static members of the fixture,
 * which have to be reset before each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_support.h"
#include "q_hash.h"

namespace {

// The table calls back through plain function pointers, which carry no test object, so the
// callbacks use static members. SetUp resets them because statics outlive a single test.
class ToolsTest : public testsupport::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        destroyed.clear();
        duplicated = 0;
        // The call index starts at 0 and only grows, so -1 matches no call and duplication
        // succeeds by default.
        fail_duplicate_at = -1;
    }

public:
    static std::vector<int> destroyed;
    static int duplicated;
    static int fail_duplicate_at;
};
std::vector<int> ToolsTest::destroyed;
int ToolsTest::duplicated;
int ToolsTest::fail_duplicate_at;

void destroy_int(void *p) {
    ToolsTest::destroyed.push_back(*(int *)p);
    free(p);
}
int *boxed(int v) {
    int *p = (int *)malloc(sizeof(int));
    *p = v;
    return p;
}
void *duplicate_int(void *p) {
    // The value before the increment is compared, so the index is zero-based and a failing call is
    // counted too: with 0 the first call fails and leaves duplicated at 1.
    if (ToolsTest::duplicated++ == ToolsTest::fail_duplicate_at) return nullptr;
    return boxed(*(int *)p + 1000);
}

// Repeats the table's own placement: the first 64-bit word of the seeded hash, modulo the bucket
// count. The answer holds only for this table's seed and its present size.
size_t bucket_of(const HASH_TABLE *t, const std::string &key) {
    uint64_t h[2];
    murmur3_x64_128(key.data(), key.size(), t->seed, h);
    return h[0] % t->bucket_count;
}

/* Ten keys for t: nine in distinct buckets and a tenth sharing the first's. */
std::vector<std::string> keys_with_one_collision(const HASH_TABLE *t) {
    std::vector<std::string> keys;
    std::vector<bool> used(t->bucket_count, false);
    // Ends only after nine separate buckets are found, so the table needs at least nine of them.
    for (int i = 0; keys.size() < 9; i++) {
        std::string k = "k" + std::to_string(i);
        if (used[bucket_of(t, k)]) continue;
        used[bucket_of(t, k)] = true;
        keys.push_back(k);
    }
    // The "c" prefix keeps the colliding key different from the "k" keys, so it adds an entry
    // instead of replacing one.
    for (int i = 0;; i++) {
        std::string k = "c" + std::to_string(i);
        if (bucket_of(t, k) == bucket_of(t, keys[0])) {
            keys.push_back(k);
            return keys;
        }
    }
}

TEST_F(ToolsTest, PrimesAndOptimalSizes) {
    struct {
        size_t n;
        bool prime;
    } primes[] = {{0, false},        {1, false},           {2, true},
                  {3, true},         {4, false},           {25, false},
                  {29, true},        {4294967291u, true},  {4294967295u, false},
                  {SIZE_MAX, false}, {SIZE_MAX - 1, false}};
    for (auto &c : primes)
        EXPECT_EQ((bool)is_prime(c.n), c.prime) << c.n;
    struct {
        // The result is strictly greater than n, so 13 gives 17, and 0 means that no larger prime
        // fits in size_t.
        size_t n, next;
    } nexts[] = {{0, 2}, {1, 2}, {2, 3}, {13, 17}, {4294967279u, 4294967291u}, {SIZE_MAX - 1, 0}, {SIZE_MAX, 0}};
    for (auto &c : nexts)
        EXPECT_EQ(next_prime(c.n), c.next) << c.n;

    HASH_TABLE *t = new_ht(8);
    struct {
        size_t keys, optimal;
    } sizes[] = {{0, 2}, {1, 2}, {2, 2}, {10, 13}, {100, 131}, {SIZE_MAX, 0}};
    for (auto &c : sizes) {
        t->key_count = c.keys; /* only the count is read */
        EXPECT_EQ(ht_get_optimal_size(t), c.optimal) << c.keys;
    }
    t->key_count = 0;
    destroy_ht(&t);
    // A trie has no buckets to size or spread, so each helper must answer with 0, FALSE or
    // nullptr.
    HASH_TABLE *trie = new_ht_trie(26, 97);
    EXPECT_EQ(ht_get_optimal_size(trie), 0u);
    EXPECT_TRUE(logged("unsupported table->mode (256 instead or 128)"));
    EXPECT_EQ(ht_get_table_collision_percentage(trie), 0);
    EXPECT_FALSE(ht_resize(&trie, 10));
    EXPECT_FALSE(ht_optimize(&trie));
    EXPECT_EQ(ht_duplicate(trie), nullptr);
    EXPECT_TRUE(logged("unsupported mode 256 for table"));
    EXPECT_EQ(ht_get_node_ex(trie, 1), nullptr);
    EXPECT_TRUE(logged("table->mode == HASH_CLASSIC"));
    destroy_ht(&trie);
}

TEST_F(ToolsTest, ResizeKeepsEveryKeyBothWays) {
    HASH_TABLE *t = new_ht(4);
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(ht_put_int(t, ("key" + std::to_string(i)).c_str(), i));
    uint64_t seed = t->seed;
    auto all_readable = [&] {
        for (int i = 0; i < 20; i++) {
            int64_t v = -1;
            if (!ht_get_int(t, ("key" + std::to_string(i)).c_str(), &v) || v != i) return false;
        }
        return true;
    };
    for (size_t size : {(size_t)101, (size_t)1, (size_t)7}) {
        ASSERT_TRUE(ht_resize(&t, size));
        EXPECT_EQ(t->bucket_count, size);
        EXPECT_EQ(t->key_count, 20u);
        EXPECT_EQ(t->seed, seed);
        EXPECT_TRUE(all_readable()) << size;
        size_t total = 0;
        for (size_t b = 0; b < size; b++) {
            total += t->hash_table[b]->item_count;
            for (LIST_NODE *ln = t->hash_table[b]->start; ln; ln = ln->next) {
                // Resizing must place nodes by their stored hash: a hash of 20 belongs in bucket 6
                // of 7.
                EXPECT_EQ(((HASH_NODE *)ln->item_ptr)->hash_value % size, b);
                EXPECT_EQ(((HASH_NODE *)ln->item_ptr)->need_rehash, 0);
            }
        }
        EXPECT_EQ(total, 20u);
        if (size == 1) {
            EXPECT_EQ(t->hash_table[0]->item_count, 20u);
        }
    }
    EXPECT_FALSE(ht_resize(&t, 0));
    EXPECT_TRUE(logged("invalid size 0 for hash table"));
    // 2^62 pointers of 8 bytes would need 2^65 bytes, so the resize must fail and leave the 7
    // buckets and their keys in place.
    EXPECT_FALSE(ht_resize(&t, (size_t)1 << 62));
    EXPECT_EQ(t->bucket_count, 7u);
    EXPECT_TRUE(all_readable());
    destroy_ht(&t);
}

TEST_F(ToolsTest, OptimizeOnlyWhenABucketIsShared) {
    HASH_TABLE *big = new_ht(1024);
    for (const std::string &k : keys_with_one_collision(big))
        ASSERT_TRUE(ht_put_int(big, k.c_str(), 1));
    EXPECT_EQ(ht_get_table_collision_percentage(big), 0); /* 100 / 1024 truncates */
    EXPECT_FALSE(ht_optimize(&big));
    EXPECT_EQ(big->bucket_count, 1024u);
    destroy_ht(&big);

    HASH_TABLE *t = new_ht(10);
    std::vector<std::string> keys = keys_with_one_collision(t);
    for (const std::string &k : keys)
        ASSERT_TRUE(ht_put_int(t, k.c_str(), 1));
    EXPECT_EQ(ht_get_table_collision_percentage(t), 10);
    // Predicts whether these keys still share a bucket at 13, the optimal size for ten keys.
    std::vector<int> per_bucket(13, 0);
    bool collides = false;
    for (const std::string &k : keys) {
        uint64_t h[2];
        murmur3_x64_128(k.data(), k.size(), t->seed, h);
        collides |= ++per_bucket[h[0] % 13] > 1;
    }
    // The return value follows the collisions left at the new size, not the resize itself: the
    // table has 13 buckets in either case.
    EXPECT_EQ((bool)ht_optimize(&t), collides);
    EXPECT_EQ(t->bucket_count, 13u);
    EXPECT_EQ(t->key_count, 10u);
    for (const std::string &k : keys)
        EXPECT_NE(ht_get_node(t, k.c_str()), nullptr);
    destroy_ht(&t);

    HASH_TABLE *spread = new_ht(64);
    ht_put_int(spread, "only", 1);
    EXPECT_FALSE(ht_optimize(&spread)); /* no collision: untouched */
    EXPECT_EQ(spread->bucket_count, 64u);
    destroy_ht(&spread);
}

TEST_F(ToolsTest, IntegerKeys) {
    HASH_TABLE *t = new_ht(10);
    ASSERT_TRUE(ht_put_ptr_ex(t, 42, boxed(1), destroy_int, nullptr));
    ASSERT_TRUE(ht_put_ptr_ex(t, 42, boxed(2), destroy_int, nullptr));
    EXPECT_EQ(destroyed, std::vector<int>{1});
    EXPECT_EQ(t->key_count, 1u);
    void *p = nullptr;
    ASSERT_TRUE(ht_get_ptr_ex(t, 42, &p));
    EXPECT_EQ(*(int *)p, 2);
    EXPECT_FALSE(ht_get_ptr_ex(t, 43, &p));
    EXPECT_TRUE(ht_remove_ex(t, 42));
    EXPECT_EQ(destroyed, (std::vector<int>{1, 2}));
    EXPECT_FALSE(ht_remove_ex(t, 42));
    EXPECT_TRUE(logged("Can't remove key[\"42\"], table is empty"));

    int three = 3, thirteen = 13;
    ASSERT_TRUE(ht_put_ptr_ex(t, 3, &three, nullptr, nullptr));
    ASSERT_TRUE(ht_put_ptr_ex(t, 13, &thirteen, nullptr, nullptr));
    // An integer key serves as its own hash, so 3 and 13 meet in bucket 3 of 10 and must be told
    // apart by hash value, as such nodes have no key string.
    EXPECT_EQ(t->hash_table[3]->item_count, 2u);
    ASSERT_TRUE(ht_get_ptr_ex(t, 3, &p));
    EXPECT_EQ(p, &three);
    ASSERT_TRUE(ht_get_ptr_ex(t, 13, &p));
    EXPECT_EQ(p, &thirteen);
    EXPECT_EQ(ht_get_node_ex(t, 13)->key, nullptr);
    // 23 also maps to bucket 3, which makes the search pass over two other nodes before it reports
    // a missing key.
    EXPECT_FALSE(ht_remove_ex(t, 23));
    EXPECT_TRUE(logged("Can't delete key[\"23\"]: inexisting key"));
    ASSERT_TRUE(ht_put_ptr_ex(t, 3, &thirteen, nullptr, nullptr));
    EXPECT_TRUE(logged("Can't free previous key[\"3\"] with type HASH_PTR , no hash node destroy func"));
    ASSERT_TRUE(ht_resize(&t, 3));
    ASSERT_TRUE(ht_get_ptr_ex(t, 13, &p));
    EXPECT_EQ(p, &thirteen);
    EXPECT_EQ(t->key_count, 2u);
    destroy_ht(&t);
    EXPECT_EQ(ht_get_ptr_ex(nullptr, 1, &p), FALSE);
}

TEST_F(ToolsTest, DuplicateCopiesStringsAndSharesOrDuplicatesPointers) {
    HASH_TABLE *t = new_ht(16);
    int shared = 7;
    ht_put_int(t, "i", -5);
    ht_put_double(t, "d", 0.25);
    ht_put_string(t, "s", "text");
    ht_put_ptr(t, "shared", &shared, nullptr, nullptr);
    ht_put_ptr(t, "owned", boxed(1), destroy_int, duplicate_int);
    ht_put_ptr(t, "owned2", boxed(2), destroy_int, duplicate_int);

    HASH_TABLE *copy = ht_duplicate(t);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->seed, t->seed);
    EXPECT_EQ(copy->key_count, 6u);
    EXPECT_EQ(duplicated, 2);
    int64_t i = 0;
    double d = 0;
    char *s1 = nullptr, *s2 = nullptr;
    void *p1 = nullptr, *p2 = nullptr;
    EXPECT_TRUE(ht_get_int(copy, "i", &i));
    EXPECT_EQ(i, -5);
    EXPECT_TRUE(ht_get_double(copy, "d", &d));
    EXPECT_EQ(d, 0.25);
    ht_get_string(t, "s", &s1);
    ht_get_string(copy, "s", &s2);
    EXPECT_STREQ(s2, "text");
    EXPECT_NE(s1, s2);
    ht_get_ptr(copy, "shared", &p2);
    EXPECT_EQ(p2, &shared);
    EXPECT_EQ(ht_get_node(copy, "shared")->destroy_func, nullptr);
    ht_get_ptr(t, "owned", &p1);
    ht_get_ptr(copy, "owned", &p2);
    EXPECT_NE(p1, p2);
    EXPECT_EQ(*(int *)p2, 1001);
    // Releases 1001 and 1002 through destroy_int; p1 belongs to the source and stays readable.
    destroy_ht(&copy);
    EXPECT_EQ(destroyed.size(), 2u); /* the copies only */
    EXPECT_EQ(*(int *)p1, 1);

    /* A duplicator that fails cancels the whole copy, releasing what was made. */
    fail_duplicate_at = duplicated + 1;
    // duplicated is 2 here, so call index 2 succeeds and index 3 fails; the one finished copy is
    // then the only value destroyed.
    destroyed.clear();
    EXPECT_EQ(ht_duplicate(t), nullptr);
    // The text stops at "owned" because either "owned" or "owned2" may be reached second.
    EXPECT_TRUE(logged("duplicate_func returned NULL for key [owned"));
    EXPECT_TRUE(logged("duplication cancelled"));
    EXPECT_EQ(destroyed.size(), 1u);
    destroy_ht(&t);
}

}  // namespace
