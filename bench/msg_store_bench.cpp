/* Message store costs, each next to its reference in the same run:
 *  - opening (time and peak memory) for 50 conversations x 2000 messages
 *    and 4096 conversations x 25 messages;
 *  - one insertion as the window grows from 1 to 22000 messages (every
 *    insertion rewrites the message file) against a raw write + fsync of
 *    the same number of bytes;
 *  - the steady cost of one incoming message with a full window and an
 *    archive of about 16 MiB (message file and archive rewritten) against
 *    raw write + fsync of the same bytes;
 *  - one insertion with 1,000 to 100,000 messages of history, mean and
 *    worst, and the same into a window holding 1,000 or 20,000 messages of
 *    fetched history (past a fold of the whole window), against the worst
 *    of 5,000 raw fdatasync'd appends;
 *  - the commit of a batch that received a text in each of two
 *    conversations and replaced 1 or 5 pair records (what a sender of a
 *    group and a direct chat commits per pass, with one or five devices at
 *    the other side), median and worst, against one fdatasync'd append of
 *    200 bytes and one replacement of a file of a pair record's size (a
 *    synced temporary renamed over it, then its folder synced), each timed
 *    after each commit. */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "device_keys.h"
#include "msg_ops.h"
#include "msg_store.h"
#include "pair_sessions.h"
#include "store_batch.h"
#include "store_envelope.h"
#include "store_internal.h"

namespace {

std::string bench_dir() { return bench_temp_dir("kestrune-msgbench"); }

device_keys *bench_keys() {
    static device_keys *dk = NULL;
    if (!dk) {
        dk = devkeys_new();
        memset(dk->identity_seed, 0x5a, 32);
    }
    return dk;
}

void conv_id(uint8_t out[16], uint32_t n) {
    memset(out, 0, 16);
    out[0] = 0xc0;
    out[12] = (uint8_t)(n >> 24);
    out[13] = (uint8_t)(n >> 16);
    out[14] = (uint8_t)(n >> 8);
    out[15] = (uint8_t)n;
}

const char TEXT[] = "A message of ordinary length, about sixty bytes or so here.";

/* Fills conversation c with n messages in memory (ids and times from first). */
void fill(ms_conv *c, uint32_t n, uint64_t first, size_t text_len = sizeof(TEXT) - 1) {
    uint8_t sender[16];
    memset(sender, 0x51, 16);
    std::string text(text_len, 't');
    if (text_len == sizeof(TEXT) - 1) text = TEXT;
    for (uint32_t i = 0; i < n; i++)
        ms_msgs_insert(c, sender, NULL, first + i, 1700000000000ull + first + i, first + i, 1, 0, 0, text.data(),
                       text.size(), NULL);
}

/* A store of convs conversations of msgs messages each, built once. */
std::string build_store(uint32_t convs, uint32_t msgs) {
    std::string dir = bench_dir() + "/open-" + std::to_string(convs) + "x" + std::to_string(msgs);
    if (std::filesystem::exists(dir + "/convs.dat")) return dir;
    ms_store *s = ms_open(dir.c_str(), bench_keys());
    if (!s) return dir;
    for (uint32_t i = 0; i < convs; i++) {
        uint8_t id[16], key[32];
        conv_id(id, i);
        memset(key, (int)i, 32);
        ms_conv *c = ms_conv_append(s, ::conv_id::from(id));
        memcpy(c->key, key, 32);
        c->has_key = 1;
        fill(c, msgs, 1);
        ms_save_msgs(s, c);
    }
    ms_save_convs(s);
    ms_close(s);
    return dir;
}

long status_kib(const char *field) { return bench_status_kib(field); }

/* The peak memory of one open is measured in a fresh process (this program
 * run again with MSGBENCH_OPEN_DIR set): a process that has opened and
 * closed a store before reuses the memory it freed. */
struct OpenProbe {
    OpenProbe() {
        const char *dir = getenv("MSGBENCH_OPEN_DIR");
        if (!dir) return;
        long before = status_kib("VmRSS:");
        ms_store *s = ms_open(dir, bench_keys());
        long hwm = status_kib("VmHWM:");
        printf("%ld %u\n", hwm - before, s ? ms_conv_count(s) : 0u);
        fflush(stdout);
        ms_close(s);
        _exit(0);
    }
} open_probe;

long open_peak_kib(const std::string &dir) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string env = "MSGBENCH_OPEN_DIR=" + dir;
    char *envp[] = {(char *)env.c_str(), NULL};
    char self[] = "/proc/self/exe";
    char *argv[] = {self, NULL};
    pid_t pid;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, NULL, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char out[64] = {0};
    ssize_t n = rc == 0 ? read(fds[0], out, sizeof(out) - 1) : -1;
    close(fds[0]);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    return n > 0 ? atol(out) : -1;
}

