/*
 * Checks the hash library's trie mode, in which every character of a key selects a child slot and
 * the value sits on the node at the end of the path. Fixed cases cover storing, replacing,
 * removing, searching, printing and completion; then a random run compares the trie with a
 * std::map, and a very long key tests deep paths. After removals the tests check both that the key
 * is gone and that branches no longer needed are pruned. Characters outside the alphabet share
 * slot 0, so some tests depend on how two keys with one path are kept apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "log_support.h"
#include "q_hash.h"

namespace {

// destroy_int is a plain function pointer with no access to the test object, so it records into a
// static vector that SetUp clears for each test.
class TrieTest : public testsupport::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        destroyed.clear();
    }

public:
    static std::vector<int> destroyed;
};
std::vector<int> TrieTest::destroyed;

void destroy_int(void *p) {
    TrieTest::destroyed.push_back(*(int *)p);
    free(p);
}
int *boxed(int v) {
    int *p = (int *)malloc(sizeof(int));
    *p = v;
    return p;
}

// Copies the strings, so the result outlives the list; a null list gives an empty vector.
std::vector<std::string> strings_of(LIST *list) {
    std::vector<std::string> out;
    for (LIST_NODE *n = list ? list->start : nullptr; n; n = n->next)
        out.push_back((const char *)n->item_ptr);
    return out;
}

/* The list's strings, and the list destroyed. */
std::vector<std::string> take(LIST *list) {
    std::vector<std::string> out = strings_of(list);
    if (list) list_destroy(&list);
    return out;
}

bool has_int(HASH_TABLE *t, const char *key) {
    int64_t v;
    return ht_get_int(t, key, &v) == TRUE;
}

TEST_F(TrieTest, StoresFindsAndRemovesKeysAsDescribed) {
    struct Case {
        const char *what;
        std::vector<const char *> keys;
        const char *removed;
        std::vector<const char *> still_there;
    } cases[] = {
        {"sibling stays", {"abc", "abd"}, "abc", {"abd"}},
        {"longer key below a removed prefix", {"ab", "abcd"}, "ab", {"abcd"}},
        {"prefix above a removed key", {"ab", "abcd"}, "abcd", {"ab"}},
        {"keys on one path", {"a", "ab", "abc", "abcd"}, "abc", {"a", "ab", "abcd"}},
        {"single key", {"zebra"}, "zebra", {}},
    };
    for (const Case &c : cases) {
        // 26 slots starting at 97, the code of 'a', cover exactly 'a' to 'z'.
        HASH_TABLE *t = new_ht_trie(26, 97);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->mode, HASH_TRIE_MODE);
        EXPECT_EQ(t->bucket_count, 0u);
        EXPECT_EQ(t->seed, 0u);
        for (size_t i = 0; i < c.keys.size(); i++)
            ASSERT_TRUE(ht_put_int(t, c.keys[i], (int64_t)i)) << c.what;
        EXPECT_EQ(t->key_count, c.keys.size()) << c.what;
        ASSERT_TRUE(ht_remove(t, c.removed)) << c.what;
        EXPECT_EQ(t->key_count, c.keys.size() - 1) << c.what;
        EXPECT_FALSE(has_int(t, c.removed)) << c.what;
        EXPECT_FALSE(ht_remove(t, c.removed)) << c.what;
        for (const char *k : c.still_there)
            EXPECT_TRUE(has_int(t, k)) << c.what << " " << k;
        /* Removing the rest leaves no node behind. */
        for (const char *k : c.still_there)
            ASSERT_TRUE(ht_remove(t, k));
        // With no keys left, each root slot must be null again, which shows that removal prunes
        // the inner nodes it empties.
        for (size_t i = 0; i < t->root->nb_children; i++)
            EXPECT_EQ(t->root->children[i], nullptr) << c.what;
        EXPECT_TRUE(destroy_ht(&t));
        EXPECT_EQ(t, nullptr);
    }
}

