/* The client's transfer job and backups through real clients on the
 * protocol test server (127.0.0.1):
 *  - 64 MiB up (own avatar: encryption in the start call, then the worker's
 *    upload) and down again (download, check and decryption), next to the
 *    same run's reference: blob_encrypt and blob_decrypt of the same bytes
 *    plus the sealed bytes written and read by a raw blocking TLS client
 *    through the same server; ratio = reference time / our time;
 *  - a backup of 100,000 messages by A and its restore on A2 with the
 *    recovery key: seconds, the peak resident size of each phase, and the
 *    longest wait of an interface thread for the client's mutex meanwhile
 *    (a bound on the longest hold). */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_client_support.h"
#include "bench_support.h"
#include "client_session.h"
#include "crypto_blob.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_jobs.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_store.h"
#include "recovery_text.h"
#include "rogue_client.h"
#include "store_files.h"
#include "store_internal.h"
#include "test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
const crypto_scrypt_params kLowCost = {16384, 1, 1};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool wait_until(const std::function<bool()> &pred, int seconds = 120) { return bench_wait_until(pred, seconds, 500); }

// A test server, a fresh directory and the clients started on it. The destructor's body frees the
// clients first; the server and the strings their configurations point into are destroyed after
// that.
struct Users {
    ts::Server server;
    std::string port, dir;
    std::deque<std::string> keep; /* the configurations point into it: push_back never moves them */
    std::vector<kestrune_client *> clients;
    bool start() {
        ts::Options o;
        o.record_received = false;
        // Static, so that each run in the process gets a directory of its own (run1, run2 and so
        // on). mkdir fails on an existing one, so no run starts on another's files.
        static int runs = 0;
        const std::string &base = bench_temp_dir("kestrune-jobs-bench");
        dir = base + "/run" + std::to_string(++runs);
        // An empty base stops the chain before mkdir, so no directory is made at the file system's
        // root.
        if (base.empty() || mkdir(dir.c_str(), 0700) != 0 || !server.start(o)) return false;
        port = std::to_string(server.port());
        devkeys_set_scrypt_cost(&kLowCost);
        return true;
    }
    ~Users() {
        for (kestrune_client *c : clients)
            kestrune_client_free(c);
    }
    // Files are named after the device, not the user. Alice on "a" and on "a2" is therefore one
    // account with two separate sets of files, and starting "a" again finds its old key and store.
    std::string key_file(const std::string &device) { return dir + "/" + device + ".key"; }
    std::string store_path(const std::string &device) { return dir + "/" + device + "-store"; }
    /* A client of the user on the device's files, waiting for sign-in. */
    uint64_t cache_limit = 0; /* 0: the default */
    // Returns null if the start fails or sign-in takes over 120 seconds. In the second case the
    // client stays in the list and is freed by the destructor, so callers must not free it
    // themselves.
    kestrune_client *client(const std::string &user, const std::string &device, int create) {
        kestrune_client_config cfg;
        memset(&cfg, 0, sizeof cfg);
        keep.push_back(user);
        cfg.user = keep.back().c_str();
        keep.push_back(key_file(device));
        cfg.key_file = keep.back().c_str();
        keep.push_back(dir + "/" + device + ".pin");
        cfg.pin_file = keep.back().c_str();
        keep.push_back(store_path(device));
        cfg.store_path = keep.back().c_str();
        cfg.host = "127.0.0.1";
        cfg.port = port.c_str();
        cfg.password = "bench password";
        cfg.create_account = create;
        // Read at the start of each client, so a caller must set cache_limit before calling this.
        cfg.blob_cache_limit = cache_limit;
        kestrune_client *c = kestrune_client_start(&cfg);
        if (!c) return nullptr;
        clients.push_back(c);
        bool ok = wait_until([&] {
            kestrune_client_status st;
            kestrune_client_get_status(c, &st);
            return st.code == KC_STATUS_SIGNED_IN;
        });
        if (!ok) {
            kestrune_client_status st;
            kestrune_client_get_status(c, &st);
            fprintf(stderr, "%s on %s: status %u \"%s\"\n", user.c_str(), device.c_str(), st.code, st.text);
        }
        return ok ? c : nullptr;
    }
    void free_client(kestrune_client *c) {
        // Removed from the list first, or the destructor would free it a second time. The client
        // must be in the list, since erasing the end iterator is undefined.
        clients.erase(std::find(clients.begin(), clients.end(), c));
        kestrune_client_free(c);
    }
};

