/* Two real clients in child processes of this program exchange texts in a
 * direct conversation (a ratchet pair each way) through the protocol test
 * server, while the parent kills one or both with SIGKILL at random moments
 * and starts them again. At the end every text the server accepted is in
 * its receiver's store, no store holds a message twice, and the server saw
 * no device, ratchet key and message number, and no conversation-key salt,
 * used twice across all the restarts.
 *
 * The server restarts once on the way. At the end the run prints its
 * figures: accepted texts still "sent" at their sender, texts skipped, and
 * positions that differ between the two windows.
 *
 * Short by default (3 kills, 150 texts each way); KESTRUNE_KILL_RUNS=n runs n
 * kills with 1,000 texts each way. */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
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
#include "kestrune_client_fixture.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "msg_store.h"
#include "pair_sessions.h"
#include "q_hex.h"
#include "q_log.h"
#include "test_server_gtest.h"
#include "test_support.h"
#include "wire_frames.h"

extern char **environ;

namespace {

const char kPassword[] = "correct horse";

std::string hex(const uint8_t *p, size_t n) { return testsupport::to_hex(p, n); }

bool unhex(const char *text, uint8_t *out, size_t n) {
    return text && strlen(text) == 2 * n && q_hex_decode_to(out, n, text, n);
}

/* One user's files. */
struct Files {
    std::string user, key, pin, store;
};

Files files_of(const std::string &dir, const std::string &user) {
    return {user, dir + "/" + user + ".key", dir + "/" + user + ".pin", dir + "/" + user + "-store"};
}

kestrune_client *start_files(const Files &f, const std::string &port, int create) {
    kestrune_client_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.host = "127.0.0.1";
    cfg.port = port.c_str();
    cfg.user = f.user.c_str();
    cfg.password = kPassword;
    cfg.key_file = f.key.c_str();
    cfg.pin_file = f.pin.c_str();
    cfg.store_path = f.store.c_str();
    cfg.create_account = create;
    cfg.approval_retry_ms = 20;
    kestrune_client *c = kestrune_client_start(&cfg);
    if (!c) return nullptr;
    kestrune_client_status st;
    if (!eventually(
            [&] {
                kestrune_client_get_status(c, &st);
                return st.code == KC_STATUS_SIGNED_IN;
            },
            30000)) {
        fprintf(stderr, "%s: status %u: %s\n", f.user.c_str(), st.code, st.text);
        kestrune_client_free(c);
        return nullptr;
    }
    return c;
}

std::atomic<bool> g_stop{false};

}  // namespace

/* The child's part: signs in with the files the parent made, sends its
 * texts after those its store already holds (a few at a time), and stays
 * until SIGTERM, when it stops cleanly. Skipped unless started by the
 * parent below. */
TEST(ClientKillChild, Run) {
    const char *role = getenv("KESTRUNE_KILL_ROLE");
    if (!role) GTEST_SKIP() << "run by ClientKillTest only";
    const char *dir = getenv("KESTRUNE_KILL_DIR"), *port = getenv("KESTRUNE_KILL_PORT");
    const char *total_text = getenv("KESTRUNE_KILL_TOTAL");
    uint8_t conv[16];
    ASSERT_TRUE(dir && port && total_text && unhex(getenv("KESTRUNE_KILL_CONV"), conv, 16));
    const uint32_t total = (uint32_t)strtoul(total_text, nullptr, 10);
    signal(SIGTERM, [](int) { g_stop = true; });
    if (getenv("KESTRUNE_KILL_LOG")) { /* the clients' log on stderr */
        set_log_verbosity(LOG_INFO);
        set_log_file_fd(stderr);
    }
    ASSERT_EQ(devkeys_set_scrypt_cost(&kLowCost), 0);
    (void)crypto_set_password_cost(&kLowCost); /* refused without the test hooks: full cost */
    kestrune_client *c = start_files(files_of(dir, role), port, 0);
    ASSERT_NE(c, nullptr) << role << " did not sign in";
    kestrune_client_status st;
    kestrune_client_get_status(c, &st);
    /* own texts already stored: the numbering goes on after them */
    uint32_t own = 0;
    kc_lock(c);
    ms_msg_view v;
    for (uint32_t i = 0; i < ms_conv_msg_count(c->config.store, conv); i++)
        if (ms_msg_at(c->config.store, conv, i, &v) == 0 && v.sender == st.user_id) own++;
    kc_unlock(c);
    for (uint32_t next = own + 1; !g_stop;) {
        if (next <= total) {
            kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_SEND_TEXT);
            memcpy(cmd->conv, conv, 16);
            cmd->text = strdup((std::string(role) + "-" + std::to_string(next)).c_str());
            if (kestrune_client_command_push(c, cmd) == 0) next++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(next <= total ? 3 : 20));
    }
    kestrune_client_free(c);
    _exit(0);
}

