/* The client's worker and run loop against the protocol test server over
 * real TLS: what each sign-in mode and refusal shows, the back-off between
 * attempts, the faults that must end a run at once, and stopping inside
 * every wait. */
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account_keys.h"
#include "crypto_core.h"
#include "device_keys.h"
#include "engine_clock.h"
#include "kestrune_client.h"
#include "kestrune_client_fixture.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_jobs_internal.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "q_log.h"
#include "q_platform_net.h"
#include "wire_frames.h"

namespace {

class ClientRunTest : public ClientTest {
protected:
    /* A configuration with its own files under the test's directory; the
     * device name tells two devices of one user apart. */
    kestrune_client_config config(const std::string &user, const std::string &device, int create) {
        return device_config(user, device, create);
    }
    /* Makes the account with device "<user>-1" and leaves it signed out. */
    void make_account(const std::string &user) {
        kestrune_client *c = start(config(user, user + "-1", 1));
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN)) << status(c).text;
        free_client(c);
    }
    /* A signed-in client of a new account with a group of its own in conv. */
    kestrune_client *signed_in_with_group(const std::string &user, uint8_t conv[16]) {
        kestrune_client *c = start(config(user, user, 1));
        EXPECT_NE(c, nullptr);
        if (!c) return nullptr;
        EXPECT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN)) << status(c).text;
        device_keys *k = devkeys_new();
        EXPECT_EQ(devkeys_load(paths.back()->key.c_str(), "correct horse", k), 0);
        kestrune_client_cmd *create = kestrune_client_command_new(KC_CMD_CREATE_GROUP);
        EXPECT_EQ(crypto_random_bytes(conv, 16), 0);
        memcpy(create->conv, conv, 16);
        EXPECT_EQ(crypto_random_key(create->key), 0);
        create->members = (kestrune_member_entry *)calloc(1, sizeof(kestrune_member_entry));
        create->members[0] = member(status(c).user_id.b, k);
        create->member_count = 1;
        devkeys_free(k);
        EXPECT_EQ(kestrune_client_command_push(c, create), 0);
        EXPECT_TRUE(eventually([&] { return held(c, [&] { return !ms_conv_lacks_key(c->config.store, conv); }); }));
        return c;
    }
    static kestrune_client_cmd *text(const uint8_t conv[16], const std::string &t) {
        kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_SEND_TEXT);
        memcpy(cmd->conv, conv, 16);
        cmd->text = strdup(t.c_str());
        return cmd;
    }
    /* Delivery states of the conversation's messages, in store order. */
    static std::vector<int> states(kestrune_client *c, const uint8_t conv[16]) {
        std::vector<int> out;
        kc_lock(c);
        ms_msg_view v;
        for (uint32_t i = 0; i < ms_conv_msg_count(c->config.store, conv); i++)
            if (ms_msg_at(c->config.store, conv, i, &v) == 0) out.push_back(v.state);
        kc_unlock(c);
        return out;
    }
    /* A closed port on loopback: bound, then closed again. */
    static std::string closed_port() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        EXPECT_EQ(bind(fd, (sockaddr *)&a, n), 0);
        EXPECT_EQ(getsockname(fd, (sockaddr *)&a, &n), 0);
        close(fd);
        return std::to_string(ntohs(a.sin_port));
    }
};