void BM_Open(benchmark::State &state) {
    uint32_t convs = (uint32_t)state.range(0), msgs = (uint32_t)state.range(1);
    std::string dir = build_store(convs, msgs);
    double close_ms = 0;
    for (auto _ : state) {
        ms_store *s = ms_open(dir.c_str(), bench_keys());
        if (!s || ms_conv_count(s) != convs) state.SkipWithError("open failed");
        state.PauseTiming(); /* the open alone; closing (it wipes every key and text) is reported apart */
        auto t0 = std::chrono::steady_clock::now();
        ms_close(s);
        close_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        state.ResumeTiming();
    }
    state.counters["close_ms"] = close_ms / (double)state.iterations();
    state.counters["peak_MiB"] = (double)open_peak_kib(dir) / 1024.0;
    state.counters["records_MiB"] = (double)convs * sizeof(ms_conv) / 1048576.0;
}
BENCHMARK(BM_Open)->Args({50, 2000})->Args({4096, 25})->Args({200, 500})->Unit(benchmark::kMillisecond)->Iterations(5);

struct InsertStore {
    ms_store *s = NULL;
    ms_conv *c = NULL;
    uint8_t id[16];
};

/* One conversation holding n - 1 messages, the window wide enough for n. */
InsertStore insert_store(const std::string &name, uint32_t n) {
    InsertStore st;
    std::string dir = bench_dir() + "/" + name;
    std::filesystem::remove_all(dir);
    st.s = ms_open(dir.c_str(), bench_keys());
    if (!st.s) return st;
    conv_id(st.id, 1);
    ms_conv_add(st.s, st.id);
    st.c = ms_conv_find(st.s, conv_id::from(st.id));
    st.c->history_count = MS_HISTORY_MAX; /* as after a long history fetch: window 22000 */
    fill(st.c, n - 1, 1);
    ms_save_msgs(st.s, st.c);
    return st;
}

ms_msg_view incoming(const uint8_t id[16], uint64_t n) {
    ms_msg_view v;
    memset(&v, 0, sizeof(v));
    memcpy(v.conv_id.b, id, 16);
    memset(v.sender.b, 0x52, 16);
    v.msg_id = n;
    v.sender_time = 1700000000000ull + n;
    v.order_time = n;
    v.type = 1;
    memcpy(v.text, TEXT, sizeof(TEXT) - 1);
    v.text_len = sizeof(TEXT) - 1;
    return v;
}

void BM_InsertAtWindow(benchmark::State &state) {
    uint32_t n = (uint32_t)state.range(0);
    InsertStore st = insert_store("insert", n);
    if (!st.c) {
        state.SkipWithError("setup failed");
        return;
    }
    uint64_t next = 1u << 30;
    for (auto _ : state) {
        ms_msg_view v = incoming(st.id, next++);
        if (ms_add_message(st.s, &v) != 1) state.SkipWithError("insert failed");
        state.PauseTiming();
        ms_msgs_remove(st.c, st.c->msg_count - 1); /* back to n - 1 */
        state.ResumeTiming();
    }
    size_t len = 0;
    ms_msg_view v = incoming(st.id, next++);
    ms_msgs_insert(st.c, v.sender.b, NULL, v.msg_id, v.sender_time, v.order_time, 1, 0, 0, v.text, v.text_len, NULL);
    free(ms_msgs_serialize(st.c, &len));
    state.counters["file_KiB"] = (double)(len + MS_ENVELOPE_OVERHEAD) / 1024.0;
    ms_close(st.s);
}
BENCHMARK(BM_InsertAtWindow)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(22000)
    ->Unit(benchmark::kMillisecond);

/* Reference: the same number of bytes written raw and fsynced. */
void BM_RawWriteAtWindow(benchmark::State &state) {
    uint32_t n = (uint32_t)state.range(0);
    size_t len = 9 + (size_t)n * (79 + sizeof(TEXT) - 1) + MS_ENVELOPE_OVERHEAD;
    std::vector<uint8_t> bytes(len, 0x33);
    std::string path = bench_dir() + "/raw-insert.dat";
    for (auto _ : state)
        raw_atomic_write(path, bytes.data(), bytes.size());
    state.counters["file_KiB"] = (double)len / 1024.0;
}
BENCHMARK(BM_RawWriteAtWindow)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(22000)
    ->Unit(benchmark::kMillisecond);

