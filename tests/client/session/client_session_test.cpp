/* The session against the protocol test server: the hello and the pinned
 * key, every opening exchange and its refusals, the deadlines on a
 * replaceable clock, and the wiping of frames that carry secrets. */
#include "client_session.h"
#include "key_costs.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "account_keys.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "msg_conv.h"
#include "msg_store.h"
#include "test_server_gtest.h"
#include "wire_frames.h"
#include "wire_tags.h"

using namespace ts;

namespace {

// Timeouts of the test loops use this steady clock and not the engine's, so a loop still ends
// after its real seconds when a FakeClock holds the engine's time still.
uint64_t real_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* A replaceable clock for the deadline tests. */
struct FakeClock {
    // Both times are in milliseconds and stand still until a test adds to them, so a deadline can
    // be met to the millisecond. They are atomic, which keeps a read from another thread well
    // defined while the test moves them.
    std::atomic<uint64_t> mono{1000000}, wall{1700000000000ull};
    static uint64_t m(void *u) { return ((FakeClock *)u)->mono.load(); }
    static uint64_t w(void *u) { return ((FakeClock *)u)->wall.load(); }
    // The engine keeps a pointer to this object, so it must stay alive while installed. As a local
    // of the test body it outlives nothing it should not: the destructor gives the system clocks
    // back even when an ASSERT leaves the test early.
    void install() { engine_clock_override(m, w, this); }
    ~FakeClock() { engine_clock_override(nullptr, nullptr, nullptr); }
};

// Fixture for one session at a time against a server of its own. The sessions of a test share one
// pin file in a fresh directory, so the first opening that gets a server key pins it and later
// ones are held to it.
class SessionTest : public ServerTest {
protected:
    testsupport::CheapPasswords cheap_passwords;
    std::string dir, pin;
    // Kept as text because the parameters borrow its c_str(). After a server restart a test
    // assigns the new port here before it builds parameters again; parameters built earlier would
    // still point at the old text.
    std::string port;
    // Owns what new_keys() hands out. Tests pass these pointers around but do not free them.
    std::vector<device_keys *> keys;

    // The base set-up runs first, since the port is read from the running server.
    void SetUp() override {
        ServerTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kestrune-session-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        pin = dir + "/server.pin";
        port = std::to_string(server.port());
    }
    void TearDown() override {
        // Keys go after the test body is done, so a session or store that uses them has to be
        // closed inside the test.
        for (device_keys *k : keys)
            devkeys_free(k);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
        ServerTest::TearDown();
    }
    // With a seed the new keys belong to that identity but are a further device of it, as the two
    // device keys of alice's account show. Without one they make an identity of their own. The
    // fixture keeps ownership in both cases.
    device_keys *new_keys(const uint8_t *seed = nullptr) {
        device_keys *k = devkeys_new();
        EXPECT_NE(k, nullptr);
        EXPECT_EQ(devkeys_generate(seed, k), 0);
        keys.push_back(k);
        return k;
    }
    kestrune_cs_params params(const char *user, const char *password, const device_keys *k) {
        // Value initialisation leaves the mode flags, store, hooks and reset code at zero, which
        // means a plain sign-in; tests then set the one mode they want. The strings are borrowed,
        // so the caller's must outlive the use of the result.
        kestrune_cs_params p{};
        p.host = "127.0.0.1";
        p.port = port.c_str();
        p.user_name = user;
        p.password = password;
        p.keys = k;
        p.pin_file = pin.c_str();
        return p;
    }
    /* Steps until a final state (or the time is up); the state. */
    static uint32_t run(cs_session *s, int timeout_ms = 10000) {
        // For openings that end in a final state. Signed in is not final, so a session that gets
        // there would be stepped here until the time is up; use step_until() for it.
        uint64_t end = real_ms() + (uint64_t)timeout_ms;
        while (!kestrune_cs_is_final(kestrune_cs_state(s)) && real_ms() < end) {
            kestrune_cs_step(s);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return kestrune_cs_state(s);
    }
    static bool step_until(cs_session *s, uint32_t state, int timeout_ms = 10000) {
        uint64_t end = real_ms() + (uint64_t)timeout_ms;
        // A final state ends the wait as well, so a session that fails on the way gives false at
        // once instead of using up the timeout.
        while (kestrune_cs_state(s) != state && !kestrune_cs_is_final(kestrune_cs_state(s)) && real_ms() < end) {
            kestrune_cs_step(s);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return kestrune_cs_state(s) == state;
    }
    // One whole life of a session: made, run to its end, freed. The result code has to be read
    // before the free, hence the optional output here.
    uint32_t once(const kestrune_cs_params &p, uint8_t *code = nullptr) {
        cs_session *s = kestrune_cs_new(&p);
        EXPECT_NE(s, nullptr);
        uint32_t st = run(s);
        if (code) *code = kestrune_cs_result_code(s);
        kestrune_cs_free(s);
        return st;
    }
    /* Steps a session with these parameters until signed in; the final state otherwise. */
    uint32_t signs_in(const kestrune_cs_params &p) {
        // The outcome of step_until() is dropped on purpose: the state read after it tells a
        // caller which refusal or failure came instead of the sign-in.
        cs_session *s = kestrune_cs_new(&p);
        EXPECT_NE(s, nullptr);
        step_until(s, CS_STATE_SIGNED_IN);
        uint32_t st = kestrune_cs_state(s);
        kestrune_cs_free(s);
        return st;
    }
    /* Registers an account through the engine; its keys. */
    device_keys *registered(const char *user, const char *password) {
        // The keys stay with the fixture. As this is often a test's first opening, it also writes
        // the pin file that later sessions are checked against.
        device_keys *k = new_keys();
        kestrune_cs_params p = params(user, password, k);
        p.create_account = 1;
        EXPECT_EQ(once(p), (uint32_t)CS_STATE_CREATED);
        return k;
    }
};

}  // namespace

TEST_F(SessionTest, RegistersSignsInAndAddsADevice) {
    device_keys *k = registered("alice", "correct horse");
    EXPECT_TRUE(server.account("alice").exists);
    std::vector<Received> regs = server.received(WIRE_FRAME_REGISTER);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].frame.find(WIRE_TAG_RESET_CODE), nullptr); /* no reset code given: no tag 91 */
    // The frame must carry the public half of the very device keys the session was given.
    EXPECT_EQ(bytes_of(regs[0].frame.fixed(WIRE_TAG_DEVICE_KEY, 32), 32), bytes_of(k->dh_pub, 32));

