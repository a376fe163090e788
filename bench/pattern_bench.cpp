/* Natural sort of 10^5 names against glibc's strverscmp, case-insensitive
 * wildcard matching of 10^5 paths against fnmatch(FNM_CASEFOLD), and
 * scan_dir of 10^4 files against nftw collecting the same paths. */
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "q_str_pattern.h"

namespace {

// The lambda runs once, on the first call. The fixed seed gives both sorts the same 100,000 names.
const std::vector<std::string> &names() {
    static std::vector<std::string> v = [] {
        std::mt19937 rng(3);
        std::vector<std::string> out(100000);
        const char *stems[] = {"file", "Photo_", "track-", "IMG", "report v"};
        char buf[64];
        for (auto &s : out) {
            unsigned stem = rng() % 5, number = rng() % 100000, tail = rng() % 200;
            // A tail below 100 gives names like "file123.txt"; a tail of 145 gives "file123b45".
            // In the first case tail - 100 wraps around, but that format has no place for it and
            // snprintf ignores the surplus argument.
            snprintf(buf, sizeof buf, tail < 100 ? "%s%u.txt" : "%s%ub%u", stems[stem], number, tail - 100);
            s = buf;
        }
        return out;
    }();
    return v;
}

// The pointer list is rebuilt in the untimed part of each iteration, because the sort works in
// place and a second round would otherwise start from sorted input. The pointers lead into the
// strings of names(), which must not change meanwhile.
void BM_sort_natural_cmp(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<const char *> v;
        for (auto &s : names())
            v.push_back(s.c_str());
        state.ResumeTiming();
        // std::sort needs a strict "comes before" test, so equal names must give false; hence < 0
        // and not <= 0.
        std::sort(v.begin(), v.end(), [](const char *a, const char *b) { return str_natural_cmp(a, b) < 0; });
        benchmark::DoNotOptimize(v.data());
    }
}

// Same input order and same untimed rebuild as the natural sort, so the comparison function is the
// only difference.
void BM_sort_strverscmp(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<const char *> v;
        for (auto &s : names())
            v.push_back(s.c_str());
        state.ResumeTiming();
        std::sort(v.begin(), v.end(), [](const char *a, const char *b) { return strverscmp(a, b) < 0; });
        benchmark::DoNotOptimize(v.data());
    }
}

const std::vector<std::string> &paths() {
    static std::vector<std::string> v = [] {
        std::mt19937 rng(4);
        std::vector<std::string> out(100000);
        char buf[96];
        for (auto &p : out) {
            unsigned dir = rng() % 50, sub = rng() % 10, file = rng() % 10000, ext = rng() % 3;
            // Two of the three ext values give ".TXT", so about two thirds of the paths can match
            // the pattern's extension.
            snprintf(buf, sizeof buf, "/home/user/Projects/dir%u/Sub%u/File_%u%s", dir, sub, file,
                     ext ? ".TXT" : ".log");
            p = buf;
        }
        return out;
    }();
    return v;
}

// The first star has to span several slashes. "/home/user/Projects/dir3/Sub2/File_417.TXT" matches
// once case is ignored; Sub7, a number not ending in 7 or ".log" doesn't. That leaves about 1/2 x
// 1/10 x 2/3, or one path in 30.
const char PATTERN[] = "*/sub[0-4]/file_*7.txt";

void BM_wildcard_match_nocase(benchmark::State &state) {
    for (auto _ : state) {
        int hits = 0;
        for (auto &p : paths())
            hits += wildcard_match_nocase(p.c_str(), PATTERN) == 1;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)paths().size());
}

// fnmatch returns 0 for a match, where the other matcher is tested for 1. FNM_PATHNAME is left out
// so that a star can cross slashes.
void BM_fnmatch_casefold(benchmark::State &state) {
    for (auto _ : state) {
        int hits = 0;
        for (auto &p : paths())
            hits += fnmatch(PATTERN, p.c_str(), FNM_CASEFOLD) == 0;
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)paths().size());
}

// Makes 100 directories of 100 empty files on the first call. The 10,000 items reported by both
// scans rest on these two loop bounds.
const std::string &tree() {
    static std::string dir = [] {
        std::string root = bench_temp_dir("kestrune-scan-bench");
        for (int d = 0; d < 100; d++) {
            std::string sub = root + "/d" + std::to_string(d);
            mkdir(sub.c_str(), 0700);
            for (int f = 0; f < 100; f++) {
                FILE *fp = fopen((sub + "/f" + std::to_string(f) + ".txt").c_str(), "w");
                if (fp) fclose(fp);
            }
        }
        return root;
    }();
    return dir;
}

void BM_scan_dir(benchmark::State &state) {
    // Fetched before the loop, so that creating the files is not timed.
    const std::string &root = tree();
    for (auto _ : state) {
        LIST *list = new_generic_list(0);
        scan_dir(root.c_str(), "*.txt", list, 1, SCAN_DIR_MODE_TEXT);
        benchmark::DoNotOptimize(list->item_count);
        list_destroy(&list);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 10000);
}

// nftw passes no user pointer to its callback, so the results travel through this variable. It
// must point to a live vector before each walk.
std::vector<char *> *collected;
int collect(const char *path, const struct stat *st, int type, struct FTW *) {
    // The pattern is tried on the whole path, which works because the star also matches slashes
    // here. Returning 0 keeps the walk going; any other value would end it.
    if (type == FTW_F && S_ISREG(st->st_mode) && fnmatch("*.txt", path, FNM_CASEFOLD) == 0)
        collected->push_back(strdup(path));
    return 0;
}

void BM_nftw(benchmark::State &state) {
    const std::string &root = tree();
    for (auto _ : state) {
        std::vector<char *> found;
        collected = &found;
        // nftw may hold up to 32 directories open, and FTW_PHYS keeps it from following symbolic
        // links.
        nftw(root.c_str(), collect, 32, FTW_PHYS);
        benchmark::DoNotOptimize(found.size());
        // The paths are strdup copies, so freeing them is part of the timed cost.
        for (char *p : found)
            free(p);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * 10000);
}

}  // namespace

BENCHMARK(BM_sort_natural_cmp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sort_strverscmp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wildcard_match_nocase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fnmatch_casefold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_scan_dir)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nftw)->Unit(benchmark::kMillisecond);
