/*
 * Tests the Murmur3 functions against published check values, and the hash table against fixed
 * cases and a random comparison with std::unordered_map. A key keeps the type of its first put, so
 * replacing works within a type and a change of type needs a remove first. Pointer values may
 * carry a destructor; destroy_int records each value it frees in the static destroyed vector, from
 * which the tests read how often, and in places in what order, the table released them. Tables
 * with one bucket make the node order predictable.
 */
#include "q_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "log_support.h"
#include "test_support.h"

namespace {

// The list of released values is static and public because destroy_int is a plain function handed
// to the table and has no fixture object to reach. SetUp clears it, since static data would
// otherwise carry over from the test before.
class HashTest : public testsupport::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        destroyed.clear();
    }

public:
    static std::vector<int> destroyed;
};
std::vector<int> HashTest::destroyed;

void destroy_int(void *p) {
    HashTest::destroyed.push_back(*(int *)p);
    free(p);
}
int *boxed(int v) {
    int *p = (int *)malloc(sizeof(int));
    *p = v;
    return p;
}

/* The published verification: hash keys {0}, {0,1}, ... {0..254} with seed
 * 256 - length, hash the concatenated results with seed 0, take the first
 * four bytes little-endian. */
template <typename F>
uint32_t verification(size_t hash_bytes, F hash) {
    unsigned char key[256];
    std::vector<unsigned char> all(256 * hash_bytes);
    // key[i] is filled in before the call but lies just past the i bytes hashed, so it first
    // counts in the next round: i = 0 hashes nothing with seed 256, i = 255 hashes bytes 0 to 254
    // with seed 1.
    for (int i = 0; i < 256; i++) {
        key[i] = (unsigned char)i;
        hash(key, (size_t)i, (uint32_t)(256 - i), &all[(size_t)i * hash_bytes]);
    }
    unsigned char final_hash[16];
    hash(all.data(), all.size(), 0, final_hash);
    return (uint32_t)final_hash[0] | ((uint32_t)final_hash[1] << 8) | ((uint32_t)final_hash[2] << 16) |
           ((uint32_t)final_hash[3] << 24);
}

// Stores the lowest byte first whatever the byte order of the machine, so 0x0102 gives 02 01 and
// then zeros. The check values are defined over bytes, so copying the integers directly would
// break them on a big-endian host.
void store_le64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}
void store_le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

TEST(Murmur3, PublishedVerificationValues) {
    EXPECT_EQ(verification(4,
                           [](const void *k, size_t n, uint32_t s, unsigned char *out) {
                               uint32_t h;
                               murmur3_x86_32(k, n, s, &h);
                               store_le32(out, h);
                           }),
              0xB0F57EE3u);
    EXPECT_EQ(verification(16,
                           [](const void *k, size_t n, uint32_t s, unsigned char *out) {
                               uint32_t h[4];
                               murmur3_x86_128(k, n, s, h);
                               for (int i = 0; i < 4; i++)
                                   store_le32(out + 4 * i, h[i]);
                           }),
              0xB3ECE62Au);
    EXPECT_EQ(verification(16,
                           [](const void *k, size_t n, uint32_t s, unsigned char *out) {
                               uint64_t h[2];
                               murmur3_x64_128(k, n, s, h);
                               store_le64(out, h[0]);
                               store_le64(out + 8, h[1]);
                           }),
              0x6384BA69u);
    /* The 64-bit seed reaches the upper half too. */
    uint64_t a[2], b[2];
    murmur3_x64_128("key", 3, 1, a);
    // The seeds differ only in bit 40, so cutting them to 32 bits would make both 1 and the hashes
    // equal.
    murmur3_x64_128("key", 3, 1 | (1ULL << 40), b);
    EXPECT_NE(a[0], b[0]);
}