/* Archive texts: 750 bytes fill it at 20000 entries (about 15.8 MiB);
 * 4096 bytes reach the 16 MiB cap first (about 4000 entries). */
size_t archive_entries(size_t text) {
    size_t fit = (ARCHIVE_MAX_SIZE - ARCHIVE_HEADER_SIZE) / (ARCHIVE_ENTRY_SIZE + text);
    return fit < ARCHIVE_MAX_ENTRIES ? fit : ARCHIVE_MAX_ENTRIES;
}

/* A full window (2000) and a full archive; each incoming message moves the
 * oldest one out, rewriting the archive and the message file. */
void BM_SteadyIncoming(benchmark::State &state) {
    const size_t ARCHIVE_TEXT = (size_t)state.range(0);
    std::string dir = bench_dir() + "/steady";
    std::filesystem::remove_all(dir);
    ms_store *s = ms_open(dir.c_str(), bench_keys());
    uint8_t id[16];
    conv_id(id, 2);
    ms_conv_add(s, id);
    ms_conv *c = ms_conv_find(s, conv_id::from(id));
    std::string text(ARCHIVE_TEXT, 'a');
    std::vector<archive_entry> entries(archive_entries(ARCHIVE_TEXT));
    for (size_t i = 0; i < entries.size(); i++) {
        memset(&entries[i], 0, sizeof(entries[i]));
        entries[i].msg_id = i + 1;
        entries[i].order_time = i + 1;
        entries[i].type = 1;
        entries[i].text = (const uint8_t *)text.data();
        entries[i].text_len = text.size();
    }
    ms_archive_append(s, id, NULL, NULL, entries.data(), entries.size());
    fill(c, MS_MSG_LIMIT_DEFAULT, 100000, ARCHIVE_TEXT);
    ms_save_msgs(s, c);
    uint64_t next = 1u << 30;
    for (auto _ : state) {
        ms_msg_view v = incoming(id, next++);
        if (ms_add_message(s, &v) != 1) state.SkipWithError("insert failed");
    }
    size_t mlen = 0, alen = 0;
    free(ms_msgs_serialize(c, &mlen));
    uint8_t *arch = ms_archive_read(s, id, &alen);
    free(arch);
    state.counters["msgs_KiB"] = (double)(mlen + MS_ENVELOPE_OVERHEAD) / 1024.0;
    state.counters["archive_MiB"] = (double)(alen + MS_ENVELOPE_OVERHEAD) / 1048576.0;
    ms_close(s);
}
BENCHMARK(BM_SteadyIncoming)->Arg(750)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_SteadyRawReference(benchmark::State &state) {
    const size_t text = (size_t)state.range(0);
    size_t mlen = 9 + (size_t)MS_MSG_LIMIT_DEFAULT * (79 + text) + MS_ENVELOPE_OVERHEAD;
    size_t alen = ARCHIVE_HEADER_SIZE + archive_entries(text) * (ARCHIVE_ENTRY_SIZE + text) + MS_ENVELOPE_OVERHEAD;
    std::vector<uint8_t> m(mlen, 0x44), a(alen, 0x55);
    std::string dir = bench_dir();
    for (auto _ : state) {
        raw_atomic_write(dir + "/raw-archive.dat", a.data(), a.size());
        raw_atomic_write(dir + "/raw-msgs.dat", m.data(), m.size());
    }
    state.counters["msgs_KiB"] = (double)mlen / 1024.0;
    state.counters["archive_MiB"] = (double)alen / 1048576.0;
}
BENCHMARK(BM_SteadyRawReference)->Arg(750)->Arg(4096)->Unit(benchmark::kMillisecond);

/* One conversation with n messages of history (a full window, the rest in
 * the archive up to its 20,000 entries; the trim's archive write on its own
 * thread or, second argument 0, on the inserting one), then 5,000 live messages (past
 * several trims and a journal fold): the mean cost per message, wall and
 * processor time, and the worst single one. With trims in batches the cost
 * stays flat however long the history; with the archive written on the
 * trim's own thread (as the client runs its store) no insertion waits for
 * it. The processor time is the inserting thread's.*/