/* Every way a sign-in ends, with the status and text the interface shows. */
TEST_F(ClientRunTest, EachSignInModeAndRefusalShowsItsStatusAndText) {
    struct Case {
        const char *name;
        bool account_exists;   /* made first with device 1 */
        const char *device;    /* "1": the existing device's files; "2": a new device */
        int create;            /* the configuration's create-account flag */
        const char *password;  /* NULL: the account's */
        int force_type, force; /* a forced answer, or -1 */
        int email_action;
        uint32_t code;
        const char *text; /* NULL: any text */
    };
    const Case cases[] = {
        {"new account", false, "1", 1, nullptr, -1, 0, 0, KC_STATUS_SIGNED_IN, ""},
        {"existing keys", true, "1", 0, nullptr, -1, 0, 0, KC_STATUS_SIGNED_IN, ""},
        {"added device", true, "2", 0, nullptr, -1, 0, 0, KC_STATUS_SIGNED_IN, ""},
        {"wrong password on a new account", true, "1", 1, "battery staple", -1, 0, 0, KC_STATUS_FATAL,
         "Wrong password."},
        {"wrong password on a new device", true, "2", 0, "battery staple", -1, 0, 0, KC_STATUS_FATAL,
         "Incorrect password."},
        {"name taken", true, "2", 1, nullptr, -1, 0, 0, KC_STATUS_FATAL,
         "That username is already taken. If it is yours, use Log in instead."},
        {"sign-in refused: revoked", true, "1", 0, nullptr, 3, 3, 0, KC_STATUS_FATAL, "This account has been revoked."},
        /* This device holds the account's keys: it was there, and was deleted. */
        {"sign-in refused: no account", true, "1", 0, nullptr, 3, 4, 0, KC_STATUS_FATAL,
         "This account no longer exists on the server: it was deleted."},
        {"sign-in refused: device removed", true, "1", 0, nullptr, 3, 5, 0, KC_STATUS_FATAL,
         "This device was removed from your account on another device. To use it again, remove its old data "
         "below and sign in as a new device."},
        {"sign-in refused: other reason", true, "1", 0, nullptr, 3, 9, 0, KC_STATUS_FATAL, "Login failed."},
        {"sign-in refused: approval", true, "1", 0, nullptr, 3, 0, 0, KC_STATUS_AWAITING_APPROVAL,
         "Your account is awaiting approval."},
        /* H = 800 + 50 + up to 100: rounded up, one second. */
        {"sign-in refused: rate limit", true, "1", 0, nullptr, 3, 2, 0, KC_STATUS_RECONNECTING,
         "The server is limiting sign-ins. Trying again in 1 s…"},
        {"registration refused: devices", false, "1", 1, nullptr, 2, 4, 0, KC_STATUS_FATAL,
         "This account has the maximum number of devices. Remove one in Settings > Devices, then sign in again."},
        {"registration refused: other", false, "1", 1, nullptr, 2, 7, 0, KC_STATUS_FATAL, "Registration was rejected."},
        {"account key refused: no account", true, "2", 0, nullptr, 62, 2, 0, KC_STATUS_FATAL,
         "No account with that username."},
        {"account key refused: revoked", true, "2", 0, nullptr, 62, 5, 0, KC_STATUS_FATAL,
         "This account has been revoked."},
        {"account key refused: keys do not match", true, "2", 0, nullptr, 62, 255, 0, KC_STATUS_FATAL,
         "The server sent account keys that do not match this account. Do not continue; tell the operator."},
        {"e-mail action", false, "1", 0, nullptr, -1, 0, KC_EMAIL_LOOKUP, KC_STATUS_EMAIL_DONE, ""},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string user = "user" + std::to_string(n++);
        if (k.account_exists) make_account(user);
        kestrune_client_config cfg = config(user, user + "-" + k.device, k.create);
        if (k.password) cfg.password = k.password;
        cfg.email_action = k.email_action;
        if (k.force_type >= 0) server.force_status((uint8_t)k.force_type, (uint8_t)k.force);
        kestrune_client *c = start(cfg);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(wait_status(c, k.code)) << status(c).code << " " << status(c).text;
        if (k.text) {
            EXPECT_STREQ(status(c).text, k.text);
        }
        EXPECT_EQ(status(c).account_gone, k.force_type == 3 && k.force == 4 ? 1 : 0);
        free_client(c);
        server.take_violations();
    }
}

/* Keys made for a new account that cannot be saved must never be used:
 * the run ends before status 1 and before any prekey upload; a store that
 * does not open ends it too. */
TEST_F(ClientRunTest, UnsavableKeysOrAnUnopenableStoreEndTheRunAtOnce) {
    const std::string blocker = dir.file("not-a-directory");
    FILE *f = fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct Case {
        const char *name;
        bool bad_key_file;
        const char *text;
    };
    const Case cases[] = {
        {"key file", true, "Could not save this device's keys — check free disk space, then sign in again."},
        {"store", false, "Could not open the message store: the store directory cannot be created or used."},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kestrune_client_config cfg = config("mend" + std::to_string(n), "mend" + std::to_string(n), 1);
        n++;
        const std::string inside = blocker + "/x";
        if (k.bad_key_file)
            cfg.key_file = keep(inside + ".key");
        else
            cfg.store_path = keep(inside + "-store");
        kestrune_client *c = start(cfg);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(wait_status(c, KC_STATUS_FATAL)) << status(c).text;
        EXPECT_STREQ(status(c).text, k.text);
        free_client(c);
    }
    EXPECT_EQ(server.received_count(WIRE_FRAME_UPLOAD_PREKEYS), 0u) << "prekeys went up for keys that were never saved";
}

/* Each failure before the sign-in names its real cause in the status, in
 * the words the log has: a pin file cut short or unreadable is not "can't
 * reach the server"; a key file damaged (four bytes flipped, or cut short)
 * is not a password changed elsewhere; a store held by another window, or
 * a folder that cannot be used, says so. */
