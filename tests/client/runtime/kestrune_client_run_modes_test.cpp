/* The worker's sign-in modes against the protocol test server over real TLS:
 * the password reset by recovery key, the e-mailed code's refusals, the
 * previous password and the relink after a password changed elsewhere (the
 * old device revoked), and the back-off that starts again from the base
 * after a connection that lasted 30 s on the replaceable clock. */
#include <string.h>

#include <atomic>

#include "engine_clock.h"
#include "kestrune_client_api.h"
#include "kestrune_client_events.h"
#include "kestrune_client_fixture.h"
#include "kestrune_client_jobs.h"
#include "msg_members.h"
#include "wire_frames.h"

namespace {

class ClientModesTest : public ClientTest {
protected:
    /* A configuration for one device of a user: the files are named after
     * the device, so that two devices of one account keep their own. */
    kestrune_client_config device_config(const std::string &user, const std::string &device, int create) {
        names.push_back(std::make_unique<std::string>(user));
        kestrune_client_config cfg = config(device.c_str(), create);
        cfg.user = names.back()->c_str();
        cfg.reconnect_base_ms = 100;
        cfg.reconnect_max_ms = 800;
        return cfg;
    }
    std::vector<std::unique_ptr<std::string>> names;
    const char *keep(const std::string &s) {
        names.push_back(std::make_unique<std::string>(s));
        return names.back()->c_str();
    }
    /* Signs the device in (creating the account or adding the device) and frees it. */
    void sign_in_once(const std::string &user, const std::string &device, int create, const char *password = nullptr) {
        kestrune_client_config cfg = device_config(user, device, create);
        if (password) cfg.password = password;
        kestrune_client *c = start(cfg);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN)) << status(c).text;
        free_client(c);
    }
    static bool wait_text(kestrune_client *c, uint32_t code, const char *text, int timeout_ms = 10000) {
        return eventually(
            [&] {
                kestrune_client_status st = status(c);
                return st.code == code && strcmp(st.text, text) == 0;
            },
            timeout_ms);
    }
    static bool opens(const std::string &key_file, const char *password) {
        device_keys *k = devkeys_new();
        int rc = devkeys_load(key_file.c_str(), password, k);
        devkeys_free(k);
        return rc == 0;
    }
    static Bytes device_key_of(const std::string &key_file) {
        uint8_t dh[32], sig[32];
        if (devkeys_read_pub(key_file.c_str(), dh, sig) != 0) return Bytes();
        return Bytes(dh, dh + 32);
    }
    /* Whether the server lists the device and has revoked it; -1 unknown. */
    int revoked(const std::string &user, const Bytes &device) {
        AccountInfo a = server.account(user);
        for (size_t i = 0; i < a.device_keys.size(); i++)
            if (a.device_keys[i] == device) return a.revoked[i] ? 1 : 0;
        return -1;
    }
};

const char kPrevText[] =
    "Your password was changed on another device. Enter your PREVIOUS password once to keep this device, or "
    "link it again.";

/* A recovery key resets the password: the old key file no longer opens, so
 * the device is linked again at once (no prompt), signs in under the new
 * password and revokes its old device. */
