/* Trie gets against classic-table gets on 10^5 random 8-letter keys (with
 * the trie's memory per key as a counter), and ht_resize of 10^6 keys
 * against putting them again into a new table. The containers are built
 * outside the timed regions. */
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "q_hash.h"

namespace {

const std::vector<std::string> &letter_keys() {
    static std::vector<std::string> keys = [] {
        // The fixed seed gives the same keys in every run, so the trie and the classic table are
        // compared on equal input.
        std::mt19937 rng(1);
        std::vector<std::string> v(100000);
        for (auto &k : v)
            for (int i = 0; i < 8; i++)
                k += (char)('a' + rng() % 26);
        return v;
    }();
    return keys;
}

// Walks the trie with its own stack instead of recursion. The node passed in must not be null,
// since it is dereferenced at once. The sum covers the sizes asked for, not the allocator's
// overhead.
size_t trie_bytes(const HASH_NODE *node) {
    size_t bytes = 0;
    std::vector<const HASH_NODE *> stack{node};
    while (!stack.empty()) {
        const HASH_NODE *n = stack.back();
        stack.pop_back();
        // The child array counts in full, empty slots too: 26 slots of 8-byte pointers are 208
        // bytes, however few are used.
        bytes += sizeof(HASH_NODE) + n->nb_children * sizeof(HASH_NODE *) + (n->key ? strlen(n->key) + 1 : 0);
        for (size_t i = 0; i < n->nb_children; i++)
            if (n->children[i]) stack.push_back(n->children[i]);
    }
    return bytes;
}

// Times the lookups for both kinds of table. The table stays the caller's, to be destroyed after
// the return.
void get_all(benchmark::State &state, HASH_TABLE *t) {
    const auto &keys = letter_keys();
    for (auto _ : state) {
        int64_t sum = 0, v = 0;
        for (const auto &k : keys)
            sum += ht_get_int(t, k.c_str(), &v) ? v : 0;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)keys.size());
}

void BM_trie_get(benchmark::State &state) {
    // 26 slots starting at 'a' cover exactly the letters that letter_keys() draws.
    HASH_TABLE *t = new_ht_trie(26, 'a');
    for (size_t i = 0; i < letter_keys().size(); i++)
        ht_put_int(t, letter_keys()[i].c_str(), (int64_t)i);
    get_all(state, t);
    // Read after the timed loop but before destroy_ht, because it needs the live root and key
    // count.
    state.counters["bytes_per_key"] = (double)trie_bytes(t->root) / (double)t->key_count;
    destroy_ht(&t);
}

void BM_classic_get(benchmark::State &state) {
    HASH_TABLE *t = new_ht(letter_keys().size());
    for (size_t i = 0; i < letter_keys().size(); i++)
        ht_put_int(t, letter_keys()[i].c_str(), (int64_t)i);
    get_all(state, t);
    destroy_ht(&t);
}

const size_t RESIZE_KEYS = 1000000;

const std::vector<std::string> &resize_keys() {
    static std::vector<std::string> keys = [] {
        std::vector<std::string> v;
        v.reserve(RESIZE_KEYS);
        for (size_t i = 0; i < RESIZE_KEYS; i++)
            v.push_back("user:" + std::to_string(i * 2654435761u % 1000000007u));
        return v;
    }();
    return keys;
}

// Puts the integers 0 to 999,999 under the resize keys. The caller owns the table, and both
// callers fill it with the timer paused.
HASH_TABLE *filled(size_t buckets) {
    HASH_TABLE *t = new_ht(buckets);
    for (size_t i = 0; i < RESIZE_KEYS; i++)
        ht_put_int(t, resize_keys()[i].c_str(), (int64_t)i);
    return t;
}

void BM_ht_resize(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Asks for 500,000 buckets for 1,000,000 keys; the resize then asks for 2,000,001.
        HASH_TABLE *t = filled(RESIZE_KEYS / 2);
        state.ResumeTiming();
        // The table is passed by address, so the code after this must go on through t and keep no
        // older copy of the pointer.
        ht_resize(&t, 2 * RESIZE_KEYS + 1);
        state.PauseTiming();
        destroy_ht(&t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)RESIZE_KEYS);
}

void BM_reput_into_new_table(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        HASH_TABLE *t = filled(RESIZE_KEYS / 2);
        state.ResumeTiming();
        HASH_TABLE *bigger = new_ht(2 * RESIZE_KEYS + 1);
        // Reading ival is right here because filled() stores nothing but integers.
        ht_foreach(node, t) { ht_put_int(bigger, node->key, node->data.ival); }
        // Destroying the old table is timed along with creating the new one, so that this path,
        // like the resize, ends with a single table.
        destroy_ht(&t);
        state.PauseTiming();
        destroy_ht(&bigger);
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)RESIZE_KEYS);
}

}  // namespace

BENCHMARK(BM_trie_get)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_classic_get)->Unit(benchmark::kMillisecond);
// The count is fixed because the library would choose it from the timed part alone, while each
// iteration also fills a table of a million keys with the timer paused.
BENCHMARK(BM_ht_resize)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_reput_into_new_table)->Unit(benchmark::kMillisecond)->Iterations(3);
