/* The soak run (soak_harness.h). The parent sets the accounts and the two
 * conversations up with clients of its own, then runs each client as a
 * process of this program and reads the progress lines they write on
 * descriptor 3; the checks at the end open the stores themselves. */
#include "soak_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "account_keys.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "kestrune_client.h"
#include "kestrune_client_api.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "msg_store.h"
#include "pair_sessions.h"
#include "q_hex.h"
#include "q_log.h"

extern char **environ;

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;

// With N = 16384 and r = 1, scrypt needs 128 * 16384 bytes, or 2 MiB, for one derivation. The
// parent and each client process set this through low_cost before they open a key file.
const crypto_scrypt_params kLowCost = {16384, 1, 1};
const char kPassword[] = "soak pass";
// The position of a letter is the role's number: it names the client's files and opens each of its
// texts. Three letters are why a run takes three clients at most; more would index past the end.
const char kRoles[] = "abc";
const int kProgressFd = 3;
/* The conversations: the group of every client, and the direct one of the first two. */
const uint32_t kGroup = 0, kDirect = 1, kConvs = 2;

double since(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); }

// The deadline is looked at only between calls, so a pred that waits by itself can carry the whole
// past seconds. A pred may also act, not just look: start_server reaps its child in one, set_up
// sends a look-up in another.
bool eventually(const std::function<bool()> &pred, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Takes up to 32 bytes, the size of a device id; a longer input or a failed encoding gives an
// empty string.
std::string hex(const uint8_t *p, size_t n) {
    char out[2 * 32 + 1];
    return n <= 32 && q_hex_encode_to(out, sizeof(out), p, n) == 2 * n ? std::string(out, 2 * n) : std::string();
}

// The length must fit exactly: 16 bytes need 32 digits, and a shorter or longer text is refused
// before anything is decoded.
bool unhex(const std::string &text, uint8_t *out, size_t n) {
    return text.size() == 2 * n && q_hex_decode_to(out, n, text.c_str(), n);
}

/* One client's files. */
struct Files {
    // The store is a directory. accepted is a log with a line "k n" for each text the client's own
    // queue took; it outlives a kill, and the next process of the same role numbers on from it.
    std::string user, key, pin, store, log, accepted;
};

// Parent and clients both build the paths here, so they agree without passing them along. Role 0
// in /tmp/x gives the user "soaka" and the key file /tmp/x/soaka.key. The values stand in the
// order of the fields of Files.
Files files_of(const std::string &dir, uint32_t role) {
    const std::string name = std::string("soak") + kRoles[role];
    return {name,
            dir + "/" + name + ".key",
            dir + "/" + name + ".pin",
            dir + "/" + name + "-store",
            dir + "/" + name + ".log",
            dir + "/" + name + ".accepted"};
}

/* Whether role streams into conversation k. */
bool streams(uint32_t role, uint32_t k) { return k == kGroup || role < 2; }

// Whoever belongs to a conversation also writes into it, so one rule serves both questions. Role 2
// is in the group only; with three clients that makes five streams, with two it makes four.
bool member_of(uint32_t role, uint32_t k) { return streams(role, k); }

// Role 1, conversation 0 and number 17 give "b.0.17". The text carries all that the checks need to
// know about it; parse_text is the reverse and relies on the one-character role and conversation.
std::string text_of(uint32_t role, uint32_t k, uint32_t n) {
    return std::string(1, kRoles[role]) + "." + std::to_string(k) + "." + std::to_string(n);
}

/* A text of the run: its sender's role, conversation and number; false for
 * any other (the set-up's first text). */
bool parse_text(const char *text, size_t len, uint32_t clients, uint32_t *role, uint32_t *k, uint32_t *n) {
    // The fields sit at fixed places: the letter at 0, the conversation's digit at 2, the number
    // from 4 on. The set-up's "hello" is long enough but has no dot at 1, so it is refused and not
    // counted.
    std::string t(text, len);
    if (t.size() < 5 || t[1] != '.' || t[3] != '.') return false;
    // strchr also finds the terminating zero, so a text that begins with a zero byte yields index
    // 3; the comparison with clients, at most 3, turns it away.
    const char *r = strchr(kRoles, t[0]);
    if (!r || (uint32_t)(r - kRoles) >= clients || t[2] < '0' || t[2] >= (char)('0' + kConvs)) return false;
    char *end = nullptr;
    unsigned long v = strtoul(t.c_str() + 4, &end, 10);
    // The number must run to the end of the text, and 0 is refused because streams count from 1.
    // The bound comes before the cast to 32 bits, which would otherwise fold a large number onto a
    // small one.
    if (!end || *end || v == 0 || v > UINT32_MAX) return false;
    *role = (uint32_t)(r - kRoles);
    *k = (uint32_t)(t[2] - '0');
    *n = (uint32_t)v;
    return true;
}

/* The config holds port as given: it must outlive the client's start. */
kestrune_client_config config_of(const Files &f, const char *port, int create) {
    // The config also points into the strings of f, so f must neither move nor go while the config
    // is in use. Fields not set below stay 0 from the memset.
    kestrune_client_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.host = "127.0.0.1";
    cfg.port = port;
    cfg.user = f.user.c_str();
    cfg.password = kPassword;
    cfg.key_file = f.key.c_str();
    cfg.pin_file = f.pin.c_str();
    cfg.store_path = f.store.c_str();
    cfg.create_account = create;
    cfg.approval_retry_ms = 20;
    return cfg;
}

void low_cost() {
    (void)devkeys_set_scrypt_cost(&kLowCost);
    (void)crypto_set_password_cost(&kLowCost); /* refused without the test hooks: the full cost */
}

std::string self_exe() {
    char self[4096];
    // readlink adds no terminating zero, hence the byte held back in the buffer and the assignment
    // below. The link gives the program's full path however it was called.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return "";
    self[n] = 0;
    return self;
}

/* Starts argv with stdout and stderr appended to log and, when fd_for_3 is
 * given, that descriptor as 3; 0 when it could not start. */
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &log,
            int fd_for_3) {
    // The actions run in the order added: 1 is opened, then copied to 2, so both share one file
    // position. Append mode keeps the output of a client's earlier process when it is started
    // again.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (fd_for_3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd_for_3, kProgressFd);
    // posix_spawn takes pointers to non-const characters, so they point into copies made here,
    // which live until the call returns. An empty env, as the server gets, means a child with no
    // environment at all, not the parent's.
    std::vector<std::string> a = argv, e = env;
    std::vector<char *> av, ev;
    for (std::string &s : a)
        av.push_back(&s[0]);
    av.push_back(nullptr);
    for (std::string &s : e)
        ev.push_back(&s[0]);
    ev.push_back(nullptr);
    pid_t pid = 0;
    // Failure is a nonzero return value, not -1 with errno. It is turned into pid 0, which the
    // callers take as "no process".
    if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

/* ---- the client's process ---- */

std::atomic<bool> g_stop{false};

/* What a client holds of each stream, as the events it reports: "S k s n"
 * a text stored, "A k n" an own text the server accepted, "D k s n" a text
 * held under a second name (sender device and id), "T k n" the last typed. */
struct Seen {
    // Each flag is set once and not cleared, so a process reports an event one time although the
    // same text turns up in scan after scan. device keeps the first eight bytes of the sender's
    // device id.
    uint64_t id = 0, device = 0; /* the name it was first held under */
    uint8_t stored = 0, accepted = 0, twice = 0;
};

// Turns what the scans find into events. A row has per + 1 places because numbers start at 1 and
// place 0 stays unused. With three clients, conversation 1 and role 0 have row 1 * 3 + 0 = 3.
struct Counts {
    uint32_t clients = 0, per = 0;
    std::vector<std::vector<Seen>> seen; /* [k * clients + role][n] */
    std::string events;
    void init(uint32_t c, uint32_t p) {
        clients = c;
        per = p;
        seen.assign(kConvs * c, std::vector<Seen>(p + 1));
    }
    void note(const ms_msg_view *v, uint32_t own, bool archived) {
        uint32_t role = 0, k = 0, n = 0;
        // The test against per keeps n within the row; parse_text has already bounded role and k.
        if (!parse_text(v->text, (size_t)v->text_len, clients, &role, &k, &n) || n > per) return;
        Seen &e = seen[(size_t)k * clients + role][n];
        uint64_t device = 0;
        memcpy(&device, v->sender_device, 8);
        char line[48];
        // The first sighting fixes the name. The same text under another message id or device is a
        // second copy, reported once, while the same name again is just the next scan passing over
        // it.
        if (!e.stored) {
            e.stored = 1;
            e.id = v->msg_id;
            e.device = device;
            snprintf(line, sizeof(line), "S %u %u %u\n", k, role, n);
            events += line;
        } else if ((e.id != v->msg_id || e.device != device) && !e.twice) {
            e.twice = 1;
            snprintf(line, sizeof(line), "D %u %u %u\n", k, role, n);
            events += line;
        }
        /* the archive keeps no delivery state: an own text there went out long ago */
        if (role == own && (v->state == MS_STATE_ACCEPTED || archived) && !e.accepted) {
            e.accepted = 1;
            snprintf(line, sizeof(line), "A %u %u\n", k, n);
            events += line;
        }
    }
    /* The highest own number stored in conversation k. */
    uint32_t highest(uint32_t role, uint32_t k) const {
        // Looks from the top down, so a gap below does not matter: with 1, 2 and 5 stored it gives
        // 5, and the next text typed is 6. 0 means that none is stored.
        const std::vector<Seen> &s = seen[(size_t)k * clients + role];
        for (uint32_t n = per; n > 0; n--)
            if (s[n].stored) return n;
        return 0;
    }
};

/* The window of each conversation (and, once, its archive) into counts. */
void scan(kestrune_client *c, const uint8_t convs[kConvs][16], uint32_t own, Counts *counts, bool archive) {
    // Static storage keeps the view off the stack. It is shared by all calls: the main thread
    // scans before the reporter starts, and after that only the reporter does.
    static ms_msg_view v; /* one thread scans */
    // The lock is held over the whole pass, because the client's worker uses the same store from
    // its own thread and the count must still fit the indexes read after it.
    kc_lock(c);
    for (uint32_t k = 0; k < kConvs && c->config.store; k++) {
        if (!member_of(own, k)) continue;
        // The archive is read on the first scan of a process only; the repeated ones look at the
        // window alone. Reading it then gives a restarted client the texts that have left the
        // window.
        if (archive) {
            struct Ctx {
                Counts *counts;
                uint32_t own;
            } ctx{counts, own};
            (void)ms_archive_foreach(
                c->config.store, convs[k],
                [](void *user, const ms_msg_view *a) {
                    Ctx *x = (Ctx *)user;
                    x->counts->note(a, x->own, true);
                },
                &ctx);
        }
        const uint32_t n = ms_conv_msg_count(c->config.store, convs[k]);
        for (uint32_t i = 0; i < n; i++)
            if (ms_msg_at(c->config.store, convs[k], i, &v) == 0) counts->note(&v, own, false);
    }
    kc_unlock(c);
}

/* The numbers each stream reached in an earlier run's accept log. */
std::vector<uint32_t> logged_highest(const std::string &path) {
    // Keeps the highest number of each conversation, not the last line. "0 7", "0 8" and "1 3"
    // give 8 and 3; a missing file, as at the first start, gives zeros and numbering from 1.
    std::vector<uint32_t> top(kConvs, 0);
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return top;
    unsigned k = 0, n = 0;
    while (fscanf(f, "%u %u", &k, &n) == 2)
        if (k < kConvs && n > top[k]) top[k] = n;
    fclose(f);
    return top;
}

// The life of one client process: check the environment, open the client, find the next number of
// each stream, wait for the go, then type until SIGTERM. Exit code 2 means a bad environment, 1 a
// client that did not get ready and 0 a stop on request; the parent reports anything but 0 after
// its SIGTERM.
int child_run() {
    const char *role_text = getenv("KESTRUNE_SOAK_ROLE"), *dir = getenv("KESTRUNE_SOAK_DIR"),
               *port = getenv("KESTRUNE_SOAK_PORT"), *per_text = getenv("KESTRUNE_SOAK_PER"),
               *clients_text = getenv("KESTRUNE_SOAK_CLIENTS"), *convs_text = getenv("KESTRUNE_SOAK_CONVS");
    // role_text is not tested, as child_main_if_asked calls this only when the role is set.
    if (!dir || !port || !per_text || !clients_text || !convs_text) {
        fprintf(stderr, "soak client: its environment is incomplete\n");
        return 2;
    }
    const uint32_t role = (uint32_t)atoi(role_text), per = (uint32_t)atoi(per_text),
                   clients = (uint32_t)atoi(clients_text);
    uint8_t convs[kConvs][16];
    const std::string ct = convs_text;
    // Two ids of 32 hex digits with a comma between them make 65 characters, and the second begins
    // at 33. The length is tested before substr(33) is reached.
    if (role >= clients || clients > 3 || per == 0 || ct.size() != 65 || !unhex(ct.substr(0, 32), convs[0], 16) ||
        !unhex(ct.substr(33), convs[1], 16)) {
        fprintf(stderr, "soak client: bad arguments\n");
        return 2;
    }
    // The handler does no more than set the flag; the loops and the wait for the go file look at
    // it, and freeing the client happens on the main thread.
    signal(SIGTERM, [](int) { g_stop = true; });
    // If the parent has gone, a write to the progress pipe then fails instead of ending the
    // process by a signal.
    signal(SIGPIPE, SIG_IGN);
    set_log_verbosity(getenv("KESTRUNE_SOAK_LOG") ? LOG_INFO : LOG_ERR);
    set_log_file_fd(stderr);
    low_cost();
    const Files f = files_of(dir, role);
    kestrune_client_config cfg = config_of(f, port, 0);
    const char *reconnect = getenv("KESTRUNE_SOAK_RECONNECT_MS");
    // A base of 50 ms gives a longest wait of 400 ms. Unset or not positive, both fields stay at
    // the 0 that config_of left.
    if (reconnect && atoi(reconnect) > 0) {
        cfg.reconnect_base_ms = (uint32_t)atoi(reconnect);
        cfg.reconnect_max_ms = 8 * cfg.reconnect_base_ms;
    }
    kestrune_client *c = kestrune_client_start(&cfg);
    if (!c) {
        fprintf(stderr, "soak client %c: no client\n", kRoles[role]);
        return 1;
    }
    /* its store is open once the worker started: the numbering goes on
     * after what it holds and what an earlier run logged as accepted */
    if (!eventually(
            [&] {
                // The worker thread sets the store pointer, so it is read under the client's lock.
                kc_lock(c);
                bool open = c->config.store != nullptr;
                kc_unlock(c);
                return open;
            },
            120)) {
        fprintf(stderr, "soak client %c: its store did not open\n", kRoles[role]);
        kestrune_client_free(c);
        return 1;
    }
    const std::vector<uint32_t> logged = logged_highest(f.accepted);
    Counts counts;
    counts.init(clients, per);
    /* a text the kill caught between its acceptance and the accept log's
     * line waits in the queue again (the chat shows it "Sending…"): it is
     * not typed a second time. The queue before the store: a text the
     * worker moves from one to the other between the looks is seen. */
    uint32_t queued[kConvs] = {0, 0};
    kc_lock(c);
    // Walks the commands still waiting, under the lock, since the worker takes commands off the
    // same list. Only the client's own run texts count; the highest number for each conversation
    // is kept.
    for (const kestrune_client_cmd *q = c->queue.queue_head; q; q = q->next) {
        uint32_t r = 0, k = 0, n = 0;
        if (q->kind == KC_CMD_SEND_TEXT && q->text && parse_text(q->text, strlen(q->text), clients, &r, &k, &n) &&
            r == role && n <= per)
            queued[k] = std::max(queued[k], n);
    }
    // The lock is given back here because scan takes it itself.
    kc_unlock(c);
    scan(c, convs, role, &counts, true);
    uint32_t next[kConvs];
    // The highest of the three sources decides: store 40, accept log 42 and queue 43 give 44.
    // Going by one of them alone could give a number to two messages. A finished stream gets per +
    // 1 and types nothing more.
    for (uint32_t k = 0; k < kConvs; k++)
        next[k] = std::max({counts.highest(role, k), logged[k], queued[k]}) + 1;
    fprintf(stderr, "soak client %c: starts at %u and %u\n", kRoles[role], next[0], next[1]);
    /* The first start streams once every client is signed in (the parent
     * then makes the go file): one that began while another still opened
     * its store would have a long lead, not a fault, to show. A client
     * started again after a kill goes on at once, as a person's would. */
    const std::string go = std::string(dir) + "/go";
    // The go file stays after the first start, so finding it here is how a client knows that it
    // was started again and need not wait.
    if (access(go.c_str(), F_OK) != 0) {
        if (!eventually(
                [&] {
                    kestrune_client_status st;
                    kestrune_client_get_status(c, &st);
                    return st.code == KC_STATUS_SIGNED_IN;
                },
                120)) {
            fprintf(stderr, "soak client %c: not signed in\n", kRoles[role]);
            kestrune_client_free(c);
            return 1;
        }
        // The zeros are there because the parent drops lines with fewer than three fields. It is
        // written straight to the pipe, as the reporter does not run yet; the terminating zero is
        // left out.
        const char ready[] = "R 0 0\n";
        if (write(kProgressFd, ready, sizeof ready - 1) != (ssize_t)(sizeof ready - 1) ||
            !eventually([&] { return g_stop || access(go.c_str(), F_OK) == 0; }, 120)) {
            fprintf(stderr, "soak client %c: no go\n", kRoles[role]);
            kestrune_client_free(c);
            return 1;
        }
    }
    int log_fd = open(f.accepted.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Written by the typing loop and read by the reporter. It starts at the last number already
    // used, so a restarted client first reports what its earlier process typed. A conversation the
    // role does not stream into stays at 0 and gives no event.
    std::atomic<uint32_t> typed[kConvs];
    for (uint32_t k = 0; k < kConvs; k++)
        typed[k] = streams(role, k) ? next[k] - 1 : 0;

    /* the events of the scans every 10 ms, and the numbers typed */
    std::thread reporter([&] {
        // From here on counts belongs to this thread alone; it shares only the client, under its
        // lock, and the atomics with the typing loop. T is sent just when the number changed, and
        // only the newest: from 5 to 9 between two passes gives one line with 9.
        uint32_t reported[kConvs] = {0, 0};
        while (!g_stop) {
            scan(c, convs, role, &counts, false);
            for (uint32_t k = 0; k < kConvs; k++) {
                const uint32_t t = typed[k].load();
                if (t == reported[k]) continue;
                counts.events += "T " + std::to_string(k) + " " + std::to_string(t) + "\n";
                reported[k] = t;
            }
            const std::string &e = counts.events;
            // A write to a pipe may take only part of the bytes, so the rest goes out in further
            // rounds and no line is cut in the middle. A full pipe holds up this thread and not
            // the typing.
            for (size_t off = 0; off < e.size();) {
                ssize_t n = write(kProgressFd, e.data() + off, e.size() - off);
                if (n <= 0) break;
                off += (size_t)n;
            }
            counts.events.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // One text for each conversation in a pass, so the streams into the group and the direct
    // conversation run side by side and not one after the other.
    while (!g_stop) {
        bool any = false;
        for (uint32_t k = 0; k < kConvs && !g_stop; k++) {
            if (!streams(role, k) || next[k] > per) continue;
            any = true;
            const std::string text = text_of(role, k, next[k]);
            // next moves on only after the queue took the text, so a refusal leaves no gap in the
            // numbers.
            if (kestrune_client_send_text(c, convs[k], text.c_str()) != 0) {
                /* the queue is full (or not yet open): the same text again */
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                continue;
            }
            char line[32];
            int len = snprintf(line, sizeof(line), "%u %u\n", k, next[k]);
            // Logged after the queue took the text and before typed shows it. A kill between the
            // two steps leaves the text in the queue or the store, where the next start looks as
            // well.
            if (log_fd >= 0 && write(log_fd, line, (size_t)len) != len) fprintf(stderr, "soak: accept log\n");
            typed[k] = next[k];
            next[k]++;
        }
        // A client with nothing left to type stays up: it still has to receive the others' texts
        // and report them until the parent stops it.
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The reporter scans through c and has to end before c is freed.
    reporter.join();
    if (log_fd >= 0) close(log_fd);
    kestrune_client_free(c);
    return 0;
}

/* ---- the parent ---- */

struct ServerProc {
    // 0 means that no server runs; stop_server then does nothing.
    pid_t pid = 0;
    std::string port; /* kept across restarts */
};

// One client as the parent sees it. pid, fd and partial belong to the current process and change
// at a restart, while ready stays set. partial holds the bytes after the last newline read.
struct Child {
    pid_t pid = 0;
    int fd = -1; /* the progress pipe's reading end */
    std::string partial;
    bool ready = false; /* signed in at its first start */
};

/* What the members reported, kept across their restarts. */
struct Tally {
    // With three clients, member 2, conversation 0 and sender 1 have index (2 * 2 + 0) * 3 + 1 =
    // 13. The flag arrays tell whether a number was counted already; the counters beside them
    // spare done a walk over the flags on each pass.
    std::vector<std::vector<uint8_t>> stored; /* [(member * kConvs + k) * clients + sender][n] */
    std::vector<uint32_t> stored_n;
    std::vector<std::vector<uint8_t>> accepted; /* [k * clients + sender][n] */
    std::vector<uint32_t> accepted_n, typed;    /* typed: [k * clients + sender] */
    uint64_t accepted_total = 0, stored_total = 0;
    uint32_t twice = 0;
};

// One soak run from the parent's side. go is the way in and meant for one call, as it fills result
// and the tally as it proceeds. The plan is held by reference and must outlive the object.
class Run {
public:
    explicit Run(const Plan &p) : plan(p) {}
    Result go();

private:
    const Plan &plan;
    Result result;
    std::string exe, server_dir;
    ServerProc server;
    std::vector<Child> kids;
    Tally tally;
    uint8_t convs[kConvs][16];
    Clock::time_point t0;

    // Stops at 60 entries, so that one broken run with many wrong texts does not bury its first
    // causes.
    void fail(const std::string &e) {
        if (result.errors.size() < 60) result.errors.push_back(e);
    }
    bool start_server();
    void stop_server();
    bool spawn_child(uint32_t role);
    void stop_child(uint32_t role, int sig);
    bool set_up();
    void read_progress();
    bool done() const;
    uint64_t progress() const;
    uint64_t moved() const;
    std::string done_sending() const;
    std::string progress_dump() const;
    void check_stores();
};

bool Run::start_server() {
    const std::string port_file = server_dir + "/port";
    /* the port of the last run: the clients reconnect to it */
    for (int attempt = 0; attempt < 100; attempt++) {
        // A port file left by the last server would make the new one look ready before it listens.
        unlink(port_file.c_str());
        // "0" lets the first server choose its port. Later ones ask for that same port, which may
        // still be taken for a moment; this is what the repeated attempts are for.
        std::string want = server.port.empty() ? "0" : server.port;
        server.pid = spawn({exe, "--port", want, "--keys", server_dir, "--port-file", port_file}, {},
                           plan.dir + "/server.log", -1);
        if (!server.pid) return false;
        bool up = eventually(
            [&] {
                if (access(port_file.c_str(), R_OK) == 0) return true;
                int st = 0;
                // The wait also ends when the server exits: waitpid reaps it, and the comma
                // expression sets pid to 0 and yields true. So up with a pid means that it
                // listens, and up without one means that it gave up and the next attempt follows.
                return waitpid(server.pid, &st, WNOHANG) == server.pid && (server.pid = 0, true);
            },
            60);
        if (up && server.pid) {
            FILE *f = fopen(port_file.c_str(), "re");
            char line[16] = {0};
            bool ok = f && fgets(line, sizeof(line), f) && atoi(line) > 0;
            if (f) fclose(f);
            if (ok) server.port = std::to_string(atoi(line));
            return ok;
        }
        if (server.pid) { /* neither listening nor gone */
            kill(server.pid, SIGKILL);
            waitpid(server.pid, nullptr, 0);
            server.pid = 0;
        }
        /* the port is not free yet: try again */
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The exit code is part of the test's outcome: anything but 0, or an end by a signal, becomes an
// error of the run. This holds at a planned restart too, not just at the end.
void Run::stop_server() {
    if (!server.pid) return;
    kill(server.pid, SIGTERM);
    int st = 0;
    waitpid(server.pid, &st, 0);
    server.pid = 0;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        fail("the server process ended with " +
             std::string(WIFEXITED(st) ? "exit code " + std::to_string(WEXITSTATUS(st)) : "a signal") +
             " (3: a client broke one of its rules; see " + plan.dir + "/server.log)");
}

bool Run::spawn_child(uint32_t role) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    /* above the three standard descriptors and 3 itself, which dup2 would keep close-on-exec */
    int w = fcntl(p[1], F_DUPFD_CLOEXEC, 10);
    close(p[1]);
    if (w < 0) {
        close(p[0]);
        return false;
    }
    // Settings of this harness in the parent's own environment are left out, so the child sees
    // only those added below; an inherited KESTRUNE_SOAK_LOG would otherwise turn its log on
    // against the plan.
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "KESTRUNE_SOAK_", 14) != 0) env.push_back(*e);
    env.push_back("KESTRUNE_SOAK_ROLE=" + std::to_string(role));
    env.push_back("KESTRUNE_SOAK_DIR=" + plan.dir);
    env.push_back("KESTRUNE_SOAK_PORT=" + server.port);
    env.push_back("KESTRUNE_SOAK_PER=" + std::to_string(plan.per_stream));
    env.push_back("KESTRUNE_SOAK_CLIENTS=" + std::to_string(plan.clients));
    if (plan.reconnect_base_ms) env.push_back("KESTRUNE_SOAK_RECONNECT_MS=" + std::to_string(plan.reconnect_base_ms));
    // 32 digits, a comma and 32 digits: child_run checks for just these 65 characters.
    env.push_back("KESTRUNE_SOAK_CONVS=" + hex(convs[0], 16) + "," + hex(convs[1], 16));
    if (plan.client_logs) env.push_back("KESTRUNE_SOAK_LOG=1");
    Child &k = kids[role];
    // The child is this same program without arguments. The role in its environment makes
    // child_main_if_asked take the client's path.
    k.pid = spawn({self_exe()}, env, files_of(plan.dir, role).log, w);
    // With the parent's copy closed, the child holds the only writing end, and the pipe reports
    // its end once the child is gone.
    close(w);
    if (!k.pid) {
        close(p[0]);
        return false;
    }
    // read_progress reads until nothing is left; on a blocking pipe its last read would hang while
    // the client is quiet.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    k.fd = p[0];
    // A killed process may have left half a line, which must not run into the first line of the
    // new one.
    k.partial.clear();
    return true;
}

// Events still in the pipe are dropped with it. After a kill that does no harm to the tally: the
// new process scans archive and window from the start and reports what it finds again.
void Run::stop_child(uint32_t role, int sig) {
    Child &k = kids[role];
    if (!k.pid) return;
    kill(k.pid, sig);
    int st = 0;
    waitpid(k.pid, &st, 0);
    k.pid = 0;
    if (k.fd >= 0) close(k.fd);
    k.fd = -1;
    // A client stopped with SIGKILL cannot exit with 0, so only a requested end is judged.
    if (sig == SIGTERM && (!WIFEXITED(st) || WEXITSTATUS(st) != 0))
        fail(std::string("client ") + kRoles[role] + " did not stop cleanly (see its log)");
}

/* The accounts, the group of all and the direct conversation of the first
 * two with its pairs both ways, made by clients of this process. */
bool Run::set_up() {
    std::vector<kestrune_client *> cs;
    std::vector<Files> fs;
    std::vector<kestrune_client_config> cfgs;
    bool ok = true;
    // All the Files are made before a config points into their strings; growing the vector later
    // would move them.
    for (uint32_t r = 0; r < plan.clients; r++)
        fs.push_back(files_of(plan.dir, r));
    for (uint32_t r = 0; r < plan.clients && ok; r++) {
        cfgs.push_back(config_of(fs[r], server.port.c_str(), 1));
        kestrune_client *c = kestrune_client_start(&cfgs.back());
        if (c) cs.push_back(c);
        // The clients sign in one after the other, and the first failure ends the loop. Only those
        // that started are in cs, which the end of the function frees on success and failure
        // alike.
        ok = c && eventually(
                      [&] {
                          kestrune_client_status st;
                          kestrune_client_get_status(c, &st);
                          return st.code == KC_STATUS_SIGNED_IN;
                      },
                      60);
        if (!ok) fail(std::string("set-up: ") + kRoles[r] + " did not sign in");
    }
    // True once the conversation is in the client's store and its key is there too; the first can
    // hold without the second. Both are asked under one hold of the lock.
    auto has_key = [&](kestrune_client *c, uint32_t k) {
        kc_lock(c);
        bool r = c->config.store && ms_conv_find(c->config.store, conv_id::from(convs[k])) &&
                 !ms_conv_lacks_key(c->config.store, convs[k]);
        kc_unlock(c);
        return r;
    };
    if (ok) { /* the group: the others' entries from their key files */
        // The creator, client 0, is not listed, so role r has entry r - 1. The public keys come
        // from the key file that its client wrote while signing in, the user id from its status.
        std::vector<kestrune_member_entry> entries(plan.clients - 1);
        for (uint32_t r = 1; r < plan.clients && ok; r++) {
            kestrune_member_entry &m = entries[r - 1];
            memset(&m, 0, sizeof(m));
            device_keys *k = devkeys_new();
            ok = k && devkeys_load(fs[r].key.c_str(), kPassword, k) == 0;
            if (ok) {
                kestrune_client_status st;
                kestrune_client_get_status(cs[r], &st);
                m.user_id = st.user_id;
                memcpy(m.key, k->dh_pub, 32);
                m.device_count = 1;
                memcpy(m.devices[0][0], k->dh_pub, 32);
                memcpy(m.devices[0][1], k->sign_pub, 32);
            }
            devkeys_free(k);
        }
        uint8_t key[32];
        crypto_random_key(key);
        ok = ok && kestrune_client_create_group(cs[0], convs[kGroup], key, entries.data(), entries.size()) == 0;
        crypto_wipe(key, sizeof(key));
        if (!ok) fail("set-up: the group was not made");
    }
    if (ok) { /* the direct conversation: B's entry from A's look-up, once its prekeys are out */
        kestrune_user_record rec;
        // Signing in does not mean that the prekeys are out yet, so the look-up is sent again
        // until the record has a device with one. An answer that does not come within 10 s also
        // leads to a new look-up.
        ok = eventually(
            [&] {
                if (kestrune_client_lookup_user_for_chat(cs[0], fs[1].user.c_str()) != 0) return false;
                if (!eventually([&] { return kestrune_client_take_lookup_result(cs[0], &rec) == 1; }, 10)) return false;
                return rec.device_count > 0 && rec.devices[0].has_signed_prekey != 0;
            },
            60);
        kestrune_member_entry entry;
        memset(&entry, 0, sizeof(entry));
        if (ok) kestrune_cs_lookup_to_member(&entry, &rec);
        uint8_t key[32];
        crypto_random_key(key);
        ok = ok && kestrune_client_create_group(cs[0], convs[kDirect], key, &entry, 1) == 0;
        crypto_wipe(key, sizeof(key));
        if (!ok) fail("set-up: the direct conversation was not made");
    }
    /* every member holds its keys, A its pair with B; B has its pair with
     * A once A's first text arrives (a direct conversation without one
     * cannot be written to) */
    ok = ok && eventually(
                   [&] {
                       for (uint32_t r = 0; r < plan.clients; r++)
                           for (uint32_t k = 0; k < kConvs; k++)
                               if (member_of(r, k) && !has_key(cs[r], k)) return false;
                       kc_lock(cs[0]);
                       uint8_t devs[2][32];
                       bool paired = ms_list_ratchet_devices(cs[0]->config.store, convs[kDirect], devs, 2) >= 1;
                       kc_unlock(cs[0]);
                       return paired;
                   },
                   60);
    // The text has no role or number, so parse_text refuses it and the tally and final checks pass
    // over it.
    ok = ok && kestrune_client_send_text(cs[0], convs[kDirect], "hello") == 0 &&
         eventually([&] { return kestrune_client_conv_can_send(cs[1], convs[kDirect]) == 1; }, 60);
    if (!ok && result.errors.empty()) fail("set-up: the conversations did not become ready");
    // Freed before go starts the client processes, which open the same key files and stores.
    for (kestrune_client *c : cs)
        kestrune_client_free(c);
    return ok;
}

// Takes what the clients have written so far, without waiting, and adds it to the tally. Only
// whole lines are used: of "S 0 1 7\nA 0" the first is counted, and "A 0" stays in partial until
// its rest arrives.
void Run::read_progress() {
    const uint32_t cl = plan.clients;
    for (uint32_t r = 0; r < cl; r++) {
        Child &k = kids[r];
        if (k.fd < 0) continue;
        char buf[65536];
        ssize_t n;
        while ((n = read(k.fd, buf, sizeof(buf))) > 0)
            k.partial.append(buf, (size_t)n);
        size_t from = 0, nl;
        while ((nl = k.partial.find('\n', from)) != std::string::npos) {
            const char *line = k.partial.c_str() + from;
            from = nl + 1;
            char what = 0;
            unsigned a = 0, b = 0, c = 0;
            // sscanf looks past the newline for a fourth number, but the next line begins with a
            // letter, so a line of three fields still gives 3. The sender of A and T is not in the
            // line; it is the client whose pipe this is.
            const int got = sscanf(line, "%c %u %u %u", &what, &a, &b, &c);
            if (got < 3 || a >= kConvs) continue;
            if (what == 'R') {
                k.ready = true;
            } else if (what == 'S' && got == 4 && b < cl && c >= 1 && c <= plan.per_stream) {
                std::vector<uint8_t> &bits = tally.stored[((size_t)r * kConvs + a) * cl + b];
                // A restarted client reports again all that its store holds; the flag keeps such a
                // text from counting twice, in the counter and in the total.
                if (!bits[c]) {
                    bits[c] = 1;
                    tally.stored_n[((size_t)r * kConvs + a) * cl + b]++;
                    tally.stored_total++;
                }
            } else if (what == 'A' && b >= 1 && b <= plan.per_stream) {
                std::vector<uint8_t> &bits = tally.accepted[(size_t)a * cl + r];
                if (!bits[b]) {
                    bits[b] = 1;
                    tally.accepted_n[(size_t)a * cl + r]++;
                    tally.accepted_total++;
                }
            } else if (what == 'D' && got == 4 && b < cl) {
                // All are counted, but only the first five become errors, so that they do not use
                // up the room in result.errors.
                if (tally.twice++ < 5)
                    fail(std::string("text ") + text_of(b, a, c) + " held twice, under two names, at " + kRoles[r]);
            } else if (what == 'T') {
                // Only ever raised, so a report from a new process cannot lower what an earlier
                // one had typed.
                uint32_t &t = tally.typed[(size_t)a * cl + r];
                t = std::max(t, b);
            }
        }
        k.partial.erase(0, from);
    }
}

/* The texts the server accepted, as their senders' stores say. */
uint64_t Run::progress() const { return tally.accepted_total; }

/* What moves while the run goes: texts accepted at their senders and
 * texts stored at their members. */
uint64_t Run::moved() const { return tally.accepted_total + tally.stored_total; }

/* The clients all of whose texts the server accepted, as "a, b"; empty
 * when each still has texts going out. */
std::string Run::done_sending() const {
    // A client counts as sending while any of its own streams is below per_stream. Role 2 has the
    // group only, so its missing direct stream does not hold it back.
    std::string done;
    for (uint32_t r = 0; r < plan.clients; r++) {
        bool sending = false;
        for (uint32_t k = 0; k < kConvs; k++)
            sending |= streams(r, k) && tally.accepted_n[(size_t)k * plan.clients + r] < plan.per_stream;
        if (!sending) done += std::string(done.empty() ? "" : ", ") + kRoles[r];
    }
    return done;
}

// Each stream must be typed in full, accepted in full and stored at each member, the sender
// included. For three clients that is five streams and 3 * 3 + 2 * 2 = 13 stored counters that
// have to reach per_stream.
bool Run::done() const {
    const uint32_t cl = plan.clients;
    for (uint32_t s = 0; s < cl; s++)
        for (uint32_t k = 0; k < kConvs; k++) {
            if (!streams(s, k)) continue;
            if (tally.typed[(size_t)k * cl + s] < plan.per_stream ||
                tally.accepted_n[(size_t)k * cl + s] < plan.per_stream)
                return false;
            for (uint32_t r = 0; r < cl; r++)
                if (member_of(r, k) && tally.stored_n[((size_t)r * kConvs + k) * cl + s] < plan.per_stream)
                    return false;
        }
    return true;
}

std::string Run::progress_dump() const {
    const uint32_t cl = plan.clients;
    std::string out;
    for (uint32_t s = 0; s < cl; s++)
        for (uint32_t k = 0; k < kConvs; k++) {
            if (!streams(s, k)) continue;
            const size_t i = (size_t)k * cl + s;
            out += std::string("  ") + kRoles[s] + " to conv " + std::to_string(k) + ": typed " +
                   std::to_string(tally.typed[i]) + ", accepted " + std::to_string(tally.accepted_n[i]);
            for (uint32_t r = 0; r < cl; r++) {
                if (!member_of(r, k)) continue;
                const std::vector<uint8_t> &bits = tally.stored[((size_t)r * kConvs + k) * cl + s];
                // 0 can mean "none missing" because the numbers start at 1. The first gap tells a
                // stream that stopped from one that lost a text on the way.
                uint32_t first = 0;
                for (uint32_t n = 1; n <= plan.per_stream && !first; n++)
                    if (!bits[n]) first = n;
                out += std::string(", stored at ") + kRoles[r] + " " +
                       std::to_string(tally.stored_n[((size_t)r * kConvs + k) * cl + s]) +
                       (first ? " (first missing " + std::to_string(first) + ")" : "");
            }
            out += "\n";
        }
    return out;
}

/* One message as the final checks see it. */
struct Held {
    // A copy of the fields the checks use, with the ids as hex, so it stays valid after the store
    // is closed. state has a meaning only while archived is false.
    uint32_t role, k, n;
    std::string sender, device;
    uint64_t id;
    int state;
    bool archived;
};

// Runs after the processes have ended, as it opens their stores itself. It judges two things: the
// tally, for what arrived during the run, and the stores, for names, copies, order and state at
// the end.
void Run::check_stores() {
    std::vector<std::vector<std::vector<Held>>> at(plan.clients); /* [member][k] in order */
    std::vector<std::string> uids(plan.clients);
    for (uint32_t r = 0; r < plan.clients; r++) {
        const Files f = files_of(plan.dir, r);
        at[r].resize(kConvs);
        device_keys *keys = devkeys_new();
        // A member whose keys or store do not open leaves an empty list. That makes one error here
        // and no further ones below, since an empty list has nothing in common with another.
        if (!keys || devkeys_load(f.key.c_str(), kPassword, keys) != 0) {
            fail(std::string("the keys of ") + kRoles[r] + " do not open");
            devkeys_free(keys);
            continue;
        }
        ms_store *s = ms_open(f.store.c_str(), keys);
        if (!s) {
            fail(std::string("the store of ") + kRoles[r] + " does not open");
            devkeys_free(keys);
            continue;
        }
        for (uint32_t k = 0; k < kConvs; k++) {
            if (!member_of(r, k)) continue;
            struct Ctx {
                std::vector<Held> *out;
                uint32_t clients;
                bool archived;
            } ctx{&at[r][k], plan.clients, true};
            // Used twice: as the archive's callback, and called directly for the window. It
            // captures nothing, so that it converts to the plain function pointer the archive
            // wants; what it needs comes through ctx.
            auto keep = [](void *user, const ms_msg_view *v) {
                Ctx *x = (Ctx *)user;
                Held h;
                if (!parse_text(v->text, (size_t)v->text_len, x->clients, &h.role, &h.k, &h.n)) return;
                h.sender = hex(v->sender.b, 16);
                h.device = hex(v->sender_device, 32);
                h.id = v->msg_id;
                h.state = v->state;
                h.archived = x->archived;
                x->out->push_back(h);
            };
            (void)ms_archive_foreach(s, convs[k], keep, &ctx);
            // The archive went first, so its texts stand before the window's in the list, and the
            // order checks below see the conversation as one sequence.
            ctx.archived = false;
            ms_msg_view *v = (ms_msg_view *)malloc(sizeof(ms_msg_view));
            for (uint32_t i = 0; v && i < ms_conv_msg_count(s, convs[k]); i++)
                if (ms_msg_at(s, convs[k], i, v) == 0) keep(&ctx, v);
            free(v);
        }
        // The store was opened with keys, so it is closed before they are freed.
        ms_close(s);
        devkeys_free(keys);
    }
    /* Every text typed reached every member: as they reported it while the
     * run went (a store keeps only the newest of a long conversation). */
    const uint32_t cl = plan.clients;
    for (uint32_t k = 0; k < kConvs; k++)
        for (uint32_t s = 0; s < cl; s++) {
            if (!streams(s, k)) continue;
            const uint32_t typed = tally.typed[(size_t)k * cl + s];
            if (typed < plan.per_stream)
                fail(std::string(1, kRoles[s]) + " typed " + std::to_string(typed) + " of its texts to conv " +
                     std::to_string(k));
            for (uint32_t r = 0; r < cl; r++) {
                if (!member_of(r, k)) continue;
                const std::vector<uint8_t> &bits = tally.stored[((size_t)r * kConvs + k) * cl + s];
                uint32_t missing = 0, first = 0;
                // Only texts that were typed can be missed; a stream that stopped short has its
                // own error above. With 10 typed and 4 and 7 absent, missing is 2 and first is 4.
                for (uint32_t n = 1; n <= typed && n <= plan.per_stream; n++)
                    if (!bits[n] && missing++ == 0) first = n;
                if (missing)
                    fail(std::to_string(missing) + " texts " + kRoles[s] + " typed to conv " + std::to_string(k) +
                         " never reached " + (r == s ? "its own store" : std::string("the store of ") + kRoles[r]) +
                         " (the first: " + std::to_string(first) + ")");
            }
            const uint32_t accepted = tally.accepted_n[(size_t)k * cl + s];
            if (accepted < typed)
                fail(std::to_string(typed - accepted) + " texts " + kRoles[s] + " typed to conv " + std::to_string(k) +
                     " were never accepted by the server as its store says");
        }
    /* What the stores hold at the end: each name and each text once, the
     * own copies in the window accepted, each sender's texts in the order
     * typed, and the texts two members both hold in one order. */
    for (uint32_t k = 0; k < kConvs; k++) {
        std::vector<std::string> order_of_first;
        // UINT32_MAX stands for "no member seen yet". The first member's order becomes the one the
        // others are compared with.
        uint32_t first = UINT32_MAX;
        for (uint32_t r = 0; r < cl; r++) {
            if (!member_of(r, k)) continue;
            const std::string where = std::string(" at ") + kRoles[r] + " in conv " + std::to_string(k);
            // A message id alone is no name: two devices may use the same one, so sender and
            // device belong to the key.
            std::set<std::tuple<std::string, std::string, uint64_t>> names;
            std::set<std::string> texts;
            std::vector<uint32_t> last(cl, 0), out_of_order(cl, 0);
            uint32_t twice = 0, not_accepted = 0;
            std::vector<std::string> order;
            for (const Held &h : at[r][k]) {
                if (h.k != k || h.n > plan.per_stream) {
                    fail("a text of another conversation or past the end" + where);
                    continue;
                }
                const std::string text = text_of(h.role, h.k, h.n);
                if (!names.insert({h.sender, h.device, h.id}).second)
                    fail("message id " + std::to_string(h.id) + " stored twice" + where);
                if (!texts.insert(text).second) twice++;
                // Each text below the highest number before it counts: 1, 2, 5, 3, 4 gives two, as
                // the highest stays at 5. Gaps are not counted here.
                if (h.n < last[h.role]) out_of_order[h.role]++;
                last[h.role] = std::max(last[h.role], h.n);
                /* the archive keeps no delivery state */
                if (h.role == r && !h.archived && h.state != MS_STATE_ACCEPTED) not_accepted++;
                order.push_back(text);
            }
            if (twice) fail(std::to_string(twice) + " texts held twice" + where);
            for (uint32_t s = 0; s < cl; s++)
                if (out_of_order[s])
                    fail(std::to_string(out_of_order[s]) + " texts of " + kRoles[s] + " out of the order typed" +
                         where);
            if (not_accepted)
                fail(std::to_string(not_accepted) +
                     " own texts not accepted by the server (sending, sent, not confirmed or refused)" + where);
            if (first == UINT32_MAX) {
                first = r;
                order_of_first = order;
                continue;
            }
            /* the texts both hold, in each one's order */
            const std::set<std::string> theirs(order_of_first.begin(), order_of_first.end());
            // Two stores may reach back to different points, so only shared texts are compared. If
            // one holds x, y, z and the other y, z, w, both lists become y, z and agree; z before
            // y in one of them would be an error.
            std::vector<std::string> a, b;
            for (const std::string &t : order_of_first)
                if (texts.count(t)) a.push_back(t);
            for (const std::string &t : order)
                if (theirs.count(t)) b.push_back(t);
            if (a != b) {
                size_t i = 0;
                while (i < a.size() && i < b.size() && a[i] == b[i])
                    i++;
                fail(std::string("the order differs between ") + kRoles[first] + " and " + kRoles[r] + " in conv " +
                     std::to_string(k) + " at common text " + std::to_string(i) + " of " + std::to_string(a.size()) +
                     " (" + (i < a.size() ? a[i] : "end") + " / " + (i < b.size() ? b[i] : "end") + ")");
            }
        }
    }
}

// Carries out the plan: server, set-up, clients, the go, then a loop that reads progress and
// injects the faults, and at last the checks and figures. Once ok is false the later steps are
// skipped, but the clients and the server are still stopped.
Result Run::go() {
    kids.assign(plan.clients, Child());
    tally.stored.assign((size_t)plan.clients * kConvs * plan.clients, std::vector<uint8_t>(plan.per_stream + 1, 0));
    tally.stored_n.assign((size_t)plan.clients * kConvs * plan.clients, 0);
    tally.accepted.assign((size_t)kConvs * plan.clients, std::vector<uint8_t>(plan.per_stream + 1, 0));
    tally.accepted_n.assign((size_t)kConvs * plan.clients, 0);
    tally.typed.assign((size_t)kConvs * plan.clients, 0);
    const std::string self = self_exe();
    // The test server is expected beside this program: /a/b/soak gives /a/b/kestrune-testserver.
    exe = self.substr(0, self.rfind('/') + 1) + "kestrune-testserver";
    server_dir = plan.dir + "/server";
    if (plan.clients < 2 || plan.clients > 3 || plan.per_stream == 0 || plan.dir.empty()) {
        fail("a plan of 2 or 3 clients, texts and a directory");
        return result;
    }
    signal(SIGPIPE, SIG_IGN);
    low_cost();
    if (mkdir(server_dir.c_str(), 0700) != 0 || !start_server()) {
        fail("the server process did not start (" + exe + ")");
        return result;
    }
    // The ids are made here, ahead of set_up, because the client processes later get the same two
    // through their environment.
    crypto_random_bytes(convs[kGroup], 16);
    crypto_random_bytes(convs[kDirect], 16);
    bool ok = set_up();
    for (uint32_t r = 0; r < plan.clients && ok; r++)
        if (!spawn_child(r)) {
            fail(std::string("client ") + kRoles[r] + " did not start");
            ok = false;
        }
    // Counts the streams that exist: five for three clients. With 1000 texts in each, total is
    // 5000, and the faults' shares refer to that number.
    uint64_t streams_n = 0;
    for (uint32_t r = 0; r < plan.clients; r++)
        for (uint32_t k = 0; k < kConvs; k++)
            streams_n += streams(r, k);
    const uint64_t total = streams_n * plan.per_stream;
    result.texts = total;
    /* every client signed in, then they all stream at once */
    ok = ok && eventually(
                   [&] {
                       read_progress();
                       for (const Child &k : kids)
                           if (!k.ready) return false;
                       return true;
                   },
                   120);
    // Making the file is the signal to all clients at once. It is left in place, so a client
    // started again later finds it and does not wait.
    const std::string go = plan.dir + "/go";
    const int go_fd = ok ? open(go.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (go_fd >= 0) close(go_fd);
    if (ok && go_fd < 0) fail("the go file could not be made");
    if (!ok && result.errors.empty()) fail("the clients did not all sign in (see their logs)");
    ok = ok && go_fd >= 0;
    // Time counts from the go, so set-up and signing in do not lower the rate.
    t0 = Clock::now();
    std::vector<std::pair<double, uint64_t>> timeline; /* moved() as it moved */
    std::vector<std::pair<double, std::string>> injected;
    size_t next_fault = 0;
    uint64_t last_progress = 0, last_moved = 0;
    bool hung = false;
    auto last_move = Clock::now();
    while (ok) {
        // Built anew on each pass, since a restarted client has a new pipe. The poll returns as
        // soon as a client writes, or after 5 ms, so the checks below also run when all are quiet.
        std::vector<pollfd> fds;
        for (Child &k : kids)
            if (k.fd >= 0) fds.push_back({k.fd, POLLIN, 0});
        (void)poll(fds.data(), fds.size(), 5);
        read_progress();
        const auto now = Clock::now();
        const uint64_t p = progress(), m = moved();
        last_progress = std::max(p, last_progress);
        // A point is added when texts were accepted or stored, but it carries the accepted count
        // only. So deliveries end a quiet time as well, while the rate is taken from acceptances.
        // The first pass adds a point in any case.
        if (m > last_moved || timeline.empty()) {
            timeline.emplace_back(since(t0, now), p);
            last_moved = std::max(m, last_moved);
            last_move = now;
        }
        if (done()) break;
        for (uint32_t r = 0; r < plan.clients; r++) {
            int st = 0;
            // Clients run until they are told to stop, so an end here is an error even with exit
            // code 0. Setting pid to 0 keeps stop_child from signalling a process that is already
            // reaped.
            if (kids[r].pid && waitpid(kids[r].pid, &st, WNOHANG) == kids[r].pid) {
                kids[r].pid = 0;
                fail(std::string("client ") + kRoles[r] + " ended on its own (see its log)");
                ok = false;
            }
        }
        // hung is kept apart from ok: after a standstill the stores are still checked, and that
        // names the texts that are missing, while after a lost client or server they are not
        // opened.
        if (ok && since(last_move, now) > plan.hang_guard_s) {
            fail("no progress for " + std::to_string(plan.hang_guard_s) + " s at " + std::to_string(last_progress) +
                 " of " + std::to_string(total) + " texts accepted:\n" + progress_dump());
            hung = true;
            break;
        }
        // A share of 0.33 of 5000 texts is due at 1650 accepted. The faults are taken in list
        // order, one in a pass, so a later one waits for those before it.
        if (!ok || next_fault >= plan.faults.size() || p < plan.faults[next_fault].at * (double)total) continue;
        const Fault &f = plan.faults[next_fault++];
        /* The kill is meant to come while texts stream both ways: one
         * that finds a client whose texts all went out tested less than it
         * claims (one client fell behind its peer for good). */
        const std::string done = f.kind == FAULT_CLIENT_KILL ? done_sending() : std::string();
        if (!done.empty()) fail("the kill came when every text of " + done + " had gone out:\n" + progress_dump());
        std::string what;
        if (f.kind == FAULT_SERVER_RESTART) {
            what = "server restart";
            stop_server();
            if (!start_server()) {
                fail("the server did not start again");
                ok = false;
            }
        } else {
            what = std::string("SIGKILL of ") + kRoles[0];
            stop_child(0, SIGKILL);
            if (!spawn_child(0)) {
                fail("client a did not start again");
                ok = false;
            }
        }
        // The time is taken after the restart, so the quiet times below begin when the new process
        // is up. at_share uses the count from before the fault.
        injected.emplace_back(since(t0, Clock::now()), what);
        FaultFigures ff;
        ff.what = what;
        ff.at_share = (double)p / (double)total;
        result.faults.push_back(ff);
    }
    result.seconds = since(t0, Clock::now());
    // The clients stop first, while the server still runs, so its exit code covers their sign-off
    // too.
    for (uint32_t r = 0; r < plan.clients; r++)
        stop_child(r, SIGTERM);
    stop_server();
    if (ok || hung) check_stores();
    /* the figures: the rate before the first fault, and each fault's quiet times */
    if (!injected.empty()) {
        uint64_t before = 0;
        // Leaves before at the accepted count of the last point up to the first fault: 1650 texts
        // after 11 s give 150 a second.
        for (const auto &tp : timeline)
            if (tp.first <= injected[0].first) before = tp.second;
        result.rate_before_fault = injected[0].first > 0 ? (double)before / injected[0].first : 0;
    } else {
        result.rate_before_fault = result.seconds > 0 ? (double)total / result.seconds : 0;
    }
    // injected and result.faults are filled in the same step, so index i is the same fault in
    // both. A fault's span runs to the next fault or to the end of the run.
    for (size_t i = 0; i < injected.size(); i++) {
        const double from = injected[i].first;
        const double to = i + 1 < injected.size() ? injected[i + 1].first : result.seconds;
        // For a span from 10 to 15 s with points at 10.5, 11 and 14, resumed is 0.5 and longest is
        // 3. The stretch from the last point to the end counts too; with no point at all, both
        // figures are the whole span.
        double prev = from, longest = 0, resumed = -1;
        for (const auto &tp : timeline) {
            if (tp.first <= from) continue;
            if (tp.first > to) break;
            if (resumed < 0) resumed = tp.first - from;
            longest = std::max(longest, tp.first - prev);
            prev = tp.first;
        }
        longest = std::max(longest, to - prev);
        result.faults[i].resumed_s = resumed < 0 ? to - from : resumed;
        result.faults[i].longest_s = longest;
    }
    return result;
}

}  // namespace

// The shares rise from one to the next, as the run takes the faults in this order.
std::vector<Fault> default_faults() {
    return {{FAULT_SERVER_RESTART, 0.33}, {FAULT_CLIENT_KILL, 0.60}, {FAULT_SERVER_RESTART, 0.80}};
}

Result run(const Plan &plan) {
    Run r(plan);
    return r.go();
}

// -1 tells the caller that this is not a client process and its own work may go on; any other
// value is the client's exit code. It has to come before that work, as a client starts as the same
// program.
int child_main_if_asked() {
    if (!getenv("KESTRUNE_SOAK_ROLE")) return -1;
    return child_run();
}

}  // namespace soak
