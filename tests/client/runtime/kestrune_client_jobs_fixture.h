/* A client record whose worker ended at once (an e-mail action this build
 * does not run), with a store of our own: the interface's calls and the run
 * loop's hooks are driven by hand. */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "kestrune_client_internal.h"
#include "msgstore_support.h"
#include "test_support.h"

namespace jobstest {

/* A started client whose worker has ended; its record stays for the calls. */
inline kestrune_client *ended_client(const std::string &dir) {
    static thread_local std::string key, pin, store;
    key = dir + "/u.key";
    pin = dir + "/u.pin";
    store = dir + "/store";
    kestrune_client_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.host = "127.0.0.1";
    cfg.port = "1";
    cfg.user = "jobs";
    cfg.password = "pw";
    cfg.key_file = key.c_str();
    cfg.pin_file = pin.c_str();
    cfg.store_path = store.c_str();
    cfg.email_action = KC_EMAIL_LOOKUP; /* no keys or store opened by the worker */
    cfg.max_attempts = 1;               /* nothing listens on port 1: it gives up at once */
    kestrune_client *c = kestrune_client_start(&cfg);
    if (!c) return nullptr;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    kestrune_client_status st;
    do {
        kestrune_client_get_status(c, &st);
        if (st.code == KC_STATUS_FATAL || st.code == KC_STATUS_UNREACHABLE) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
    kestrune_client_free(c);
    return nullptr;
}

/* Gives an ended client (ended_client) a store, and when not NULL device
 * keys and a user name, as the worker's start would have opened them; the
 * client's free closes the store unless lend_back takes them first (the
 * caller's then). */
inline void lend(kestrune_client *c, ms_store *store, device_keys *keys = nullptr, const char *user = nullptr) {
    kc_lock(c);
    c->config.store = store;
    if (keys) c->signin.keys = keys;
    if (user) {
        free(c->config.user);
        c->config.user = strdup(user);
    }
    kc_unlock(c);
}
inline void lend_back(kestrune_client *c) {
    kc_lock(c);
    c->config.store = nullptr;
    c->signin.keys = nullptr;
    kc_unlock(c);
}

class ClientRecordTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    device_keys *keys = msgtest::keys_with_seed(3);
    kestrune_client *c = nullptr;
    std::string key = dir.path() + "/u.key", store = dir.path() + "/store";
    void SetUp() override {
        c = ended_client(dir.path());
        ASSERT_NE(c, nullptr);
        ms_store *s = ms_open(store.c_str(), keys);
        ASSERT_NE(s, nullptr);
        lend(c, s); /* closed by the client's free */
    }
    void TearDown() override {
        kestrune_client_free(c);
        devkeys_free(keys);
    }
    template <typename F>
    auto locked(F f) {
        kc_lock(c);
        auto r = f();
        kc_unlock(c);
        return r;
    }
    /* States of the ended client that only a run (the worker, a job, the
     * server's answers) would reach, set as that run sets them, for the
     * calls that read them. Each takes the mutex. */
    /* The backup settings as last kept: when the last backup was made, and
     * whether the recovery key still waits to be written down. */
    void stage_backup_settings(uint64_t last_ms, uint32_t key_unwritten) {
        kc_lock(c);
        c->backup_prefs.backup_last_ms = last_ms;
        c->backup_prefs.recovery_key_unwritten = key_unwritten;
        kc_unlock(c);
    }
    /* The last backup was made at last_ms and no backup is asked for (the
     * job took the last request). */
    void stage_backup_made(uint64_t last_ms) {
        kc_lock(c);
        c->backup_prefs.backup_last_ms = last_ms;
        c->jobs.backup_requested = 0;
        kc_unlock(c);
    }
    /* The last backup failed; the next try is due at next_attempt_ms. */
    void stage_backup_failed(uint64_t next_attempt_ms) {
        kc_lock(c);
        c->jobs.backup_last_result = -1;
        c->jobs.backup_next_attempt_ms = next_attempt_ms;
        kc_unlock(c);
    }
    /* The e-mail request's answer came with this result byte. */
    void stage_email_answer(uint8_t result) {
        kc_lock(c);
        c->signin.email_request_result = result;
        c->signin.email_request_ready = 1;
        kc_unlock(c);
    }
    /* The account list of this kind answered, holding user. */
    void stage_account_list(uint8_t accounts_kind, const uint8_t user[16]) {
        kc_lock(c);
        c->lists.accounts_ready = 1;
        c->lists.accounts_kind = accounts_kind;
        c->lists.account_count = 1;
        memcpy(c->lists.accounts[0].user_id.b, user, 16);
        kc_unlock(c);
    }
    /* The running search's deadline has passed. */
    void stage_search_deadline_passed() {
        kc_lock(c);
        c->jobs.search->deadline_ms = 1;
        kc_unlock(c);
    }
    /* The transfer under way has ended, as its job ends it. */
    void stage_transfer_done() {
        kc_lock(c);
        c->jobs.transfer.done = 1;
        kc_unlock(c);
    }
    /* Fills the queue so that every further push is refused. */
    void fill_queue() {
        while (locked([&] { return c->queue.queue_count; }) < KC_QUEUE_MAX)
            ASSERT_EQ(kestrune_client_command_push(c, kestrune_client_command_new(KC_CMD_NONE_FIRST)), 0);
    }
    int history_running(uint8_t conv) {
        int running = -1;
        EXPECT_EQ(kestrune_client_history_status(c, msgtest::id(conv), &running, nullptr, nullptr), 0);
        return running;
    }
};

}  // namespace jobstest