TEST_F(HashTest, PutReplaceAndTypeMismatchTable) {
    HASH_TABLE *t = new_ht(16);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(ht_put_int(t, "int", 1));
    ASSERT_TRUE(ht_put_double(t, "dbl", 1.5));
    ASSERT_TRUE(ht_put_string(t, "str", "one"));
    ASSERT_TRUE(ht_put_ptr(t, "ptr", &destroyed, nullptr, nullptr));
    ASSERT_EQ(t->key_count, 4u);

    // Each row makes one put through a lambda without captures, which converts to a plain function
    // pointer. Rows run in order on the same table, and the checks after the loop rely on the
    // values they leave behind.
    struct Case {
        const char *what;
        bool (*put)(HASH_TABLE *, const char *);
        const char *key;
        bool ok;
        const char *message;
    } cases[] = {
        {"int over int", [](HASH_TABLE *h, const char *k) { return (bool)ht_put_int(h, k, 2); }, "int", true, ""},
        {"double over double", [](HASH_TABLE *h, const char *k) { return (bool)ht_put_double(h, k, 2.5); }, "dbl", true,
         ""},
        {"string over string", [](HASH_TABLE *h, const char *k) { return (bool)ht_put_string(h, k, "two"); }, "str",
         true, ""},
        {"string over int", [](HASH_TABLE *h, const char *k) { return (bool)ht_put_string(h, k, "x"); }, "int", false,
         "Can't add key[\"int\"] with type HASH_STRING , key already exist with type HASH_INT"},
        {"int over string", [](HASH_TABLE *h, const char *k) { return (bool)ht_put_int(h, k, 9); }, "str", false,
         "Can't add key[\"str\"] with type HASH_INT, key already exist with type HASH_STRING"},
        {"double over ptr", [](HASH_TABLE *h, const char *k) { return (bool)ht_put_double(h, k, 9); }, "ptr", false,
         "Can't add key[\"ptr\"] with type HASH_DOUBLE, key already exist with type HASH_PTR"},
        {"ptr over double", [](HASH_TABLE *h, const char *k) { return (bool)ht_put_ptr(h, k, h, nullptr, nullptr); },
         "dbl", false, "Can't add key[\"dbl\"] with type HASH_PTR , key already exist with type HASH_DOUBLE"},
        {"empty key", [](HASH_TABLE *h, const char *k) { return (bool)ht_put_int(h, k, 1); }, "", false,
         "Could not get a new node in table"},
        {"case differs", [](HASH_TABLE *h, const char *k) { return (bool)ht_put_int(h, k, 3); }, "INT", true, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.put(t, c.key), c.ok) << c.what;
        if (*c.message) {
            EXPECT_TRUE(logged(c.message)) << c.what;
        }
    }
    // Four keys from the start plus INT: the refused puts must not leave a node behind.
    EXPECT_EQ(t->key_count, 5u);
    int64_t i = 0;
    double d = 0;
    char *s = nullptr;
    void *p = nullptr;
    EXPECT_TRUE(ht_get_int(t, "int", &i));
    EXPECT_EQ(i, 2);
    EXPECT_TRUE(ht_get_int(t, "INT", &i));
    EXPECT_EQ(i, 3);
    EXPECT_TRUE(ht_get_double(t, "dbl", &d));
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(ht_get_string(t, "str", &s));
    EXPECT_STREQ(s, "two");
    EXPECT_TRUE(ht_get_ptr(t, "ptr", &p));
    EXPECT_EQ(p, &destroyed);

    /* Mismatched gets leave the output untouched. */
    char *untouched = (char *)"keep";
    EXPECT_FALSE(ht_get_string(t, "int", &untouched));
    EXPECT_STREQ(untouched, "keep");
    EXPECT_TRUE(logged("Can't get key[\"int\"] of type HASH_STRING, key is type HASH_INT"));
    void *pp = &i;
    EXPECT_FALSE(ht_get_ptr(t, "str", &pp));
    EXPECT_EQ(pp, &i);
    EXPECT_FALSE(ht_get_ptr(t, "missing", &pp));
    EXPECT_FALSE(ht_get_int(t, "", &i));

    /* A NULL string value is allowed and replaced cleanly. */
    EXPECT_TRUE(ht_put_string(t, "nul", nullptr));
    EXPECT_TRUE(ht_get_string(t, "nul", &s));
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(ht_put_string_ptr(t, "nul", strdup("taken")));
    EXPECT_TRUE(ht_get_string(t, "nul", &s));
    EXPECT_STREQ(s, "taken");

    HASH_NODE *n = ht_get_node(t, "int");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(ht_node_type(n), "HASH_INT");
    HASH_NODE fake = *n;
    fake.type = 3;
    EXPECT_STREQ(ht_node_type(&fake), "HASH_UNKNOWN");
    EXPECT_STREQ(ht_node_type(nullptr), "NULL_NODE");
    EXPECT_TRUE(destroy_ht(&t));
}