TEST_F(ClientRunTest, EveryFailureNamesItsRealCause) {
    const std::string log_path = dir.file("causes.log");
    ASSERT_TRUE(set_log_file(log_path.c_str()));
    set_log_verbosity(LOG_ERR);
    const std::string blocker = dir.file("a-file");
    testsupport::write_file(blocker, "x");
    const char *pin_damaged = "the pinned server key file is damaged";
    const char *key_damaged = "this device's key file is damaged";
    struct Case {
        const char *name;
        std::function<void(Paths &)> harm; /* on the files of an account made before */
        const char *text;                  /* the status, exactly */
        const char *logged;                /* the cause, in the log as in the status */
    };
    const auto flip = [](const std::string &path, size_t at) {
        std::string b = testsupport::read_file(path);
        ASSERT_GT(b.size(), at + 4);
        for (size_t i = at; i < at + 4; i++)
            b[i] = (char)(b[i] ^ 0x5a);
        testsupport::write_file(path, b);
    };
    const Case cases[] = {
        {"pin cut short", [](Paths &p) { testsupport::write_file(p.pin, std::string(16, 'k')); },
         "This server cannot be checked: the pinned server key file is damaged. Remove that file only if you trust "
         "this server.",
         pin_damaged},
        {"pin unreadable",
         [](Paths &p) {
             ASSERT_EQ(unlink(p.pin.c_str()), 0);
             ASSERT_EQ(mkdir(p.pin.c_str(), 0700), 0);
         },
         "This server cannot be checked: the pinned server key file cannot be read. Remove that file only if you "
         "trust this server.",
         "the pinned server key file cannot be read"},
        {"key file flipped", [&](Paths &p) { flip(p.key, 80); },
         "Could not open the key store: this device's key file is damaged (the password is not the cause). Move it "
         "away to link this device again.",
         key_damaged},
        {"key file cut short",
         [](Paths &p) { testsupport::write_file(p.key, testsupport::read_file(p.key).substr(0, 40)); },
         "Could not open the key store: this device's key file is damaged (the password is not the cause). Move it "
         "away to link this device again.",
         key_damaged},
        {"store folder unusable", [&](Paths &p) { p.store = blocker + "/store"; },
         "Could not open the message store: the store directory cannot be created or used.",
         "the store directory cannot be created or used"},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string user = "cause" + std::to_string(n++);
        make_account(user);
        Paths &files = *paths.back();
        k.harm(files);
        kestrune_client_config cfg = config(user, user + "-1", 0);
        cfg.store_path = keep(files.store);
        kestrune_client *c = start(cfg);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(wait_status(c, KC_STATUS_FATAL)) << status(c).code << " " << status(c).text;
        EXPECT_STREQ(status(c).text, k.text);
        EXPECT_NE(testsupport::read_file(log_path).find(k.logged), std::string::npos) << k.logged;
        free_client(c);
    }
    /* a second window on the same folder */
    make_account("cause-twice");
    kestrune_client *first = start(config("cause-twice", "cause-twice-1", 0));
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_status(first, KC_STATUS_SIGNED_IN)) << status(first).text;
    kestrune_client *second = start(config("cause-twice", "cause-twice-1", 0));
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(wait_status(second, KC_STATUS_FATAL)) << status(second).text;
    EXPECT_STREQ(status(second).text, "Could not open the message store: the message store is open in another client.");
    EXPECT_NE(testsupport::read_file(log_path).find("the message store is open in another client"), std::string::npos);
    set_log_verbosity(LOG_OFF);
    set_log_file_fd(stderr);
    set_log_verbosity(LOG_TO_STDERR);
}

/* Attempts that never reach a server are spaced by d/4 .. 3d/4 with d
 * doubling to the maximum, and the attempt limit ends with status 8. */