TEST_F(ClientModesTest, ARecoveryKeyResetsThePasswordAndRelinksThisDevice) {
    {
        kestrune_client *c = start(device_config("rec", "rec-1", 1));
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN)) << status(c).text;
        /* the new account's recovery escrow goes up after sign-in */
        ASSERT_TRUE(server.wait_for(
            [&] {
                for (const Received &r : server.received(WIRE_FRAME_STORE_ESCROW))
                    if (r.user == "rec") return true;
                return false;
            },
            10000));
        free_client(c);
    }
    const std::string key = dir.file("rec-1.key");
    device_keys *k = devkeys_new();
    ASSERT_EQ(devkeys_load(key.c_str(), "correct horse", k), 0);
    ASSERT_TRUE(k->has_recovery_key);
    char text[RECOVERY_TEXT_SIZE];
    ASSERT_EQ(recovery_key_format(k->recovery_key, text), 0);
    devkeys_free(k);
    const Bytes old_device = device_key_of(key);
    ASSERT_EQ(revoked("rec", old_device), 0);

    struct Case {
        const char *name;
        bool right_key;
        uint32_t code;
        const char *text;
    };
    const Case cases[] = {
        {"a wrong key", false, KC_STATUS_FATAL, "That recovery key does not open this account."},
        {"the right key", true, KC_STATUS_SIGNED_IN, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kestrune_client_config cfg = device_config("rec", "rec-1", 0);
        cfg.password = "new horse";
        uint8_t other[32];
        ASSERT_EQ(crypto_random_bytes(other, 32), 0);
        char wrong[RECOVERY_TEXT_SIZE];
        ASSERT_EQ(recovery_key_format(other, wrong), 0);
        cfg.recovery_key_text = keep(c.right_key ? text : wrong);
        kestrune_client *cl = start(cfg);
        ASSERT_NE(cl, nullptr);
        ASSERT_TRUE(wait_text(cl, c.code, c.text)) << status(cl).code << " " << status(cl).text;
        if (c.right_key) {
            EXPECT_TRUE(server.wait_for([&] { return revoked("rec", old_device) == 1; }, 10000))
                << "the old device was not revoked";
            const Bytes now = device_key_of(key);
            EXPECT_NE(now, old_device);
            EXPECT_EQ(revoked("rec", now), 0);
            EXPECT_TRUE(opens(key, "new horse"));
        } else {
            EXPECT_TRUE(opens(key, "correct horse")) << "a refused reset changed the key file";
        }
        free_client(cl);
        server.take_violations();
    }
}

/* The e-mailed code's refusals, each with its own text; a success without
 * a reset code is a refusal too. No connection after a refusal signs in. */
TEST_F(ClientModesTest, AnEmailedCodeRefusalShowsItsText) {
    sign_in_once("mail", "mail-1", 1);
    const struct {
        uint8_t forced;
        const char *text;
    } cases[] = {
        {1, "This server sends no email; the person who runs it can switch it on."},
        {5, "That code is not right (or this account has no reset pending)."},
        {6, "That code has expired. Ask for a new one."},
        {8, "Too early: the code works 24 hours after you asked for it, so your devices have time to cancel it."},
        {3, "The server refused it."},
        {0, "The server refused it."}, /* "success" that carries no reset code */
    };
    const size_t signins = server.connect_times("mail").size();
    for (const auto &k : cases) {
        SCOPED_TRACE((int)k.forced);
        kestrune_client_config cfg = device_config("mail", "mail-1", 0);
        cfg.email_code = "123456";
        server.force_status(WIRE_FRAME_EMAIL_CONFIRM_CODE, k.forced);
        kestrune_client *c = start(cfg);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(wait_text(c, KC_STATUS_FATAL, k.text)) << status(c).code << " " << status(c).text;
        free_client(c);
    }
    EXPECT_EQ(server.connect_times("mail").size(), signins);
    EXPECT_TRUE(opens(dir.file("mail-1.key"), "correct horse"));

    /* The e-mail action's answer reaches the interface. */
    kestrune_client_config cfg = device_config("mail", "mail-1", 0);
    cfg.email_action = KC_EMAIL_RESET_CODE;
    server.force_status(WIRE_FRAME_EMAIL_ASK_CODE, 4);
    kestrune_client *c = start(cfg);
    ASSERT_NE(c, nullptr);
    const uint64_t errand = kestrune_client_last_request(c);
    EXPECT_NE(errand, 0u) << "the errand is the client's request";
    ASSERT_TRUE(wait_status(c, KC_STATUS_EMAIL_DONE)) << status(c).text;
    kestrune_cs_email_result r;
    ASSERT_EQ(kestrune_client_take_email_result(c, &r), 0) << "the answer was lost";
    EXPECT_EQ(r.status, 4);
    /* ... and as the errand's event, with the answer as its payload. */
    kc_event ev;
    ASSERT_EQ(kestrune_client_take_event(c, &ev), 1);
    EXPECT_EQ(ev.request, errand);
    EXPECT_EQ(ev.kind, (uint32_t)KC_EVENT_EMAIL_ERRAND);
    EXPECT_EQ(ev.result, 4);
    ASSERT_EQ(ev.count, 1u);
    EXPECT_EQ(((const kestrune_cs_email_result *)ev.data)->status, 4);
    kc_event_release(&ev);
    EXPECT_EQ(kestrune_client_take_event(c, &ev), 0) << "one answer, one event";
}