    std::string store_dir = dir + "/store";
    // The store is opened with the same keys as the session that will fill it, and must stay open
    // until that session is freed.
    ms_store *store = ms_open(store_dir.c_str(), k);
    ASSERT_NE(store, nullptr);
    kestrune_cs_params p = params("alice", "correct horse", k);
    p.store = store;
    cs_session *s = kestrune_cs_new(&p);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(step_until(s, CS_STATE_SIGNED_IN));
    EXPECT_EQ(bytes_of(kestrune_cs_user_id(s), 16), server.account("alice").user_id);
    EXPECT_EQ(kestrune_cs_account_role(s), 1); /* the server's first account */
    uint8_t sk[32];
    ASSERT_EQ(kestrune_cs_server_key(s, sk), 1);
    EXPECT_EQ(bytes_of(sk, 32), server.identity_public());
    EXPECT_GT(kestrune_cs_tx_count(s), 0u);
    EXPECT_EQ(kestrune_cs_error_text(s), nullptr);
    char name[65], about[129];
    // The test itself writes no profile, so the name found here was put into the store by the
    // session.
    ASSERT_EQ(ms_profile(store, name, sizeof(name), about, sizeof(about)), 0);
    EXPECT_STREQ(name, "alice");
    kestrune_cs_free(s);
    ms_close(store);

    /* a second device of the same identity: status 3 counts as created */
    device_keys *k2 = new_keys(k->identity_seed);
    // Building the parameters anew also drops p.store, which still points at the store closed
    // above.
    p = params("alice", "correct horse", k2);
    p.create_account = 1;
    EXPECT_EQ(once(p), (uint32_t)CS_STATE_CREATED);
    // Two device keys under one account show that the second registration added a device and did
    // not replace the first.
    EXPECT_EQ(server.account("alice").device_keys.size(), 2u);
    p.create_account = 0;
    EXPECT_EQ(signs_in(p), (uint32_t)CS_STATE_SIGNED_IN);
    /* a wrong password is refused by the server */
    p.password = "wrong";
    uint8_t code = 0;
    EXPECT_EQ(once(p, &code), (uint32_t)CS_STATE_REFUSED);
    EXPECT_EQ(code, 1);

    /* parameters a session cannot start with */
    kestrune_cs_params bad = params("alice", "pw", nullptr);
    // A plain sign-in without device keys is turned down when the session is made, before anything
    // is sent. The modes further down that pass null keys set a flag for fetching the key,
    // recovery or e-mail.
    EXPECT_EQ(kestrune_cs_new(&bad), nullptr);
    bad = params("alice", "pw", k);
    bad.pin_file = nullptr;
    EXPECT_EQ(kestrune_cs_new(&bad), nullptr);
    // Null keys are accepted for a recovery reset, as the recovery test shows; what is lacking
    // here is the recovery key.
    bad = params("alice", "pw", nullptr);
    bad.recovery_reset = 1;
    EXPECT_EQ(kestrune_cs_new(&bad), nullptr);
    // A null session reads as failed, so a caller that ignored a failed kestrune_cs_new() sees a
    // final state, and freeing null does nothing.
    EXPECT_EQ(kestrune_cs_state(nullptr), (uint32_t)CS_STATE_FAILED);
    kestrune_cs_free(nullptr);
}

TEST_F(SessionTest, RefusedSignInsAndRegistrationsEndWithTheServersCode) {
    device_keys *k = registered("alice", "pw");
    // Reason 0 is in the range on purpose: the sign-in ends refused for it too, unlike a
    // registration, where status 0 means created. The code starts as 0xee, so a result that was
    // not written cannot pass for a reason.
    for (uint8_t reason = 0; reason <= 5; reason++) {
        server.force_status(WIRE_FRAME_SIGNIN_PROOF, reason);
        uint8_t code = 0xee;
        EXPECT_EQ(once(params("alice", "pw", k), &code), (uint32_t)CS_STATE_REFUSED) << (int)reason;
        EXPECT_EQ(code, reason);
    }
    // Statuses 0 and 3 both count as created; 1, 4 and 5 are refusals that hand the status on as
    // the result code.
    struct {
        uint8_t status;
        uint32_t state;
    } regs[] = {{0, CS_STATE_CREATED},
                {3, CS_STATE_CREATED},
                {1, CS_STATE_REGISTRATION_REFUSED},
                {4, CS_STATE_REGISTRATION_REFUSED},
                {5, CS_STATE_REGISTRATION_REFUSED}};
    int n = 0;
    for (auto &r : regs) {
        // A new name and new keys for each row, bob0 to bob4, so that no row's outcome can come
        // from an account left by the row before.
        std::string user = "bob" + std::to_string(n++);
        kestrune_cs_params p = params(user.c_str(), "pw", new_keys());
        p.create_account = 1;
        server.force_status(WIRE_FRAME_REGISTER, r.status);
        uint8_t code = 0xee;
        EXPECT_EQ(once(p, &code), r.state) << (int)r.status;
        if (r.state == CS_STATE_REGISTRATION_REFUSED) {
            EXPECT_EQ(code, r.status);
        }
    }
    /* a reply of the wrong type fails the session */
    server.set_reply(3, 130, Writer().u8(WIRE_TAG_REGISTER_STATUS, 0).bytes());
    // The reply carries status 0, which would be a success for a registration. The session still
    // fails, so a good status does not make up for a reply of the wrong type.
    EXPECT_EQ(once(params("alice", "pw", k)), (uint32_t)CS_STATE_FAILED);
}

