/* Hash table put / get / remove of 10^6 keys against std::unordered_map.
 * Each phase is its own benchmark; the containers are built and torn down
 * outside the timed region. */
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "q_hash.h"

namespace {

// With at most 1,000,000 entries, the 64-bit products in keys() stay below about 2.7e15 and can't
// overflow.
const size_t N = 1000000;

// The vector is built once, on the first call. Both benchmarks make that call before their loop,
// so building the strings is never timed.
const std::vector<std::string> &keys() {
    static std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(N);
        // 1000000007 is prime and larger than N, so no two values of i give the same key: i = 0
        // gives "user:0", i = 1 gives "user:654435747".
        for (size_t i = 0; i < N; i++)
            v.push_back("user:" + std::to_string(i * 2654435761u % 1000000007u));
        return v;
    }();
    return k;
}

// The order must match DenseRange(0, 2) in the registrations, whose argument is cast straight to
// this type.
enum Phase { PUT, GET, REMOVE };

void BM_ht(benchmark::State &state) {
    const auto &k = keys();
    const Phase phase = (Phase)state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        HASH_TABLE *t = new_ht(N);
        // GET and REMOVE need a full table, while PUT must start from an empty one.
        if (phase != PUT)
            for (size_t i = 0; i < N; i++)
                ht_put_int(t, k[i].c_str(), (int64_t)i);
        state.ResumeTiming();
        int64_t sum = 0, v = 0;
        for (size_t i = 0; i < N; i++) {
            if (phase == PUT)
                ht_put_int(t, k[i].c_str(), (int64_t)i);
            else if (phase == GET)
                sum += ht_get_int(t, k[i].c_str(), &v) ? v : 0;
            else
                ht_remove(t, k[i].c_str());
        }
        // Without a use of the sum the compiler could drop the work of the GET phase.
        benchmark::DoNotOptimize(sum);
        state.PauseTiming();
        destroy_ht(&t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)N);
}

void BM_unordered_map(benchmark::State &state) {
    const auto &k = keys();
    const Phase phase = (Phase)state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        auto *m = new std::unordered_map<std::string, int64_t>();
        // The buckets are reserved up front so that the timed puts don't include rehashing.
        m->reserve(N);
        if (phase != PUT)
            for (size_t i = 0; i < N; i++)
                (*m)[k[i]] = (int64_t)i;
        state.ResumeTiming();
        int64_t sum = 0;
        for (size_t i = 0; i < N; i++) {
            if (phase == PUT) {
                (*m)[k[i]] = (int64_t)i;
            } else if (phase == GET) {
                // find is used because operator[] would insert a key that is missing.
                auto it = m->find(k[i]);
                sum += it != m->end() ? it->second : 0;
            } else {
                m->erase(k[i]);
            }
        }
        benchmark::DoNotOptimize(sum);
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)N);
}

}  // namespace

BENCHMARK(BM_ht)->ArgName("put0_get1_remove2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_map)->ArgName("put0_get1_remove2")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