void BM_InsertWithHistory(benchmark::State &state) {
    const uint64_t history = (uint64_t)state.range(0);
    const int on_thread = (int)state.range(1);
    std::string dir = bench_dir() + "/history-" + std::to_string(history);
    std::filesystem::remove_all(dir);
    ms_store *s = ms_open(dir.c_str(), bench_keys());
    if (!s) {
        state.SkipWithError("open failed");
        return;
    }
    uint8_t id[16];
    conv_id(id, 3);
    ms_conv_add(s, id);
    ms_conv *c = ms_conv_find(s, conv_id::from(id));
    ms_set_trim_thread(s, on_thread); /* 1 as the client runs its store */
    uint64_t in_window = history < MS_MSG_LIMIT_DEFAULT ? history : MS_MSG_LIMIT_DEFAULT;
    uint64_t archived = history - in_window < ARCHIVE_MAX_ENTRIES ? history - in_window : ARCHIVE_MAX_ENTRIES;
    std::vector<archive_entry> entries(archived);
    for (size_t i = 0; i < entries.size(); i++) {
        memset(&entries[i], 0, sizeof(entries[i]));
        entries[i].msg_id = i + 1;
        entries[i].order_time = i + 1;
        entries[i].type = 1;
        entries[i].text = (const uint8_t *)TEXT;
        entries[i].text_len = sizeof(TEXT) - 1;
    }
    if (archived) ms_archive_append(s, id, NULL, NULL, entries.data(), entries.size());
    fill(c, (uint32_t)in_window, 1u << 20);
    ms_save_msgs(s, c);
    uint64_t next = 1u << 30;
    double worst = 0, worst_cpu = 0;
    auto thread_cpu_ms = [] {
        struct timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
    };
    for (auto _ : state) {
        ms_msg_view v = incoming(id, next++);
        auto t0 = std::chrono::steady_clock::now();
        double cpu0 = thread_cpu_ms();
        if (ms_add_message(s, &v) != 1) state.SkipWithError("insert failed");
        double cpu = thread_cpu_ms() - cpu0;
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms > worst) worst = ms;
        if (cpu > worst_cpu) worst_cpu = cpu;
    }
    /* the slowest insert, and the one that took the most processor time
     * (the first also counts the disk's stalls) */
    state.counters["worst_ms"] = worst;
    state.counters["worst_cpu_ms"] = worst_cpu;
    ms_close(s);
}
BENCHMARK(BM_InsertWithHistory)
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({20000, 1})
    ->Args({100000, 1})
    ->Args({1000, 0})
    ->Args({20000, 0})
    ->Iterations(5000)
    ->Unit(benchmark::kMillisecond);

/* One conversation whose window holds n messages of history fetched (the
 * window may grow to 22,000 before a trim), then 5,000 live messages, past a
 * journal fold of the whole window (about 3.5 MiB at 20,000) and, at 20,000,
 * a trim: the mean cost per message and the worst single one, with the fold
 * and the trim's archive write on their own threads (as the client runs its
 * store) or, second argument 0, on the inserting one. */
void BM_InsertIntoLongWindow(benchmark::State &state) {
    const uint32_t history = (uint32_t)state.range(0);
    const int on_thread = (int)state.range(1);
    InsertStore st = insert_store("long-window-" + std::to_string(history), history + 1);
    if (!st.c) {
        state.SkipWithError("setup failed");
        return;
    }
    ms_set_trim_thread(st.s, on_thread);
    uint64_t next = 1u << 30;
    double worst = 0, worst_cpu = 0;
    auto thread_cpu_ms = [] {
        struct timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
    };
    for (auto _ : state) {
        ms_msg_view v = incoming(st.id, next++);
        auto t0 = std::chrono::steady_clock::now();
        double cpu0 = thread_cpu_ms();
        if (ms_add_message(st.s, &v) != 1) state.SkipWithError("insert failed");
        double cpu = thread_cpu_ms() - cpu0;
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms > worst) worst = ms;
        if (cpu > worst_cpu) worst_cpu = cpu;
    }
    state.counters["worst_ms"] = worst;
    state.counters["worst_cpu_ms"] = worst_cpu;
    ms_close(st.s);
}
BENCHMARK(BM_InsertIntoLongWindow)
    ->Args({1000, 1})
    ->Args({20000, 1})
    ->Args({20000, 0})
    ->Iterations(5000)
    ->Unit(benchmark::kMillisecond);