/* The password was changed on another device: this device's key file does
 * not open with the new one. A wrong previous password asks again; the
 * right one keeps the device (its key file moves to the new password); a
 * relink makes new keys and revokes the old device after sign-in. */
TEST_F(ClientModesTest, APasswordChangedElsewhereAsksForThePreviousOneOrARelink) {
    sign_in_once("prev", "prev-1", 1);
    sign_in_once("prev", "prev-3", 0); /* a third device, for the relink */
    {
        kestrune_client *c = start(device_config("prev", "prev-2", 0));
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN)) << status(c).text;
        ASSERT_EQ(kestrune_client_change_password(c, "correct horse", "new horse"), 0);
        uint8_t r = 99;
        ASSERT_TRUE(eventually([&] { return kestrune_client_take_password_result(c, &r) == 1; }));
        ASSERT_EQ(r, 0);
        free_client(c);
    }

    /* Keep the device with the previous password. */
    const std::string key1 = dir.file("prev-1.key");
    const Bytes device1 = device_key_of(key1);
    kestrune_client_config cfg = device_config("prev", "prev-1", 0);
    cfg.password = "new horse";
    kestrune_client *c = start(cfg);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_text(c, KC_STATUS_PREVIOUS_PASSWORD, kPrevText)) << status(c).code << " " << status(c).text;
    ASSERT_EQ(kestrune_client_previous_password(c, "battery staple"), 0);
    ASSERT_TRUE(wait_text(c, KC_STATUS_PREVIOUS_PASSWORD,
                          "That is not the previous password either. Try again, or link this device again."))
        << status(c).text;
    ASSERT_EQ(kestrune_client_previous_password(c, "correct horse"), 0);
    ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN)) << status(c).text;
    EXPECT_EQ(device_key_of(key1), device1);
    EXPECT_TRUE(opens(key1, "new horse"));
    EXPECT_EQ(revoked("prev", device1), 0);
    EXPECT_EQ(kestrune_client_relink_device(c), -1) << "no prompt is open";
    free_client(c);

    /* Link the third device again. */
    const std::string key3 = dir.file("prev-3.key");
    const Bytes device3 = device_key_of(key3);
    ASSERT_EQ(revoked("prev", device3), 0);
    cfg = device_config("prev", "prev-3", 0);
    cfg.password = "new horse";
    c = start(cfg);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_text(c, KC_STATUS_PREVIOUS_PASSWORD, kPrevText)) << status(c).code << " " << status(c).text;
    ASSERT_EQ(kestrune_client_relink_device(c), 0);
    ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN)) << status(c).text;
    EXPECT_TRUE(server.wait_for([&] { return revoked("prev", device3) == 1; }, 10000)) << "old device not revoked";
    const Bytes relinked = device_key_of(key3);
    EXPECT_NE(relinked, device3);
    EXPECT_EQ(revoked("prev", relinked), 0);
    EXPECT_TRUE(opens(key3, "new horse"));
    EXPECT_EQ(revoked("prev", device1), 0) << "the kept device was revoked";
}

/* Short connections double the delay before the next attempt; one that
 * lasted 30 s (on the replaced clock) starts it again from the base. */