TEST_F(SessionTest, EmailRequestsAndAResetCodeRegistration) {
    /* carol's account and e-mail address are set up by a rogue client */
    DeviceIdentity d;
    ASSERT_TRUE(DeviceIdentity::make("carol", &d));
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    ASSERT_EQ(rc.register_device(d), 0);
    ASSERT_EQ(rc.sign_in(&d), 0);
    Frame f;
    ASSERT_TRUE(rc.send_frame(
        WIRE_FRAME_EMAIL_SET,
        Writer().put(WIRE_TAG_EMAIL, std::string("c@example.org")).put(WIRE_TAG_AUTH_KEY, d.auth).bytes()));
    // The answer is awaited before the code is read: the server has a code for carol only once it
    // has handled the address.
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_EMAIL_RESULT, &f));
    ASSERT_TRUE(
        rc.send_frame(WIRE_FRAME_EMAIL_CONFIRM, Writer().put(WIRE_TAG_EMAIL_CODE, server.email_code("carol")).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_EMAIL_RESULT, &f));

    // Runs one e-mail request without device keys and gives the final state, or 1000 more than it
    // when there was no result to take. The offset keeps a failure without a result apart from one
    // with a result, as the malformed code below shows.
    auto email = [&](const char *user, int mode, const char *code, kestrune_cs_email_result *out) {
        kestrune_cs_params p = params(user, "unused", nullptr);
        p.email_mode = mode;
        p.email_code = code;
        cs_session *s = kestrune_cs_new(&p);
        EXPECT_NE(s, nullptr);
        uint32_t st = run(s);
        // Filled with 0xee so that a field the take leaves unwritten does not look like a status
        // of 0 or an empty name.
        memset(out, 0xee, sizeof(*out));
        int taken = kestrune_cs_take_email_result(s, out);
        EXPECT_EQ(kestrune_cs_take_email_result(s, out) == -1, true); /* taken once */
        kestrune_cs_free(s);
        return taken == 0 ? st : 1000 + st;
    };
    kestrune_cs_email_result r;
    /* mode 1: the account of an address */
    ASSERT_EQ(email("c@example.org", CS_EMAIL_LOOKUP, nullptr, &r), (uint32_t)CS_STATE_EMAIL_READY);
    EXPECT_EQ(r.status, 0);
    EXPECT_STREQ(r.user_name, "carol");
    ASSERT_EQ(email("x@example.org", CS_EMAIL_LOOKUP, nullptr, &r), (uint32_t)CS_STATE_EMAIL_READY);
    EXPECT_EQ(r.status, 2);
    EXPECT_STREQ(r.user_name, "");
    /* a name that is not a user name is a refusal, never kept */
    server.set_reply(74, 184, Writer().put(WIRE_TAG_USER_NAME, std::string("Bad Name!")).bytes());
    ASSERT_EQ(email("c@example.org", CS_EMAIL_LOOKUP, nullptr, &r), (uint32_t)CS_STATE_EMAIL_READY);
    EXPECT_EQ(r.status, 2);
    EXPECT_STREQ(r.user_name, "");
    // Type 0 with no body takes the canned reply back, so later requests get the server's own
    // answers.
    server.set_reply(74, 0, Bytes());
    /* mode 2: a code is e-mailed; no reset code in 185 */
    ASSERT_EQ(email("carol", CS_EMAIL_ASK_CODE, nullptr, &r), (uint32_t)CS_STATE_EMAIL_READY);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.reset_code_present, 0);
    std::string code = server.email_code("carol");
    ASSERT_EQ(code.size(), 6u);
    /* mode 3: a wrong code, then the right one buys a reset code */
    std::string wrong = code == "000000" ? "000001" : "000000";
    // The wrong code is 000000 unless that happens to be the real one, then 000001, so it can
    // never match by chance.
    ASSERT_EQ(email("carol", CS_EMAIL_CONFIRM_CODE, wrong.c_str(), &r), (uint32_t)CS_STATE_EMAIL_READY);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.reset_code_present, 0);
    // The right code still works after a wrong try, so one failed attempt does not use it up.
    ASSERT_EQ(email("carol", CS_EMAIL_CONFIRM_CODE, code.c_str(), &r), (uint32_t)CS_STATE_EMAIL_READY);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.reset_code_present, 1);
    EXPECT_EQ(bytes_of(r.reset_code, 10), server.reset_code("carol"));
    EXPECT_GT(r.value, 0u);
    /* a malformed code is never sent */
    kestrune_cs_email_result none;
    // Five digits where six are expected end the session with no result to take. The output goes
    // to a separate variable because the helper overwrites it, and r still holds the reset code
    // needed below.
    EXPECT_EQ(email("carol", CS_EMAIL_CONFIRM_CODE, "12345", &none), 1000u + CS_STATE_FAILED);

    /* the reset code registers a new identity under the name, in tag 91 */
    device_keys *k = new_keys();
    kestrune_cs_params p = params("carol", "new pw", k);
    p.create_account = 1;
    // Borrowed from r, which has to stay unchanged until the registration is done.
    p.reset_code = r.reset_code;
    // Forgets the frames so far, carol's first registration among them, so that exactly one
    // registration is counted below.
    server.clear_received();
    EXPECT_EQ(once(p), (uint32_t)CS_STATE_CREATED);
    std::vector<Received> regs = server.received(WIRE_FRAME_REGISTER);
    ASSERT_EQ(regs.size(), 1u);
    ASSERT_NE(regs[0].frame.fixed(WIRE_TAG_RESET_CODE, 10), nullptr);
    // The account keeps its name but now has the identity of the new keys; the old one, made by
    // the rogue client, is replaced.
    EXPECT_EQ(server.account("carol").identity, bytes_of(k->identity_pub, 32));
    p.create_account = 0;
    EXPECT_EQ(signs_in(p), (uint32_t)CS_STATE_SIGNED_IN);
}

