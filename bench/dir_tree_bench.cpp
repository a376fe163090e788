/* Removing a tree of 10,000 files (ten directories of 1,000): the link-safe
 * descriptor walk against rm -rf on the same tree, in one run. Building the
 * tree is not timed; rm -rf's time includes starting the program. */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "dir_tree.h"

namespace {

// Builds the same directory tree before every pass and times only its removal, once through
// remove_dir_tree and once through the rm program. Both go through remove_loop, which takes the
// remover as a callable that returns true on success. The remover must delete the top directory as
// well, because the next make_tree creates it again and fails if it exists.
constexpr int kDirs = 10;
constexpr int kFilesPerDir = 1000;

bool make_tree(const std::string &tree) {
    if (mkdir(tree.c_str(), 0700) != 0) return false;
    for (int d = 0; d < kDirs; d++) {
        std::string sub = tree + "/d" + std::to_string(d);
        if (mkdir(sub.c_str(), 0700) != 0) return false;
        for (int i = 0; i < kFilesPerDir; i++) {
            // O_EXCL turns a leftover file into a failure, so a built tree is known to be new.
            int fd = open((sub + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) return false;
            if (write(fd, "x", 1) != 1) {
                close(fd);
                return false;
            }
            close(fd);
        }
    }
    return true;
}

template <typename Remove>
void remove_loop(benchmark::State &state, Remove remove) {
    std::string tree = bench_temp_dir("dir_tree_bench") + "/tree";
    for (auto _ : state) {
        state.PauseTiming();
        bool made = make_tree(tree);
        state.ResumeTiming();
        if (!made || !remove(tree)) {
            state.SkipWithError("could not build or remove the tree");
            break;
        }
    }
    // kIsRate divides the total by the elapsed time: 3 passes in 2 seconds give 30000 / 2 = 15000
    // files/s.
    state.counters["files/s"] =
        benchmark::Counter((double)state.iterations() * kDirs * kFilesPerDir, benchmark::Counter::kIsRate);
}

void BM_remove_dir_tree(benchmark::State &state) {
    remove_loop(state, [](const std::string &tree) { return remove_dir_tree(tree.c_str()) == 0; });
}
BENCHMARK(BM_remove_dir_tree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_rm_rf(benchmark::State &state) {
    remove_loop(state, [](const std::string &tree) {
        // Checks that the path is gone as well as the exit code.
        return benchutil::run({"/bin/rm", "-rf", "--", tree}) == 0 && access(tree.c_str(), F_OK) != 0;
    });
}
// Wall time is needed here because rm does its work in another process, whose CPU time is not
// counted in this one.
BENCHMARK(BM_rm_rf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