TEST_F(ClientRunTest, FailedAttemptsBackOffAndTheLimitGivesUp) {
    make_account("backoff");
    const std::string closed = closed_port();
    kestrune_client_config cfg = config("backoff", "backoff-1", 0);
    cfg.port = closed.c_str();
    kestrune_client *c = start(cfg);
    ASSERT_NE(c, nullptr);
    /* Each failed attempt sets status 3 before its sleep and the next one
     * status 0 after it: the sleeps are the spans from 3 to 0. */
    std::vector<long> sleeps;
    uint32_t last = 99;
    Clock::time_point failed_at{};
    auto end = Clock::now() + std::chrono::seconds(120);
    while (sleeps.size() < 6 && Clock::now() < end) {
        uint32_t code = status(c).code;
        if (code != last && code == KC_STATUS_RECONNECTING) failed_at = Clock::now();
        if (code != last && code == KC_STATUS_CONNECTING && failed_at != Clock::time_point{})
            sleeps.push_back(
                (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failed_at).count());
        last = code;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(sleeps.size(), 6u);
    uint32_t d = 100;
    for (size_t i = 0; i < sleeps.size(); i++) {
        /* the poller may see the start of a sleep a scheduling delay late,
         * which shortens the span it measures */
        EXPECT_GE(sleeps[i], (long)d / 4 - 10) << "attempt " << i;
        /* No upper bound: a loaded machine stretches any sleep (1,231 ms
         * was seen for a 600 ms one); the lower bounds show the doubling. */
        d = std::min(2 * d, 800u);
    }
    free_client(c);

    kestrune_client_config limited = config("nobody", "nobody", 1);
    limited.port = closed.c_str();
    limited.max_attempts = 3;
    c = start(limited);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_status(c, KC_STATUS_UNREACHABLE, 120000)) << status(c).text;
    EXPECT_EQ(strncmp(status(c).text, "Can't reach the server: ", 24), 0) << status(c).text;
    EXPECT_NE(strstr(status(c).text, ". Check the address and port."), nullptr) << status(c).text;
}

/* Without network no attempt is made; set_network(1) starts one at once. A
 * changed server key waits for the user, and the accepted key is pinned. */
TEST_F(ClientRunTest, NoNetworkWaitsAndANewServerIdentityWaitsForTheUser) {
    make_account("net");
    kestrune_client *c = start(config("net", "net-1", 0));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN));
    kestrune_client_set_network(c, 0);
    server.drop(Target::user_name("net"));
    ASSERT_TRUE(wait_status(c, KC_STATUS_RECONNECTING));
    EXPECT_TRUE(eventually([&] { return !strcmp(status(c).text, "No network connection. Waiting for one…"); }))
        << status(c).text;
    const size_t before = server.connect_times("net").size();
    kestrune_client_set_network(c, 1);
    ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN, 3000));
    EXPECT_EQ(server.connect_times("net").size(), before + 1);

    ASSERT_TRUE(server.restart(true));
    ASSERT_TRUE(wait_status(c, KC_STATUS_KEY_CHANGED, 5000)) << status(c).text;
    EXPECT_STREQ(status(c).text,
                 "The server's identity key CHANGED. Do not continue unless you verified it out of band.");
    uint8_t pending[32];
    ASSERT_EQ(kestrune_client_pending_pin(c, pending), 1);
    EXPECT_EQ(Bytes(pending, pending + 32), server.identity_public());
    ASSERT_EQ(kestrune_client_accept_server_key(c), 0);
    ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN, 5000)) << status(c).text;
    EXPECT_EQ(server_pin_check(paths[1]->pin.c_str(), pending), PIN_SAME);
}