TEST_F(ClientModesTest, ALongConnectionResetsTheBackOff) {
    ShiftedClock clock;
    kestrune_client_config cfg = device_config("long", "long-1", 1);
    cfg.reconnect_base_ms = 200;
    cfg.reconnect_max_ms = 12800;
    kestrune_client *c = start(cfg);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN)) << status(c).text;
    /* Drops the connection once it is signed in; the ms until the next sign-in. */
    auto drop_and_time = [&](uint64_t advance) -> long {
        const size_t before = server.connect_times("long").size();
        EXPECT_TRUE(server.wait_for(
            [&] {
                for (const ConnInfo &ci : server.connections())
                    if (ci.user == "long" && ci.signed_in) return true;
                return false;
            },
            120000));
        EXPECT_TRUE(wait_status(c, KC_STATUS_SIGNED_IN, 120000));
        clock.advance(advance);
        auto t0 = Clock::now();
        server.drop(Target::user_name("long"));
        EXPECT_TRUE(server.wait_for([&] { return server.connect_times("long").size() > before; }, 120000));
        return (long)ms_since(t0);
    };
    /* d: 200 doubling to 12800; the sleeps are at least d/4. */
    const uint32_t grown[] = {200, 400, 800, 1600, 3200, 6400, 12800};
    for (uint32_t d : grown) {
        long ms = drop_and_time(0);
        EXPECT_GE(ms, (long)d / 4 - 5) << "d " << d;
    }
    /* 31 s signed in: back to 200, a sleep of 50 to 150 ms instead of at
     * least 3.2 s; the bound between is far above what a loaded machine
     * adds to the short one. */
    long ms = drop_and_time(31000);
    EXPECT_GE(ms, 50 - 5);
    EXPECT_LT(ms, 3000) << "the delay did not start again from the base";
}

}  // namespace