TEST_F(SessionTest, ANewDeviceFetchesTheAccountKeyOnlyWhenItIsTheAccountsOwn) {
    device_keys *k = registered("dave", "pw");
    kestrune_cs_params p = params("dave", "pw", nullptr);
    p.fetch_account_key = 1;
    cs_session *s = kestrune_cs_new(&p);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(run(s), (uint32_t)CS_STATE_KEY_READY);
    uint8_t key[32];
    ASSERT_EQ(kestrune_cs_take_account_key(s, key), 0);
    // What is fetched is the identity seed itself, from which a new device can make its own keys
    // under the same identity.
    EXPECT_EQ(bytes_of(key, 32), bytes_of(k->identity_seed, 32));
    // The key can be taken once. A second take gives -1, so the caller's copy is the one to look
    // after.
    EXPECT_EQ(kestrune_cs_take_account_key(s, key), -1);
    kestrune_cs_free(s);

    uint8_t code = 0;
    p.password = "wrong";
    EXPECT_EQ(once(p, &code), (uint32_t)CS_STATE_KEY_REFUSED);
    EXPECT_EQ(code, 1);
    p.password = "pw";
    for (uint8_t st = 1; st <= 5; st++) {
        server.force_status(WIRE_FRAME_FETCH_ACCOUNT_KEY, st);
        EXPECT_EQ(once(p, &code), (uint32_t)CS_STATE_KEY_REFUSED);
        EXPECT_EQ(code, st);
    }
    /* a record holding another identity's seed, bound to dave's key */
    uint8_t other_seed[32], real[ESCROW_RECORD_LEN], forged[ESCROW_RECORD_LEN], wrap[32];
    ASSERT_EQ(crypto_random_key(other_seed), 0);
    // Sealed just for its header: the salt and cost parameters are read from it below and reused
    // for the forged record.
    ASSERT_EQ(escrow_seal_password("pw", "dave", k->identity_seed, real), 0);
    escrow_params ep;
    ASSERT_EQ(escrow_parse_header(real, sizeof(real), &ep), 0);
    ASSERT_EQ(escrow_password_key("pw", ep.salt, &ep, wrap), 0);
    // The forged record opens with the right password and names dave's public key, but holds
    // another seed. Neither the password nor the binding gives it away; the session has to compare
    // the seed inside with the identity key.
    ASSERT_EQ(escrow_build(&ep, wrap, "dave", k->identity_pub, other_seed, forged), 0);
    server.set_reply(62, 174,
                     Writer()
                         .u8(WIRE_TAG_ACCOUNT_KEY_STATUS, 0)
                         .put(WIRE_TAG_IDENTITY_KEY, k->identity_pub, 32)
                         .put(WIRE_TAG_ESCROW, forged, sizeof(forged))
                         .bytes());
    s = kestrune_cs_new(&p);
    ASSERT_EQ(run(s), (uint32_t)CS_STATE_KEY_REFUSED);
    // The server's status was 0, so the code comes from the session's own check of the record and
    // not from the server.
    EXPECT_EQ(kestrune_cs_result_code(s), CS_RESULT_KEY_MATERIAL);
    EXPECT_EQ(kestrune_cs_take_account_key(s, key), -1);
    kestrune_cs_free(s);
    /* a status 0 without its fields is a wrong reply */
    server.set_reply(62, 174, Writer().u8(WIRE_TAG_ACCOUNT_KEY_STATUS, 0).bytes());
    EXPECT_EQ(once(p), (uint32_t)CS_STATE_FAILED);
}

