/* Parsing a full 4,096-entry manifest, and what the emoji picker does on
 * each keystroke: search and categorise every entry. */
#include <benchmark/benchmark.h>

#include <string>

#include "composer_tokens.h"
#include "pack_manifest.h"

namespace {

const char *const WORDS[] = {"smile", "heart", "cat", "pizza", "rocket", "wave", "star", "tree", "ball", "face"};

// Spreads 4,096 entries over 64 pages, 64 to a page, so each pair of page i / 64 and cell i % 64
// occurs once. For i = 130 the line is "entry smile_130 2 2 smile,thing_33,misc".
std::string big_manifest() {
    std::string m = "kestrune-emoji-pack-v1\nversion 7\ncell 32\n";
    for (int p = 0; p < 64; p++)
        m += "page p" + std::to_string(p) + " " + std::string(128, 'a') + " 8 8\n";
    for (int i = 0; i < 4096; i++) {
        std::string w = WORDS[i % 10];
        m += "entry " + w + "_" + std::to_string(i) + " " + std::to_string(i / 64) + " " + std::to_string(i % 64) +
             " " + w + ",thing_" + std::to_string(i % 97) + ",misc\n";
    }
    return m;
}

// The text is built before the loop, so only the parse and the free are timed.
void BM_manifest_parse_4096(benchmark::State &state) {
    std::string text = big_manifest();
    for (auto _ : state) {
        pack_manifest *m = pack_manifest_parse(text.data(), text.size());
        benchmark::DoNotOptimize(m);
        pack_manifest_free(m);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_manifest_parse_4096)->Unit(benchmark::kMicrosecond);

// The names are lower case and the query is upper case: unless emoji_matches ignores case, nothing
// matches and the categorising step is never reached.
void BM_search_and_categorise_4096(benchmark::State &state) {
    std::string text = big_manifest();
    pack_manifest *m = pack_manifest_parse(text.data(), text.size());
    const char *query = "HEA";
    for (auto _ : state) {
        // Each iteration starts from zero counts. The value of emoji_category is used as an index
        // without a check, so it must stay within 0 to 6.
        int shown = 0, per_category[7] = {0};
        for (size_t i = 0; i < m->entry_count; i++) {
            if (!emoji_matches(&m->entries[i], query)) continue;
            shown++;
            per_category[emoji_category(&m->entries[i])]++;
        }
        benchmark::DoNotOptimize(shown);
        benchmark::DoNotOptimize(per_category);
    }
    pack_manifest_free(m);
}
BENCHMARK(BM_search_and_categorise_4096)->Unit(benchmark::kMicrosecond);

void BM_categorise_all_4096(benchmark::State &state) {
    std::string text = big_manifest();
    pack_manifest *m = pack_manifest_parse(text.data(), text.size());
    for (auto _ : state) {
        // Summing the categories gives every call a used result, so the compiler can't drop the
        // loop.
        int sum = 0;
        for (size_t i = 0; i < m->entry_count; i++)
            sum += emoji_category(&m->entries[i]);
        benchmark::DoNotOptimize(sum);
    }
    pack_manifest_free(m);
}
BENCHMARK(BM_categorise_all_4096)->Unit(benchmark::kMicrosecond);

}  // namespace
