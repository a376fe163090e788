/* Store write path and key-file load, each next to its reference in the
 * same run:
 *  - seal + atomic write (ms_seal_file) against a raw write + fdatasync +
 *    rename of the same number of bytes;
 *  - devkeys_load at the real scrypt cost against `openssl kdf` with the
 *    same scrypt parameters (the reference includes its process start). */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "device_keys.h"
#include "store_envelope.h"
#include "store_internal.h"

extern char **environ;

namespace {

std::string bench_dir() { return bench_temp_dir("kestrune-bench"); }

ms_store *bench_store() {
    static ms_store *s = nullptr;
    if (!s) {
        s = (ms_store *)calloc(1, sizeof(ms_store));
        snprintf(s->path, sizeof(s->path), "%s", bench_dir().c_str());
        memset(s->store_key, 0x5c, 32);
    }
    return s;
}

void BM_SealAndAtomicWrite(benchmark::State &state) {
    size_t n = (size_t)state.range(0);
    std::vector<uint8_t> plain(n, 0x41);
    ms_file_ref ref{MS_KIND_CONVS, nullptr, nullptr, 0};
    for (auto _ : state) {
        if (ms_seal_ref(bench_store(), &ref, plain.data(), plain.size()) != 0) state.SkipWithError("seal failed");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

/* The floor: the same bytes written durably as the store must (temporary,
 * fsync, rename, directory fsync), without sealing. */
void BM_RawAtomicWrite(benchmark::State &state) {
    size_t n = (size_t)state.range(0) + MS_ENVELOPE_OVERHEAD;
    std::vector<uint8_t> bytes(n, 0x41);
    std::string target = bench_dir() + "/raw.dat";
    for (auto _ : state)
        if (!raw_atomic_write(target, bytes.data(), n)) state.SkipWithError("raw write failed");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

BENCHMARK(BM_SealAndAtomicWrite)->Arg(1024)->Arg(100 * 1024)->Arg(16 * 1024 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAtomicWrite)->Arg(1024)->Arg(100 * 1024)->Arg(16 * 1024 * 1024)->Unit(benchmark::kMicrosecond);

void BM_DevkeysLoadRealCost(benchmark::State &state) {
    static std::string path;
    if (path.empty()) {
        path = bench_dir() + "/device.key";
        device_keys *dk = devkeys_new();
        if (devkeys_create(path.c_str(), "bench password", dk) != 0) state.SkipWithError("create failed");
        devkeys_free(dk);
    }
    device_keys *dk = devkeys_new();
    for (auto _ : state) {
        if (devkeys_load(path.c_str(), "bench password", dk) != 0) state.SkipWithError("load failed");
    }
    devkeys_free(dk);
}

void BM_OpensslKdfScrypt(benchmark::State &state) {
    const char *argv[] = {"openssl", "kdf",
                          "-keylen", "32",
                          "-kdfopt", "pass:bench password",
                          "-kdfopt", "hexsalt:000102030405060708090a0b0c0d0e0f",
                          "-kdfopt", "n:32768",
                          "-kdfopt", "r:8",
                          "-kdfopt", "p:1",
                          "SCRYPT",  nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "openssl", &fa, nullptr, (char *const *)argv, environ) != 0) {
            state.SkipWithError("openssl not found");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("openssl kdf failed");
    }
    posix_spawn_file_actions_destroy(&fa);
}

BENCHMARK(BM_DevkeysLoadRealCost)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpensslKdfScrypt)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
