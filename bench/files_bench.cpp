/* Atomic replacement against a bare write + fsync + rename loop, same
 * directory and sizes, in one run. */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "q_files.h"

namespace {

struct BenchDir {
    std::string path;
    BenchDir() {
        /* Under /var/tmp, not a possible tmpfs: fsync must reach a disk. */
        char tmpl[] = "/var/tmp/q_files_bench.XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
    }
    ~BenchDir() {
        unlink((path + "/target").c_str());
        unlink((path + "/target.tmp").c_str());
        rmdir(path.c_str());
    }
};

BenchDir &bench_dir() {
    static BenchDir dir;
    return dir;
}

void BM_q_file_write_atomic(benchmark::State &state) {
    std::string data((size_t)state.range(0), 'k');
    std::string target = bench_dir().path + "/target";
    for (auto _ : state) {
        if (!q_file_write_atomic(target.c_str(), data.data(), data.size())) state.SkipWithError("write failed");
    }
    state.counters["writes/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

/* A bare write + fsync + rename loop; with dirsync also the directory fsync
 * that makes the rename itself durable: the least a crash-safe replacement
 * costs. */
void bare_write_loop(benchmark::State &state, bool dirsync) {
    std::string data((size_t)state.range(0), 'k');
    std::string target = bench_dir().path + "/target";
    std::string tmp = target + ".tmp";
    for (auto _ : state) {
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size() || fsync(fd) != 0) {
            state.SkipWithError("write failed");
        }
        close(fd);
        if (rename(tmp.c_str(), target.c_str()) != 0) state.SkipWithError("rename failed");
        if (!dirsync) continue;
        int dfd = open(bench_dir().path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || fsync(dfd) != 0) state.SkipWithError("directory sync failed");
        close(dfd);
    }
    state.counters["writes/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_bare_write_fsync_rename(benchmark::State &state) { bare_write_loop(state, false); }

void BM_bare_write_fsync_rename_dirsync(benchmark::State &state) { bare_write_loop(state, true); }

}  // namespace

BENCHMARK(BM_bare_write_fsync_rename_dirsync)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_q_file_write_atomic)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_bare_write_fsync_rename)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