TEST_F(SessionTest, RecoveryResetSignsAStatementTheServerChecks) {
    DeviceIdentity d;
    ASSERT_TRUE(DeviceIdentity::make("erin", &d));
    RogueClient rc;
    ASSERT_EQ(rc.connect_and_sign_in(server.port(), &d), 4); /* unknown before registering */
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    ASSERT_EQ(rc.register_device(d), 0);
    ASSERT_EQ(rc.sign_in(&d), 0);
    uint8_t rk[32], esc[ESCROW_RECORD_LEN];
    ASSERT_EQ(crypto_random_key(rk), 0);
    // Seals the identity seed under the recovery key, so that whoever holds that key can later
    // sign for the account without its password.
    ASSERT_EQ(escrow_seal_recovery_key(rk, "erin", d.id_seed.data(), esc), 0);
    Frame f;
    ASSERT_TRUE(rc.send_frame(WIRE_FRAME_STORE_ESCROW, Writer().put(WIRE_TAG_ESCROW, esc, sizeof(esc)).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_BACKUP_STATUS, &f));
    rc.close();

    kestrune_cs_params p = params("erin", "a new password", nullptr);
    p.recovery_reset = 1;
    uint8_t wrong[32];
    memcpy(wrong, rk, 32);
    // One flipped bit makes a key of the right length that does not open the record.
    wrong[0] ^= 1;
    p.recovery_key = wrong;
    uint8_t code = 0;
    EXPECT_EQ(once(p, &code), (uint32_t)CS_STATE_RECOVERY_REFUSED);
    EXPECT_EQ(code, CS_RESULT_KEY_MATERIAL);
    // The wrong key is found out on the client: the session ends before any statement goes out, so
    // the server gets nothing to judge.
    EXPECT_EQ(server.received_count(WIRE_FRAME_RECOVERY_FINISH), 0u);
    for (uint8_t st = 1; st <= 4; st++) {
        server.force_status(WIRE_FRAME_RECOVERY_START, st);
        EXPECT_EQ(once(p, &code), (uint32_t)CS_STATE_RECOVERY_REFUSED);
        EXPECT_EQ(code, st);
    }
    /* "done" before this connection sent its statement is a wrong reply */
    server.set_reply(72, 183, Writer().u8(WIRE_TAG_RECOVERY_STATUS, 0).bytes());
    EXPECT_EQ(once(p), (uint32_t)CS_STATE_FAILED);
    server.set_reply(72, 0, Bytes());

    p.recovery_key = rk;
    EXPECT_EQ(once(p), (uint32_t)CS_STATE_RECOVERED);
    // Still one in total, which shows that neither the refusals nor the early "done" above led to
    // a statement being sent.
    EXPECT_EQ(server.received_count(WIRE_FRAME_RECOVERY_FINISH), 1u);
    /* the server took the statement: the new password opens the account */
    uint8_t auth[32];
    ASSERT_EQ(crypto_password_key("a new password", "erin", auth), 0);
    // The rogue client signs in with the key derived from the new password, so its success rests
    // on what the server now stores and not on the engine.
    d.auth = bytes_of(auth, 32);
    RogueClient again;
    EXPECT_EQ(again.connect_and_sign_in(server.port(), &d), 0);
    kestrune_cs_params fetch = params("erin", "a new password", nullptr);
    fetch.fetch_account_key = 1;
    cs_session *s = kestrune_cs_new(&fetch);
    ASSERT_EQ(run(s), (uint32_t)CS_STATE_KEY_READY);
    uint8_t key[32];
    ASSERT_EQ(kestrune_cs_take_account_key(s, key), 0);
    // The reset changed the password but not the identity: the record fetched with the new
    // password holds the same seed as before.
    EXPECT_EQ(bytes_of(key, 32), d.id_seed);
    kestrune_cs_free(s);
}

/* Every slow derivation of an opening, and the pump while the connection
 * is set up, is bracketed by the caller's hooks, one at a time, with the
 * session's state and what it sent as they were at the start: a caller
 * may let its lock go there. */