/* Stop ends every wait of the worker quickly. */
TEST_F(ClientRunTest, FreeEndsEveryWaitQuickly) {
    struct Case {
        const char *name;
        uint32_t code;
        std::function<void(kestrune_client_config &)> setup;
        std::function<void(kestrune_client *)> after_start;
    };
    const std::string closed = closed_port();
    std::string wrong_pin = dir.file("wrong.pin");
    uint8_t other[32];
    memset(other, 7, sizeof(other));
    ASSERT_EQ(server_pin_store(wrong_pin.c_str(), other), 0);
    make_account("waiter");
    const Case cases[] = {
        {"back-off", KC_STATUS_RECONNECTING,
         [&](kestrune_client_config &cfg) {
             cfg.port = closed.c_str();
             cfg.reconnect_base_ms = cfg.reconnect_max_ms = 60000;
         },
         nullptr},
        {"rate limit", KC_STATUS_RECONNECTING,
         [&](kestrune_client_config &cfg) {
             cfg.reconnect_max_ms = 60000;
             server.force_status(WIRE_FRAME_SIGNIN, 2);
         },
         nullptr},
        {"approval", KC_STATUS_AWAITING_APPROVAL,
         [&](kestrune_client_config &cfg) {
             cfg.approval_retry_ms = 60000;
             server.force_status(WIRE_FRAME_SIGNIN, 0);
         },
         nullptr},
        {"no network", KC_STATUS_RECONNECTING,
         [&](kestrune_client_config &cfg) {
             cfg.port = closed.c_str();
             cfg.reconnect_base_ms = cfg.reconnect_max_ms = 60000;
         },
         [](kestrune_client *c) { kestrune_client_set_network(c, 0); }},
        {"server key", KC_STATUS_KEY_CHANGED, [&](kestrune_client_config &cfg) { cfg.pin_file = wrong_pin.c_str(); },
         nullptr},
        {"signed in", KC_STATUS_SIGNED_IN, nullptr, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kestrune_client_config cfg = config("waiter", "waiter-1", 0);
        if (k.setup) k.setup(cfg);
        kestrune_client *c = start(cfg);
        ASSERT_NE(c, nullptr);
        if (k.after_start) k.after_start(c);
        ASSERT_TRUE(wait_status(c, k.code)) << status(c).text;
        ASSERT_TRUE(in_wait(c)); /* the free finds the worker inside the wait, not before it */
        auto t0 = Clock::now();
        free_client(c);
        /* A hang guard: each wait above lasts a minute, and a free that
         * sat one out would take it all; how long a free takes,
         * BM_FreeInPhase measures. */
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_LT(ms, 30000);
        server.take_violations();
    }
}

/* More queued texts than the send ring holds: every one reaches the server
 * once, in order, and none is refused for want of room. */
TEST_F(ClientRunTest, QueuedTextsWaitForRoomInsteadOfVanishing) {
    uint8_t conv[16];
    kestrune_client *c = signed_in_with_group("roomy", conv);
    ASSERT_NE(c, nullptr);
    /* One text accepted first: the server knows the conversation. */
    ASSERT_EQ(kestrune_client_command_push(c, text(conv, "first")), 0);
    ASSERT_TRUE(eventually([&] {
        std::vector<int> st = states(c, conv);
        return st.size() == 1 && st[0] == MS_STATE_ACCEPTED;
    }));
    kestrune_client_set_network(c, 0);
    server.drop(Target::user_name("roomy"));
    ASSERT_TRUE(eventually([&] { return strstr(status(c).text, "No network") != nullptr; }));
    const Bytes id(conv, conv + 16);
    /* the first text's, and the group's first key's vouch */
    const size_t before = server.envelopes(id).size();
    const size_t count = 100;
    for (size_t i = 0; i < count; i++)
        ASSERT_EQ(kestrune_client_command_push(c, text(conv, "m" + std::to_string(i))), 0);
    kestrune_client_set_network(c, 1);
    ASSERT_TRUE(server.wait_for([&] { return server.envelopes(id).size() >= before + count; }, 20000))
        << server.envelopes(id).size();
    ASSERT_TRUE(eventually([&] {
        std::vector<int> st = states(c, conv);
        return st.size() == count + 1 &&
               std::all_of(st.begin(), st.end(), [](int s) { return s == MS_STATE_ACCEPTED; });
    })) << states(c, conv).size();
    EXPECT_EQ(server.envelopes(id).size(), before + count);
    /* Sent in queue order: the ids rise with it. (The stored order may
     * still move while the server's copies of our own texts come back.) */
    std::vector<std::pair<uint64_t, std::string>> sent;
    kc_lock(c);
    ms_msg_view v;
    for (uint32_t i = 0; ms_msg_at(c->config.store, conv, i, &v) == 0; i++)
        if (std::string(v.text, v.text_len) != "first") sent.emplace_back(v.msg_id, std::string(v.text, v.text_len));
    kc_unlock(c);
    std::sort(sent.begin(), sent.end());
    ASSERT_EQ(sent.size(), count);
    for (size_t i = 0; i < count; i++)
        EXPECT_EQ(sent[i].second, "m" + std::to_string(i));
}

/* A connection that ends before the server answered settles what waited:
 * the answer slots become "not sent" (4), unacknowledged messages "not
 * confirmed". */
TEST_F(ClientRunTest, TheEndOfAConnectionSettlesWhatItLost) {
    uint8_t conv[16];
    kestrune_client *c = signed_in_with_group("lossy", conv);
    ASSERT_NE(c, nullptr);
    struct Case {
        const char *name;
        uint8_t held; /* request type whose answer never comes */
        std::function<kestrune_client_cmd *()> make;
        std::function<bool()> settled;
    };
    const Case cases[] = {
        {"revoke device", 42,
         [] {
             kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_REVOKE_DEVICE);
             memset(cmd->reference, 9, 32);
             memset(cmd->second_device_key, 8, 32);
             return cmd;
         },
         [&] {
             return held(c, [&] { return c->slots.device_ready && c->slots.device_result == KC_RESULT_NOT_SENT; });
         }},
        {"text", 7, [&] { return text(conv, "lost"); },
         [&] {
             std::vector<int> st = states(c, conv);
             return !st.empty() && st.back() == MS_STATE_UNCONFIRMED;
         }},
        /* last: the server deletes the account even though its answer is held */
        {"delete account", 60,
         [] {
             kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_DELETE_ACCOUNT);
             cmd->text = strdup("correct horse");
             return cmd;
         },
         [&] {
             return held(c, [&] { return c->slots.delete_ready && c->slots.delete_result == KC_RESULT_NOT_SENT; });
         }},
    };
    /* our own copy of the text coming back would mark it accepted */
    server.relay_mode(server.account("lossy").device_keys.at(0), RELAY_DROP);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN));
        server.hold_replies(k.held);
        const size_t before = server.received_count(k.held);
        ASSERT_EQ(kestrune_client_command_push(c, k.make()), 0);
        /* The dispatch may refuse at once (4 as well); otherwise the request is out. */
        (void)server.wait_for([&] { return server.received_count(k.held) > before; }, 2000);
        server.drop(Target::user_name("lossy"));
        EXPECT_TRUE(eventually(k.settled));
        server.release_replies(k.held);
        server.take_violations();
    }
}