TEST_F(TrieTest, PrefixNodesLeavesDivergenceAndEmpty) {
    HASH_TABLE *t = new_ht_trie(26, 97);
    ASSERT_TRUE(ht_put_int(t, "abc", 1));
    EXPECT_EQ(_ht_check_trie_divergence(t, "abc"), 0u);
    ASSERT_TRUE(ht_put_int(t, "abd", 2));
    // Divergence counts from 1: "abc" and "abd" part at the third character, and the longest
    // prefix is the two characters before it.
    EXPECT_EQ(_ht_check_trie_divergence(t, "abc"), 3u);
    char *prefix = _ht_find_longest_prefix_trie(t, "abc");
    EXPECT_STREQ(prefix, "ab");
    // The prefix is a heap string that the caller has to free.
    free(prefix);

    std::string before = log();
    EXPECT_FALSE(has_int(t, "ab")); /* an inner node is not a key, and says nothing */
    EXPECT_EQ(log(), before);
    HASH_NODE *inner = ht_get_node(t, "ab");
    ASSERT_NE(inner, nullptr);
    EXPECT_FALSE(inner->is_leaf);
    // key_id is the character that leads into the node, here the second one of the path.
    EXPECT_EQ(inner->key_id, 'b');
    HASH_NODE *leaf = ht_get_node(t, "abd");
    ASSERT_NE(leaf, nullptr);
    EXPECT_STREQ(leaf->key, "abd");
    EXPECT_EQ(_ht_is_leaf_node_trie(t, "abd"), 1);
    EXPECT_EQ(_ht_is_leaf_node_trie(t, "ab"), 0);
    // A path that doesn't exist gives 0 just as an inner node does; a null table gives -1 instead.
    EXPECT_EQ(_ht_is_leaf_node_trie(t, "abx"), 0);
    EXPECT_EQ(_ht_is_leaf_node_trie(nullptr, "ab"), -1);
    EXPECT_EQ(ht_get_node(t, ""), nullptr);

    /* Same type replaces in place; another type is refused. */
    ASSERT_TRUE(ht_put_int(t, "abc", 7));
    EXPECT_EQ(t->key_count, 2u);
    EXPECT_FALSE(ht_put_string(t, "abc", "text"));
    EXPECT_TRUE(logged("Can't add key[\"abc\"] with type HASH_STRING , key already exist with type HASH_INT"));
    EXPECT_FALSE(ht_get_ptr(t, "abc", nullptr));
    EXPECT_TRUE(logged("Can't get key[\"abc\"] of type HASH_PTR , key is type HASH_INT"));
    int64_t v = 0;
    EXPECT_TRUE(ht_get_int(t, "abc", &v));
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(ht_put_int(t, "", 1));
    EXPECT_EQ(t->key_count, 2u);

    EXPECT_TRUE(empty_ht(t));
    EXPECT_EQ(t->key_count, 0u);
    EXPECT_FALSE(has_int(t, "abd"));
    EXPECT_TRUE(ht_put_int(t, "abd", 3)); /* usable after empty */
    EXPECT_TRUE(has_int(t, "abd"));
    destroy_ht(&t);

    EXPECT_EQ(new_ht_trie(0, 97), nullptr);
    EXPECT_TRUE(logged("Invalid alphabet_length 0 for new_ht_trie()"));
}

TEST_F(TrieTest, ValuesOfEveryTypeAndDestructorCounts) {
    // 95 slots from 32 span the printable ASCII characters, space to '~'.
    HASH_TABLE *t = new_ht_trie(95, 32);
    ASSERT_TRUE(ht_put_ptr(t, "p", boxed(1), destroy_int, nullptr));
    ASSERT_TRUE(ht_put_ptr(t, "p", boxed(2), destroy_int, nullptr));
    EXPECT_EQ(destroyed, std::vector<int>{1});
    void *held = nullptr;
    // Putting back the stored pointer must not run the destructor, or the table would keep a freed
    // value.
    ASSERT_TRUE(ht_get_ptr(t, "p", &held));
    ASSERT_TRUE(ht_put_ptr(t, "p", held, destroy_int, nullptr)); /* the same pointer again: kept */
    EXPECT_EQ(destroyed, std::vector<int>{1});
    ASSERT_TRUE(ht_put_string(t, "s", "one"));
    ASSERT_TRUE(ht_put_string(t, "s", nullptr));
    ASSERT_TRUE(ht_put_string_ptr(t, "s", strdup("two")));
    ASSERT_TRUE(ht_put_double(t, "d", 2.5));
    ASSERT_TRUE(ht_put_int(t, "pq", 5)); /* below a pointer leaf */
    EXPECT_EQ(t->key_count, 4u);
    char *s = nullptr;
    double d = 0;
    EXPECT_TRUE(ht_get_string(t, "s", &s));
    EXPECT_STREQ(s, "two");
    EXPECT_TRUE(ht_get_double(t, "d", &d));
    EXPECT_EQ(d, 2.5);

    testing::internal::CaptureStdout();
    ht_print(t);
    std::string printed = testing::internal::GetCapturedStdout();
    // Keys print in slot order with a parent before its children, "p" before "pq". The address
    // goes through snprintf so that it has the platform's own %p form.
    EXPECT_EQ(printed, "key: d, val: double: 2.500000\nkey: p, val: ptr: " + std::string([&] {
                           char b[32];
                           snprintf(b, sizeof b, "%p", held);
                           return std::string(b);
                       }()) +
                           "\nkey: pq, val: int: 5\nkey: s, val: two\n");

    LIST *found = ht_search(t, [](HASH_NODE *n) { return n->type == HASH_INT || n->type == HASH_PTR ? TRUE : 0; });
    EXPECT_EQ(take(found), (std::vector<std::string>{"p", "pq"}));
    // A callback result of 2 doesn't count as a match, and a search without matches gives a null
    // list.
    EXPECT_EQ(ht_search(t, [](HASH_NODE *) { return 2; }), nullptr);

    ASSERT_TRUE(ht_remove(t, "p")); /* a leaf with a child: becomes an inner node */
    EXPECT_EQ(destroyed, (std::vector<int>{1, 2}));
    EXPECT_TRUE(has_int(t, "pq"));
    ASSERT_TRUE(ht_put_ptr(t, "p", boxed(3), destroy_int, nullptr));
    EXPECT_TRUE(destroy_ht(&t));
    EXPECT_EQ(destroyed, (std::vector<int>{1, 2, 3}));
}