TEST_F(HashTest, DestructorCountsAcrossReplaceRemoveEmptyDestroy) {
    HASH_TABLE *t = new_ht(4);
    ASSERT_TRUE(ht_put_ptr(t, "a", boxed(1), destroy_int, nullptr));
    ASSERT_TRUE(ht_put_ptr(t, "a", boxed(2), destroy_int, nullptr));
    EXPECT_EQ(destroyed, std::vector<int>{1});
    EXPECT_EQ(t->key_count, 1u);

    /* Re-putting the pointer already held must not release it. */
    void *held = nullptr;
    ASSERT_TRUE(ht_get_ptr(t, "a", &held));
    ASSERT_TRUE(ht_put_ptr(t, "a", held, destroy_int, nullptr));
    EXPECT_EQ(destroyed, std::vector<int>{1});
    EXPECT_EQ(*(int *)held, 2);
    char *owned = strdup("mine");
    ASSERT_TRUE(ht_put_string_ptr(t, "s", owned));
    // The same pointer goes in again: freeing the old value before storing the new one would leave
    // the table with a dangling string.
    ASSERT_TRUE(ht_put_string_ptr(t, "s", owned));
    char *back = nullptr;
    ASSERT_TRUE(ht_get_string(t, "s", &back));
    EXPECT_STREQ(back, "mine");

    ASSERT_TRUE(ht_put_ptr(t, "b", boxed(3), destroy_int, nullptr));
    ASSERT_TRUE(ht_put_ptr(t, "c", boxed(4), nullptr, nullptr)); /* not owned */
    void *c = nullptr;
    // The box under c has no destructor, so the table will not free it. Its address is fetched now
    // because empty_ht drops the node, and the test frees it afterwards.
    ASSERT_TRUE(ht_get_ptr(t, "c", &c));
    ASSERT_TRUE(ht_remove(t, "b"));
    EXPECT_EQ(destroyed, (std::vector<int>{1, 3}));
    EXPECT_TRUE(empty_ht(t));
    EXPECT_EQ(t->key_count, 0u);
    EXPECT_EQ(destroyed, (std::vector<int>{1, 3, 2}));
    free(c);

    ASSERT_TRUE(ht_put_ptr(t, "a", boxed(5), destroy_int, nullptr)); /* usable after empty */
    ASSERT_TRUE(ht_put_ptr(t, "z", boxed(6), destroy_int, nullptr));
    EXPECT_TRUE(destroy_ht(&t));
    EXPECT_EQ(t, nullptr);
    // Values 1, 3 and 2 were released earlier, and 5 and 6 go now. Only the count is compared,
    // since a and z may sit in different buckets and their order then depends on the hash.
    EXPECT_EQ(destroyed.size(), 5u);
    EXPECT_FALSE(destroy_ht(&t));
    EXPECT_TRUE(logged("(*table)"));
}

TEST_F(HashTest, RemoveMessagesSearchAndWalk) {
    HASH_TABLE *one = new_ht(1); /* every key in one bucket */
    EXPECT_FALSE(ht_remove(one, "x"));
    EXPECT_TRUE(logged("Can't remove key[\"x\"], table is empty"));
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(ht_put_int(one, std::to_string(i).c_str(), i));
    EXPECT_FALSE(ht_remove(one, "x"));
    EXPECT_TRUE(logged("Can't delete key[\"x\"]: inexisting key"));
    EXPECT_EQ(ht_search(one, [](HASH_NODE *) { return 0; }), nullptr);
    // Odd values return 2, which is non-zero but not TRUE and must not count as a match: of 0 to
    // 49 only the 25 even ones are collected.
    LIST *even = ht_search(one, [](HASH_NODE *n) { return n->data.ival % 2 == 0 ? TRUE : 2; });
    ASSERT_NE(even, nullptr);
    EXPECT_EQ(even->item_count, 25u);
    EXPECT_STREQ((char *)even->start->item_ptr, "0"); /* insertion order within the bucket */
    list_destroy(&even);

    /* The walk may remove the node it visits. */
    int visited = 0;
    ht_foreach(node, one) {
        visited++;
        // Removes 0, 5, ... 45, ten nodes, and leaves 40. The node may be gone after ht_remove, so
        // nothing may read it later in the body.
        if (node->data.ival % 5 == 0) ht_remove(one, node->key);
    }
    EXPECT_EQ(visited, 50);
    EXPECT_EQ(one->key_count, 40u);

    // A shallow copy shares its buckets with one, so only one may be destroyed. Changing mode on
    // the copy leaves the real table usable.
    HASH_TABLE fake = *one;
    fake.mode = HASH_TRIE_MODE;
    int none = 0;
    HASH_TABLE *other = &fake;
    // With an unsupported mode the body must run zero times. The message quotes the macro
    // arguments, so renaming node or other changes the expected text.
    ht_foreach(node, other) {
        (void)node;
        none++;
    }
    EXPECT_EQ(none, 0);
    EXPECT_TRUE(logged("Error in ht_foreach( node , other ) unsupportted mode 256"));
    destroy_ht(&one);

    EXPECT_EQ(new_ht(0), nullptr);
    EXPECT_TRUE(logged("Invalid size 0 for new_ht()"));
}