/* Bursts of 160 texts from another client, each held at the server and
 * then sent at once: a second thread reads the status all along, and the
 * notification callback (called without the mutex) takes the
 * notifications under it, every one of them, though one pass may bring a
 * whole burst. Meant for the ThreadSanitizer build as much as the others. */
TEST_F(ClientRunTest, StatusAndNotificationsAreReadDuringBursts) {
    kestrune_client *b = start(config("burstb", "burstb", 1));
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(wait_status(b, KC_STATUS_SIGNED_IN));
    const std::string bkey = paths.back()->key;
    kestrune_client *a = start(config("bursta", "bursta", 1));
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(wait_status(a, KC_STATUS_SIGNED_IN));
    const std::string akey = paths.back()->key;
    /* A makes a conversation of A and B. */
    uint8_t conv[16];
    kestrune_client_cmd *add = kestrune_client_command_new(KC_CMD_CREATE_GROUP);
    ASSERT_EQ(crypto_random_bytes(conv, 16), 0);
    memcpy(add->conv, conv, 16);
    ASSERT_EQ(crypto_random_key(add->key), 0);
    add->members = (kestrune_member_entry *)calloc(2, sizeof(kestrune_member_entry));
    device_keys *ka = devkeys_new(), *kb = devkeys_new();
    ASSERT_EQ(devkeys_load(akey.c_str(), "correct horse", ka), 0);
    ASSERT_EQ(devkeys_load(bkey.c_str(), "correct horse", kb), 0);
    const device_keys *keys[2] = {ka, kb};
    kestrune_client *owners[2] = {a, b};
    for (int i = 0; i < 2; i++) {
        kestrune_member_entry &m = add->members[i];
        m.user_id = status(owners[i]).user_id;
        memcpy(m.key, keys[i]->dh_pub, 32);
        m.device_count = 1;
        memcpy(m.devices[0][0], keys[i]->dh_pub, 32);
        memcpy(m.devices[0][1], keys[i]->sign_pub, 32);
    }
    add->member_count = 2;
    const Bytes bdevice(kb->dh_pub, kb->dh_pub + 32);
    devkeys_free(ka);
    devkeys_free(kb);
    ASSERT_EQ(kestrune_client_command_push(a, add), 0);
    ASSERT_TRUE(eventually([&] { return held(b, [&] { return !ms_conv_lacks_key(b->config.store, conv); }); }));

    struct Sink {
        kestrune_client *c;
        std::atomic<int> popped{0};
        std::atomic<int> calls{0};
    } sink;
    sink.c = b;
    kestrune_client_set_notify_callback(
        b,
        [](void *user) {
            Sink *k = (Sink *)user;
            k->calls++;
            while (kestrune_client_pop_notification(k->c, nullptr) == 1)
                k->popped++;
        },
        &sink);

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!done) {
            (void)status(b);
            reads++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const int bursts = 3, size = 160;
    auto stop_reader = [&] {
        done = true;
        if (reader.joinable()) reader.join();
    };
    struct Joiner {
        std::function<void()> f;
        ~Joiner() { f(); }
    } joiner{stop_reader};
    for (int r = 0; r < bursts; r++) {
        server.relay_mode(bdevice, RELAY_HOLD);
        const size_t logged = server.envelopes(Bytes(conv, conv + 16)).size();
        for (int i = 0; i < size; i++)
            ASSERT_EQ(kestrune_client_command_push(a, text(conv, "b" + std::to_string(r * size + i))), 0);
        ASSERT_TRUE(
            server.wait_for([&] { return server.envelopes(Bytes(conv, conv + 16)).size() >= logged + size; }, 20000));
        server.relay_mode(bdevice, RELAY_PASS);
        server.relay_release(bdevice);
        ASSERT_TRUE(eventually([&] { return sink.popped.load() >= (r + 1) * size; }, 20000))
            << sink.popped.load() << " stored " << held(b, [&] { return ms_conv_msg_count(b->config.store, conv); })
            << " envelopes " << server.envelopes(Bytes(conv, conv + 16)).size();
    }
    done = true;
    reader.join();
    EXPECT_EQ(sink.popped.load(), bursts * size);
    EXPECT_GT(sink.calls.load(), 0);
    /* How long a status read takes while sends run, the run benchmark
     * measures; here the reads go on during the bursts. */
    EXPECT_GT(reads.load(), 0);
}