/* Out-of-alphabet characters share slot 0: "a{" and "aa" reach one node. */
TEST_F(TrieTest, KeysMeetingThroughSlotZeroNeverStandInForEachOther) {
    // Both orders run because the first key stored owns the node, whichever of the two it is.
    for (int order = 0; order < 2; order++) {
        const char *first = order ? "aa" : "a{";
        const char *second = order ? "a{" : "aa";
        HASH_TABLE *t = new_ht_trie(26, 97);
        ASSERT_TRUE(ht_put_ptr(t, first, boxed(1), destroy_int, nullptr));
        int *refused = boxed(2);
        EXPECT_FALSE(ht_put_ptr(t, second, refused, destroy_int, nullptr));
        free(refused); /* a refused put takes nothing */
        EXPECT_TRUE(logged("its trie node holds key"));
        void *p = nullptr;
        EXPECT_FALSE(ht_get_ptr(t, second, &p));
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(ht_get_node(t, second), nullptr);
        EXPECT_FALSE(ht_remove(t, second));
        EXPECT_EQ(_ht_is_leaf_node_trie(t, second), 0);
        EXPECT_TRUE(ht_get_ptr(t, first, &p));
        EXPECT_EQ(*(int *)p, 1);
        EXPECT_EQ(t->key_count, 1u);
        destroy_ht(&t);
    }
    /* The slot-0 case of the description: stored, one message per character, found again. */
    HASH_TABLE *t = new_ht_trie(26, 97);
    int value = 9;
    ASSERT_TRUE(ht_put_ptr(t, "a{b}", &value, nullptr, nullptr));
    // '{' is 123 and '}' is 125, so less 97 they give the logged 26 and 28.
    EXPECT_TRUE(logged("Invalid value 26 for character at position 1 of a{b}, set to 0"));
    EXPECT_TRUE(logged("Invalid value 28 for character at position 3 of a{b}, set to 0"));
    void *p = nullptr;
    EXPECT_TRUE(ht_get_ptr(t, "a{b}", &p));
    EXPECT_EQ(p, &value);
    // The lookup words its message differently from the put, so this line can only come from
    // ht_get_ptr.
    EXPECT_TRUE(logged("Invalid value 26 for charater at index 1 of a{b}, set to 0"));
    destroy_ht(&t);
}