namespace {

/* A device's public keys and its id, read from its key file. */
struct DeviceKeys {
    uint8_t x[32], ed[32], id[16];
};
bool device_keys_of(const std::string &key_file, DeviceKeys *out) {
    return devkeys_read_pub(key_file.c_str(), out->x, out->ed) == 0 && device_id_derive(out->x, out->ed, out->id) == 0;
}

/* A revoke on one device rekeys every shared conversation without the
 * revoked device: each of 100 groups gets a key distribution that leaves it
 * out, also when the connection is dropped part-way through the list (the
 * distributions still queued then are sent again after the next sign-in). The
 * members' keys are not in the server's conversation information, so the
 * boxes go to each member's first device. */
TEST_F(ClientModesTest, ARevokeRekeysEveryGroupWithoutTheRevokedDevice) {
    const size_t groups = 100;
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped after 30" : "one connection");
        const std::string a = drop ? "rva" : "rvx", b = a + "b";
        kestrune_client *a1 = start(device_config(a, a + "-1", 1));
        ASSERT_NE(a1, nullptr);
        ASSERT_TRUE(wait_status(a1, KC_STATUS_SIGNED_IN)) << status(a1).text;
        sign_in_once(a, a + "-2", 0);
        sign_in_once(b, b + "-1", 1);
        DeviceKeys k1, k2, kb;
        ASSERT_TRUE(device_keys_of(dir.file(a + "-1.key"), &k1));
        ASSERT_TRUE(device_keys_of(dir.file(a + "-2.key"), &k2));
        ASSERT_TRUE(device_keys_of(dir.file(b + "-1.key"), &kb));
        const Bytes b_id = server.account(b).user_id;
        ASSERT_EQ(b_id.size(), 16u);

        /* 100 groups of A (both devices) and B. */
        std::vector<Bytes> convs;
        for (size_t i = 0; i < groups; i++) {
            kestrune_client_cmd *cmd = kestrune_client_command_new(KC_CMD_CREATE_GROUP);
            ASSERT_EQ(crypto_random_bytes(cmd->conv, 16), 0);
            ASSERT_EQ(crypto_random_key(cmd->key), 0);
            convs.emplace_back(cmd->conv, cmd->conv + 16);
            cmd->members = (kestrune_member_entry *)calloc(2, sizeof(kestrune_member_entry));
            kestrune_member_entry &ma = cmd->members[0], &mb = cmd->members[1];
            ma.user_id = status(a1).user_id;
            memcpy(ma.key, k1.x, 32);
            ma.device_count = 2;
            memcpy(ma.devices[0][0], k1.x, 32);
            memcpy(ma.devices[0][1], k1.ed, 32);
            memcpy(ma.devices[1][0], k2.x, 32);
            memcpy(ma.devices[1][1], k2.ed, 32);
            memcpy(mb.user_id.b, b_id.data(), 16);
            memcpy(mb.key, kb.x, 32);
            mb.device_count = 1;
            memcpy(mb.devices[0][0], kb.x, 32);
            memcpy(mb.devices[0][1], kb.ed, 32);
            cmd->member_count = 2;
            ASSERT_EQ(kestrune_client_command_push(a1, cmd), 0);
        }
        ASSERT_TRUE(eventually(
            [&] {
                return locked(a1, [&] {
                    for (const Bytes &id : convs)
                        if (ms_conv_member_count(a1->config.store, id.data()) < 2) return false;
                    return true;
                });
            },
            30000))
            << "the groups' members did not arrive";

        server.clear_received();
        ASSERT_EQ(kestrune_client_revoke_device(a1, k2.x, k2.ed), 0);
        if (drop) {
            ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_SHARE_KEY) >= 30; }, 20000));
            server.drop(Target::user_name(a));
        }
        /* Every group rekeyed: a key distribution naming B's device and not
         * the revoked one. */
        auto rekeyed = [&] {
            std::vector<Received> got = server.received(WIRE_FRAME_SHARE_KEY);
            size_t done = 0;
            for (const Bytes &id : convs) {
                bool ok = false;
                for (const Received &r : got) {
                    const uint8_t *cid = r.frame.fixed(17, 16);
                    if (!cid || Bytes(cid, cid + 16) != id) continue;
                    bool has_b = false, has_revoked = false;
                    for (const Item *box : r.frame.all(51)) {
                        if (box->value.size() != 112) continue;
                        const Bytes dev(box->value.begin() + 16, box->value.begin() + 32);
                        has_b = has_b || dev == Bytes(kb.id, kb.id + 16);
                        has_revoked = has_revoked || dev == Bytes(k2.id, k2.id + 16);
                    }
                    EXPECT_FALSE(has_revoked) << "a new key went to the revoked device";
                    ok = ok || (has_b && !has_revoked);
                }
                done += ok;
            }
            return done == convs.size();
        };
        EXPECT_TRUE(server.wait_for(rekeyed, 30000))
            << server.received_count(WIRE_FRAME_SHARE_KEY) << " key distributions; device result "
            << locked(a1, [&] { return (int)a1->slots.device_result * 10 + (int)a1->slots.device_ready; })
            << " confirmed " << locked(a1, [&] { return a1->revoke.rekey_confirmed; }) << " listed "
            << locked(a1, [&] { return a1->revoke.rekey_count; }) << " next "
            << locked(a1, [&] { return a1->revoke.rekey_next; })
            << " frames 42: " << server.received_count(WIRE_FRAME_REVOKE_DEVICE) << " report "
            << server.invariant_report() << " sign-ins " << server.connect_times(a).size() << " last error "
            << locked(a1, [&] { return std::string(a1->slots.last_error); });
        EXPECT_TRUE(eventually([&] { return locked(a1, [&] { return a1->revoke.rekey_pending == 0; }); }));
        EXPECT_EQ(revoked(a, Bytes(k2.x, k2.x + 32)), 1);
        free_client(a1);
        server.take_violations();
    }
}

}  // namespace
