/* Escrow, the recovery key and backups through signed-in sessions at the
 * test server (A and A2 devices of one account), and the restore's merge. */
#include <vector>

#include "client_session_requests.h"
#include "client_session_results_fixture.h"
#include "crypto_core.h"
#include "device_link.h"
#include "kestrune_client_events.h"
#include "kestrune_client_jobs.h"
#include "kestrune_client_jobs_fixture.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "recovery_text.h"
#include "wire_frames.h"
#include "wire_results.h"
#include "wire_tags.h"

using msgtest::id;
using msgtest::view;

namespace {

TEST(RestoreMerge, AnOlderBackupNeverRevivesAKeyOrMemberListButAddsItsMessages) {
    msgtest::StoreDir old_side, now_side;
    uint8_t k1[32], k2[32];
    memset(k1, 1, 32);
    memset(k2, 2, 32);
    uint8_t members_old[32], members_now[16], idk[64], box[64], roles[2] = {0, 0};
    memcpy(members_old, id(7), 16);
    memcpy(members_old + 16, id(8), 16); /* 8 was removed since */
    memcpy(members_now, id(7), 16);
    memset(idk, 5, sizeof idk);
    memset(box, 6, sizeof box);
    ASSERT_EQ(ms_conv_set_key(old_side.s, id(1), k1), 0);
    ASSERT_EQ(ms_conv_set_members(old_side.s, id(1), members_old, idk, box, roles, 2), 0);
    for (uint64_t i = 1; i <= 3; i++) {
        ms_msg_view v = view(1, 7, i, i);
        ASSERT_EQ(ms_add_message(old_side.s, &v), 1);
    }
    for (int i = 0; i < 50; i++)
        (void)ms_conv_next_seq(old_side.s, id(1));
    ASSERT_EQ(ms_conv_set_key(now_side.s, id(1), k1), 0);
    ASSERT_EQ(ms_conv_set_key(now_side.s, id(1), k2), 0);
    ASSERT_EQ(ms_conv_set_members(now_side.s, id(1), members_now, idk, box, roles, 1), 0);
    ms_msg_view held = view(1, 7, 2, 2);
    ASSERT_EQ(ms_add_message(now_side.s, &held), 1);
    ASSERT_EQ(ms_conv_set_key(old_side.s, id(2), k1), 0); /* a conversation only the backup has */

    size_t len = 0;
    uint8_t *snap = ms_export(old_side.s, 1, &len);
    ASSERT_NE(snap, nullptr);
    ASSERT_EQ(ms_import_additive(now_side.s, snap, len), 0);
    ASSERT_EQ(ms_import_additive(now_side.s, snap, len), 0) << "a second restore changes nothing";
    ms_buffer_free(snap, len);

    uint8_t key[32];
    ASSERT_EQ(ms_conv_key(now_side.s, id(1), key), 1);
    EXPECT_EQ(memcmp(key, k2, 32), 0) << "the current key stays";
    uint8_t keys[8][32];
    EXPECT_EQ(ms_conv_keys(now_side.s, id(1), keys, 8), 2u) << "the backup's key is in the history once";
    EXPECT_EQ(ms_conv_member_count(now_side.s, id(1)), 1u) << "the removed member does not come back";
    EXPECT_EQ(ms_conv_msg_count(now_side.s, id(1)), 3u) << "messages added once";
    EXPECT_GT(ms_conv_next_seq(now_side.s, id(1)), 50u) << "the outgoing counter never goes down";
    ASSERT_EQ(ms_conv_key(now_side.s, id(2), key), 1);
    EXPECT_EQ(memcmp(key, k1, 32), 0) << "a conversation without a key takes the backup's";
    EXPECT_EQ(ms_conv_member_count(now_side.s, id(2)), 0u);
}

/* A client record per device, bound to the device's session, store and keys. */
class BackupServer : public results_test::ResultsTest {
protected:
    struct Bound {
        testsupport::TempDir dir;
        kestrune_client *c = nullptr;
        results_test::Device *d = nullptr;
    };
    Bound A, A2;
    results_test::Device a2;
    void bind(Bound &b, results_test::Device &d) {
        b.c = jobstest::ended_client(b.dir.path());
        ASSERT_NE(b.c, nullptr);
        b.d = &d;
        jobstest::lend(b.c, d.store, d.keys, "alice");
    }
    void unbind(Bound &b) {
        if (!b.c) return;
        jobstest::lend_back(b.c);
        kestrune_client_free(b.c);
        b.c = nullptr;
    }
    void TearDown() override {
        unbind(A);
        unbind(A2);
        a2.close();
        ResultsTest::TearDown();
    }
    /* The client's reply hook, as its sign-in sets it, but for the
     * account list: the round trips below read that from the session. */
    static void replies(void *user, cs_session *s, uint8_t type) {
        if (type != WIRE_FRAME_ACCOUNT_LIST) kc_reply_hook(user, s, type);
    }
    static void signed_in(Bound &b) {
        kc_lock(b.c);
        kc_jobs_after_signin_locked(b.c, b.d->s);
        kestrune_cs_set_reply_hook(b.d->s, replies, b.c);
        kc_unlock(b.c);
    }
    static void pass(Bound &b) {
        kc_lock(b.c);
        kc_jobs_pass_locked(b.c, b.d->s);
        kc_unlock(b.c);
    }
    /* Steps the bound devices with a pass each until pred holds. */
    template <class P>
    bool run(P pred, std::initializer_list<Bound *> bs, int timeout_ms = 20000) {
        uint64_t end = results_test::real_ms() + (uint64_t)timeout_ms;
        while (results_test::real_ms() < end) {
            if (pred()) return true;
            for (Bound *b : bs) {
                /* the hook runs in the step, under the client's mutex as on the worker */
                kc_lock(b->c);
                kestrune_cs_step(b->d->s);
                kc_unlock(b->c);
                pass(*b);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return pred();
    }
    /* A round trip on b's connection, the passes of bs running meanwhile:
     * once the account list answered, b has read and handled every frame
     * the server sent it before, and the server has read every frame b
     * sent before the request. */
    bool round_trip(Bound &b, std::initializer_list<Bound *> bs) {
        kestrune_cs_clear_accounts(b.d->s);
        if (kestrune_cs_list_accounts(b.d->s) != 0) return false;
        return run([&] { return kestrune_cs_accounts_ready(b.d->s) == 1; }, bs);
    }
    /* b's own record lists these devices (each by its two public keys), as
     * the answer to its own look-up sets it. */
    static void stage_own_devices(Bound &b, std::initializer_list<const device_keys *> devices) {
        kc_lock(b.c);
        uint8_t n = 0;
        for (const device_keys *k : devices) {
            memcpy(b.c->own.own_devices[n], k->dh_pub, 32);
            memcpy(b.c->own.own_devices[n] + 32, k->sign_pub, 32);
            n++;
        }
        b.c->own.own_device_count = n;
        kc_unlock(b.c);
    }
    template <class F>
    static void locked_set(Bound &b, F f) {
        kc_lock(b.c);
        f(b.c);
        kc_unlock(b.c);
    }
    template <class F>
    static auto locked_get(Bound &b, F f) {
        kc_lock(b.c);
        auto r = f(b.c);
        kc_unlock(b.c);
        return r;
    }
    static kestrune_backup_status status(Bound &b) {
        kestrune_backup_status st;
        kestrune_client_backup_status(b.c, &st);
        return st;
    }
    /* A escrows a fresh recovery key at its first sign-in. */
    void escrowed(Bound &b) {
        signed_in(b);
        ASSERT_TRUE(run([&] { return status(b).escrow_verified == 1 && status(b).busy == 0; }, {&b}));
        EXPECT_EQ(status(b).recovery_key_present, 1u);
        EXPECT_EQ(status(b).write_down_pending, 1u) << "a new key waits to be written down";
    }
    /* Steps b until the event of request comes (into out, the caller
     * releases it); the events before it are dropped. */
    bool event_of(Bound &b, uint64_t request, kc_event *out) {
        return run(
            [&] {
                kc_event e;
                while (kestrune_client_take_event(b.c, &e)) {
                    if (e.request == request) {
                        *out = e;
                        return true;
                    }
                    kc_event_release(&e);
                }
                return false;
            },
            {&b});
    }
    std::string key_text(Bound &b) {
        char text[RECOVERY_TEXT_SIZE] = "";
        EXPECT_EQ(kestrune_client_recovery_key_text(b.c, text), 1);
        return text;
    }
};

TEST_F(BackupServer, ABackupOfADeviceIsRestoredOnAnotherWithTheTypedRecoveryKey) {
    bind(A, a);
    escrowed(A);
    uint8_t k1[32];
    memset(k1, 9, 32);
    ASSERT_EQ(ms_conv_set_key(store, id(1), k1), 0);
    for (uint64_t i = 1; i <= 20; i++) {
        ms_msg_view v = view(1, 7, i, i, 1, "message " + std::to_string(i));
        ASSERT_EQ(ms_add_message(store, &v), 1);
    }
    ASSERT_EQ(kestrune_client_set_backup_dms(A.c, 1), 0);
    ASSERT_EQ(kestrune_client_backup_now(A.c), 0);
    ASSERT_TRUE(run([&] { return status(A).last_result != 0 && status(A).busy == 0; }, {&A}));
    EXPECT_EQ(status(A).last_result, 1);
    EXPECT_GT(status(A).last_backup_ms, 0u);

    ASSERT_TRUE(make_device("alice", "a2", a.keys->identity_seed, &a2));
    bind(A2, a2);
    ASSERT_EQ(kestrune_client_set_recovery_key(A2.c, key_text(A).c_str()), 0);
    const uint64_t check = kestrune_client_last_request(A2.c);
    ASSERT_NE(check, 0u);
    signed_in(A2);
    kc_event e;
    ASSERT_TRUE(event_of(A2, check, &e));
    EXPECT_EQ(e.kind, (uint32_t)KC_EVENT_RECOVERY_KEY_CHECK);
    EXPECT_EQ(e.result, 0) << "the key opens the escrow";
    kc_event_release(&e);
    EXPECT_EQ(status(A2).typed_restore_result, 1) << "the single slot says the same";
    ASSERT_EQ(kestrune_client_restore_begin(A2.c), 0);
    ASSERT_TRUE(run([&] { return status(A2).restore_finished == 1; }, {&A2}));
    kestrune_backup_status st = status(A2);
    EXPECT_EQ(st.imported, 1u);
    EXPECT_EQ(st.failed, 0u);
    EXPECT_EQ(st.listed, 1u);
    EXPECT_EQ(ms_conv_msg_count(a2.store, id(1)), 20u);
}

/* A backup asked for (also by the direct-message switch) and a new
 * recovery key end as events with the ids their calls got; the key's event
 * comes only once the server took it. */
TEST_F(BackupServer, ABackupAndANewRecoveryKeyEndAsEventsOfTheirRequests) {
    bind(A, a);
    escrowed(A);
    ASSERT_EQ(kestrune_client_backup_now(A.c), 0);
    const uint64_t backup = kestrune_client_last_request(A.c);
    ASSERT_NE(backup, 0u);
    kc_event e;
    ASSERT_TRUE(event_of(A, backup, &e));
    EXPECT_EQ(e.kind, (uint32_t)KC_EVENT_BACKUP);
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(status(A).last_result, 1) << "the single slot says the same";
    kc_event_release(&e);

    /* The direct-message switch asks for a backup too (turned off: after
     * the stored ones are removed). */
    for (int on : {1, 0}) {
        SCOPED_TRACE(on);
        ASSERT_EQ(kestrune_client_set_backup_dms(A.c, on), 0);
        const uint64_t toggled = kestrune_client_last_request(A.c);
        ASSERT_GT(toggled, backup);
        ASSERT_TRUE(event_of(A, toggled, &e));
        EXPECT_EQ(e.kind, (uint32_t)KC_EVENT_BACKUP);
        EXPECT_EQ(e.result, 0);
        EXPECT_EQ(status(A).include_dms, (uint32_t)on);
        kc_event_release(&e);
    }

    const std::string before = key_text(A);
    ASSERT_EQ(kestrune_client_request_new_recovery_key(A.c), 0);
    const uint64_t renewal = kestrune_client_last_request(A.c);
    ASSERT_GT(renewal, backup);
    ASSERT_TRUE(event_of(A, renewal, &e));
    EXPECT_EQ(e.kind, (uint32_t)KC_EVENT_RECOVERY_KEY);
    EXPECT_EQ(e.result, 0);
    EXPECT_NE(key_text(A), before);
    kc_event_release(&e);
}

/* A status and a list the server sends while the job waits for neither
 * are dropped: the next registration and listing read their own answers. */
TEST_F(BackupServer, AStatusOrListNobodyAskedForIsNotTakenForTheNextAnswer) {
    bind(A, a);
    escrowed(A);
    /* A refusal, and two backups the server does not hold. */
    const ts::Target alice = ts::Target::user_name("alice");
    server.push(alice, WIRE_FRAME_BACKUP_STATUS, ts::Writer().u8(WIRE_TAG_BACKUP_STATUS, WIRE_BACKUP_REFUSED).bytes());
    ts::Writer list;
    for (uint8_t i = 1; i <= 2; i++) {
        uint8_t entry[70];
        memset(entry, i, sizeof entry);
        list.put(WIRE_TAG_BACKUP_ENTRY, entry, sizeof entry);
    }
    server.push(alice, WIRE_FRAME_BACKUP_LIST, list.bytes());
    ASSERT_TRUE(round_trip(A, {&A})) << "both read before the requests go out";

    ASSERT_EQ(kestrune_client_backup_now(A.c), 0);
    const uint64_t backup = kestrune_client_last_request(A.c);
    kc_event e;
    ASSERT_TRUE(event_of(A, backup, &e));
    EXPECT_EQ(e.result, 0) << "the registration's own answer, not the refusal before it";
    kc_event_release(&e);
    EXPECT_EQ(status(A).last_result, 1);

    ASSERT_EQ(kestrune_client_restore_begin(A.c), 0);
    ASSERT_TRUE(run([&] { return status(A).restore_finished == 1; }, {&A}));
    EXPECT_EQ(status(A).listed, 1u) << "the server's list: the backup just made";
    EXPECT_EQ(status(A).imported, 1u);
    EXPECT_EQ(status(A).failed, 0u);
}

TEST_F(BackupServer, AKeyEscrowedBeforeALostAnswerIsAdoptedAtTheNextSignIn) {
    bind(A, a);
    escrowed(A);
    std::string before = key_text(A);
    server.drop_replies(WIRE_FRAME_STORE_ESCROW);
    ASSERT_EQ(kestrune_client_request_new_recovery_key(A.c), 0);
    ASSERT_TRUE(run([&] { return server.received_count(WIRE_FRAME_STORE_ESCROW) >= 2; }, {&A}));
    /* The connection ends before the answer: sign in again. */
    server.release_replies(WIRE_FRAME_STORE_ESCROW);
    kestrune_cs_free(a.s);
    a.s = nullptr;
    locked_set(A, [&](kestrune_client *c) { kc_jobs_connection_end_locked(c); });
    ASSERT_TRUE(sign_in("alice", pins[0], &a));
    s = a.s;
    signed_in(A);
    ASSERT_TRUE(run([&] { return status(A).escrow_answered == 1 && status(A).busy == 0; }, {&A}));
    EXPECT_EQ(status(A).escrow_verified, 1u) << "the server's escrow opens with the key sent before the drop";
    EXPECT_NE(key_text(A), before);
    EXPECT_EQ(locked_get(A, [](kestrune_client *c) { return c->jobs.backup_requested; }), 1u)
        << "a changed key asks for a new backup";
}

TEST_F(BackupServer, ATypedKeyThatDoesNotOpenTheEscrowFails) {
    bind(A, a);
    escrowed(A);
    uint8_t other[32];
    memset(other, 0x33, 32);
    char text[RECOVERY_TEXT_SIZE];
    ASSERT_EQ(recovery_key_format(other, text), 0);
    /* A malformed key is refused before any request. */
    EXPECT_EQ(kestrune_client_set_recovery_key(A.c, "not a key"), -1);
    EXPECT_EQ(kestrune_client_last_request(A.c), 0u);
    /* Typed twice before the check: the first gets no answer of its own. */
    ASSERT_EQ(kestrune_client_set_recovery_key(A.c, text), 0);
    const uint64_t first = kestrune_client_last_request(A.c);
    ASSERT_EQ(kestrune_client_set_recovery_key(A.c, text), 0);
    const uint64_t second = kestrune_client_last_request(A.c);
    ASSERT_GT(second, first);
    ASSERT_GT(first, 0u);
    kc_event e;
    ASSERT_TRUE(event_of(A, first, &e));
    EXPECT_EQ(e.kind, (uint32_t)KC_EVENT_RECOVERY_KEY_CHECK);
    EXPECT_EQ(e.result, KC_RESULT_NOT_SENT);
    kc_event_release(&e);
    ASSERT_TRUE(event_of(A, second, &e));
    EXPECT_EQ(e.kind, (uint32_t)KC_EVENT_RECOVERY_KEY_CHECK);
    EXPECT_EQ(e.result, 1);
    kc_event_release(&e);
    EXPECT_EQ(status(A).typed_restore_result, -1) << "the single slot says the same";
}

TEST_F(BackupServer, DirectMessagesOffRemovesStoredBackupsFirstAndACorruptBackupCountsAsFailed) {
    bind(A, a);
    escrowed(A);
    ASSERT_EQ(ms_conv_set_key(store, id(1), (const uint8_t *)"0123456789abcdef0123456789abcdef"), 0);
    ASSERT_EQ(kestrune_client_backup_now(A.c), 0);
    ASSERT_TRUE(run([&] { return status(A).last_result != 0 && status(A).busy == 0; }, {&A}));
    ASSERT_EQ(status(A).last_result, 1);
    size_t registered = server.received_count(WIRE_FRAME_REGISTER_BACKUP);

    ASSERT_EQ(kestrune_client_set_backup_dms(A.c, 0), 0);
    ASSERT_TRUE(run([&] { return server.received_count(WIRE_FRAME_QUERY_BACKUP) >= 1; }, {&A}));
    EXPECT_EQ(server.received_count(WIRE_FRAME_REGISTER_BACKUP), registered)
        << "the removal goes out before the next backup";
    ASSERT_TRUE(run([&] { return status(A).last_result != 0 && status(A).busy == 0; }, {&A}));
    EXPECT_EQ(status(A).last_result, 1);
    EXPECT_EQ(server.received_count(WIRE_FRAME_REGISTER_BACKUP), registered + 1);

    std::vector<ts::Bytes> blobs = server.blob_ids();
    ASSERT_FALSE(blobs.empty());
    for (const ts::Bytes &b : blobs)
        ASSERT_TRUE(server.corrupt_blob(b, 40));
    ASSERT_EQ(kestrune_client_restore_begin(A.c), 0);
    ASSERT_TRUE(run([&] { return status(A).restore_finished == 1; }, {&A}));
    EXPECT_EQ(status(A).listed, 1u) << "the removal left only the new backup";
    EXPECT_EQ(status(A).failed, 1u);
    EXPECT_EQ(status(A).imported, 0u);
}

TEST_F(BackupServer, TheRecoveryKeyGoesOnlyToADeviceTheAccountLists) {
    bind(A, a);
    escrowed(A);
    ASSERT_TRUE(make_device("alice", "a2", a.keys->identity_seed, &a2));
    bind(A2, a2);
    signed_in(A2); /* no recovery key: asks the other devices (180) */
    ASSERT_TRUE(run([&] { return status(A2).escrow_answered == 1; }, {&A, &A2}));
    /* A has read the request and its pass has handled it; then whatever the
     * pass sent has reached the server */
    ASSERT_TRUE(round_trip(A, {&A, &A2}));
    ASSERT_TRUE(round_trip(A, {&A, &A2}));
    EXPECT_EQ(server.received_count(WIRE_FRAME_SEND_RECOVERY_KEY), 0u)
        << "a device the account's record does not list gets nothing";
    EXPECT_EQ(status(A2).recovery_key_present, 0u);

    stage_own_devices(A, {a2.keys});
    ASSERT_TRUE(run([&] { return status(A2).escrow_verified == 1; }, {&A, &A2}));
    EXPECT_EQ(server.received_count(WIRE_FRAME_SEND_RECOVERY_KEY), 1u);
    EXPECT_EQ(key_text(A2), key_text(A)) << "the key arrived sealed (181) and opens the escrow";
}

}  // namespace

/* A backup the server refuses says why (in the status, as in the log) and
 * is tried again once the retry time passed, without anyone asking again:
 * the second try, accepted, clears the reason. */
TEST_F(BackupServer, AFailedBackupSaysWhyAndIsTriedAgainLater) {
    results_test::SkewClock::install();
    bind(A, a);
    escrowed(A);
    /* one made before: the next is not due by the schedule for a day */
    ASSERT_EQ(kestrune_client_backup_now(A.c), 0);
    kc_event e;
    ASSERT_TRUE(event_of(A, kestrune_client_last_request(A.c), &e));
    ASSERT_EQ(e.result, 0);
    kc_event_release(&e);
    server.force_status(WIRE_FRAME_REGISTER_BACKUP, 3);
    ASSERT_EQ(kestrune_client_backup_now(A.c), 0);
    ASSERT_TRUE(event_of(A, kestrune_client_last_request(A.c), &e));
    EXPECT_EQ(e.result, 1);
    kc_event_release(&e);
    kestrune_backup_status st = status(A);
    EXPECT_EQ(st.last_result, -1);
    EXPECT_STREQ(st.last_error, "the server refused it");
    EXPECT_GT(st.retry_ms, 0u);
    ASSERT_TRUE(round_trip(A, {&A}));
    EXPECT_EQ(server.received_count(WIRE_FRAME_REGISTER_BACKUP), 2u) << "tried again before its time";
    results_test::SkewClock::offset() += KC_BACKUP_RETRY_MS;
    EXPECT_TRUE(run([&] { return status(A).last_result == 1; }, {&A}))
        << "never tried again: " << status(A).last_result;
    EXPECT_EQ(server.received_count(WIRE_FRAME_REGISTER_BACKUP), 3u);
    EXPECT_STREQ(status(A).last_error, "");
    results_test::SkewClock::remove();
}
