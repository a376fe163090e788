/* Captures of `true` per second against a bare posix_spawnp + waitpid, and
 * the parent's CPU time while it captures `sleep 1` (it must sleep, not
 * poll busily). */
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "q_common.h"

// POSIX leaves it to the program to declare this; it hands the child the parent's environment.
extern char **environ;

namespace {

void BM_capture_true(benchmark::State &state) {
    for (auto _ : state) {
        int code = -1;
        q_spawn_capture("true", nullptr, 5000, 0, nullptr, &code, nullptr);
        benchmark::DoNotOptimize(code);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_posix_spawn_waitpid(benchmark::State &state) {
    char *argv[] = {(char *)"true", nullptr};
    for (auto _ : state) {
        pid_t pid;
        int status = 0;
        // posix_spawnp returns 0 on success. Otherwise pid may be unset, so there is nothing to
        // wait for.
        if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

// Adds user and system time of this process. RUSAGE_SELF leaves out children, so the cost of
// running `sleep` itself isn't counted. One second plus 300,000 microseconds gives 1300.
double cpu_ms(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

void BM_capture_sleep_1s_parent_cpu(benchmark::State &state) {
    double cpu = 0;
    for (auto _ : state) {
        double before = cpu_ms();
        const char *args[] = {"1", nullptr};
        q_spawn_capture("sleep", args, 5000, 0, nullptr, nullptr, nullptr);
        cpu += cpu_ms() - before;
    }
    state.counters["parent_cpu_ms"] = cpu / (double)state.iterations();
}

}  // namespace

// The parent mostly waits for its child, so its CPU time would understate the cost; wall-clock
// time is used for both.
BENCHMARK(BM_capture_true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_posix_spawn_waitpid)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Each iteration lasts about a second, so the count is fixed at two.
BENCHMARK(BM_capture_sleep_1s_parent_cpu)->Unit(benchmark::kMillisecond)->Iterations(2);
