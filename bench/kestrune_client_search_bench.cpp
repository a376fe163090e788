/* The local search: one search_local call over 100,000 text messages in 10
 * conversations, half of them in memory and half in the archives (the whole
 * call runs under the client's mutex), next to the same run's reference:
 * a case-folding scan of the same texts already in memory, and a plain
 * read of every archive (decryption and parsing, no matching). */
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "device_keys.h"
#include "kestrune_client_jobs.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "msg_store.h"
#include "store_internal.h"

namespace {

const uint32_t CONVS = 10, PER_CONV = 10000, IN_MEMORY = 5000;

std::string text_of(uint64_t i) {
    std::string t = "A message of ordinary length, number " + std::to_string(i) + ", about sixty bytes.";
    if (i % 997 == 0) t += " The Quarterly report is here.";
    return t;
}

struct Fixture {
    device_keys *keys = nullptr;
    ms_store *s = nullptr;
    std::vector<std::string> texts; /* the reference's copy of every text */
    Fixture() {
        keys = devkeys_new();
        devkeys_generate(NULL, keys);
        std::string dir = bench_temp_dir("kestrune-search-bench") + "/store";
        s = ms_open(dir.c_str(), keys);
        uint64_t n = 0;
        for (uint32_t k = 0; k < CONVS; k++) {
            uint8_t id[16] = {0xc0, (uint8_t)k};
            ms_conv *c = ms_conv_append(s, id);
            c->has_key = 1;
            memset(c->key, (int)k + 1, 32);
            std::vector<std::string> archived;
            std::vector<archive_entry> entries;
            archived.reserve(PER_CONV - IN_MEMORY);
            for (uint32_t i = 0; i < PER_CONV - IN_MEMORY; i++)
                archived.push_back(text_of(++n));
            for (uint32_t i = 0; i < archived.size(); i++) {
                archive_entry e;
                memset(&e, 0, sizeof e);
                e.msg_id = n - archived.size() + i + 1;
                e.order_time = e.sender_time = e.msg_id;
                e.type = 1;
                e.text = (const uint8_t *)archived[i].data();
                e.text_len = archived[i].size();
                entries.push_back(e);
            }
            ms_archive_append(s, id, NULL, NULL, entries.data(), entries.size());
            for (const std::string &t : archived)
                texts.push_back(t);
            uint8_t sender[16];
            memset(sender, 0x51, 16);
            for (uint32_t i = 0; i < IN_MEMORY; i++) {
                std::string t = text_of(++n);
                ms_msgs_insert(c, sender, NULL, n, n, n, 1, 0, 0, t.data(), t.size(), NULL);
                texts.push_back(t);
            }
        }
    }
    ~Fixture() {
        ms_close(s);
        devkeys_free(keys);
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_SearchLocal(benchmark::State &state) {
    Fixture &f = fixture();
    std::vector<search_hit> hits(64);
    size_t n = 0;
    for (auto _ : state) {
        n = search_local(f.s, "quarterly", SEARCH_SCOPE_TEXT | SEARCH_SCOPE_FILES | SEARCH_SCOPE_NAMES, hits.data(),
                         hits.size());
        benchmark::DoNotOptimize(n);
    }
    state.counters["hits"] = (double)n;
}
BENCHMARK(BM_SearchLocal)->Unit(benchmark::kMillisecond);

/* Reference: the same matching over texts already in memory. */
void BM_ReferenceScanInMemory(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        size_t n = 0;
        for (const std::string &t : f.texts)
            n += (size_t)search_contains_ci(t.c_str(), "quarterly");
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ReferenceScanInMemory)->Unit(benchmark::kMillisecond);

/* Reference: reading every archive once (what the walk cannot avoid). */
void BM_ReferenceArchiveReads(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        uint32_t n = 0;
        for (uint32_t k = 0; k < CONVS; k++) {
            uint8_t id[16] = {0xc0, (uint8_t)k};
            n += ms_archive_foreach(f.s, id, NULL, NULL);
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ReferenceArchiveReads)->Unit(benchmark::kMillisecond);

}  // namespace