/* A password change whose answer the connection lost: the next sign-in
 * settles it. Here the old password still signs in, so the change did not
 * take: result 4, the new password dropped, the key file still the old one's. */
TEST_F(ClientRunTest, AnUnansweredPasswordChangeIsSettledByTheNextSignIn) {
    kestrune_client *c = start(config("changer", "changer", 1));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN));
    const std::string key = paths.back()->key;
    /* the change goes out and the server loses it */
    server.ignore_requests(63);
    const size_t changes = server.received_count(WIRE_FRAME_CHANGE_PASSWORD);
    ASSERT_EQ(kestrune_client_change_password(c, "correct horse", "new horse"), 0);
    ASSERT_TRUE(
        server.wait_for([&] { return server.received_count(WIRE_FRAME_CHANGE_PASSWORD) == changes + 1; }, 20000));
    EXPECT_NE(held(c, [&] { return c->signin.pending_new_password; }), nullptr);
    server.ignore_requests(63, false);
    server.drop(Target::user_name("changer"));
    uint8_t result = 0;
    ASSERT_TRUE(eventually([&] { return kestrune_client_take_password_result(c, &result) == 1; }));
    EXPECT_EQ(result, KC_RESULT_NOT_SENT);
    EXPECT_EQ(held(c, [&] { return c->signin.pending_new_password; }), nullptr);
    ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN));
    device_keys *k = devkeys_new();
    EXPECT_EQ(devkeys_load(key.c_str(), "correct horse", k), 0);
    devkeys_free(k);
}

/* Once the server's refresh is known, the names are re-announced once per
 * store and a marker says so; a later client of the store sends nothing. */