TEST_F(SessionTest, TheOpeningsDeriveBetweenTheSlowHooksWithNothingHalfChanged) {
    // Counts the hook calls of one session. begin() notes the state and the sent count, and end()
    // compares them, so anything that changes in between is a mismatch; so is a begin inside
    // another pair or an end without one.
    struct Watch {
        cs_session *s = nullptr;
        int depth = 0, pairs = 0, connecting = 0, mismatches = 0;
        uint32_t state = 0;
        uint64_t sent = 0;
        static void begin(void *u) {
            Watch *w = (Watch *)u;
            if (w->depth++ != 0) w->mismatches++;
            w->state = kestrune_cs_state(w->s);
            w->sent = kestrune_cs_tx_count(w->s);
        }
        // A pair is sorted by what begin() noted: in the hello state with nothing sent it belongs
        // to the connection set-up, otherwise it is a derivation. Once the hello is out the count
        // is above 0, so a derivation in that same state is still counted under pairs.
        static void end(void *u) {
            Watch *w = (Watch *)u;
            if (--w->depth != 0) w->mismatches++;
            if (kestrune_cs_state(w->s) != w->state || kestrune_cs_tx_count(w->s) != w->sent) w->mismatches++;
            /* the pump before the hello, or a derivation */
            if (w->state == CS_STATE_HELLO && w->sent == 0)
                w->connecting++;
            else
                w->pairs++;
        }
    };
    device_keys *k = registered("gina", "pw");
    DeviceIdentity d;
    ASSERT_TRUE(DeviceIdentity::make("hugo", &d));
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    ASSERT_EQ(rc.register_device(d), 0);
    ASSERT_EQ(rc.sign_in(&d), 0);
    uint8_t rk[32], esc[ESCROW_RECORD_LEN];
    ASSERT_EQ(crypto_random_key(rk), 0);
    ASSERT_EQ(escrow_seal_recovery_key(rk, "hugo", d.id_seed.data(), esc), 0);
    Frame f;
    ASSERT_TRUE(rc.send_frame(WIRE_FRAME_STORE_ESCROW, Writer().put(WIRE_TAG_ESCROW, esc, sizeof(esc)).bytes()));
    ASSERT_TRUE(rc.wait_frame(WIRE_FRAME_BACKUP_STATUS, &f));
    rc.close();
    uint8_t auth[32];
    // Derived for gina's name and password, so the rows that hand the key over must be hers.
    ASSERT_EQ(crypto_password_key("pw", "gina", auth), 0);

    struct Row {
        const char *name;
        const char *user;
        int mode; /* 0 sign-in, 1 sign-up, 2 account-key fetch, 3 recovery reset */
        bool auth_given;
        uint32_t final_state;
        int pairs; /* the password's key (unless given), the pin's check, the record's derivation */
    };
    // A sign-in derives the password's key and checks the pin: 2. A given key saves the first: 1.
    // A sign-up adds the record's derivation: 3, or 2 with the key given. The fetch and the reset
    // also come to 3.
    const Row rows[] = {
        {"sign-in", "gina", 0, false, CS_STATE_SIGNED_IN, 2},
        {"sign-in, key given", "gina", 0, true, CS_STATE_SIGNED_IN, 1},
        {"sign-up", "ivan", 1, false, CS_STATE_CREATED, 3},
        {"sign-up, key given", "gina", 1, true, CS_STATE_CREATED, 2},
        {"account key", "gina", 2, false, CS_STATE_KEY_READY, 3},
        {"recovery reset", "hugo", 3, false, CS_STATE_RECOVERED, 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const bool same_identity = strcmp(r.user, "gina") == 0;
        // Gina has an account already, so her sign-up adds a device and needs her seed; ivan gets
        // a new identity. The fetch and the reset pass no keys at all.
        device_keys *own = r.mode == 1 ? new_keys(same_identity ? k->identity_seed : nullptr) : k;
        kestrune_cs_params p = params(r.user, "pw", r.mode >= 2 ? nullptr : own);
        p.create_account = r.mode == 1;
        p.fetch_account_key = r.mode == 2;
        p.recovery_reset = r.mode == 3;
        // Set in every row, though just the last one resets: the key alone must not turn another
        // opening into a recovery.
        p.recovery_key = rk;
        if (r.auth_given) p.auth_key = auth;
        Watch w;
        p.slow_begin = Watch::begin;
        p.slow_end = Watch::end;
        p.slow_user = &w;
        cs_session *s = kestrune_cs_new(&p);
        ASSERT_NE(s, nullptr);
        // The hooks reach the session through this pointer, so it is set before the first step.
        w.s = s;
        if (r.final_state == CS_STATE_SIGNED_IN)
            EXPECT_TRUE(step_until(s, CS_STATE_SIGNED_IN));
        else
            EXPECT_EQ(run(s), r.final_state);
        kestrune_cs_free(s);
        EXPECT_EQ(w.pairs, r.pairs);
        // How often the session is pumped while it connects depends on timing, so there is a lower
        // bound here where the derivations are counted exactly.
        EXPECT_GE(w.connecting, 1);
        EXPECT_EQ(w.depth, 0);
        EXPECT_EQ(w.mismatches, 0);
    }
}

TEST_F(SessionTest, AReplyThatCameBeforeTheCloseIsStillHandled) {
    /* a peer that answers the hello and the sign-in at once, then closes */
    Bytes key(32, 0x42);
    Script sc;
    // Any key will do: no pin exists yet in this test, so the first session accepts and pins it.
    // The second script sends the same key and therefore passes the pin check.
    sc.bytes = frame_build(WIRE_FRAME_SERVER_HELLO, Writer().put(WIRE_TAG_SERVER_KEY, key).bytes());
    Bytes refusal = frame_build(WIRE_FRAME_SIGNIN_REFUSED, Writer().u8(WIRE_TAG_REFUSED_REASON, 2).bytes());
    sc.bytes.insert(sc.bytes.end(), refusal.begin(), refusal.end());
    sc.end = END_CLOSE;
    std::string sport = std::to_string(server.add_listener(LISTEN_SCRIPTED, sc));
    kestrune_cs_params p = params("kim", "pw", new_keys());
    p.port = sport.c_str();
    cs_session *s = kestrune_cs_new(&p);
    // The refusal and the close can be there together; the session must work through the bytes it
    // has before it acts on the close.
    EXPECT_EQ(run(s), (uint32_t)CS_STATE_REFUSED);
    EXPECT_EQ(kestrune_cs_result_code(s), 2);
    kestrune_cs_free(s);
    /* without the refusal the close is a failure with the connection's text */
    sc.bytes.resize(sc.bytes.size() - refusal.size());
    // The shortened script now ends after the hello. Assigning the new port may free the old text,
    // so the parameter is pointed at it again.
    sport = std::to_string(server.add_listener(LISTEN_SCRIPTED, sc));
    p.port = sport.c_str();
    s = kestrune_cs_new(&p);
    EXPECT_EQ(run(s), (uint32_t)CS_STATE_FAILED);
    EXPECT_STREQ(kestrune_cs_error_text(s), "the server closed the connection");
    kestrune_cs_free(s);
}

TEST_F(SessionTest, TheServerKeyIsPinnedOnFirstUseAndAChangeIsRefused) {
    device_keys *k = registered("frank", "pw");
    struct stat st;
    ASSERT_EQ(stat(pin.c_str(), &st), 0); /* the first run wrote the pin */
    Bytes old_seed = server.identity_seed();
    ASSERT_TRUE(server.restart(true));
    port = std::to_string(server.port());
    // Leaves just the frames of the next attempt, so the count below shows how far it got.
    server.clear_received();
    EXPECT_EQ(once(params("frank", "pw", k)), (uint32_t)CS_STATE_KEY_CHANGED);
    std::vector<Received> got = server.received();
    ASSERT_EQ(got.size(), 1u); /* the hello only: nothing after the 129 */
    EXPECT_EQ(got[0].frame.type, 1);
    // Back to the old identity. The sign-in that follows works without touching the pin file, so
    // the refused key did not overwrite the pin.
    ASSERT_TRUE(server.restart(true, old_seed));
    port = std::to_string(server.port());
    EXPECT_EQ(signs_in(params("frank", "pw", k)), (uint32_t)CS_STATE_SIGNED_IN);
}

TEST_F(SessionTest, TheHelloLimitAndKeepAlivesRunOnTheMonotonicClock) {
    FakeClock clock;
    clock.install();
    uint16_t silent = server.add_listener(LISTEN_SILENT);
    ASSERT_NE(silent, 0);
    std::string sport = std::to_string(silent);
    device_keys *k = new_keys();
    kestrune_cs_params p = params("gina", "pw", k);
    p.port = sport.c_str();
    cs_session *s = kestrune_cs_new(&p);
    ASSERT_NE(s, nullptr);
    // At least 150 ms of real time for the connection to come up, while the engine's clock stands
    // still and none of it counts towards the limit.
    for (int i = 0; i < 300; i++) {
        kestrune_cs_step(s);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_HELLO);
    clock.wall += 3600000; /* a wall-clock step changes nothing */
    // The limit is passed, not just reached: at exactly 15000 ms the session still waits, and at
    // 15001 it fails.
    clock.mono += 15000;
    kestrune_cs_step(s);
    EXPECT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_HELLO);
    clock.mono += 1;
    kestrune_cs_step(s);
    EXPECT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_FAILED);
    EXPECT_STREQ(kestrune_cs_error_text(s),
                 "no answer from the server within 15 s (wrong address, or the network blocks the port)");
    kestrune_cs_free(s);

    /* signed in: a keep-alive 23 only after 30 s without a send */
    kestrune_cs_params c = params("gina", "pw", k);
    c.create_account = 1;
    EXPECT_EQ(once(c), (uint32_t)CS_STATE_CREATED);
    kestrune_cs_params q = params("gina", "pw", k);
    s = kestrune_cs_new(&q);
    ASSERT_TRUE(step_until(s, CS_STATE_SIGNED_IN));
    auto steps = [&](int n) {
        for (int i = 0; i < n; i++) {
            kestrune_cs_step(s);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };
    // Lets the rest of the sign-in's traffic out while the clock stands still, so the last send
    // carries the present time and the 30 s below start from it.
    steps(50);
    clock.wall -= 7200000;
    clock.mono += 29999;
    steps(100);
    EXPECT_EQ(server.received_count(WIRE_FRAME_KEEPALIVE), 0u);
    // 29999 + 1 makes 30000: here the deadline is due when reached, unlike the hello limit, which
    // needs one millisecond more.
    clock.mono += 1;
    kestrune_cs_step(s);
    ASSERT_TRUE(server.wait_for(
        [&] {
            // The wait has to step the session itself, since nothing else makes it send the frame
            // being waited for.
            kestrune_cs_step(s);
            return server.received_count(WIRE_FRAME_KEEPALIVE) == 1;
        },
        3000));
    steps(100); /* the keep-alive was a send: no second one yet */
    EXPECT_EQ(server.received_count(WIRE_FRAME_KEEPALIVE), 1u);
    clock.mono += 30000;
    ASSERT_TRUE(server.wait_for(
        [&] {
            kestrune_cs_step(s);
            return server.received_count(WIRE_FRAME_KEEPALIVE) == 2;
        },
        3000));
    EXPECT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_SIGNED_IN);
    kestrune_cs_free(s);
}

