/* The local search as the client runs it beside its worker: in steps under
 * a lock (a std::mutex stands for the client's) with the archives read
 * between them, over 100,000 texts in 10 conversations and 1,000,000 in
 * 100, half of each conversation in memory and half in its archive. Each
 * iteration times the search and then, in the same iteration, its
 * reference: a case-folding scan of the same texts already in memory plus
 * a plain read of every archive (decryption and parsing, no matching).
 *   Search/<convs>: counters search_ms and reference_ms (medians), ratio
 *     (the median of search over reference), hold_max_ms (the longest the
 *     search held the lock at once, over all iterations, on the clock),
 *     hold_cpu_max_ms (the longest in the search thread's own processor
 *     time: on a busy machine a hold is longer on the clock when the thread
 *     was preempted holding it), holds and holds_over_1ms, hits.
 *   SearchBesideWorker/10: the same search while a thread standing for the
 *     worker takes the lock every 100 us for 20 us of work: worker_wait_max_ms
 *     is the longest it waited for the lock, worker_wait_p99_ms its 99th
 *     percentile.
 *   Summary: scale (the 1,000,000-text search's median over the
 *     100,000-text one's), the two ratios, the longest holds, and the load
 *     averages of the machine when it ran (from /proc/loadavg).
 * Run: ./build-rel/kestrune_client_search_bench (about a minute; the
 * 1,000,000-text store takes a few hundred megabytes while it runs). */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "device_keys.h"
#include "kestrune_client_jobs.h"
#include "kestrune_client_search_internal.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_store.h"
#include "store_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
const uint32_t PER_CONV = 10000, IN_MEMORY = 5000;

