/* The long soak run (tests/support/soak_harness.h): two clients in
 * processes of their own and the protocol test server in a third, each
 * client streaming texts to their group and to their direct conversation
 * at once, 100,000 texts in all, with a server restart at a third of the
 * texts the server accepted, a SIGKILL of the first client and its start
 * again at 60 %, and a second server restart at 80 %. Three runs in a row; each
 * must pass every check of the soak test (every text once at every member,
 * in one order, nothing left "not confirmed", no key, counter or salt used
 * twice) or the run reports its first error.
 *
 * Figures per run: texts accepted by the server per second before the
 * first fault (texts_per_s), and after each fault the time until progress
 * resumed (fN_resumed_s) and the longest time without progress until the
 * next fault or the end (fN_longest_s). The reference in the same run: the
 * same two clients streaming 20,000 texts without a fault. The machine's
 * load is printed first, and taken again at the end of each run (load1).
 *
 *   ./build-rel/kestrune_client_soak_bench
 *
 * KESTRUNE_SOAK_TEXTS sets the texts per client and conversation of the
 * long run (default 25,000: 100,000 in all). */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "soak_harness.h"

namespace {

double load1() {
    double l = -1;
    FILE *f = fopen("/proc/loadavg", "re");
    if (f) {
        if (fscanf(f, "%lf", &l) != 1) l = -1;
        fclose(f);
    }
    return l;
}

void print_load(const char *when) {
    char line[128] = {0};
    FILE *f = fopen("/proc/loadavg", "re");
    if (f) {
        if (!fgets(line, sizeof(line), f)) line[0] = 0;
        fclose(f);
    }
    fprintf(stderr, "soak bench: %s: load average %s (cores online: %ld)\n", when, line[0] ? line : "unknown\n",
            sysconf(_SC_NPROCESSORS_ONLN));
}

/* One soak run in a directory of its own; false (and the error) when a
 * check failed. */
bool one_run(benchmark::State &state, uint32_t per_stream, bool faults, soak::Result *r) {
    static int runs = 0;
    const std::string dir = bench_temp_dir("kestrune-soak-bench") + "/run" + std::to_string(++runs);
    if (mkdir(dir.c_str(), 0700) != 0) {
        state.SkipWithError("no run directory");
        return false;
    }
    soak::Plan plan;
    plan.per_stream = per_stream;
    plan.dir = dir;
    if (!faults) plan.faults.clear();
    *r = soak::run(plan);
    if (!r->errors.empty()) {
        for (const std::string &e : r->errors)
            fprintf(stderr, "soak bench: %s\n", e.c_str());
        state.SkipWithError(r->errors.front().c_str());
        return false;
    }
    return true;
}

/* The reference: the same streams without a fault. */
void BM_SoakReferenceNoFault20k(benchmark::State &state) {
    soak::Result r;
    for (auto _ : state)
        if (!one_run(state, 5000, false, &r)) return;
    state.counters["texts_per_s"] = r.rate_before_fault;
    state.counters["load1"] = load1();
}
BENCHMARK(BM_SoakReferenceNoFault20k)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_Soak100kThreeFaults(benchmark::State &state) {
    const char *given = getenv("KESTRUNE_SOAK_TEXTS");
    const uint32_t per = given && atoi(given) > 0 ? (uint32_t)atoi(given) : 25000;
    soak::Result r;
    for (auto _ : state)
        if (!one_run(state, per, true, &r)) return;
    state.counters["texts"] = (double)r.texts;
    state.counters["texts_per_s"] = r.rate_before_fault;
    for (size_t i = 0; i < r.faults.size(); i++) {
        const std::string f = "f" + std::to_string(i + 1);
        state.counters[f + "_at_pct"] = 100 * r.faults[i].at_share;
        state.counters[f + "_resumed_s"] = r.faults[i].resumed_s;
        state.counters[f + "_longest_s"] = r.faults[i].longest_s;
        fprintf(stderr, "soak bench: %s at %.0f %%: progress again after %.2f s, longest without progress %.2f s\n",
                r.faults[i].what.c_str(), 100 * r.faults[i].at_share, r.faults[i].resumed_s, r.faults[i].longest_s);
    }
    state.counters["load1"] = load1();
}
BENCHMARK(BM_Soak100kThreeFaults)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
    /* the clients of each run are processes of this program */
    const int child = soak::child_main_if_asked();
    if (child >= 0) return child;
    print_load("before");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_load("after");
    return 0;
}