/* The deadlines above run on the engine's clocks, which are the system's
 * (the monotonic clock for deadlines, the wall clock for stored times)
 * unless a test replaces them, and are the system's again once it gives
 * them back: the session that gives a silent server up 15 s after its
 * connect on the engine's clock (above) does so on the system's. */
TEST_F(SessionTest, TheEnginesClocksAreTheSystemsUnlessATestReplacesThem) {
    auto system_ms = [](clockid_t id) {
        struct timespec ts;
        clock_gettime(id, &ts);
        return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
    };
    // The second round starts after the first round's FakeClock was destroyed, so it checks that
    // the system clocks are back.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(engine_clock_overridden(), 0);
        // Reading the system clock before and after brackets the engine's value, so the check
        // needs no tolerance for the time between the reads.
        const uint64_t mono_before = system_ms(CLOCK_MONOTONIC), wall_before = system_ms(CLOCK_REALTIME);
        const uint64_t mono = engine_mono_ms(), wall = engine_wall_ms();
        const uint64_t mono_after = system_ms(CLOCK_MONOTONIC), wall_after = system_ms(CLOCK_REALTIME);
        EXPECT_GE(mono, mono_before);
        EXPECT_LE(mono, mono_after);
        EXPECT_GE(wall, wall_before);
        EXPECT_LE(wall, wall_after);
        FakeClock clock;
        clock.install();
        EXPECT_EQ(engine_clock_overridden(), 1);
        EXPECT_EQ(engine_mono_ms(), clock.mono.load());
        EXPECT_EQ(engine_wall_ms(), clock.wall.load());
    }
}

TEST_F(SessionTest, FramesCarryingSecretsAreWipedInTheSendRing) {
    struct Seen {
        std::vector<int> types;
        int unwiped = 0;
    } seen;
    // The hook sees a frame's bytes as the send ring gives them up. The lambda captures nothing,
    // so it can be a plain function pointer and gets its counters through the user argument.
    conn_set_free_hook(
        [](uint8_t type, const uint8_t *d, size_t n, void *u) {
            Seen *s = (Seen *)u;
            if (!conn_frame_is_secret(type)) return;
            s->types.push_back(type);
            // One byte that is not zero is enough; the break counts a frame once, however much of
            // it is left.
            for (size_t i = 0; i < n; i++)
                if (d[i]) {
                    s->unwiped++;
                    break;
                }
        },
        &seen);
    device_keys *k = registered("ivan", "pw");        /* frame 2 */
    EXPECT_EQ(signs_in(params("ivan", "pw", k)), 4u); /* frame 4 */
    kestrune_cs_params p = params("ivan", "pw", nullptr);
    p.fetch_account_key = 1;
    EXPECT_EQ(once(p), (uint32_t)CS_STATE_KEY_READY); /* frame 62 */
    // Taken out before the results are read, so no later frame can reach a local that is about to
    // go.
    conn_set_free_hook(nullptr, nullptr);
    // Sorted, so the check rests on which secret frames were sent and how often, not on the order
    // in which they were freed.
    std::sort(seen.types.begin(), seen.types.end());
    EXPECT_EQ(seen.types, (std::vector<int>{2, 4, 62}));
    EXPECT_EQ(seen.unwiped, 0);
}