TEST_F(TrieTest, CompletionListsPrefixThenKeysBelowIt) {
    HASH_TABLE *t = new_ht_trie(26, 97);
    ht_put_int(t, "care", 1);
    ht_put_int(t, "cart", 2);
    EXPECT_EQ(take(ht_get_completion_list(t, "car", 10)), (std::vector<std::string>{"car", "care", "cart"}));
    EXPECT_EQ(take(ht_get_completion_list(t, "car", 0)), (std::vector<std::string>{"car"}));
    // The prefix takes one place of the limit, so 2 leaves room for one key; with 0 it is still
    // listed.
    EXPECT_EQ(take(ht_get_completion_list(t, "car", 2)), (std::vector<std::string>{"car", "care"}));
    // With no node for "x" the list falls back to the first characters in use, here just "c".
    EXPECT_EQ(take(ht_get_completion_list(t, "x", 10)), (std::vector<std::string>{"c"}));
    /* A prefix that is itself a key is listed once. */
    ht_put_int(t, "car", 3);
    ht_put_int(t, "cab", 4);
    EXPECT_EQ(take(ht_get_completion_list(t, "car", 10)), (std::vector<std::string>{"car", "care", "cart"}));
    // Below the prefix, children come before their parent, so "care" and "cart" precede "car", the
    // reverse of ht_print.
    EXPECT_EQ(take(ht_get_completion_list(t, "ca", 10)),
              (std::vector<std::string>{"ca", "cab", "care", "cart", "car"}));
    LIST *all = new_generic_list(0);
    all->max_items = 100;
    EXPECT_TRUE(_ht_depth_first_search(t->root, all));
    EXPECT_EQ(take(all), (std::vector<std::string>{"cab", "care", "cart", "car"}));
    destroy_ht(&t);
    HASH_TABLE *empty = new_ht_trie(26, 97);
    EXPECT_EQ(ht_get_completion_list(empty, "a", 10), nullptr);
    destroy_ht(&empty);
}

TEST_F(TrieTest, CompletionOnClassicTableIgnoresCase) {
    HASH_TABLE *t = new_ht(1); /* one bucket: table order is insertion order */
    ht_put_int(t, "Apple", 1);
    ht_put_int(t, "apricot", 2);
    ht_put_int(t, "banana", 3);
    // In classic mode a limit of 0 means no bound, and the prefix itself isn't listed.
    EXPECT_EQ(take(ht_get_completion_list(t, "ap", 0)), (std::vector<std::string>{"Apple", "apricot"}));
    // Past the limit the list found so far is still returned, and the key left out is logged.
    EXPECT_EQ(take(ht_get_completion_list(t, "ap", 1)), (std::vector<std::string>{"Apple"}));
    EXPECT_TRUE(logged("not enough space in list or memory error, key apricot not pushed !"));
    EXPECT_EQ(ht_get_completion_list(t, "zz", 0), nullptr);
    EXPECT_EQ(ht_get_completion_list(t, nullptr, 0), nullptr);
    destroy_ht(&t);
}

/* Random puts, gets, removes and completions over a 3-letter alphabet with a
 * fourth letter that falls outside it, against std::map. */
