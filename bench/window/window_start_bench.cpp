/* The window's start and idle cost, each beside its reference in the same
 * run. Needs a display: run under tests/support/gui/run_with_xvfb.sh, with a
 * program built with the test hooks (-DKESTRUNE_TEST_HOOKS=ON).
 *   cold start: exec to the first flip of the sign-in card (the program
 *     prints the time of that flip when KESTRUNE_BENCH_FIRST_FLIP is set)
 *     vs a bare Allegro program opening the same window and fonts
 *   idle: CPU per cent of wall time while the card sits at 60 frames a
 *     second for five seconds (300 frames, then a screenshot and exit) */
#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Run {
    int64_t first_flip_ns = -1; /* from the program's line, -1 when none */
    double cpu_s = 0;
    int status = -1;
};

/* Starts argv with the extra environment entries, collects its standard
 * output and its CPU time; the clock starts just before the spawn. */
Run spawn_and_wait(const std::vector<std::string> &args, const std::vector<std::string> &extra_env, int64_t *start) {
    Run run;
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store(extra_env);
    std::vector<char *> envp;
    for (std::string &e : env_store)
        envp.push_back(e.data());
    for (char **e = environ; *e; e++)
        envp.push_back(*e);
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    *start = now_ns();
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return run;
    }
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, (size_t)n);
    }
    close(out[0]);
    struct rusage ru;
    while (wait4(pid, &run.status, 0, &ru) < 0 && errno == EINTR) {
    }
    run.cpu_s =
        (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    size_t at = text.find("first-flip ");
    if (at != std::string::npos) run.first_flip_ns = strtoll(text.c_str() + at + 11, nullptr, 10);
    return run;
}

std::string data_dir() {
    static std::string dir;
    if (dir.empty()) {
        char t[] = "/tmp/kestrune-bench-XXXXXX";
        if (mkdtemp(t)) dir = t;
    }
    return dir;
}

void start_once(benchmark::State &state, const std::vector<std::string> &args, const std::vector<std::string> &env) {
    for (auto _ : state) {
        int64_t start = 0;
        Run run = spawn_and_wait(args, env, &start);
        if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0 || run.first_flip_ns < start) {
            state.SkipWithError("the program failed or printed no first-flip line (display? test hooks?)");
            return;
        }
        state.SetIterationTime((double)(run.first_flip_ns - start) / 1e9);
    }
}

void BM_ColdStartCard(benchmark::State &state) {
    start_once(state, {KESTRUNE_PROGRAM, "--data", data_dir()}, {"KESTRUNE_BENCH_FIRST_FLIP=1"});
}
void BM_ColdStartBareAllegro(benchmark::State &state) { start_once(state, {KESTRUNE_BARE_PROGRAM}, {}); }

void BM_IdleCardCpu(benchmark::State &state) {
    std::string shot = data_dir() + "/idle.png";
    for (auto _ : state) {
        int64_t start = 0;
        Run run = spawn_and_wait({KESTRUNE_PROGRAM, "--data", data_dir(), "--shot-frames", "300", "--screenshot", shot},
                                 {}, &start);
        int64_t wall = now_ns() - start;
        if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
            state.SkipWithError("the program failed (display?)");
            return;
        }
        state.SetIterationTime((double)wall / 1e9);
        state.counters["cpu_percent"] = 100.0 * run.cpu_s / ((double)wall / 1e9);
    }
}

}  // namespace

BENCHMARK(BM_ColdStartCard)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdStartBareAllegro)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCardCpu)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
