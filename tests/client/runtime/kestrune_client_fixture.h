/* Real clients on the protocol test server for the client tests: start,
 * sign-in, commands and reading the record under its mutex. */
#pragma once

#include "account_keys.h"
#include "client_round_trip.h"
#include "kestrune_client.h"
#include "kestrune_client_api.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_member_entry.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "kestrune_client_internal.h"
#include "msg_conv.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "pair_sessions.h"
#include "recovery_text.h"
#include "shifted_clock.h"
#include "test_server_gtest.h"
#include "test_support.h"
#include "wire_tags.h"

using namespace ts;
using testsupport::TempDir;

namespace {

const crypto_scrypt_params kLowCost = {16384, 1, 1};
const crypto_scrypt_params kRealCost = {32768, 8, 1};

using Clock = std::chrono::steady_clock;

[[maybe_unused]] double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

/* Until pred holds (true), polling, or the hang guard passes (false). */
[[maybe_unused]] bool eventually(const std::function<bool()> &pred, int timeout_ms = 60000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

using testsupport::ShiftedClock;

/* Commands seen by the dispatcher, in order. */
struct Seen {
    std::vector<uint32_t> kinds;
    std::vector<uint64_t> values;
    static void hook(const kestrune_client_cmd *cmd, void *user) {
        Seen *s = (Seen *)user;
        s->kinds.push_back(cmd->kind);
        s->values.push_back(cmd->value);
    }
};

class ClientTest : public ServerTest {
protected:
    TempDir dir;
    std::string port;
    std::vector<kestrune_client *> clients;

    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_EQ(devkeys_set_scrypt_cost(&kLowCost), 0);
        (void)crypto_set_password_cost(&kLowCost); /* refused without the test hooks: full cost */
        port = std::to_string(server.port());
    }
    void TearDown() override {
        for (kestrune_client *c : clients)
            kestrune_client_free(c);
        kc_set_dispatch_hook(nullptr, nullptr);
        devkeys_set_scrypt_cost(&kRealCost);
        (void)crypto_set_password_cost(&kRealCost);
        ServerTest::TearDown();
    }
    /* Paths of one user's files, kept alive for the configuration. */
    struct Paths {
        std::string key, pin, store;
    };
    std::vector<std::unique_ptr<Paths>> paths;
    kestrune_client_config config(const char *user, int create = 1, const char *port_text = nullptr) {
        paths.push_back(std::make_unique<Paths>());
        Paths &p = *paths.back();
        p.key = dir.file(std::string(user) + ".key");
        p.pin = dir.file(std::string(user) + ".pin");
        p.store = dir.file(std::string(user) + "-store");
        kestrune_client_config cfg;
        memset(&cfg, 0, sizeof(cfg));
        cfg.host = "127.0.0.1";
        cfg.port = port_text ? port_text : port.c_str();
        cfg.user = user;
        cfg.password = "correct horse";
        cfg.key_file = p.key.c_str();
        cfg.pin_file = p.pin.c_str();
        cfg.store_path = p.store.c_str();
        cfg.create_account = create;
        cfg.approval_retry_ms = 20; /* the wait after a registration */
        return cfg;
    }
    /* Texts a configuration points at, kept alive with the test. */
    std::vector<std::unique_ptr<std::string>> kept;
    const char *keep(const std::string &text) {
        kept.push_back(std::make_unique<std::string>(text));
        return kept.back()->c_str();
    }
    /* One device of a user: its files named after the device, and a quick
     * reconnect. */
    kestrune_client_config device_config(const std::string &user, const std::string &device, int create) {
        kestrune_client_config cfg = config(keep(device), create);
        cfg.user = keep(user);
        cfg.reconnect_base_ms = 100;
        cfg.reconnect_max_ms = 800;
        return cfg;
    }
    kestrune_client *start(const kestrune_client_config &cfg) {
        kestrune_client *c = kestrune_client_start(&cfg);
        if (c) clients.push_back(c);
        return c;
    }
    void free_client(kestrune_client *c) {
        clients.erase(std::find(clients.begin(), clients.end(), c));
        kestrune_client_free(c);
    }
    /* The client ends as a kill at this moment would end it: its store as
     * it is on disk now (taken under the mutex, between two commits), no
     * end of the connection settled in it, and what the server had not read
     * gone with the connection. name is the one its files were made under
     * (the user, or the device). */
    void kill_client(kestrune_client *c, const std::string &name) {
        const std::string store = dir.file(name + "-store"), kept = store + ".at-kill";
        std::error_code copied;
        kc_lock_store_write(c);
        std::filesystem::copy(store, kept, std::filesystem::copy_options::recursive, copied);
        kc_unlock(c);
        EXPECT_FALSE(copied) << copied.message();
        server.drop(Target::user_name(c->config.user), true);
        free_client(c);
        std::filesystem::remove_all(store);
        std::filesystem::rename(kept, store);
    }
    static kestrune_client_status status(kestrune_client *c) {
        kestrune_client_status st;
        kestrune_client_get_status(c, &st);
        return st;
    }
    /* The waits below poll with hang guards far above what a loaded
     * machine needs; a wait that ends early costs nothing. */
    static bool wait_status(kestrune_client *c, uint32_t code, int timeout_ms = 60000) {
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < end) {
            if (status(c).code == code) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    /* A round trip through the server (client_round_trip.h): every frame
     * the client sent before it handled there, every frame the server sent
     * before its answer read here. It takes no single-slot answer, so a
     * look-up or list of the test's own in flight keeps its answer. false
     * when no answer came within the hang guard. */
    static bool round_trip(kestrune_client *c, int timeout_ms = 60000) {
        return testsupport::server_round_trip(c, timeout_ms);
    }
    /* Round trips until the connection is quiet: two in a row in which the
     * server received nothing but their own marker. After the first of
     * them the client has read every answer to what it sent before; the
     * second shows that none of those answers made it send more. For a test
     * that counts the frames the server receives from here on. false when
     * it did not go quiet within the hang guard. */
    bool quiet(kestrune_client *c, int timeout_ms = 60000) {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        size_t before = server.received_count();
        for (int clean = 0; clean < 2;) {
            if (Clock::now() >= end || !round_trip(c, timeout_ms)) return false;
            const size_t after = server.received_count();
            clean = after == before + 1 ? clean + 1 : 0;
            before = after;
        }
        return true;
    }
    /* Until the worker is inside one of its waits (a timed wait or the
     * signed-in pass's poll): where a free has to wake it, not find it
     * between two steps. false when it did not get there within the hang
     * guard (also for a worker that ended). */
    static bool in_wait(kestrune_client *c, int timeout_ms = 60000) {
        return eventually(
            [&] {
                kc_lock_read(c);
                const bool waiting = c->waits.waiter_sleeping || c->waits.waiter_polling;
                kc_unlock(c);
                return waiting;
            },
            timeout_ms);
    }
    /* A client signed in to a new account. */
    kestrune_client *signed_in(const char *user) {
        kestrune_client *c = start(config(user));
        EXPECT_NE(c, nullptr);
        if (!c) return nullptr;
        EXPECT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN)) << status(c).text;
        return c;
    }
    /* A client whose worker ended at once (an e-mail action to a port where
     * nothing listens, one attempt): its record stays for the accessors. */
    kestrune_client *ended() {
        kestrune_client_config cfg = config("idle");
        cfg.email_action = KC_EMAIL_LOOKUP;
        cfg.port = "1";
        cfg.max_attempts = 1;
        kestrune_client *c = start(cfg);
        EXPECT_NE(c, nullptr);
        EXPECT_TRUE(wait_status(c, KC_STATUS_UNREACHABLE));
        return c;
    }
    static kestrune_client_cmd *command(uint32_t kind) { return kestrune_client_command_new(kind); }
    static kestrune_client_cmd *text_command(uint32_t kind, const uint8_t conv[16], const char *text) {
        kestrune_client_cmd *cmd = command(kind);
        memcpy(cmd->conv, conv, 16);
        cmd->text = strdup(text);
        return cmd;
    }
    static kestrune_member_entry member(const uint8_t uid[16], const device_keys *k) {
        kestrune_member_entry m;
        memset(&m, 0, sizeof(m));
        memcpy(m.user_id.b, uid, 16);
        memcpy(m.key, k->dh_pub, 32);
        m.device_count = 1;
        memcpy(m.devices[0][0], k->dh_pub, 32);
        memcpy(m.devices[0][1], k->sign_pub, 32);
        return m;
    }
    /* A direct chat started as the window starts one: a look-up by name,
     * the conversation with that one member, its local name and peer,
     * with announce our profile, and a first text "hello", which the other
     * side receives. */
    static void start_direct_chat(kestrune_client *from, kestrune_client *to, const char *name, uint8_t conv[16],
                                  bool announce, int timeout_ms) {
        ASSERT_EQ(kestrune_client_lookup_user_for_chat(from, name), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(eventually([&] { return kestrune_client_take_lookup_result(from, &rec) == 1; }, timeout_ms));
        ASSERT_EQ(rec.valid, 1);
        kestrune_member_entry m;
        kestrune_cs_lookup_to_member(&m, &rec);
        uint8_t key[32];
        ASSERT_EQ(crypto_random_bytes(conv, 16), 0);
        ASSERT_EQ(crypto_random_key(key), 0);
        ASSERT_EQ(kestrune_client_create_group(from, conv, key, &m, 1), 0);
        ASSERT_EQ(kestrune_client_set_conv_title_local(from, conv, name), 0);
        ASSERT_EQ(kestrune_client_set_dm_peer(from, conv, rec.user_id.b, rec.identity_key), 0);
        if (announce) {
            ASSERT_EQ(kestrune_client_announce_profile(from, conv), 0);
        }
        ASSERT_EQ(kestrune_client_send_text(from, conv, "hello"), 0);
        ASSERT_TRUE(eventually([&] { return kestrune_client_message_count(to, conv) >= 1; }, timeout_ms));
    }
    /* States of an ended client's record that no run reaches in a test's
     * time, set as the worker would set them, for the calls that read
     * them. Each takes the mutex. */
    /* The run stopped at a key file the password did not open: the choice
     * between the previous password and linking again is asked for. */
    static void stage_previous_password_asked(kestrune_client *c) {
        kc_lock(c);
        c->status.code = KC_STATUS_PREVIOUS_PASSWORD;
        c->signin.password_did_not_open = 1;
        kc_unlock(c);
    }
    /* The client counts as signed in, for the calls that refuse posts
     * otherwise: an ended client's posts then queue as a signed-in one's. */
    static void stage_signed_in(kestrune_client *c) {
        kc_lock(c);
        c->status.code = KC_STATUS_SIGNED_IN;
        kc_unlock(c);
    }
    /* The signed-in user's id, as the sign-in sets it. */
    static void stage_own_user_id(kestrune_client *c, const uint8_t id[16]) {
        kc_lock(c);
        c->status.user_id = user_id::from(id);
        kc_unlock(c);
    }
    /* An envelope of the conversation waited for a pair, as the session
     * notes one: the conversation is one to fetch the peer's keys for. */
    static void stage_waiting_for_pair(kestrune_client *c, const uint8_t conv[16]) {
        kc_lock(c);
        memcpy(c->conn.pairs.waiting[c->conn.pairs.waiting_next], conv, 16);
        c->conn.pairs.waiting_next = (uint8_t)((c->conn.pairs.waiting_next + 1) % CS_WAITING_RING);
        if (c->conn.pairs.waiting_count < CS_WAITING_RING) c->conn.pairs.waiting_count++;
        kc_unlock(c);
    }
    /* The next own-device sync of direct conversations is due now (the
     * five minutes a pass put between two have passed). */
    static void stage_self_sync_due(kestrune_client *c) {
        kc_lock(c);
        c->dm.self_sync_next_ms = 0;
        kc_unlock(c);
    }
    /* The interface's clock (typing notices and held-back look-ups are
     * timed by it) read from clock instead of the engine's wall clock. */
    static void stage_api_clock(kestrune_client *c, uint64_t (*clock)(void)) {
        kc_lock(c);
        c->api.clock_ms = clock;
        kc_unlock(c);
    }
    /* A change under the mutex as a job publishing its result makes one
     * (the directory's generation moves on), from the calling thread. */
    static void stage_job_result(kestrune_client *c) {
        kc_lock(c);
        c->jobs.directory_generation++;
        kc_unlock(c);
    }
    /* The last wake-up is taken, as the worker's next wait would take it. */
    static void consume_wake(kestrune_client *c) {
        kc_lock(c);
        c->conn.wake = 0;
        kc_unlock(c);
    }
    /* The server showed a key other than the pinned one, every byte fill. */
    static void stage_pending_server_key(kestrune_client *c, uint8_t fill) {
        kc_lock(c);
        memset(c->conn.pending_server_key, fill, 32);
        c->conn.server_key_pending = 1;
        kc_unlock(c);
    }
    /* The calling thread plays the worker (on), or no longer (off); the
     * mutex held or not. */
    static void play_worker(kestrune_client *c, bool on) {
        const bool was_held = kc_held(c);
        if (!was_held) kc_lock(c);
        c->waits.worker_id = pthread_self();
        c->waits.worker_id_set = on ? 1 : 0;
        if (!was_held) kc_unlock(c);
    }
    /* The worker's commit gate is open (a commit's write under way with
     * the mutex let go), or closed again. */
    static void stage_commit_gate(kestrune_client *c, bool open) {
        kc_lock(c);
        c->waits.store_syncing = open ? 1 : 0;
        kc_unlock(c);
    }
    /* The notification ring holds these previews, the oldest at slot head
     * (wrapping past the ring's end). Mutex held by the caller. */
    static void stage_notifications_locked(kestrune_client *c, uint32_t head,
                                           const std::vector<std::string> &previews) {
        c->rings.notifications_head = head;
        c->rings.notifications_count = (uint32_t)previews.size();
        for (size_t i = 0; i < previews.size(); i++)
            snprintf(c->rings.notifications[(head + i) % KC_NOTIFY_RING].preview, CS_PREVIEW_SIZE, "%s",
                     previews[i].c_str());
    }
    /* The receipt ring holds the first count of these, the oldest at slot
     * head (wrapping); the rest lie in the slots after them, outside it. */
    static void stage_receipts(kestrune_client *c, uint32_t head, uint32_t count,
                               const std::vector<kestrune_receipt> &receipts) {
        kc_lock(c);
        c->rings.receipts_head = head;
        c->rings.receipts_count = count;
        for (size_t i = 0; i < receipts.size(); i++)
            c->rings.receipts[(head + i) % KC_RECEIPT_RING] = receipts[i];
        kc_unlock(c);
    }
    /* a starts a direct conversation with b (b_name) in conv; both hold it
     * and its key, a its pair with b's device. */
    static void direct_pair(kestrune_client *a, kestrune_client *b, const char *b_name, uint8_t conv[16]) {
        /* b publishes its prekeys a moment after signing in: a record
         * without them makes no pair, so a asks until they are there. */
        kestrune_user_record rec;
        ASSERT_TRUE(eventually(
            [&] {
                if (kestrune_client_lookup_user_for_chat(a, b_name) != 0) return false;
                if (!eventually([&] { return kestrune_client_take_lookup_result(a, &rec) == 1; }, 10000)) return false;
                return rec.device_count > 0 && rec.devices[0].has_signed_prekey != 0;
            },
            30000));
        kestrune_member_entry entry;
        memset(&entry, 0, sizeof(entry));
        kestrune_cs_lookup_to_member(&entry, &rec);
        uint8_t key[32];
        ASSERT_EQ(crypto_random_bytes(conv, 16), 0);
        ASSERT_EQ(crypto_random_key(key), 0);
        ASSERT_EQ(kestrune_client_create_group(a, conv, key, &entry, 1), 0);
        auto keyed = [&](kestrune_client *c, bool pair) {
            uint8_t devs[2][32];
            kc_lock_store_write(c);
            const bool r = c->config.store && ms_conv_find(c->config.store, conv_id::from(conv)) &&
                           !ms_conv_lacks_key(c->config.store, conv) &&
                           (!pair || ms_list_ratchet_devices(c->config.store, conv, devs, 2) == 1);
            kc_unlock(c);
            return r;
        };
        /* as in every direct conversation, a key fetch that came too early
         * is tried again 5 s, then 10 s later */
        ASSERT_TRUE(eventually([&] { return keyed(a, true) && keyed(b, false); }));
    }
    /* Reads a field of the record under its mutex (or changes the store:
     * also after a commit the worker writes without the mutex). */
    template <typename F>
    static auto locked(kestrune_client *c, F f) {
        kc_lock_store_write(c);
        auto r = f();
        kc_unlock(c);
        return r;
    }
    /* The same under the mutex alone, which a commit in progress (store
     * changes held back) does not hold up. */
    template <typename F>
    static auto held(kestrune_client *c, F f) {
        kc_lock(c);
        auto r = f();
        kc_unlock(c);
        return r;
    }
};

/* Clients that are devices of named users: the devices of one user share
 * the account, each with a store and key file of its own. */
class ClientDevicesTest : public ClientTest {
protected:
    /* One device of a user, signed in. */
    kestrune_client *device(const std::string &user, const std::string &name, int create) {
        kestrune_client *c = start(device_config(user, name, create));
        EXPECT_NE(c, nullptr);
        if (c) {
            EXPECT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN, 20000)) << name << ": " << status(c).text;
        }
        return c;
    }
    /* The device's current key of the conversation (empty when none). */
    static Bytes key_of(kestrune_client *c, const uint8_t conv[16]) {
        uint8_t key[32];
        bool held = locked(c, [&] { return c->config.store && ms_conv_key(c->config.store, conv, key) == 1; });
        Bytes out = held ? bytes_of(key, 32) : Bytes();
        crypto_wipe(key, sizeof(key));
        return out;
    }
    /* The device's store holds the conversation. */
    static bool knows(kestrune_client *c, const uint8_t conv[16]) {
        return locked(c, [&] { return c->config.store && ms_conv_kind(c->config.store, conv) >= 0; });
    }
    /* The conversation is among the rows of the home list. */
    static bool listed(kestrune_client *c, const uint8_t conv[16]) {
        std::vector<kestrune_home_row> rows(64);
        std::vector<uint32_t> order(rows.size());
        size_t n = kestrune_client_home_rows(c, rows.data(), order.data(), rows.size(), nullptr);
        bool found = false;
        for (size_t i = 0; i < n; i++)
            found = found || rows[i].conv.is(conv);
        crypto_wipe(rows.data(), rows.size() * sizeof(rows[0]));
        return found;
    }
    /* The frames of a type that a user's connections sent for the
     * conversation. */
    size_t sent_for(int type, const std::string &user, const uint8_t conv[16]) {
        size_t n = 0;
        for (const Received &r : server.received(type)) {
            const uint8_t *c = r.frame.fixed(WIRE_TAG_CONV, 16);
            if (r.user == user && c && memcmp(c, conv, 16) == 0) n++;
        }
        return n;
    }
    /* The signed-in user's id. */
    static Bytes id_of(kestrune_client *c) { return bytes_of(status(c).user_id.b, 16); }
    /* The user ids the device stores as the conversation's members. */
    static std::set<Bytes> members(kestrune_client *c, const uint8_t conv[16]) {
        return locked(c, [&] {
            std::set<Bytes> out;
            const uint32_t n = c->config.store ? ms_conv_member_count(c->config.store, conv) : 0;
            for (uint32_t i = 0; i < n; i++) {
                uint8_t uid[16];
                if (ms_conv_member_at(c->config.store, conv, i, uid, nullptr, nullptr, nullptr) == 0)
                    out.insert(bytes_of(uid, 16));
            }
            return out;
        });
    }
    /* Whether the device holds a current key for the conversation. */
    static bool has_key(kestrune_client *c, const uint8_t conv[16]) {
        uint8_t key[32];
        bool held = locked(c, [&] { return c->config.store && ms_conv_key(c->config.store, conv, key) == 1; });
        crypto_wipe(key, sizeof(key));
        return held;
    }
    /* A new group of the creator and the others, once each of the others
     * holds its key and the creator lists them all. */
    void group_of(kestrune_client *creator, const std::vector<kestrune_client *> &others, uint8_t group[16]) {
        uint8_t key[32];
        ASSERT_EQ(crypto_random_bytes(group, 16), 0);
        ASSERT_EQ(crypto_random_key(key), 0);
        std::vector<kestrune_member_entry> entries;
        for (kestrune_client *o : others)
            entries.push_back(member_entry_of(o));
        ASSERT_EQ(kestrune_client_create_group(creator, group, key, entries.data(), entries.size()), 0);
        crypto_wipe(key, sizeof(key));
        std::set<Bytes> all = {id_of(creator)};
        for (kestrune_client *o : others) {
            all.insert(id_of(o));
            ASSERT_TRUE(eventually([&] { return has_key(o, group); }, 20000));
        }
        ASSERT_TRUE(eventually([&] { return members(creator, group) == all; }, 20000));
    }
    /* The texts of the conversation in the stored order: every one, or
     * those of one sender. */
    static std::vector<std::string> texts(kestrune_client *c, const uint8_t conv[16], const uint8_t *sender = nullptr) {
        std::vector<std::string> out;
        kc_lock(c);
        ms_msg_view *v = new ms_msg_view;
        const uint32_t n = c->config.store ? ms_conv_msg_count(c->config.store, conv) : 0;
        for (uint32_t i = 0; i < n; i++)
            if (ms_msg_at(c->config.store, conv, i, v) == 0 && (!sender || memcmp(v->sender.b, sender, 16) == 0))
                out.emplace_back(v->text, v->text_len);
        delete v;
        kc_unlock(c);
        return out;
    }
};

}  // namespace