// Meant for polling: success has its final meaning once this returns true, so callers test it
// after the wait and not inside it.
bool job_done(kestrune_client *c, int *success) {
    int done = 0;
    kestrune_client_transfer_status(c, nullptr, &done, success);
    return done == 1;
}

/* ---- 64 MiB up and down ---- */

bool raw_upload(ts::RogueClient &rc, const uint8_t *data, size_t size, ts::Bytes *id) {
    ts::Frame f;
    // Frame 9 announces the size and reply 140 brings the blob's id, which every later frame of
    // the upload must carry.
    if (!rc.send_frame(9, ts::Writer().u64(24, size).bytes()) || !rc.wait_frame(140, &f)) return false;
    const uint8_t *bid = f.fixed(23, 16);
    if (!bid) return false;
    *id = ts::bytes_of(bid, 16);
    // Sends full chunks of CS_BLOB_CHUNK bytes and a shorter last one if the size isn't a
    // multiple. No answer is awaited between chunks.
    for (size_t off = 0; off < size; off += CS_BLOB_CHUNK) {
        size_t n = std::min<size_t>(CS_BLOB_CHUNK, size - off);
        if (!rc.send_frame(10, ts::Writer().put(23, *id).put(25, data + off, n).bytes())) return false;
    }
    uint64_t got = 0;
    // Frame 11 ends the upload. It counts as done only if reply 141 names the same number of bytes
    // as were sent.
    return rc.send_frame(11, ts::Writer().put(23, *id).bytes()) && rc.wait_frame(141, &f, 60000) && f.u64(24, &got) &&
           got == size;
}

// Asks for the blob with one frame 12, then gathers the data frames into out until frame 141 ends
// the stream. Frames of other types are passed over, and a failed read ends the loop with false.
bool raw_download(ts::RogueClient &rc, const ts::Bytes &id, uint8_t *out, size_t total) {
    if (!rc.send_frame(12, ts::Writer().put(23, id).u64(26, 0).u64(27, 0).bytes())) return false;
    size_t got = 0;
    ts::Frame f;
    while (rc.read_frame(&f, 60000) == 1) {
        if (f.type == 10) {
            if (const ts::Item *it = f.find(25)) {
                // Checked before the copy, as out has room for just total bytes.
                if (got + it->value.size() > total) return false;
                memcpy(out + got, it->value.data(), it->value.size());
                got += it->value.size();
            }
        } else if (f.type == 141) {
            // A stream that ends early is a failure too, not just one that brings too much.
            return got == total;
        }
    }
    return false;
}

// Each iteration sends the same data both ways twice, first through the client and then through
// the raw connection, so both are measured under the same conditions on one server.
void BM_Transfer64MiB(benchmark::State &state) {
    const size_t size = 64u << 20;
    Users u;
    if (state.range(0) == 0) u.cache_limit = 1; /* every blob is above it: nothing is cached */
    kestrune_client *c = u.start() ? u.client("bench", "a", 1) : nullptr;
    ts::DeviceIdentity rogue;
    ts::RogueClient rc;
    if (!c || !ts::DeviceIdentity::make("rogue", &rogue) || !rc.connect(u.server.port()) || !rc.hello() ||
        rc.register_device(rogue) != 0 || rc.sign_in(&rogue) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<uint8_t> data(size), back(size);
    // A fixed byte pattern: 7, 138, 13 and so on. The multiplier is odd, so each run of 256 bytes
    // holds every byte value once.
    for (size_t i = 0; i < size; i++)
        data[i] = (uint8_t)(i * 131u + 7u);
    // The sealed form is larger than the plain data, so its buffers get their own size. They are
    // allocated before the loop and reused.
    size_t sealed_size = blob_sealed_size(size);
    std::vector<uint8_t> sealed(sealed_size), sealed_back(sealed_size);
    double ours = 0, reference = 0, up = 0, ref_up = 0;
    // Once a step fails this stays false, and the short-circuit tests skip the steps that depend
    // on it. The failure is reported after the loop.
    bool ok = true;
    for (auto _ : state) {
        data[0]++; /* a new blob each time */
        int success = 0;
        auto t0 = Clock::now();
        ok = ok && kestrune_client_upload_avatar(c, data.data(), size, "bench") == 0;
        // The job is polled, so the measured time can run past its real end by up to one polling
        // interval.
        ok = ok && wait_until([&] { return job_done(c, &success); }) && success == 1;
        // t0 isn't reset here, so ours covers upload and download together, and the download alone
        // is ours_s minus ours_upload_s.
        up += seconds_since(t0);
        media_desc d;
        // The descriptor that the upload left in the client's own profile is what the download
        // needs to find and decrypt the blob.
        ok = ok && kestrune_client_get_own_avatar_desc(c, &d) == 1;
        ok = ok && kestrune_client_fetch_attachment_max(c, &d, KC_FETCH_VIEWER_MAX) == 0;
        ok = ok && wait_until([&] { return job_done(c, &success); }) && success == 1;
        uint8_t *p = nullptr;
        size_t n = 0;
        // The buffer passes to this function, which frees it below. It stays null if an earlier
        // step failed, and free accepts that.
        ok = ok && kestrune_client_take_fetched_data(c, &p, &n) == 1;
        ours += seconds_since(t0);
        // The comparison comes after the clock is read, so it isn't part of the time.
        ok = ok && n == size && memcmp(p, data.data(), n) == 0;
        free(p);

        /* The reference: the same cryptography and the sealed bytes over TLS. */
        uint8_t key[32], salt[16], hash[64];
        blob_id id;
        uint32_t chunks = 0;
        size_t out = 0, plain = 0;
        // The key is made before the clock restarts, so the reference covers encryption, transfer
        // and decryption alone.
        ok = ok && blob_key_new(key, salt, &id) == 0;
        ts::Bytes rid;
        t0 = Clock::now();
        // Encryption also yields the chunk count and the hash, which the decryption below needs.
        // id.b goes into the cryptography, while rid is the id the server gave to the raw upload.
        ok = ok &&
             blob_encrypt(key, salt, id.b, data.data(), size, sealed.data(), sealed_size, &out, &chunks, hash) == 0;
        ok = ok && raw_upload(rc, sealed.data(), out, &rid);
        ref_up += seconds_since(t0);
        ok = ok && raw_download(rc, rid, sealed_back.data(), out);
        // Runs after the whole blob has arrived, so the reference does its download and decryption
        // one after the other.
        ok = ok &&
             blob_decrypt(key, salt, id.b, sealed_back.data(), out, chunks, hash, back.data(), size, &plain) == 0 &&
             plain == size;
        reference += seconds_since(t0);
    }
    if (!ok) state.SkipWithError("a transfer failed");
    double n = (double)state.iterations();
    state.counters["ours_s"] = ours / n;
    state.counters["ours_upload_s"] = up / n;
    state.counters["reference_s"] = reference / n;
    state.counters["reference_upload_s"] = ref_up / n;
    // A reference of 1.5 s against 2.0 s of ours gives 0.75; a value above 1 means the client was
    // faster than the plain sequence.
    state.counters["ratio"] = ours > 0 ? reference / ours : 0;
    rc.close();
}

/* ---- backup of 100,000 messages and its restore on A2 ---- */

/* The process's peak resident size (kB) since the last reset. */
long peak_rss_kb() {
    // Linux only. Finds the line that starts with "VmHWM:" and reads the number after those six
    // characters; atol skips the blanks and stops before the unit. Returns 0 if the file or the
    // line is missing.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    return 0;
}
void reset_peak_rss() {
    // On Linux, writing 5 here sets the peak back to the current resident size, so a reading taken
    // right afterwards serves as the baseline of a phase.
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

/* Takes the client's mutex again and again while the phase runs; the
 * longest wait (ms) is a bound on the longest hold the interface meets. */
struct MutexProbe {
    // The client must outlive the probe's thread, so finish() has to be called before the client
    // is freed.
    kestrune_client *c;
    std::atomic<bool> stop{false};
    // Not atomic: the probe's thread alone writes it, and finish() reads it after the join.
    double longest = 0;
    std::thread t;
    explicit MutexProbe(kestrune_client *client) : c(client) {
        // Started in the constructor's body, when the other members are ready. The thread keeps a
        // pointer to this object, which must therefore stay where it is.
        t = std::thread([this] {
            while (!stop.load()) {
                auto t0 = Clock::now();
                kc_lock(c);
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                kc_unlock(c);
                longest = std::max(longest, ms);
                // The pause leaves the mutex to the client's own threads, so the probe hardly
                // slows the phase it measures.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // Must be called once for each probe, on failure paths too: destroying a std::thread that is
    // still joinable ends the program.
    double finish() {
        stop = true;
        t.join();
        return longest;
    }
};

kestrune_backup_status backup_status(kestrune_client *c) {
    kestrune_backup_status st;
    kestrune_client_backup_status(c, &st);
    return st;
}

/* 100,000 texts in 10 groups (10,000 each, all in memory), written into
 * A's store while no client has it open. */
bool fill_store(Users &u, const std::string &device) {
    device_keys *k = devkeys_new();
    // The password has to be the one client() uses, and the key file must exist already, which is
    // why the benchmark signs in once before filling the store.
    bool ok = k && devkeys_load(u.key_file(device).c_str(), "bench password", k) == 0;
    ms_store *s = ok ? ms_open(u.store_path(device).c_str(), k) : nullptr;
    // Covers both failures, as s is null when the keys didn't load as well as when the store
    // didn't open.
    ok = s != nullptr;
    uint8_t sender[16];
    memset(sender, 0x51, 16);
    uint64_t n = 0;
    for (uint32_t g = 0; ok && g < 10; g++) {
        // The second byte holds the group's number and tells the ten ids apart.
        uint8_t id[16] = {0xb0, (uint8_t)g, 1, 2, 3}, key[32];
        ok = crypto_random_key(key) == 0 && ms_conv_add(s, id) == 0 && ms_conv_set_key(s, id, key) == 0;
        ms_conv *cv = ok ? ms_conv_find(s, conv_id::from(id)) : nullptr;
        ok = cv != nullptr;
        for (uint32_t i = 0; ok && i < 10000; i++) {
            // The number runs on across groups and never repeats: the first message of the second
            // group is 10,001.
            ++n;
            std::string t = "A message of ordinary length, number " + std::to_string(n) + ", about sixty bytes.";
            ok = ms_msgs_insert(cv, sender, NULL, n, n, n, 1, 0, 0, t.data(), t.size(), NULL) == 0;
        }
        ok = ok && ms_save_msgs(s, cv) == 0; /* one write, not one per message */
    }
    ok = ok && ms_flush(s) == 0;
    // The store is closed before its keys are freed, and on failure too, so that the files are
    // released in either case.
    if (s) ms_close(s);
    devkeys_free(k);
    return ok;
}

// Runs in five steps: alice's first sign-in creates the account and its escrow, her store is
// filled while she is offline, she signs in again, she makes the backup, and a second device
// restores it. Each step needs the one before, so any failure ends the benchmark.
void BM_Backup100kAndRestore(benchmark::State &state) {
    for (auto _ : state) {
        Users u;
        kestrune_client *a = u.start() ? u.client("alice", "a", 1) : nullptr;
        bool ok = a && wait_until([&] { return backup_status(a).escrow_verified == 1; });
        if (!ok) {
            state.SkipWithError("set-up failed: the first escrow");
            return;
        }
        // Closes A's store, which fill_store is about to open and write itself.
        u.free_client(a);
        if (!fill_store(u, "a")) {
            state.SkipWithError("set-up failed: the store");
            return;
        }
        a = ok ? u.client("alice", "a", 0) : nullptr;
        // Also waits until the client isn't busy, so that work begun at sign-in doesn't overlap
        // with the measured backup.
        ok = a && wait_until([&] { return backup_status(a).escrow_verified == 1 && backup_status(a).busy == 0; });
        char key_text[RECOVERY_TEXT_SIZE] = "";
        // Read from A now, to be typed into A2 further down.
        ok = ok && kestrune_client_recovery_key_text(a, key_text) == 1;
        if (!ok) {
            state.SkipWithError(a ? "set-up failed: the second sign-in or its escrow" : "set-up failed: no client");
            return;
        }
        // Reset and baseline come before the probe and the clock, so the rise counts just what the
        // backup adds to the full store already in memory.
        reset_peak_rss();
        long base = peak_rss_kb();
        MutexProbe pa(a);
        auto t0 = Clock::now();
        // Waits for any result, not just for success, so a failed backup ends the wait at once
        // instead of using up the timeout. Success, the value 1, is checked below.
        ok = kestrune_client_backup_now(a) == 0 && wait_until([&] {
                 kestrune_backup_status st = backup_status(a);
                 return st.last_result != 0 && st.busy == 0;
             });
        double backup_s = seconds_since(t0);
        // Called whatever the outcome, so the probe's thread has ended before any return.
        double backup_hold = pa.finish();
        ok = ok && backup_status(a).last_result == 1;
        long backup_peak = peak_rss_kb();

        // The same account on a device with no files yet: its store starts empty, and the messages
        // have to come from the backup.
        kestrune_client *a2 = ok ? u.client("alice", "a2", 0) : nullptr;
        // The recovery key must be accepted before the restore can begin. This happens outside the
        // measured time, so restore_s covers the restore alone.
        ok = a2 && kestrune_client_set_recovery_key(a2, key_text) == 0 &&
             wait_until([&] { return backup_status(a2).typed_restore_result != 0; }) &&
             backup_status(a2).typed_restore_result == 1;
        reset_peak_rss();
        long base2 = peak_rss_kb();
        // The probe locks its client at once and can't take a null one. If A2 failed to start it
        // runs on A instead, and the failure is reported below.
        MutexProbe pb(a2 ? a2 : a);
        t0 = Clock::now();
        ok = ok && kestrune_client_restore_begin(a2) == 0 &&
             wait_until([&] { return backup_status(a2).restore_finished == 1; });
        double restore_s = seconds_since(t0);
        double restore_hold = pb.finish();
        // The peak is that of the whole process, with the server and A's client still in it, so
        // the rise over base2 says more about the restore than the peak does.
        long restore_peak = peak_rss_kb();
        size_t restored = 0;
        if (ok) {
            // Counts what is really in A2's store, conversation by conversation. The mutex is held
            // throughout, since the store belongs to a running client.
            kc_lock(a2);
            uint32_t n = ms_conv_count(a2->config.store);
            for (uint32_t i = 0; i < n; i++) {
                conv_id id;
                if (ms_conv_id_at(a2->config.store, i, &id) == 0) restored += ms_conv_msg_count(a2->config.store, id.b);
            }
            kc_unlock(a2);
        }
        if (!ok) {
            state.SkipWithError("backup or restore failed");
            return;
        }
        state.counters["backup_s"] = backup_s;
        state.counters["backup_peak_rss_MiB"] = (double)backup_peak / 1024.0;
        // The kernel gives kB, so dividing by 1024 gives MiB: a rise of 51,200 kB is reported as
        // 50.
        state.counters["backup_rss_rise_MiB"] = (double)(backup_peak - base) / 1024.0;
        state.counters["backup_longest_lock_wait_ms"] = backup_hold;
        state.counters["restore_s"] = restore_s;
        state.counters["restore_peak_rss_MiB"] = (double)restore_peak / 1024.0;
        state.counters["restore_rss_rise_MiB"] = (double)(restore_peak - base2) / 1024.0;
        state.counters["restore_longest_lock_wait_ms"] = restore_hold;
        state.counters["restored_messages"] = (double)restored;
        // The client's own count of imported messages, to be compared with restored_messages,
        // which was counted in the store.
        state.counters["restore_imported"] = backup_status(a2).imported;
    }
}

}  // namespace

/* Argument: 1 the download is cached (the default limit), 0 not. */
BENCHMARK(BM_Transfer64MiB)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// A single iteration, as each one repeats the whole set-up. The timer is never paused, so the time
// the library prints includes sign-ins and filling the store; the phases are in the counters.
BENCHMARK(BM_Backup100kAndRestore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