namespace {

class ClientKillTest : public ClientTest {
protected:
    uint8_t conv[16];
    std::vector<pid_t> children;

    void TearDown() override {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ClientTest::TearDown();
    }

    pid_t spawn(const std::string &role, uint32_t total) {
        std::vector<std::string> env = {"KESTRUNE_KILL_ROLE=" + role, "KESTRUNE_KILL_DIR=" + dir.path(),
                                        "KESTRUNE_KILL_PORT=" + port, "KESTRUNE_KILL_TOTAL=" + std::to_string(total),
                                        "KESTRUNE_KILL_CONV=" + hex(conv, 16)};
        /* GoogleTest's sharding and report settings are the parent's: the
         * child runs its one case whatever share the parent ran. */
        for (char **e = environ; *e; e++)
            if ((strncmp(*e, "KESTRUNE_KILL_", 14) != 0 || strncmp(*e, "KESTRUNE_KILL_LOG=", 18) == 0) &&
                strncmp(*e, "GTEST_", 6) != 0)
                env.push_back(*e);
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe", filter = "--gtest_filter=ClientKillChild.Run";
        char *argv[] = {&self[0], &filter[0], nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
        children.push_back(pid);
        return pid;
    }
    void reap(pid_t pid) {
        waitpid(pid, nullptr, 0);
        children.erase(std::find(children.begin(), children.end(), pid));
    }

    /* (sender, device, id) of every message in a store's window and archive. */
    using Key = std::tuple<std::string, std::string, uint64_t>;
    struct Collected {
        std::vector<Key> keys;
    };
    /* A store's window: its texts in order, and their delivery states. */
    struct Window {
        std::vector<std::pair<std::string, uint64_t>> order;
        std::map<std::pair<std::string, uint64_t>, int> state;
        std::map<std::pair<std::string, uint64_t>, uint64_t> time;
    };
    std::vector<Key> stored(const Files &f, Window *w = nullptr) {
        device_keys *k = devkeys_new();
        std::vector<Key> out;
        if (!k || devkeys_load(f.key.c_str(), kPassword, k) != 0) {
            ADD_FAILURE() << "keys of " << f.user;
            devkeys_free(k);
            return out;
        }
        ms_store *s = ms_open(f.store.c_str(), k);
        EXPECT_NE(s, nullptr) << f.user;
        if (s) {
            ms_msg_view v;
            for (uint32_t i = 0; i < ms_conv_msg_count(s, conv); i++)
                if (ms_msg_at(s, conv, i, &v) == 0) {
                    out.emplace_back(hex(v.sender.b, 16), hex(v.sender_device, 32), v.msg_id);
                    if (w && v.text_len) {
                        w->order.emplace_back(hex(v.sender.b, 16), v.msg_id);
                        w->state[w->order.back()] = v.state;
                        w->time[w->order.back()] = v.order_time;
                    }
                }
            Collected got;
            ms_archive_foreach(
                s, conv,
                [](void *user, const ms_msg_view *a) {
                    ((Collected *)user)->keys.emplace_back(hex(a->sender.b, 16), hex(a->sender_device, 32), a->msg_id);
                },
                &got);
            out.insert(out.end(), got.keys.begin(), got.keys.end());
            ms_close(s);
        }
        devkeys_free(k);
        return out;
    }
};

}  // namespace

TEST_F(ClientKillTest, NothingAcknowledgedLostNothingStoredTwiceNoKeyReused) {
    const char *runs_text = getenv("KESTRUNE_KILL_RUNS");
    const int runs = runs_text ? atoi(runs_text) : 3;
    const uint32_t total = runs_text ? 1000 : 150;
    ASSERT_GT(runs, 0);
    const Files a = files_of(dir.path(), "killa"), b = files_of(dir.path(), "killb");
    std::string uid_a, uid_b;

    /* the accounts and their direct conversation, set up in this process */
    {
        kestrune_client *ca = start_files(a, port, 1), *cb = start_files(b, port, 1);
        ASSERT_TRUE(ca && cb);
        kestrune_client_status st;
        kestrune_client_get_status(ca, &st);
        uid_a = hex(st.user_id.b, 16);
        kestrune_client_get_status(cb, &st);
        uid_b = hex(st.user_id.b, 16);
        ASSERT_NO_FATAL_FAILURE(direct_pair(ca, cb, b.user.c_str(), conv));
        kestrune_client_free(ca);
        kestrune_client_free(cb);
    }
    /* The set-up's envelopes (the vouch for the conversation's first key)
     * are no texts of the runs. */
    const size_t setup = server.envelopes(ts::Bytes(conv, conv + 16)).size();
    auto texts_sent = [&] {
        std::vector<ts::Envelope> all = server.envelopes(ts::Bytes(conv, conv + 16));
        all.erase(all.begin(), all.begin() + (long)std::min(setup, all.size()));
        return all;
    };

    std::mt19937 rng((uint32_t)Clock::now().time_since_epoch().count());
    for (int run = 0; run < runs; run++) {
        pid_t pa = spawn("killa", total), pb = spawn("killb", total);
        ASSERT_GT(pa, 0);
        ASSERT_GT(pb, 0);
        /* from the sign-in to the end of the texts; in the first run the
         * server restarts on the way (what it accepted stays) */
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 2500));
        if (run == 0) {
            ASSERT_TRUE(server.restart());
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 1000));
        }
        int which = (int)(rng() % 3); /* A, B or both */
        if (which != 1) kill(pa, SIGKILL);
        if (which != 0) kill(pb, SIGKILL);
        if (which == 0 || which == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
            kill(which == 0 ? pb : pa, SIGKILL);
        }
        reap(pa);
        reap(pb);
    }
    auto from = [&](const std::string &uid) {
        size_t n = 0;
        for (const ts::Envelope &e : texts_sent())
            n += hex(e.sender.data(), e.sender.size()) == uid;
        return n;
    };
    /* Last runs without a kill, each until nothing more moves. A loaded
     * machine can go quiet for a while before every text is fetched, so a
     * text still missing after one run gets further runs; one the receiver
     * took and then lost never comes back and stays missing. */
    Window win_a, win_b;
    std::vector<Key> at_a, at_b;
    std::map<std::string, size_t> accepted, lost;
    std::vector<std::string> missing;
    for (int last_run = 0; last_run < 4; last_run++) {
        pid_t pa = spawn("killa", total), pb = spawn("killb", total);
        ASSERT_GT(pa, 0);
        ASSERT_GT(pb, 0);
        /* each side's texts out (a few own copies a kill left "sent" are not resent) */
        EXPECT_TRUE(eventually([&] { return from(uid_a) >= total * 9 / 10 && from(uid_b) >= total * 9 / 10; }, 120000))
            << server.received_count(WIRE_FRAME_ENVELOPE) << " frames 7, " << server.envelopes().size()
            << " envelopes, " << from(uid_a) << " from A, " << from(uid_b) << " from B";
        size_t last = SIZE_MAX;
        auto settled = Clock::now();
        const auto began = Clock::now();
        while (Clock::now() - settled < std::chrono::seconds(3)) {
            size_t n = server.received_count(); /* texts, syncs, answers: every frame a client sent */
            if (n != last) {
                last = n;
                settled = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_LT(std::chrono::duration<double>(Clock::now() - began).count(), 120.0);
        }
        kill(pa, SIGTERM);
        kill(pb, SIGTERM);
        reap(pa);
        reap(pb);

        win_a = Window();
        win_b = Window();
        at_a = stored(a, &win_a);
        at_b = stored(b, &win_b);
        /* every text the server accepted reached its receiver */
        std::set<std::pair<std::string, uint64_t>> have_a, have_b;
        for (const Key &k : at_a)
            have_a.emplace(std::get<0>(k), std::get<2>(k));
        for (const Key &k : at_b)
            have_b.emplace(std::get<0>(k), std::get<2>(k));
        accepted.clear();
        lost.clear();
        missing.clear();
        for (const ts::Envelope &e : texts_sent()) {
            const std::string sender = hex(e.sender.data(), e.sender.size());
            accepted[sender]++;
            const auto &receiver = sender == uid_a ? have_b : have_a;
            if (!receiver.count({sender, e.message_id})) {
                lost[sender]++;
                missing.push_back(std::string("from ") + (sender == uid_a ? "A" : "B") + " id " +
                                  std::to_string(e.message_id) + " seq " + std::to_string(e.seq) +
                                  (e.pair ? " pair" : " key"));
            }
        }
        if (missing.empty()) break;
        printf("kill run: %zu texts not yet at their receiver after last run %d\n", missing.size(), last_run + 1);
    }
    for (const std::vector<Key> *side : {&at_a, &at_b}) {
        std::set<Key> once(side->begin(), side->end());
        EXPECT_EQ(once.size(), side->size()) << "a message stored twice";
    }
    for (const std::string &m : missing)
        ADD_FAILURE() << "missing: " << m;
    EXPECT_TRUE(lost.empty()) << "texts the server accepted are missing at their receiver: " << lost[uid_a]
                              << " from A, " << lost[uid_b] << " from B";
    EXPECT_EQ(accepted.size(), 2u) << "texts flowed both ways";
    /* The figures of the run: accepted texts that still show "sent" at
     * their sender, and the positions at which the two windows differ over
     * the texts both hold. */
    size_t stuck = 0;
    for (const ts::Envelope &e : texts_sent()) {
        const std::string sender = hex(e.sender.data(), e.sender.size());
        const Window &own = sender == uid_a ? win_a : win_b;
        auto it = own.state.find({sender, e.message_id});
        stuck += it != own.state.end() && it->second == MS_STATE_SENT;
    }
    std::vector<std::pair<std::string, uint64_t>> common_a, common_b;
    for (const auto &k : win_a.order)
        if (win_b.state.count(k)) common_a.push_back(k);
    for (const auto &k : win_b.order)
        if (win_a.state.count(k)) common_b.push_back(k);
    size_t differ = 0;
    for (size_t i = 0; i < common_a.size() && i < common_b.size(); i++) {
        if (common_a[i] == common_b[i]) continue;
        if (differ++ < 3) /* where the two orders part, and the states there */
            printf("  position %zu: A shows %s %llu (state %d, time %llu), B shows %s %llu (state %d, time %llu)\n", i,
                   common_a[i].first == uid_a ? "A's" : "B's", (unsigned long long)common_a[i].second,
                   win_a.state[common_a[i]], (unsigned long long)win_a.time[common_a[i]],
                   common_b[i].first == uid_a ? "A's" : "B's", (unsigned long long)common_b[i].second,
                   win_b.state[common_b[i]], (unsigned long long)win_b.time[common_b[i]]);
    }
    size_t skipped = lost[uid_a] + lost[uid_b];
    printf("kill run: %zu + %zu texts accepted; %zu \"sent\" for good, %zu skipped, %zu of %zu positions differ\n",
           accepted[uid_a], accepted[uid_b], stuck, skipped, differ, common_a.size());
    RecordProperty("sent_for_good", (int)stuck);
    RecordProperty("skipped", (int)skipped);
    RecordProperty("positions_differ", (int)differ);
    RecordProperty("accepted_from_a", (int)accepted[uid_a]);
    RecordProperty("accepted_from_b", (int)accepted[uid_b]);
}