std::string text_of(uint64_t i) {
    std::string t = "A message of ordinary length, number " + std::to_string(i) + ", about sixty bytes.";
    if (i % 997 == 0) t += " The Quarterly report is here.";
    return t;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Fixture {
    uint32_t convs;
    device_keys *keys = nullptr;
    ms_store *s = nullptr;
    std::vector<std::string> texts; /* the reference's copy of every text */
    explicit Fixture(uint32_t n) : convs(n) {
        keys = devkeys_new();
        devkeys_generate(NULL, keys);
        std::string dir = bench_temp_dir("kestrune-search-bench") + "/store-" + std::to_string(n);
        s = ms_open(dir.c_str(), keys);
        texts.reserve((size_t)n * PER_CONV);
        uint64_t id = 0;
        for (uint32_t k = 0; k < n; k++) {
            uint8_t conv[16] = {0xc0, (uint8_t)k, (uint8_t)(k >> 8)};
            ms_conv *c = ms_conv_append(s, conv_id::from(conv));
            c->has_key = 1;
            memset(c->key, (int)k + 1, 32);
            std::vector<std::string> archived;
            std::vector<archive_entry> entries;
            archived.reserve(PER_CONV - IN_MEMORY);
            for (uint32_t i = 0; i < PER_CONV - IN_MEMORY; i++)
                archived.push_back(text_of(++id));
            for (uint32_t i = 0; i < archived.size(); i++) {
                archive_entry e;
                memset(&e, 0, sizeof e);
                e.msg_id = id - archived.size() + i + 1;
                e.order_time = e.sender_time = e.msg_id;
                e.type = CONTENT_TEXT;
                e.text = (const uint8_t *)archived[i].data();
                e.text_len = archived[i].size();
                entries.push_back(e);
            }
            ms_archive_append(s, conv, NULL, NULL, entries.data(), entries.size());
            for (std::string &t : archived)
                texts.push_back(std::move(t));
            uint8_t sender[16];
            memset(sender, 0x51, 16);
            for (uint32_t i = 0; i < IN_MEMORY; i++) {
                std::string t = text_of(++id);
                ms_msgs_insert(c, sender, NULL, id, id, id, CONTENT_TEXT, 0, 0, t.data(), t.size(), NULL);
                texts.push_back(std::move(t));
            }
        }
    }
    ~Fixture() {
        ms_close(s);
        devkeys_free(keys);
    }
};

/* One store at a time; closed by main once the runs end, not at exit: the
 * close seals the store's summary file, and at exit the random source may
 * already be torn down. */
std::unique_ptr<Fixture> made;

Fixture &fixture(uint32_t convs) {
    if (!made || made->convs != convs) {
        made.reset();
        made = std::make_unique<Fixture>(convs);
    }
    return *made;
}

/* The search's lock and store, as the client's search thread has them:
 * the lock counts the threads blocked on it, as the client's does. */
struct Locked {
    std::mutex mutex;
    std::atomic<uint32_t> waiters{0};
    ms_store *store;
    void lock() {
        if (mutex.try_lock()) return;
        waiters++;
        mutex.lock();
        waiters--;
    }
};
void lock_of(void *user) { ((Locked *)user)->lock(); }
void unlock_of(void *user) { ((Locked *)user)->mutex.unlock(); }
ms_store *store_of(void *user) { return ((Locked *)user)->store; }
uint32_t waiters_of(void *user) { return ((Locked *)user)->waiters.load(); }

/* One search to its end: its hits, and how it held the lock. */
size_t search_once(Locked &l, search_holds *holds) {
    search_run_hooks h;
    memset(&h, 0, sizeof h);
    h.lock = lock_of;
    h.unlock = unlock_of;
    h.store_locked = store_of;
    h.waiters = waiters_of;
    h.user = &l;
    search_hit hits[SEARCH_LOCAL_HITS_MAX];
    return search_run_whole("quarterly", SEARCH_SCOPE_TEXT | SEARCH_SCOPE_FILES | SEARCH_SCOPE_NAMES, &h,
                            SEARCH_STEP_BUDGET_NS, hits, SEARCH_LOCAL_HITS_MAX, holds);
}

/* The reference: the texts scanned in memory, and every archive read. */
void reference_once(Fixture &f) {
    size_t n = 0;
    for (const std::string &t : f.texts)
        n += (size_t)search_contains_ci(t.c_str(), "quarterly");
    benchmark::DoNotOptimize(n);
    uint32_t read = 0;
    for (uint32_t k = 0; k < f.convs; k++) {
        uint8_t conv[16] = {0xc0, (uint8_t)k, (uint8_t)(k >> 8)};
        read += ms_archive_foreach(f.s, conv, NULL, NULL);
    }
    benchmark::DoNotOptimize(read);
}

struct Result {
    double search_ms = 0, reference_ms = 0, ratio = 0, hold_max_ms = 0, hold_cpu_max_ms = 0;
};
std::map<uint32_t, Result> results;

void BM_Search(benchmark::State &state) {
    const uint32_t convs = (uint32_t)state.range(0);
    Fixture &f = fixture(convs);
    Locked l;
    l.store = f.s;
    std::vector<double> search, reference, ratio;
    search_holds all;
    memset(&all, 0, sizeof all);
    size_t hits = 0;
    for (auto _ : state) {
        search_holds hold;
        const auto t0 = Clock::now();
        hits = search_once(l, &hold);
        const auto t1 = Clock::now();
        reference_once(f);
        const auto t2 = Clock::now();
        search.push_back(ms_between(t0, t1));
        reference.push_back(ms_between(t1, t2));
        ratio.push_back(search.back() / reference.back());
        all.count += hold.count;
        all.over_1ms += hold.over_1ms;
        all.longest_ns = std::max(all.longest_ns, hold.longest_ns);
        all.longest_cpu_ns = std::max(all.longest_cpu_ns, hold.longest_cpu_ns);
        state.SetIterationTime(search.back() / 1000.0);
    }
    Result &r = results[convs];
    r.search_ms = median(search);
    r.reference_ms = median(reference);
    r.ratio = median(ratio);
    r.hold_max_ms = (double)all.longest_ns / 1e6;
    r.hold_cpu_max_ms = (double)all.longest_cpu_ns / 1e6;
    state.counters["search_ms"] = r.search_ms;
    state.counters["reference_ms"] = r.reference_ms;
    state.counters["ratio"] = r.ratio;
    state.counters["hold_max_ms"] = r.hold_max_ms;
    state.counters["hold_cpu_max_ms"] = r.hold_cpu_max_ms;
    state.counters["holds"] = (double)all.count;
    state.counters["holds_over_1ms"] = (double)all.over_1ms;
    state.counters["hits"] = (double)hits;
}
BENCHMARK(BM_Search)->Arg(10)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SearchBesideWorker(benchmark::State &state) {
    Fixture &f = fixture((uint32_t)state.range(0));
    Locked l;
    l.store = f.s;
    std::atomic<bool> stop{false};
    std::vector<double> waits;
    std::thread worker([&] {
        while (!stop.load()) {
            const auto t0 = Clock::now();
            l.lock();
            waits.push_back(ms_between(t0, Clock::now()));
            const auto busy = Clock::now() + std::chrono::microseconds(20);
            while (Clock::now() < busy) {
            }
            l.mutex.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    for (auto _ : state) {
        search_holds hold;
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(search_once(l, &hold));
        state.SetIterationTime(ms_between(t0, Clock::now()) / 1000.0);
    }
    stop = true;
    worker.join();
    std::sort(waits.begin(), waits.end());
    state.counters["worker_wait_max_ms"] = waits.empty() ? 0 : waits.back();
    state.counters["worker_wait_p99_ms"] = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
    state.counters["worker_takes"] = (double)waits.size();
}
BENCHMARK(BM_SearchBesideWorker)->Arg(10)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
/* After the others of 10 conversations: the store of 100 replaces theirs. */
BENCHMARK(BM_Search)->Arg(100)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Summary(benchmark::State &state) {
    for (auto _ : state) {
    }
    const Result &small = results[10], &large = results[100];
    state.counters["scale"] = small.search_ms > 0 ? large.search_ms / small.search_ms : 0;
    state.counters["ratio_100k"] = small.ratio;
    state.counters["ratio_1m"] = large.ratio;
    state.counters["hold_max_ms"] = std::max(small.hold_max_ms, large.hold_max_ms);
    state.counters["hold_cpu_max_ms"] = std::max(small.hold_cpu_max_ms, large.hold_cpu_max_ms);
    double load[3] = {0, 0, 0};
    if (FILE *fp = fopen("/proc/loadavg", "r")) {
        if (fscanf(fp, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = load[1] = load[2] = 0;
        fclose(fp);
    }
    state.counters["load1"] = load[0];
    state.counters["load5"] = load[1];
    state.counters["load15"] = load[2];
}
BENCHMARK(BM_Summary)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    made.reset();
    return 0;
}