/* The reference of the worst insertion: 5,000 appends of one journal
 * record's size, each with its fdatasync, on the same disk in the same run
 * (the worst one is the disk's own stall on a shared machine). */
void BM_RawAppendWorst(benchmark::State &state) {
    std::string path = bench_dir() + "/raw-append.dat";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    uint8_t rec[4 + 32 + 80 + sizeof(TEXT)];
    memset(rec, 0x66, sizeof(rec));
    double worst = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (write(fd, rec, sizeof(rec)) != (ssize_t)sizeof(rec) || fdatasync(fd) != 0)
            state.SkipWithError("write failed");
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms > worst) worst = ms;
    }
    close(fd);
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_RawAppendWorst)->Iterations(5000)->Unit(benchmark::kMillisecond);

/* One batch's commit: a received text in each of two conversations and
 * the pair records that opened them, timed at ms_batch_end; after each,
 * the disk's price of one fdatasync'd append of 200 bytes and of one
 * durable replacement of a file at that moment. */
void BM_BatchCommit(benchmark::State &state) {
    const int pairs = (int)state.range(0);
    std::string dir = bench_dir() + "/batch-" + std::to_string(pairs);
    ms_store *s = ms_open(dir.c_str(), bench_keys());
    int fd = open((dir + "/sync-reference").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    uint8_t convs[2][16], key[16], user[16], device[32], pair[1200], rec[200];
    conv_id(convs[0], 1);
    conv_id(convs[1], 2);
    memset(key, 0x21, sizeof(key));
    memset(user, 0x31, sizeof(user));
    memset(device, 0x41, sizeof(device));
    memset(pair, 0x51, sizeof(pair));
    memset(rec, 0x61, sizeof(rec));
    bool ok = s && fd >= 0 && ms_conv_set_key(s, convs[0], key) == 0 && ms_conv_set_key(s, convs[1], key) == 0;
    for (int p = 0; ok && p < pairs; p++) {
        device[0] = (uint8_t)p;
        ok = ms_save_ratchet(s, user, device, pair, sizeof(pair)) == 0;
    }
    const std::string replaced = dir + "/replace-reference";
    std::vector<double> commits, appends, replaces;
    uint64_t id = 1;
    for (auto _ : state) {
        if (!ok) break;
        ok = ms_batch_begin(s) == 0;
        for (const uint8_t *conv : convs) {
            ms_msg_view v;
            memset(&v, 0, sizeof(v));
            memcpy(v.conv_id.b, conv, 16);
            memcpy(v.sender.b, user, 16);
            v.msg_id = id;
            v.sender_time = v.order_time = 1700000000000ull + id;
            v.type = 1;
            memcpy(v.text, TEXT, sizeof(TEXT) - 1);
            v.text_len = sizeof(TEXT) - 1;
            ok = ok && ms_add_message(s, &v) == 1;
        }
        id++;
        pair[1] = (uint8_t)id;
        for (int p = 0; ok && p < pairs; p++) {
            device[0] = (uint8_t)p;
            ok = ms_save_ratchet(s, user, device, pair, sizeof(pair)) == 0;
        }
        auto t0 = std::chrono::steady_clock::now();
        ok = ok && ms_batch_end(s) == 0;
        auto t1 = std::chrono::steady_clock::now();
        ok = ok && write(fd, rec, sizeof(rec)) == (ssize_t)sizeof(rec) && fdatasync(fd) == 0;
        auto t2 = std::chrono::steady_clock::now();
        ok = ok && ms_write_file_atomic(replaced.c_str(), pair, sizeof(pair)) == 0;
        auto t3 = std::chrono::steady_clock::now();
        commits.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        appends.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        replaces.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    if (!ok) state.SkipWithError("the batch did not commit");
    if (fd >= 0) close(fd);
    ms_close(s);
    for (std::vector<double> *v : {&commits, &appends, &replaces})
        std::sort(v->begin(), v->end());
    if (!commits.empty()) {
        state.counters["commit_p50_ms"] = commits[commits.size() / 2];
        state.counters["commit_worst_ms"] = commits.back();
        state.counters["fdatasync_p50_ms"] = appends[appends.size() / 2];
        state.counters["replace_p50_ms"] = replaces[replaces.size() / 2];
    }
}
BENCHMARK(BM_BatchCommit)->Arg(1)->Arg(5)->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace
