/* The client's run loop against the protocol test server on 127.0.0.1:
 * texts from A to B through two real clients (to B's last notification and
 * A's last acknowledgement; also with 2,000 messages already in B's
 * window), the status read while 256 sends are queued, and the idle
 * worker's wake-ups per second. References in the same run: the same texts'
 * conversation-key seal and open alone; the texts' ratchet encrypt and
 * decrypt with their bytes sent one write each over a raw TLS 1.3 loopback
 * connection, without and with the minimum durable work per 16 texts at
 * each side (one fdatasync'd append of the texts and one of the ratchet
 * record); and an uncontended mutex lock/unlock with the status copy.
 * Also: the texts with B on five devices (a conversation key, then a direct
 * conversation with a ratchet pair per device), and the memory of a
 * signed-in client whose store holds 100,000 messages, against one with an
 * empty store. */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_client_support.h"
#include "bench_support.h"
#include "crypto_core.h"
#include "crypto_ratchet.h"
#include "device_keys.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "msg_store.h"
#include "pair_sessions.h"
#include "store_files.h"
#include "store_internal.h"
#include "test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
const crypto_scrypt_params kLowCost = {16384, 1, 1};

struct Pair {
    ts::Server server;
    std::string port;
    kestrune_client *a = nullptr, *b = nullptr;
    uint8_t conv[16];
    std::atomic<int> notes{0};
    std::vector<std::string> keep;
};

uint32_t code_of(kestrune_client *c) { return bench_status_code(c); }

bool wait_until(const std::function<bool()> &pred, int seconds = 30) { return bench_wait_until(pred, seconds, 5000); }

/* The end of a timed run of texts: checked often, since each check's late
 * part counts in the time (a check reads B's counter without a lock, and
 * A's store only once every notification came). */
bool wait_for_texts(const std::function<bool()> &pred, int seconds) { return bench_wait_until(pred, seconds, 500); }

kestrune_client *signed_in(Pair &p, const std::string &user) {
    const std::string &dir = bench_temp_dir("kestrune-run-bench");
    p.keep.push_back(dir + "/" + user + ".key");
    p.keep.push_back(dir + "/" + user + "-store");
    p.keep.push_back(dir + "/" + user + ".pin");
    p.keep.push_back(user);
    size_t n = p.keep.size();
    kestrune_client_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.host = "127.0.0.1";
    cfg.port = p.port.c_str();
    cfg.user = p.keep[n - 1].c_str();
    cfg.password = "bench pass";
    cfg.key_file = p.keep[n - 4].c_str();
    cfg.store_path = p.keep[n - 3].c_str();
    cfg.pin_file = p.keep[n - 2].c_str();
    cfg.create_account = 1;
    cfg.approval_retry_ms = 20;
    kestrune_client *c = kestrune_client_start(&cfg);
    if (c && !wait_until([&] { return code_of(c) == KC_STATUS_SIGNED_IN; })) {
        kestrune_client_free(c);
        return nullptr;
    }
    return c;
}

/* A and B signed in, with a conversation of the two. */
bool make_pair(Pair &p, const std::string &tag) {
    devkeys_set_scrypt_cost(&kLowCost);
    if (!p.server.start()) return false;
    p.port = std::to_string(p.server.port());
    p.a = signed_in(p, "a" + tag);
    p.b = signed_in(p, "b" + tag);
    if (!p.a || !p.b) return false;
    kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_CREATE_GROUP);
    crypto_random_bytes(p.conv, 16);
    memcpy(cmd->conv, p.conv, 16);
    crypto_random_key(cmd->key);
    cmd->members = (kestrune_member_entry *)calloc(2, sizeof(kestrune_member_entry));
    kestrune_client *owners[2] = {p.a, p.b};
    for (int i = 0; i < 2; i++) {
        device_keys *k = devkeys_new();
        if (devkeys_load(p.keep[i * 4].c_str(), "bench pass", k) != 0) return false;
        kestrune_member_entry &m = cmd->members[i];
        kestrune_client_status st;
        kestrune_client_get_status(owners[i], &st);
        m.user_id = st.user_id;
        memcpy(m.key, k->dh_pub, 32);
        m.device_count = 1;
        memcpy(m.devices[0][0], k->dh_pub, 32);
        memcpy(m.devices[0][1], k->sign_pub, 32);
        devkeys_free(k);
    }
    cmd->member_count = 2;
    if (kestrune_client_command_push(p.a, cmd) != 0) return false;
    kc_lock(p.b);
    p.b->rings.notify_user = &p;
    p.b->rings.notify_cb = [](void *user) {
        Pair *q = (Pair *)user;
        kc_lock(q->b);
        q->notes += (int)q->b->rings.notifications_count;
        q->b->rings.notifications_count = 0;
        kc_unlock(q->b);
    };
    kc_unlock(p.b);
    return wait_until([&] {
        kc_lock(p.b);
        bool r = p.b->config.store && !ms_conv_lacks_key(p.b->config.store, p.conv);
        kc_unlock(p.b);
        return r;
    });
}

void end_pair(Pair &p) {
    if (p.a) kestrune_client_free(p.a);
    if (p.b) kestrune_client_free(p.b);
    p.server.stop();
}

/* Own messages of the conversation that the server accepted. */
uint32_t accepted_count(kestrune_client *c, const uint8_t conv[16]) {
    uint32_t n = 0;
    kc_lock(c);
    ms_msg_view v;
    for (uint32_t i = 0; i < ms_conv_msg_count(c->config.store, conv); i++)
        if (ms_msg_at(c->config.store, conv, i, &v) == 0 && v.state == MS_STATE_ACCEPTED) n++;
    kc_unlock(c);
    return n;
}

kestrune_client_cmd *text_of(const uint8_t conv[16], size_t i) {
    kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_SEND_TEXT);
    memcpy(cmd->conv, conv, 16);
    std::string t(100, 'x');
    snprintf(&t[0], t.size(), "%zu", i);
    t[strlen(t.c_str())] = 'x';
    cmd->text = strdup(t.c_str());
    return cmd;
}

/* A window of n messages of 100 bytes already on disk in B's copy of the
 * conversation (from a third member), written as one message file. */
bool fill_window(Pair &p, uint32_t n) {
    if (!wait_until([&] {
            kc_lock(p.b);
            bool known = ms_conv_find(p.b->config.store, conv_id::from(p.conv)) != nullptr;
            kc_unlock(p.b);
            return known;
        }))
        return false;
    kc_lock_store_write(p.b); /* a change of the store: not during the worker's commit */
    ms_conv *c = ms_conv_find(p.b->config.store, conv_id::from(p.conv));
    bool ok = c != nullptr;
    uint8_t sender[16];
    memset(sender, 0x5e, sizeof(sender));
    std::string text(100, 'w');
    for (uint32_t i = 0; ok && i < n; i++)
        ok =
            ms_msgs_insert(c, sender, nullptr, i + 1, 1000 + i, 1 + i, 1, 0, 0, text.data(), text.size(), nullptr) == 0;
    ok = ok && ms_save_msgs(p.b->config.store, c) == 0;
    kc_unlock(p.b);
    return ok;
}

/* 1,000 texts of 100 bytes from A to B, to the last notification at B and
 * the last acknowledgement at A; B's window holds `window` messages first. */
void texts_a_to_b(benchmark::State &state, const std::string &tag, uint32_t window) {
    Pair p;
    if (!make_pair(p, tag)) {
        state.SkipWithError("no pair");
        end_pair(p);
        return;
    }
    if (window && !fill_window(p, window)) {
        state.SkipWithError("the window could not be written");
        end_pair(p);
        return;
    }
    const size_t count = 1000;
    size_t sent = 0;
    for (auto _ : state) {
        int notes0 = p.notes.load();
        uint32_t acked0 = accepted_count(p.a, p.conv);
        for (size_t i = 0; i < count; i++) {
            while (kestrune_client_command_push(p.a, text_of(p.conv, sent + i)) != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        sent += count;
        if (!wait_for_texts(
                [&] { return p.notes.load() - notes0 >= (int)count && accepted_count(p.a, p.conv) - acked0 >= count; },
                120))
            state.SkipWithError("texts did not all arrive");
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)count);
    state.SetBytesProcessed(state.iterations() * (int64_t)count * 100);
    end_pair(p);
}

void BM_TextsAtoB(benchmark::State &state) { texts_a_to_b(state, "t", 0); }
BENCHMARK(BM_TextsAtoB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

/* The same with 2,000 messages already in B's window: a text must not cost
 * a rewrite of the whole window. */
void BM_TextsAtoBWindow2000(benchmark::State &state) { texts_a_to_b(state, "w", 2000); }
BENCHMARK(BM_TextsAtoBWindow2000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

/* Reference: the same texts sealed and opened under one conversation key
 * (the envelope seal a group text uses), without the client. */
void BM_SealOpenReference(benchmark::State &state) {
    uint8_t key[32], header[48] = {0}, plain[100], sealed[512], back[512];
    crypto_random_key(key);
    memset(plain, 'x', sizeof(plain));
    for (auto _ : state) {
        for (int i = 0; i < 1000; i++) {
            header[39] = (uint8_t)i;
            size_t n = 0, m = 0;
            if (crypto_envelope_seal(key, header, plain, sizeof(plain), sealed, sizeof(sealed), &n) != 0 ||
                crypto_envelope_open(key, sealed, n, back, sizeof(back), &m) != 0)
                state.SkipWithError("seal");
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SealOpenReference)->Unit(benchmark::kMillisecond);

/* Appends bytes to fd and makes them durable: the least a side must do for
 * a batch of texts or of pair records. */
bool durable_append(int fd, const uint8_t *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return fdatasync(fd) == 0;
}

/* Times n fdatasync'd appends of 200 bytes to a file of their own (the
 * disk's cost of one durable batch), in ms, added to out. */
void time_durable_appends(std::vector<double> &out, int n) {
    std::string path = bench_temp_dir("kestrune-run-bench") + "/sync-reference";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    uint8_t rec[200];
    memset(rec, 0x5a, sizeof(rec));
    for (int i = 0; fd >= 0 && i < n; i++) {
        auto t0 = Clock::now();
        if (!durable_append(fd, rec, sizeof(rec))) break;
        out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (fd >= 0) close(fd);
}

/* Reference: 1,000 texts of 100 B ratchet-encrypted, each written on its own
 * over a plain OpenSSL TLS 1.3 connection on loopback, read and decrypted
 * on the other side: the crypto and the transport without the client.
 * With argument 1 each side also does the minimum durable work per 16
 * texts: one fdatasync'd append of the texts and one of its ratchet
 * record. */
void BM_RatchetTlsReference(benchmark::State &state) {
    const bool durable = state.range(0) == 1;
    const size_t batch = 16;
    std::string dir = bench_temp_dir("kestrune-run-bench");
    auto open_log = [&](const char *name) {
        return durable ? open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)
                       : -1;
    };
    int send_texts = open_log("ref-send-texts"), send_state = open_log("ref-send-state");
    int recv_texts = open_log("ref-recv-texts"), recv_state = open_log("ref-recv-state");
    std::vector<uint8_t> state_buf(MS_RATCHET_STATE_MAX);
    /* every batch of texts, then the state that sealed or opened them */
    auto commit = [&](int texts_fd, int state_fd, ratchet_state *r, const std::vector<uint8_t> &texts,
                      std::vector<uint8_t> &scratch) {
        size_t n = 0;
        return durable_append(texts_fd, texts.data(), texts.size()) &&
               ratchet_save(r, scratch.data(), scratch.size(), &n) == 0 && durable_append(state_fd, scratch.data(), n);
    };
    const size_t count = 1000, length = 100, sealed = length + RATCHET_OVERHEAD;
    uint8_t ida[32], idap[32], idb[32], idbp[32], spk[32], spkp[32], ek[32], sa[32], sb[32], ada[64], adb[64];
    ratchet_state *ra = nullptr, *rb = nullptr;
    crypto_x25519_keypair(ida, idap);
    crypto_x25519_keypair(idb, idbp);
    crypto_x25519_keypair(spk, spkp);
    if (x3dh_initiate(ida, idap, idbp, spkp, nullptr, ek, sa, ada) != 0 ||
        x3dh_respond(idb, idbp, spk, nullptr, idap, ek, sb, adb) != 0 ||
        ratchet_init_initiator(&ra, sa, ada, spkp) != 0 || ratchet_init_responder(&rb, sb, adb, spk, spkp) != 0) {
        state.SkipWithError("ratchet");
        ratchet_free(ra);
        ratchet_free(rb);
        return;
    }
    benchutil::TlsKeys &keys = benchutil::tls_keys();
    SSL_CTX *sctx = SSL_CTX_new(TLS_server_method()), *cctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
    SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
    SSL_CTX_use_certificate_file(sctx, keys.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(sctx, keys.key.c_str(), SSL_FILETYPE_PEM);
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    if (bind(lfd, (struct sockaddr *)&a, alen) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, (struct sockaddr *)&a, &alen) != 0) {
        state.SkipWithError("listen");
        close(lfd);
        SSL_CTX_free(sctx);
        SSL_CTX_free(cctx);
        ratchet_free(ra);
        ratchet_free(rb);
        return;
    }
    std::atomic<size_t> opened{0};
    std::thread receiver([&] {
        int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        SSL *ssl = SSL_new(sctx);
        SSL_set_fd(ssl, s);
        if (SSL_accept(ssl) == 1) {
            std::vector<uint8_t> buf(sealed), opened_texts, scratch(MS_RATCHET_STATE_MAX);
            uint8_t out[128];
            for (;;) {
                size_t got = 0;
                while (got < sealed) {
                    int r = SSL_read(ssl, buf.data() + got, (int)(sealed - got));
                    if (r <= 0) break;
                    got += (size_t)r;
                }
                size_t m = 0;
                if (got < sealed || ratchet_decrypt(rb, buf.data(), sealed, out, sizeof(out), &m) != 0) break;
                if (durable) {
                    opened_texts.insert(opened_texts.end(), out, out + m);
                    if ((opened.load() + 1) % batch == 0) {
                        if (!commit(recv_texts, recv_state, rb, opened_texts, scratch)) break;
                        opened_texts.clear();
                    }
                }
                opened++;
            }
        }
        SSL_free(ssl);
        close(s);
    });
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SSL *ssl = nullptr;
    if (connect(fd, (struct sockaddr *)&a, alen) == 0) {
        ssl = SSL_new(cctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            SSL_free(ssl);
            ssl = nullptr;
        }
    }
    if (!ssl) state.SkipWithError("TLS set-up failed");
    uint8_t plain[100], msg[100 + RATCHET_OVERHEAD];
    memset(plain, 'x', sizeof(plain));
    size_t done = 0;
    std::vector<uint8_t> sealed_texts;
    for (auto _ : state) {
        if (!ssl) break;
        for (size_t i = 0; i < count; i++) {
            size_t n = 0;
            if (ratchet_encrypt(ra, plain, length, msg, sizeof(msg), &n) != 0 || n != sealed) {
                state.SkipWithError("seal");
                break;
            }
            if (!durable) {
                if (SSL_write(ssl, msg, (int)n) != (int)n) {
                    state.SkipWithError("send");
                    break;
                }
                continue;
            }
            /* a batch leaves only once its texts and state are durable */
            sealed_texts.insert(sealed_texts.end(), msg, msg + n);
            if ((i + 1) % batch != 0 && i + 1 != count) continue;
            bool ok = commit(send_texts, send_state, ra, sealed_texts, state_buf);
            for (size_t at = 0; ok && at < sealed_texts.size(); at += sealed)
                ok = SSL_write(ssl, sealed_texts.data() + at, (int)sealed) == (int)sealed;
            sealed_texts.clear();
            if (!ok) {
                state.SkipWithError("send");
                break;
            }
        }
        done += count;
        while (opened.load() < done)
            std::this_thread::yield();
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
    receiver.join();
    close(lfd);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    ratchet_free(ra);
    ratchet_free(rb);
    for (int fd : {send_texts, send_state, recv_texts, recv_state})
        if (fd >= 0) close(fd);
    state.SetItemsProcessed(state.iterations() * (int64_t)count);
}
BENCHMARK(BM_RatchetTlsReference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/* get_status from another thread while 256 sends are queued and run:
 * p50, p99 and the slowest read, in ms. */
void BM_StatusDuringSends(benchmark::State &state) {
    Pair p;
    if (!make_pair(p, "s")) {
        state.SkipWithError("no pair");
        end_pair(p);
        return;
    }
    std::vector<double> reads;
    size_t sent = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done) {
                auto t0 = Clock::now();
                kestrune_client_status st;
                kestrune_client_get_status(p.a, &st);
                reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        uint32_t acked0 = accepted_count(p.a, p.conv);
        kc_lock(p.a);
        for (size_t i = 0; i < KC_QUEUE_MAX; i++)
            kestrune_client_command_push_locked(p.a, text_of(p.conv, sent + i));
        kc_unlock(p.a);
        sent += KC_QUEUE_MAX;
        wait_until([&] { return accepted_count(p.a, p.conv) - acked0 >= KC_QUEUE_MAX; }, 60);
        done = true;
        reader.join();
    }
    std::sort(reads.begin(), reads.end());
    if (!reads.empty()) {
        state.counters["p50_ms"] = reads[reads.size() / 2];
        state.counters["p99_ms"] = reads[reads.size() * 99 / 100];
        state.counters["max_ms"] = reads.back();
    }
    end_pair(p);
}
BENCHMARK(BM_StatusDuringSends)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/* Reference: an uncontended lock, status copy and unlock. */
void BM_StatusCopyReference(benchmark::State &state) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    kestrune_client_status src, dst;
    memset(&src, 0, sizeof(src));
    for (auto _ : state) {
        pthread_mutex_lock(&m);
        dst = src;
        pthread_mutex_unlock(&m);
        benchmark::DoNotOptimize(dst);
    }
}
BENCHMARK(BM_StatusCopyReference);

/* From the poster's push to the frame 7 arriving at the server while A is
 * idle (its wait at the longest): p50 and the slowest, in ms. A push must
 * end the wait at once rather than after the idle sleep. */
void BM_PosterToFrame7Idle(benchmark::State &state) {
    Pair p;
    if (!make_pair(p, "l")) {
        state.SkipWithError("no pair");
        end_pair(p);
        return;
    }
    std::vector<double> lat;
    size_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(120)); /* the waits grow to 50 ms */
            const size_t before = p.server.received_count(7);
            auto t0 = Clock::now();
            if (kestrune_client_command_push(p.a, text_of(p.conv, sent++)) != 0) {
                state.SkipWithError("push");
                break;
            }
            while (p.server.received_count(7) == before && Clock::now() - t0 < std::chrono::seconds(5))
                std::this_thread::yield();
            lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        state.counters["p50_ms"] = lat[lat.size() / 2];
        state.counters["p99_ms"] = lat[lat.size() * 99 / 100];
        state.counters["max_ms"] = lat.back();
    }
    end_pair(p);
}
BENCHMARK(BM_PosterToFrame7Idle)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

uint64_t voluntary_switches() {
    uint64_t total = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
        FILE *f = fopen(path.c_str(), "r");
        if (!f) continue;
        char line[256];
        while (fgets(line, sizeof(line), f))
            if (strncmp(line, "voluntary_ctxt_switches:", 24) == 0) total += strtoull(line + 24, nullptr, 10);
        fclose(f);
    }
    closedir(d);
    return total;
}

/* The processor time of the whole process so far, in ms. */
double process_cpu_ms() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* Wake-ups per second and processor time of the whole process over the
 * argument's idle seconds: first the server alone (the reference), then
 * with two idle signed-in clients; the difference, halved, is one
 * client's. */
void BM_IdleWakeups(benchmark::State &state) {
    const int seconds = (int)state.range(0);
    double server_only = 0, server_cpu = 0;
    {
        ts::Server alone;
        if (alone.start()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            uint64_t before = voluntary_switches();
            double cpu0 = process_cpu_ms();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            server_only = (double)(voluntary_switches() - before) / seconds;
            server_cpu = process_cpu_ms() - cpu0;
        }
    }
    Pair p;
    if (!(make_pair)(p, "i" + std::to_string(seconds))) { /* no look-up in std for the string */
        state.SkipWithError("no pair");
        end_pair(p);
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); /* let the passes settle */
    double per_s = 0, cpu = 0;
    for (auto _ : state) {
        uint64_t before = voluntary_switches();
        double cpu0 = process_cpu_ms();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        per_s = (double)(voluntary_switches() - before) / seconds;
        cpu = process_cpu_ms() - cpu0;
    }
    state.counters["wakeups_per_s"] = per_s;
    state.counters["server_alone_per_s"] = server_only;
    state.counters["per_client_per_s"] = (per_s - server_only) / 2.0;
    state.counters["per_client_cpu_ms"] = (cpu - server_cpu) / 2.0;
    state.counters["server_alone_cpu_ms"] = server_cpu;
    end_pair(p);
}
BENCHMARK(BM_IdleWakeups)->Arg(2)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

/* From A's push to B's notification callback while B is idle (its wait at
 * the longest), one text at a time: p50, p99 and the slowest, in ms. The
 * references in the same run: the same push to the frame's arrival at the
 * server, and one fdatasync'd append of 200 bytes (B makes the text durable
 * before it notifies). B must wake on the frame, not at the end of its idle
 * wait. */
void BM_TextToNotificationIdle(benchmark::State &state) {
    Pair p;
    if (!make_pair(p, "n")) {
        state.SkipWithError("no pair");
        end_pair(p);
        return;
    }
    std::vector<double> lat, server, syncs;
    /* the disk's part of it: B's commit makes the text durable with one
     * fdatasync before the notification goes out */
    time_durable_appends(syncs, 100);
    size_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < 100; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150)); /* both waits grow to 50 ms */
            const int notes0 = p.notes.load();
            const size_t before = p.server.received_count(7);
            auto t0 = Clock::now();
            if (kestrune_client_command_push(p.a, text_of(p.conv, sent++)) != 0) {
                state.SkipWithError("push");
                break;
            }
            bool at_server = false;
            while (p.notes.load() == notes0 && Clock::now() - t0 < std::chrono::seconds(5)) {
                if (!at_server && p.server.received_count(7) != before) {
                    at_server = true;
                    server.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
                std::this_thread::yield();
            }
            lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    auto put = [&](std::vector<double> &v, const std::string &name) {
        std::sort(v.begin(), v.end());
        if (v.empty()) return;
        state.counters[name + "_p50_ms"] = v[v.size() / 2];
        state.counters[name + "_p99_ms"] = v[v.size() * 99 / 100];
        state.counters[name + "_max_ms"] = v.back();
    };
    put(lat, "notify");
    put(server, "server");
    put(syncs, "fdatasync");
    end_pair(p);
}
BENCHMARK(BM_TextToNotificationIdle)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

/* While 1,000 texts arrive at B, another thread of B's process reads the
 * message count through the API every half millisecond, as a frame would:
 * how long each read waited for the client's lock (p50, p99, the longest
 * and the reads over 1 ms). Reference: the same read on an idle client. */
void BM_LockWaitDuringTexts(benchmark::State &state) {
    Pair p;
    if (!make_pair(p, "k")) {
        state.SkipWithError("no pair");
        end_pair(p);
        return;
    }
    auto read_loop = [&](std::atomic<bool> &done, std::vector<double> &reads) {
        while (!done) {
            auto t0 = Clock::now();
            benchmark::DoNotOptimize(kestrune_client_message_count(p.b, p.conv));
            reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };
    std::vector<double> idle_reads;
    {
        std::atomic<bool> done{false};
        std::thread reader([&] { read_loop(done, idle_reads); });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        done = true;
        reader.join();
    }
    const size_t count = 1000;
    std::vector<double> reads;
    size_t sent = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::thread reader([&] { read_loop(done, reads); });
        int notes0 = p.notes.load();
        for (size_t i = 0; i < count; i++) {
            while (kestrune_client_command_push(p.a, text_of(p.conv, sent + i)) != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        sent += count;
        if (!wait_until([&] { return p.notes.load() - notes0 >= (int)count; }, 120))
            state.SkipWithError("texts did not all arrive");
        done = true;
        reader.join();
    }
    std::sort(reads.begin(), reads.end());
    std::sort(idle_reads.begin(), idle_reads.end());
    if (!reads.empty()) {
        state.counters["p50_ms"] = reads[reads.size() / 2];
        state.counters["p99_ms"] = reads[reads.size() * 99 / 100];
        state.counters["max_ms"] = reads.back();
        state.counters["over_1ms"] = (double)(reads.end() - std::upper_bound(reads.begin(), reads.end(), 1.0));
        state.counters["reads"] = (double)reads.size();
    }
    if (!idle_reads.empty()) state.counters["idle_max_ms"] = idle_reads.back();
    end_pair(p);
}
BENCHMARK(BM_LockWaitDuringTexts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

namespace {

/* One device of a user for the benchmarks below: its files are named after
 * the device, so that several devices of one account keep their own. */
struct DeviceFiles {
    std::string user, key, store, pin;
};

kestrune_client *start_device(const std::string &port, const DeviceFiles &f, int create, bool wait = true) {
    kestrune_client_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.host = "127.0.0.1";
    cfg.port = port.c_str();
    cfg.user = f.user.c_str();
    cfg.password = "bench pass";
    cfg.key_file = f.key.c_str();
    cfg.store_path = f.store.c_str();
    cfg.pin_file = f.pin.c_str();
    cfg.create_account = create;
    cfg.approval_retry_ms = 20;
    kestrune_client *c = kestrune_client_start(&cfg);
    if (c && wait && !wait_until([&] { return code_of(c) == KC_STATUS_SIGNED_IN; })) {
        kestrune_client_free(c);
        return nullptr;
    }
    return c;
}

DeviceFiles files_of(const std::string &user, const std::string &device) {
    const char *given = getenv("RUNBENCH_RSS_DIR"); /* the probe's parent's directory */
    const std::string dir = given ? given : bench_temp_dir("kestrune-run-bench");
    return {user, dir + "/" + device + ".key", dir + "/" + device + "-store", dir + "/" + device + ".pin"};
}

const size_t kRoomDevices = 5;

/* A signed in, B on five devices, each counting its own notifications. */
struct Room {
    ts::Server server;
    std::string port;
    kestrune_client *a = nullptr;
    struct Device {
        kestrune_client *c = nullptr;
        std::atomic<int> notes{0};
    } b[kRoomDevices];
    uint8_t conv[16];
};

bool has_key(kestrune_client *c, const uint8_t conv[16]) {
    kc_lock(c);
    bool r = c->config.store && !ms_conv_lacks_key(c->config.store, conv);
    kc_unlock(c);
    return r;
}

/* direct: B's entry from A's look-up (a direct conversation, one ratchet
 * pair per device); otherwise from the key files (one conversation key). */
bool make_room(Room &r, const std::string &tag, bool direct) {
    devkeys_set_scrypt_cost(&kLowCost);
    if (!r.server.start()) return false;
    r.port = std::to_string(r.server.port());
    const std::string bob = "b5" + tag;
    kestrune_member_entry entry;
    memset(&entry, 0, sizeof(entry));
    for (size_t i = 0; i < kRoomDevices; i++) {
        DeviceFiles f = files_of(bob, bob + "-" + std::to_string(i));
        r.b[i].c = start_device(r.port, f, i == 0);
        if (!r.b[i].c) return false;
        device_keys *k = devkeys_new();
        if (devkeys_load(f.key.c_str(), "bench pass", k) != 0) {
            devkeys_free(k);
            return false;
        }
        if (i == 0) {
            kestrune_client_status st;
            kestrune_client_get_status(r.b[0].c, &st);
            entry.user_id = st.user_id;
            memcpy(entry.key, k->dh_pub, 32);
        }
        memcpy(entry.devices[i][0], k->dh_pub, 32);
        memcpy(entry.devices[i][1], k->sign_pub, 32);
        entry.device_count = i + 1;
        devkeys_free(k);
        kc_lock(r.b[i].c);
        r.b[i].c->rings.notify_user = &r.b[i];
        r.b[i].c->rings.notify_cb = [](void *user) {
            Room::Device *d = (Room::Device *)user;
            kc_lock(d->c);
            d->notes += (int)d->c->rings.notifications_count;
            d->c->rings.notifications_count = 0;
            kc_unlock(d->c);
        };
        kc_unlock(r.b[i].c);
    }
    r.a = start_device(r.port, files_of("a5" + tag, "a5" + tag), 1);
    if (!r.a) return false;
    if (direct) {
        kestrune_user_record rec;
        if (kestrune_client_lookup_user_for_chat(r.a, bob.c_str()) != 0 ||
            !wait_until([&] { return kestrune_client_take_lookup_result(r.a, &rec) == 1; }) ||
            rec.device_count != kRoomDevices)
            return false;
        kestrune_cs_lookup_to_member(&entry, &rec);
    }
    uint8_t key[32];
    crypto_random_bytes(r.conv, 16);
    crypto_random_key(key);
    if (kestrune_client_create_group(r.a, r.conv, key, &entry, 1) != 0) return false;
    for (Room::Device &d : r.b)
        if (!wait_until([&] { return has_key(d.c, r.conv); })) return false;
    if (!direct) return true;
    return wait_until([&] {
        kc_lock(r.a);
        uint8_t devs[kRoomDevices + 1][32];
        bool all = ms_list_ratchet_devices(r.a->config.store, r.conv, devs, kRoomDevices + 1) == kRoomDevices;
        kc_unlock(r.a);
        return all;
    });
}

void end_room(Room &r) {
    if (r.a) kestrune_client_free(r.a);
    for (Room::Device &d : r.b)
        if (d.c) kestrune_client_free(d.c);
    r.server.stop();
}

/* 1,000 texts of 100 bytes from A to B on five devices, to the last
 * notification on every device and the last acknowledgement at A; argument
 * 0: a conversation key, 1: a direct conversation (a ratchet pair per
 * device, five frames per text). Compare with BM_TextsAtoB (one device) and
 * the references above, from the same run. */
void BM_TextsAtoBFiveDevices(benchmark::State &state) {
    const bool direct = state.range(0) == 1;
    Room r;
    if (!make_room(r, direct ? "d" : "g", direct)) {
        state.SkipWithError("no room");
        end_room(r);
        return;
    }
    const size_t count = 1000;
    size_t sent = 0;
    for (auto _ : state) {
        int notes0[kRoomDevices];
        for (size_t i = 0; i < kRoomDevices; i++)
            notes0[i] = r.b[i].notes.load();
        uint32_t acked0 = accepted_count(r.a, r.conv);
        for (size_t i = 0; i < count; i++) {
            while (kestrune_client_command_push(r.a, text_of(r.conv, sent + i)) != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        sent += count;
        if (!wait_for_texts(
                [&] {
                    for (size_t i = 0; i < kRoomDevices; i++)
                        if (r.b[i].notes.load() - notes0[i] < (int)count) return false;
                    return accepted_count(r.a, r.conv) - acked0 >= count;
                },
                180))
            state.SkipWithError("texts did not all arrive");
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)count);
    state.SetBytesProcessed(state.iterations() * (int64_t)count * 100);
    end_room(r);
}
BENCHMARK(BM_TextsAtoBFiveDevices)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

long status_kib(const char *field) { return bench_status_kib(field); }

/* The memory of a signed-in client is measured in a fresh process (this
 * program run again with RUNBENCH_RSS_* set): one that has run clients
 * before reuses the memory they freed. It prints the baseline VmRSS and,
 * once the client is signed in with its store open, VmHWM and VmRSS, in KiB. */
struct RssProbe {
    RssProbe() {
        const char *port = getenv("RUNBENCH_RSS_PORT"), *user = getenv("RUNBENCH_RSS_USER");
        const char *convs = getenv("RUNBENCH_RSS_CONVS");
        if (!port || !user || !convs) return;
        const long before = status_kib("VmRSS:");
        devkeys_set_scrypt_cost(&kLowCost);
        kestrune_client *c = start_device(port, files_of(user, user), 0, false);
        const uint32_t want = (uint32_t)atol(convs);
        bool ok = c && wait_until([&] {
                      if (code_of(c) != KC_STATUS_SIGNED_IN) return false;
                      kc_lock(c);
                      bool open = c->config.store && ms_conv_count(c->config.store) >= want;
                      kc_unlock(c);
                      return open;
                  });
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); /* the first passes settle */
        printf("%d %ld %ld %ld\n", ok ? 1 : 0, before, status_kib("VmHWM:"), status_kib("VmRSS:"));
        fflush(stdout);
        _exit(0);
    }
} rss_probe;

/* Runs the probe for the user's files; false when it failed. */
bool probe_rss(const std::string &port, const std::string &user, uint32_t convs, long out[3]) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string e1 = "RUNBENCH_RSS_PORT=" + port, e2 = "RUNBENCH_RSS_USER=" + user,
                e3 = "RUNBENCH_RSS_CONVS=" + std::to_string(convs);
    const char *tmp = getenv("TMPDIR");
    std::string e4 = std::string("TMPDIR=") + (tmp ? tmp : "/tmp"),
                e5 = "RUNBENCH_RSS_DIR=" + bench_temp_dir("kestrune-run-bench");
    char *envp[] = {(char *)e1.c_str(), (char *)e2.c_str(), (char *)e3.c_str(),
                    (char *)e4.c_str(), (char *)e5.c_str(), NULL};
    char self[] = "/proc/self/exe";
    char *argv[] = {self, NULL};
    pid_t pid;
    int rc = posix_spawn(&pid, "/proc/self/exe", &fa, NULL, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char text[128] = {0};
    size_t got = 0;
    while (rc == 0 && got < sizeof(text) - 1) {
        ssize_t n = read(fds[0], text + got, sizeof(text) - 1 - got);
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fds[0]);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    int ok = 0;
    return sscanf(text, "%d %ld %ld %ld", &ok, &out[0], &out[1], &out[2]) == 4 && ok == 1;
}

/* Fills the user's store with convs conversations of per messages each. */
bool fill_store(const std::string &user, uint32_t convs, uint32_t per) {
    DeviceFiles f = files_of(user, user);
    device_keys *k = devkeys_new();
    if (devkeys_load(f.key.c_str(), "bench pass", k) != 0) {
        devkeys_free(k);
        return false;
    }
    ms_store *s = ms_open(f.store.c_str(), k);
    bool ok = s != nullptr;
    uint8_t sender[16];
    memset(sender, 0x51, 16);
    const char text[] = "A message of ordinary length, about sixty bytes or so here.";
    for (uint32_t i = 0; ok && i < convs; i++) {
        uint8_t id[16];
        crypto_random_bytes(id, 16);
        ms_conv *c = ms_conv_append(s, conv_id::from(id));
        if (!c) {
            ok = false;
            break;
        }
        crypto_random_key(c->key);
        c->has_key = 1;
        for (uint32_t m = 1; m <= per; m++)
            ms_msgs_insert(c, sender, NULL, m, 1700000000000ull + m, m, 1, 0, 0, text, sizeof(text) - 1, NULL);
        ok = ms_save_msgs(s, c) == 0;
    }
    ok = ok && ms_save_convs(s) == 0;
    if (s) ms_close(s);
    devkeys_free(k);
    return ok;
}

/* Memory of a signed-in client whose store holds 100,000 messages (50
 * conversations of 2,000), above the fresh process's baseline: the peak
 * (VmHWM) and the resident size after sign-in, in MiB. Reference in the
 * same run: the same for a client with an empty store. */
void BM_RssSignedIn100kMessages(benchmark::State &state) {
    devkeys_set_scrypt_cost(&kLowCost);
    ts::Server server;
    if (!server.start()) {
        state.SkipWithError("no server");
        return;
    }
    const std::string port = std::to_string(server.port());
    const uint32_t convs = 50, per = 2000;
    for (const char *user : {"rss-empty", "rss-full"}) {
        kestrune_client *c = start_device(port, files_of(user, user), 1);
        if (!c) {
            state.SkipWithError("no sign-in");
            server.stop();
            return;
        }
        kestrune_client_free(c);
    }
    if (!fill_store("rss-full", convs, per)) {
        state.SkipWithError("store not filled");
        server.stop();
        return;
    }
    long full[3] = {0}, empty[3] = {0};
    for (auto _ : state) {
        if (!probe_rss(port, "rss-full", convs, full) || !probe_rss(port, "rss-empty", 0, empty))
            state.SkipWithError("probe failed");
    }
    state.counters["full_peak_MiB"] = (double)(full[1] - full[0]) / 1024.0;
    state.counters["full_rss_MiB"] = (double)(full[2] - full[0]) / 1024.0;
    state.counters["empty_peak_MiB"] = (double)(empty[1] - empty[0]) / 1024.0;
    state.counters["empty_rss_MiB"] = (double)(empty[2] - empty[0]) / 1024.0;
    state.counters["baseline_MiB"] = (double)full[0] / 1024.0;
    server.stop();
}
BENCHMARK(BM_RssSignedIn100kMessages)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

/* The protocol test server as a process of its own (beside this program),
 * on a free port; pid 0 when it did not start. */
struct ServerProcess {
    pid_t pid = 0;
    std::string port;
};

ServerProcess spawn_server(const std::string &dir) {
    ServerProcess sp;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return sp;
    self[n] = 0;
    std::string exe = std::string(self).substr(0, std::string(self).rfind('/')) + "/kestrune-testserver";
    std::string keys = dir + "/server", port_file = keys + "/port";
    mkdir(keys.c_str(), 0700);
    const char *argv[] = {exe.c_str(),   "--port",          "0",    "--keys", keys.c_str(),
                          "--port-file", port_file.c_str(), nullptr};
    if (posix_spawn(&sp.pid, exe.c_str(), nullptr, nullptr, (char *const *)argv, environ) != 0) {
        sp.pid = 0;
        return sp;
    }
    wait_until([&] {
        FILE *f = fopen(port_file.c_str(), "r");
        if (!f) return false;
        char line[16] = {0};
        bool ok = fgets(line, sizeof(line), f) != nullptr && atoi(line) > 0;
        fclose(f);
        if (ok) sp.port = std::to_string(atoi(line));
        return ok;
    });
    return sp;
}

void stop_server(ServerProcess &sp) {
    if (!sp.pid) return;
    kill(sp.pid, SIGTERM);
    int st = 0;
    waitpid(sp.pid, &st, 0);
    sp.pid = 0;
}

/* One side of the two-client run: its client and its notifications. */
struct Side {
    kestrune_client *c = nullptr;
    std::atomic<int> notes{0};
    int restarts = 0;
};

void count_notes(Side &s) {
    kc_lock(s.c);
    s.c->rings.notify_user = &s;
    s.c->rings.notify_cb = [](void *user) {
        Side *d = (Side *)user;
        kc_lock(d->c);
        d->notes += (int)d->c->rings.notifications_count;
        d->c->rings.notifications_count = 0;
        kc_unlock(d->c);
    };
    kc_unlock(s.c);
}

/* Two clients, each sending 1,000 texts to a group of the two and 1,000 to
 * their direct conversation at the same time, the server in a process of
 * its own: texts per second until every text is accepted at its sender and
 * notified at the other side, how often a connection restarted, and the
 * median fdatasync'd append of 200 bytes timed just before and after.
 * Compare with the durable reference above (BM_RatchetTlsReference/1), in
 * the same run:
 *   kestrune_client_run_bench --benchmark_filter='RatchetTlsReference/1|TwoClients' */
void BM_TwoClientsGroupAndDirect(benchmark::State &state) {
    devkeys_set_scrypt_cost(&kLowCost);
    const std::string dir = bench_temp_dir("kestrune-run-bench");
    ServerProcess sp = spawn_server(dir);
    if (!sp.pid || sp.port.empty()) {
        state.SkipWithError("the server process did not start");
        stop_server(sp);
        return;
    }
    Side a, b;
    a.c = start_device(sp.port, files_of("two-a", "two-a"), 1);
    b.c = start_device(sp.port, files_of("two-b", "two-b"), 1);
    uint8_t group[16], direct[16], key[32];
    bool ok = a.c && b.c;
    if (ok) {
        count_notes(a);
        count_notes(b);
        /* the group: B's entry from its key file */
        kestrune_member_entry entry;
        memset(&entry, 0, sizeof(entry));
        DeviceFiles fb = files_of("two-b", "two-b");
        device_keys *k = devkeys_new();
        ok = devkeys_load(fb.key.c_str(), "bench pass", k) == 0;
        kestrune_client_status st;
        kestrune_client_get_status(b.c, &st);
        entry.user_id = st.user_id;
        memcpy(entry.key, k->dh_pub, 32);
        entry.device_count = 1;
        memcpy(entry.devices[0][0], k->dh_pub, 32);
        memcpy(entry.devices[0][1], k->sign_pub, 32);
        devkeys_free(k);
        crypto_random_bytes(group, 16);
        crypto_random_key(key);
        ok = ok && kestrune_client_create_group(a.c, group, key, &entry, 1) == 0;
        /* the direct conversation: B's entry from A's look-up, once B's
         * prekeys are published (a record without them makes no pair) */
        kestrune_user_record rec;
        ok = ok && wait_until([&] {
                 return kestrune_client_lookup_user_for_chat(a.c, "two-b") == 0 &&
                        wait_until([&] { return kestrune_client_take_lookup_result(a.c, &rec) == 1; }) &&
                        rec.device_count > 0 && rec.devices[0].has_signed_prekey != 0;
             });
        if (ok) kestrune_cs_lookup_to_member(&entry, &rec);
        crypto_random_bytes(direct, 16);
        crypto_random_key(key);
        ok = ok && kestrune_client_create_group(a.c, direct, key, &entry, 1) == 0;
        ok = ok && wait_until([&] { return has_key(b.c, group) && has_key(b.c, direct); }) && wait_until([&] {
                 kc_lock(a.c);
                 uint8_t devs[2][32];
                 bool paired = ms_list_ratchet_devices(a.c->config.store, direct, devs, 2) >= 1;
                 kc_unlock(a.c);
                 return paired;
             });
        /* B has no pair with A until A's first text in it arrives, and a
         * direct conversation without one cannot be written to (the window
         * waits for kestrune_client_conv_can_send too) */
        ok = ok && kestrune_client_command_push(a.c, text_of(direct, 0)) == 0 &&
             wait_until([&] { return kestrune_client_conv_can_send(b.c, direct) == 1 && accepted_count(a.c, direct); });
        /* and its notification at B counted: one that came after the timed
         * run's starting count would stand in for a text of the run */
        ok = ok && wait_until([&] { return b.notes.load() >= 1; });
    }
    if (!ok) {
        state.SkipWithError("no set-up");
    } else {
        const size_t per = 1000;
        size_t sent = 0;
        std::vector<double> syncs; /* the disk's cost of a durable batch around the run */
        time_durable_appends(syncs, 32);
        for (auto _ : state) {
            const int na = a.notes.load(), nb = b.notes.load();
            uint32_t base[4] = {accepted_count(a.c, group), accepted_count(a.c, direct), accepted_count(b.c, group),
                                accepted_count(b.c, direct)};
            auto pusher = [&](kestrune_client *c) {
                for (size_t i = 0; i < per; i++)
                    for (const uint8_t *conv : {group, direct})
                        while (kestrune_client_command_push(c, text_of(conv, sent + i)) != 0)
                            std::this_thread::sleep_for(std::chrono::microseconds(200));
            };
            std::thread ta(pusher, a.c), tb(pusher, b.c);
            ta.join();
            tb.join();
            sent += per;
            bool up[2] = {true, true};
            /* The end is checked every 0.5 ms (the late part of the last
             * check counts in the time); the stores are scanned, under each
             * client's lock, only once every notification came, so that the
             * checks do not hold the workers' lock while texts still flow. */
            if (!wait_for_texts(
                    [&] {
                        Side *sides[2] = {&a, &b};
                        for (int i = 0; i < 2; i++) {
                            bool now = code_of(sides[i]->c) == KC_STATUS_SIGNED_IN;
                            if (up[i] && !now) sides[i]->restarts++;
                            up[i] = now;
                        }
                        return a.notes.load() - na >= (int)(2 * per) && b.notes.load() - nb >= (int)(2 * per) &&
                               accepted_count(a.c, group) - base[0] >= per &&
                               accepted_count(a.c, direct) - base[1] >= per &&
                               accepted_count(b.c, group) - base[2] >= per &&
                               accepted_count(b.c, direct) - base[3] >= per;
                    },
                    120)) {
                fprintf(stderr, "two clients: notes %d/%d, accepted %u %u %u %u of %zu each\n", a.notes.load() - na,
                        b.notes.load() - nb, accepted_count(a.c, group) - base[0],
                        accepted_count(a.c, direct) - base[1], accepted_count(b.c, group) - base[2],
                        accepted_count(b.c, direct) - base[3], per);
                for (kestrune_client *c : {a.c, b.c})
                    for (const uint8_t *conv : {group, direct}) {
                        uint32_t by[8] = {0}, own = 0, total = 0;
                        kc_lock(c);
                        ms_msg_view v;
                        for (uint32_t i = 0; ms_msg_at(c->config.store, conv, i, &v) == 0; i++, total++)
                            if (v.sender == c->status.user_id) {
                                own++;
                                by[v.state & 7]++;
                            }
                        kc_unlock(c);
                        fprintf(stderr, "  own %u of %u: states %u %u %u %u %u\n", own, total, by[0], by[1], by[2],
                                by[3], by[4]);
                    }
                state.SkipWithError("texts did not all arrive");
            }
        }
        state.SetItemsProcessed(state.iterations() * (int64_t)(4 * per));
        state.counters["restarts"] = a.restarts + b.restarts;
        time_durable_appends(syncs, 32);
        std::sort(syncs.begin(), syncs.end());
        if (!syncs.empty()) state.counters["fdatasync_p50_ms"] = syncs[syncs.size() / 2];
    }
    if (a.c) kestrune_client_free(a.c);
    if (b.c) kestrune_client_free(b.c);
    stop_server(sp);
}
BENCHMARK(BM_TwoClientsGroupAndDirect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