TEST_F(ClientRunTest, NamesAreReannouncedOncePerStore) {
    uint8_t conv[16];
    kestrune_client *c = signed_in_with_group("announcer", conv);
    ASSERT_NE(c, nullptr);
    const std::string marker = paths.back()->store + "/names-reannounced.v1";
    ASSERT_TRUE(eventually([&] { return access(marker.c_str(), F_OK) == 0; })) << marker;
    FILE *f = fopen(marker.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[8] = {0};
    EXPECT_EQ(fread(buf, 1, sizeof(buf), f), 2u);
    fclose(f);
    EXPECT_STREQ(buf, "1\n");
    EXPECT_EQ(held(c, [&] { return c->pass.names_reannounced; }), 1u);
}

/* A signed-in worker with nothing to do sleeps until its next deadline
 * (here the keep-alive, tens of seconds away), and what another thread asks
 * of it still runs at once: a command, and a flag set without one (the
 * presence choice). Each ends the sleep before its timer could have: the
 * server sees the frame while the engine's clock is still short of where
 * the sleep would have ended. The worker is watched with the read-only
 * lock, which asks nothing of it. */
TEST_F(ClientRunTest, AnIdleWorkerSleepsUntilItIsAskedOrSomethingIsDue) {
    kestrune_client *c = start(config("sleeper", "sleeper", 1));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN)) << status(c).text;
    struct Case {
        const char *what;
        int frame;
        std::function<void()> ask;
    } cases[] = {
        {"a command", 8, [&] { ASSERT_EQ(kestrune_client_request_sync(c), 0); }},
        {"a flag set without a command", 58, [&] { kestrune_client_set_share_presence(c, 0); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        uint64_t until = 0;
        const auto asleep = [&] {
            kc_lock_read(c);
            until = c->waits.waiter_polling ? c->waits.idle_wait_until_ms : 0;
            kc_unlock(c);
            return until > engine_mono_ms() + 10000;
        };
        ASSERT_TRUE(eventually(asleep, 20000)) << "the worker never slept long";
        const size_t before = server.received_count(k.frame);
        k.ask();
        /* the sleep had more than this guard left: a frame that came
         * within it was sent by a woken worker, not by the timer */
        EXPECT_TRUE(server.wait_for([&] { return server.received_count(k.frame) > before; }, 10000))
            << "the frame waited for the sleep's timer";
    }
}

/* The window's wake: another of the client's threads that changed
 * something under the mutex tells the window once, on its own thread, until
 * the window's next frame read; what the window's own thread does tells it
 * nothing. */
TEST_F(ClientRunTest, TheWindowIsToldOfAnotherThreadsChangeOnceUntilItReads) {
    /* A client whose worker has ended (its one attempt found no server):
     * the worker's own passes would tell too, and a frame read that gives
     * up while a pass holds the mutex is rightly told again, so only the
     * test's threads may change anything here. */
    kestrune_client_config cfg = config("wakee", "wakee", 1);
    cfg.port = "1";
    cfg.max_attempts = 1;
    kestrune_client *c = start(cfg);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_status(c, KC_STATUS_UNREACHABLE)) << status(c).text;
    struct Told {
        std::atomic<int> count{0};
        std::atomic<bool> on_window{false};
        pthread_t window;
    } told;
    told.window = pthread_self();
    const uint8_t conv_none[16] = {0};
    kestrune_client_set_change_callback(
        c,
        [](void *user) {
            Told *t = (Told *)user;
            if (pthread_equal(pthread_self(), t->window)) t->on_window = true;
            t->count++;
        },
        &told);
    /* A job's result, as a job thread publishes it; a hold that only reads
     * tells nothing. */
    const auto other_thread_changes = [&] { std::thread([&] { stage_job_result(c); }).join(); };
    const auto other_thread_reads = [&] {
        std::thread([&] { (void)kestrune_client_message_count(c, conv_none); }).join();
    };
    const auto frame_read = [&] {
        kestrune_frame_status fs;
        memset(&fs, 0, sizeof fs);
        while (kestrune_client_frame_status(c, nullptr, &fs) == KC_FRAME_BUSY) {
        }
    };
    frame_read();
    const int base = told.count.load();
    other_thread_reads();
    EXPECT_EQ(told.count.load(), base) << "told of a read";
    other_thread_changes();
    EXPECT_EQ(told.count.load(), base + 1);
    other_thread_changes();
    EXPECT_EQ(told.count.load(), base + 1) << "told again before the window read";
    frame_read();
    other_thread_changes();
    EXPECT_EQ(told.count.load(), base + 2);
    frame_read();
    stage_job_result(c); /* the window's own change */
    EXPECT_EQ(told.count.load(), base + 2);
    EXPECT_FALSE(told.on_window.load());
    kestrune_client_set_change_callback(c, nullptr, nullptr);
}

/* The keep-alive options are set and read back on a connected TCP socket. */
TEST(ClientRunSocket, KeepAliveOptionsReadBack) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    ASSERT_EQ(bind(lfd, (sockaddr *)&a, n), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, (sockaddr *)&a, &n), 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, (sockaddr *)&a, n), 0);
    ASSERT_EQ(q_platform_tcp_keepalive(fd, 30, 10, 3, 60000), 0);
    int on = 0, idle = 0, interval = 0, probes = 0, timeout = 0;
    ASSERT_EQ(q_platform_tcp_keepalive_get(fd, &on, &idle, &interval, &probes, &timeout), 0);
    EXPECT_NE(on, 0);
    EXPECT_EQ(idle, 30);
    EXPECT_EQ(interval, 10);
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(timeout, 60000);
    EXPECT_EQ(q_platform_tcp_keepalive(fd, 0, 10, 3, 60000), -1);
    close(fd);
    close(lfd);
}

/* The ring-room rule: contents need ten free slots, the profile twenty,
 * store-only kinds none, every other request one. */
TEST(ClientRunSocket, CommandCostsFollowTheirWorstCase) {
    const struct {
        uint32_t kind;
        int cost;
    } cases[] = {
        {KC_CMD_SEND_TEXT, 10},        {KC_CMD_REPLY, 10},          {KC_CMD_SEND_STICKER, 10},
        {KC_CMD_ANNOUNCE_PROFILE, 20}, {KC_CMD_SET_TITLE_LOCAL, 0}, {KC_CMD_SET_DM_PEER, 0},
        {KC_CMD_NONE_FIRST, 0},        {KC_CMD_LOOKUP, 1},          {KC_CMD_SYNC, 1},
        {KC_CMD_DELETE_ACCOUNT, 1},
    };
    for (const auto &k : cases)
        EXPECT_EQ(kc_command_cost(k.kind), k.cost) << k.kind;
}

}  // namespace