TEST_F(HashTest, PrintWritesEveryKey) {
    // With one bucket both keys share a chain and print in insertion order, whatever the seed.
    HASH_TABLE *t = new_ht(1);
    ht_put_int(t, "alpha", 1);
    ht_put_string(t, "beta", "b");
    testing::internal::CaptureStdout();
    ht_print(t);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "key:alpha node:alpha\nkey:beta node:beta\n");
    destroy_ht(&t);
}

TEST_F(HashTest, TablesGetDistinctSeeds) {
    HASH_TABLE *a = new_ht(64), *b = new_ht(64);
    EXPECT_NE(a->seed, b->seed);
    int same_bucket = 0;
    for (int i = 0; i < 100; i++) {
        std::string k = "k" + std::to_string(i);
        ht_put_int(a, k.c_str(), i);
        ht_put_int(b, k.c_str(), i);
        HASH_NODE *na = ht_get_node(a, k.c_str()), *nb = ht_get_node(b, k.c_str());
        // Counts the keys that fall in the same bucket of both tables. With independent seeds
        // about 100 / 64, or 1.6, are expected, so the limit of 20 leaves wide room; equal seeds
        // would give 100.
        same_bucket += na->hash_value % 64 == nb->hash_value % 64;
    }
    EXPECT_LT(same_bucket, 20);
    destroy_ht(&a);
    destroy_ht(&b);
}

/* Random puts, gets and removes against std::unordered_map. */
TEST_F(HashTest, RandomDifferentialAgainstUnorderedMap) {
    set_log_verbosity(LOG_OFF);
    using Value = std::variant<int64_t, double, std::string>;
    std::unordered_map<std::string, Value> ref;
    HASH_TABLE *t = new_ht(97);
    // The fixed seed makes the sequence of operations the same on every run. Up to 600 keys in 97
    // buckets give chains of several nodes.
    std::mt19937_64 rng(12345);
    for (int step = 0; step < 20000; step++) {
        std::string key = "key" + std::to_string(rng() % 600);
        int op = (int)(rng() % 6);
        auto it = ref.find(key);
        if (op <= 2) {
            int kind = (int)(rng() % 3);
            Value v = kind == 0   ? Value((int64_t)rng())
                      : kind == 1 ? Value((double)(rng() % 1000) / 8)
                                  : Value(std::to_string(rng()));
            // The variant indexes 0, 1 and 2 match kind, so equal indexes mean equal types. This
            // has to be worked out before ref is updated, because it describes the key as it was
            // before the put.
            bool expect = it == ref.end() || it->second.index() == v.index();
            bool got = kind == 0   ? ht_put_int(t, key.c_str(), std::get<0>(v))
                       : kind == 1 ? ht_put_double(t, key.c_str(), std::get<1>(v))
                                   : ht_put_string(t, key.c_str(), std::get<2>(v).c_str());
            ASSERT_EQ(got, expect) << step;
            if (expect) ref[key] = v;
        } else if (op <= 4) {
            // These stay unset unless the matching get succeeds, so each is read only under the
            // same type condition.
            int64_t i;
            double d;
            char *s;
            bool has = it != ref.end();
            ASSERT_EQ((bool)ht_get_int(t, key.c_str(), &i), has && it->second.index() == 0);
            ASSERT_EQ((bool)ht_get_double(t, key.c_str(), &d), has && it->second.index() == 1);
            ASSERT_EQ((bool)ht_get_string(t, key.c_str(), &s), has && it->second.index() == 2);
            if (has && it->second.index() == 0) {
                ASSERT_EQ(i, std::get<0>(it->second));
            }
            if (has && it->second.index() == 1) {
                // Exact comparison works because the values are eighths below 125, such as 999 / 8
                // = 124.875, which a double holds without rounding.
                ASSERT_EQ(d, std::get<1>(it->second));
            }
            if (has && it->second.index() == 2) {
                ASSERT_EQ(std::string(s), std::get<2>(it->second));
            }
        } else {
            ASSERT_EQ((bool)ht_remove(t, key.c_str()), it != ref.end());
            ref.erase(key);
        }
        ASSERT_EQ(t->key_count, ref.size());
    }
    size_t walked = 0;
    ht_foreach(node, t) {
        ASSERT_EQ(ref.count(node->key), 1u);
        walked++;
    }
    EXPECT_EQ(walked, ref.size());
    destroy_ht(&t);
}

}  // namespace