TEST(ScopeWrapper, PrefixesOnlyARealKeyAndRefusesWithoutRoom) {
    uint8_t key[32];
    memset(key, 7, sizeof key);
    const uint8_t zero[32] = {0};
    uint8_t buf[40] = {1, 2, 3};
    EXPECT_EQ(cs_wrap_scoped(nullptr, buf, 3, sizeof buf), 3u);
    EXPECT_EQ(cs_wrap_scoped(zero, buf, 3, sizeof buf), 3u);
    // The wrapper adds 33 bytes, one leading byte and the 32 of the key. Without room for them it
    // gives 0 and leaves the buffer as it was.
    EXPECT_EQ(cs_wrap_scoped(key, buf, 8, sizeof buf), 0u); /* 8 + 33 > 40 */
    EXPECT_EQ(buf[0], 1);
    // An exact fit: 3 + 33 = 36. The content moves up within the same buffer, from bytes 0 to 2 to
    // bytes 33 to 35, behind the leading 15 and the key.
    ASSERT_EQ(cs_wrap_scoped(key, buf, 3, 36), 36u);
    EXPECT_EQ(buf[0], 15);
    EXPECT_EQ(memcmp(buf + 1, key, 32), 0);
    EXPECT_EQ(buf[33], 1);
    EXPECT_EQ(buf[35], 3);
}

/* A server that stops answering while its socket stays open (its kernel
 * still takes our bytes) is given up once nothing came for the answer
 * bound after our last byte left: signed in, after half a frame of its
 * answer, and during the sign-in. A server that is only quiet answers the
 * question the keep-alive asks, and the connection lives on. */
TEST_F(SessionTest, ASilentServerIsGivenUpWithinTheAnswerBound) {
    FakeClock clock;
    clock.install();
    device_keys *k = registered("hana", "pw");
    const std::string given_up = "the server stopped answering (nothing came for 20 s)";
    // Stops early at a final state, so a session that was given up is not stepped further.
    auto steps = [](cs_session *s, int n) {
        for (int i = 0; i < n && !kestrune_cs_is_final(kestrune_cs_state(s)); i++) {
            kestrune_cs_step(s);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };

    kestrune_cs_params p = params("hana", "pw", k);
    cs_session *s = kestrune_cs_new(&p);
    ASSERT_TRUE(step_until(s, CS_STATE_SIGNED_IN));
    steps(s, 50);
    /* quiet but there: the keep-alive's question is answered in time */
    clock.mono += CS_KEEPALIVE_MS;
    ASSERT_TRUE(server.wait_for(
        [&] {
            kestrune_cs_step(s);
            return server.received_count(WIRE_FRAME_REQUEST_EMAIL_INFO) == 1;
        },
        5000));
    // Brings the answer in while the clock stands still. With nothing left unanswered, the whole
    // bound can then pass without the session giving up.
    steps(s, 50);
    clock.mono += CS_ANSWER_BOUND_MS;
    steps(s, 50);
    EXPECT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_SIGNED_IN);

    /* silent after five bytes of the answer to a look-up */
    server.go_silent(Target::user_name("hana"), 5, true);
    ASSERT_EQ(kestrune_cs_lookup_user(s, "hana"), 0);
    ASSERT_TRUE(server.wait_for(
        [&] {
            kestrune_cs_step(s);
            return server.received_count(WIRE_FRAME_LOOKUP_USER) == 1;
        },
        5000));
    steps(s, 50);
    clock.mono += CS_ANSWER_BOUND_MS / 2; /* halfway: the question goes out */
    steps(s, 50);
    // With the look-up sent at T, the question goes out at T + 10 s, the session still lives at T
    // + 19999 ms and fails at T + 20000. Sending the question halfway does not start the bound
    // again.
    clock.mono += CS_ANSWER_BOUND_MS / 2 - 1;
    steps(s, 50);
    EXPECT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_SIGNED_IN);
    clock.mono += 1;
    steps(s, 5);
    EXPECT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_FAILED);
    // One from the keep-alive earlier and one from halfway through the silence.
    EXPECT_EQ(server.received_count(WIRE_FRAME_REQUEST_EMAIL_INFO), 2u) << "the question halfway";
    EXPECT_STREQ(kestrune_cs_error_text(s), given_up.c_str());
    kestrune_cs_free(s);

    /* a sign-in whose challenge never comes */
    server.drop_replies(WIRE_FRAME_SIGNIN);
    s = kestrune_cs_new(&p);
    ASSERT_TRUE(server.wait_for(
        [&] {
            kestrune_cs_step(s);
            // The second in total: the first came from the session above, and the registration
            // sent none.
            return server.received_count(WIRE_FRAME_SIGNIN) == 2;
        },
        5000));
    steps(s, 50);
    EXPECT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_SIGNING_IN);
    // The session got its hello but no challenge, so the same bound applies before it is signed
    // in, with the same error text.
    clock.mono += CS_ANSWER_BOUND_MS;
    steps(s, 5);
    EXPECT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_FAILED);
    EXPECT_STREQ(kestrune_cs_error_text(s), given_up.c_str());
    kestrune_cs_free(s);
    server.release_replies(WIRE_FRAME_SIGNIN);
}
