/* A signed-in session of "alice" with a store, against the protocol test
 * server, for the tests of request results, devices, blobs, packs and
 * history. */
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "account_keys.h"
#include "client_session.h"
#include "client_session_results.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "msg_store.h"
#include "test_server_gtest.h"
#include "wire_frames.h"

namespace results_test {

inline uint64_t real_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* A monotonic clock the tests move by hand: real time plus a jump. */
struct SkewClock {
    static uint64_t &offset() {
        static uint64_t v = 0;
        return v;
    }
    static uint64_t mono(void *) { return real_ms() + 1000 + offset(); }
    static uint64_t wall(void *) {
        return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               offset();
    }
    static void install() {
        offset() = 0;
        engine_clock_override(mono, wall, nullptr);
    }
    static void remove() {
        engine_clock_override(nullptr, nullptr, nullptr);
        offset() = 0;
    }
};

/* One device of an account: keys, store and session. */
struct Device {
    device_keys *keys = nullptr;
    ms_store *store = nullptr;
    cs_session *s = nullptr;
    void close() {
        kestrune_cs_free(s);
        s = nullptr;
        ms_close(store);
        store = nullptr;
        devkeys_free(keys);
        keys = nullptr;
    }
};

class ResultsTest : public ts::ServerTest {
protected:
    std::string dir, pin, port;
    Device a;
    cs_session *s = nullptr;
    ms_store *store = nullptr;

    void SetUp() override {
        ServerTest::SetUp();
        /* Every sign-in derives the password key: the cheapest cost a test
         * build allows (without the test hooks it stays the real one). */
        const crypto_scrypt_params cheap = {16384, 1, 1};
        (void)crypto_set_password_cost(&cheap);
        char tmpl[] = "/tmp/kestrune-results-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        port = std::to_string(server.port());
        ASSERT_TRUE(make_device("alice", "a1", nullptr, &a));
        s = a.s;
        store = a.store;
    }
    void TearDown() override {
        a.close();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
        const crypto_scrypt_params real = {32768, 8, 1};
        (void)crypto_set_password_cost(&real);
        ServerTest::TearDown();
    }
    kestrune_cs_params params(const char *user, const device_keys *k, const std::string &pin_file) {
        kestrune_cs_params p{};
        p.host = "127.0.0.1";
        p.port = port.c_str();
        p.user_name = user;
        p.password = "pw";
        p.keys = k;
        p.pin_file = pin_file.c_str();
        return p;
    }
    /* Registers (or adds) a device of the user, opens its store under
     * dir/<label> and signs in. identity_seed: another device of the same
     * account. The pin file name must outlive the session: it is kept in
     * pins. */
    std::string pins[8];
    int pin_count = 0;
    bool make_device(const char *user, const char *label, const uint8_t *identity_seed, Device *d,
                     emoji_pack *emoji = nullptr, emoji_pack *sticker = nullptr) {
        d->keys = devkeys_new();
        if (!d->keys || devkeys_generate(identity_seed, d->keys) != 0) return false;
        std::string &pf = pins[pin_count++ % 8];
        pf = dir + "/" + label + ".pin";
        kestrune_cs_params p = params(user, d->keys, pf);
        p.create_account = 1;
        cs_session *r = kestrune_cs_new(&p);
        if (!r) return false;
        step(r, [&] { return kestrune_cs_is_final(kestrune_cs_state(r)); });
        uint32_t st = kestrune_cs_state(r);
        kestrune_cs_free(r);
        if (st != CS_STATE_CREATED) return false;
        d->store = ms_open((dir + "/" + label).c_str(), d->keys);
        if (!d->store) return false;
        return sign_in(user, pf, d, emoji, sticker);
    }
    bool sign_in(const char *user, const std::string &pf, Device *d, emoji_pack *emoji = nullptr,
                 emoji_pack *sticker = nullptr) {
        kestrune_cs_params p = params(user, d->keys, pf);
        p.store = d->store;
        p.emoji_pack = emoji;
        p.sticker_pack = sticker;
        d->s = kestrune_cs_new(&p);
        return d->s && step(d->s, [&] { return kestrune_cs_state(d->s) == CS_STATE_SIGNED_IN; });
    }
    template <class P>
    static bool step(cs_session *x, P pred, int timeout_ms = 10000) {
        uint64_t end = real_ms() + (uint64_t)timeout_ms;
        while (real_ms() < end) {
            if (pred()) return true;
            kestrune_cs_step(x);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return pred();
    }
    /* Steps two sessions together. */
    template <class P>
    static bool step2(cs_session *x, cs_session *y, P pred, int timeout_ms = 20000) {
        uint64_t end = real_ms() + (uint64_t)timeout_ms;
        while (real_ms() < end) {
            if (pred()) return true;
            kestrune_cs_step(x);
            kestrune_cs_step(y);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return pred();
    }
    /* Steps for a while (frames that must change nothing). */
    void settle(cs_session *x, int ms = 150) {
        step(
            x, [] { return false; }, ms);
    }
    /* Pushes one frame to alice and steps until it was handled (a marker
     * frame 157 after it raises the roles counter). */
    void deliver(uint8_t type, const ts::Bytes &payload) {
        uint32_t before = kestrune_cs_roles_change_count(s);
        server.push(ts::Target::user_name("alice"), type, payload);
        server.push(ts::Target::user_name("alice"), WIRE_FRAME_ROLES_CHANGED, ts::Bytes());
        ASSERT_TRUE(step(s, [&] { return kestrune_cs_roles_change_count(s) > before; }));
    }
};

}  // namespace results_test