TEST_F(TrieTest, RandomDifferentialAgainstStdMap) {
    set_log_verbosity(LOG_OFF);
    HASH_TABLE *t = new_ht_trie(3, 'a');
    std::map<std::string, int64_t> ref;
    std::map<std::string, std::string> by_path; /* slot path -> the key stored on it */
    // 'd' falls outside the alphabet and lands in slot 0 with 'a', so "bd" and "ba" have the same
    // path.
    auto path = [](const std::string &k) {
        std::string p = k;
        for (char &c : p)
            if (c == 'd') c = 'a';
        return p;
    };
    std::mt19937 rng(4242);
    auto random_key = [&](size_t min_len) {
        std::string k;
        size_t len = min_len + rng() % 6;
        for (size_t i = 0; i < len; i++)
            k += "abcd"[rng() % 4];
        return k;
    };
    for (int step = 0; step < 20000; step++) {
        std::string key = random_key(1);
        // Of 8 values, 0 to 2 put, 3 and 4 get, 5 and 6 remove, and 7 asks for completions.
        int op = (int)(rng() % 8);
        bool stored = ref.count(key) > 0;
        auto owner = by_path.find(path(key));
        // Another key on the same path blocks a put; the same key just has its value replaced.
        bool path_taken = owner != by_path.end() && owner->second != key;
        if (op < 3) {
            int64_t val = (int64_t)rng();
            ASSERT_EQ((bool)ht_put_int(t, key.c_str(), val), !path_taken) << step << " " << key;
            if (!path_taken) {
                ref[key] = val;
                by_path[path(key)] = key;
            }
        } else if (op < 5) {
            int64_t got = 0;
            ASSERT_EQ((bool)ht_get_int(t, key.c_str(), &got), stored) << step << " " << key;
            if (stored) {
                ASSERT_EQ(got, ref[key]);
            }
        } else if (op < 7) {
            ASSERT_EQ((bool)ht_remove(t, key.c_str()), stored) << step << " " << key;
            // Erases the path only when this very key was stored, since otherwise the entry
            // belongs to another key.
            if (stored) by_path.erase(path(key));
            ref.erase(key);
        } else {
            std::string prefix = random_key(1).substr(0, 1 + rng() % 3);
            // Paths have at most 6 letters of 3 kinds, so a one-letter prefix has at most
            // 1+3+9+27+81+243 = 364 nodes and the limit of 1000 never cuts the list.
            std::vector<std::string> got = take(ht_get_completion_list(t, prefix.c_str(), 1000));
            bool node_exists = false;
            std::vector<std::string> below;
            for (auto &[k, v] : ref) {
                // A node is found by its path, but a key is listed only if its real text begins
                // with the prefix: with "ab" stored, "d" finds a node and lists just itself.
                if (path(k).compare(0, prefix.size(), path(prefix)) == 0) node_exists = true;
                if (k.compare(0, prefix.size(), prefix) == 0 && k != prefix) below.push_back(k);
            }
            if (node_exists) {
                ASSERT_FALSE(got.empty());
                ASSERT_EQ(got[0], prefix);
                std::vector<std::string> rest(got.begin() + 1, got.end());
                // The trie lists children first while the map runs in key order, so only the
                // trie's result needs sorting.
                std::sort(rest.begin(), rest.end());
                ASSERT_EQ(rest, below) << step << " " << prefix;
            } else {
                // With no such node, the expected list is the distinct first slot letters in
                // order; an empty trie gives none, which take() turns into an empty vector.
                std::vector<std::string> firsts;
                for (auto &[k, v] : ref)
                    firsts.push_back(path(k).substr(0, 1));
                std::sort(firsts.begin(), firsts.end());
                firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
                ASSERT_EQ(got, firsts) << step << " " << prefix;
            }
        }
        ASSERT_EQ(t->key_count, ref.size()) << step;
    }
    LIST *all = ht_search(t, [](HASH_NODE *) { return TRUE; });
    std::vector<std::string> keys = take(all);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> expect;
    for (auto &[k, v] : ref)
        expect.push_back(k);
    EXPECT_EQ(keys, expect);
    // Drains the trie through single removals, so leftover nodes would show in the root's slots.
    for (auto &[k, v] : ref)
        ASSERT_TRUE(ht_remove(t, k.c_str()));
    for (size_t i = 0; i < t->root->nb_children; i++)
        EXPECT_EQ(t->root->children[i], nullptr);
    destroy_ht(&t);
}

/* A key longer than the call stack is deep: every walk must be iterative. */
TEST_F(TrieTest, HundredThousandCharacterKey) {
    set_log_verbosity(LOG_OFF);
    HASH_TABLE *t = new_ht_trie(26, 97);
    std::string key(100000, 'q');
    key[50000] = 'r';
    ASSERT_TRUE(ht_put_string(t, key.c_str(), "deep"));
    ASSERT_TRUE(ht_put_int(t, key.substr(0, 60000).c_str(), 1));
    char *s = nullptr;
    ASSERT_TRUE(ht_get_string(t, key.c_str(), &s));
    EXPECT_STREQ(s, "deep");
    std::vector<std::string> got = take(ht_get_completion_list(t, "qqq", 10));
    ASSERT_EQ(got.size(), 3u);
    // The longer key lies below the 60000-character one and so comes first.
    EXPECT_EQ(got[1], key);
    LIST *found = ht_search(t, [](HASH_NODE *n) { return n->type == HASH_STRING ? TRUE : 0; });
    EXPECT_EQ(take(found).size(), 1u);
    testing::internal::CaptureStdout();
    ht_print(t);
    // Both keys are printed in full, 100000 + 60000 characters, and the labels and values push the
    // size above that.
    EXPECT_GT(testing::internal::GetCapturedStdout().size(), 160000u);
    ASSERT_TRUE(ht_remove(t, key.substr(0, 60000).c_str()));
    // Turns a node in the middle of the remaining path into a leaf, so empty_ht has to release an
    // int and a string on one path.
    ASSERT_TRUE(ht_put_int(t, key.substr(0, 70000).c_str(), 2));
    EXPECT_TRUE(empty_ht(t));
    ASSERT_TRUE(ht_put_string(t, key.c_str(), "again"));
    EXPECT_TRUE(destroy_ht(&t));
}

}  // namespace
