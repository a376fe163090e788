/* Backup settings and requests, the recovery key's accessors and the
 * e-mail posters on a client record. */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto_core.h"
#include "device_keys.h"
#include "kestrune_client_jobs.h"
#include "kestrune_client_jobs_fixture.h"
#include "record_codec.h"
#include "recovery_text.h"

namespace {

// Posts backup, recovery key, e-mail, instance and account requests to the client record c, then
// reads through locked() the fields each call left there. Where a test needs an outcome that would
// come from elsewhere, a stage_ helper puts the record into that state first. Refused calls are
// checked as closely as accepted ones: a refusal must leave the pending request or the queue as it
// was.
class Jobs : public jobstest::ClientRecordTest {
protected:
    std::vector<uint8_t> settings_file() {
        std::string data = testsupport::read_file(key + ".bk");
        return std::vector<uint8_t>(data.begin(), data.end());
    }
};

TEST_F(Jobs, BackupSettingsAreSavedAsElevenBytes) {
    // The eight bytes of the number all differ, so the comparisons below show their order as well
    // as their place: highest byte first, at offsets 2 to 9.
    stage_backup_settings(0x0102030405060708ull, 1);
    ASSERT_EQ(kestrune_client_set_backup_dms(c, 1), 0);
    // Offset 1 is the direct-messages switch and offset 10 the second staged value. The whole file
    // is compared, so an added or moved byte fails here.
    EXPECT_EQ(settings_file(), (std::vector<uint8_t>{1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 1}));
    // This call rewrites the file by itself and changes the last byte from 1 to 0; the switch and
    // the number stay.
    kestrune_client_recovery_key_saved(c);
    EXPECT_EQ(settings_file(), (std::vector<uint8_t>{1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0}));
    ASSERT_EQ(kestrune_client_set_backup_dms(c, 0), 0);
    EXPECT_EQ(settings_file()[1], 0);
}

TEST_F(Jobs, BackupRequestsTickAndDirectMessagesOff) {
    const uint64_t last = 1700000000000ull;
    struct Case {
        uint64_t now;
        // One millisecond short of the interval, exactly on it, and a clock that went back. In the
        // last case an unsigned now - last would wrap to 2^64 - 5 and look long overdue, yet no
        // backup may be requested.
        uint32_t requested;
    } cases[] = {{last + KC_BACKUP_TICK_MS - 1, 0}, {last + KC_BACKUP_TICK_MS, 1}, {last - 5, 0}};
    for (const Case &k : cases) {
        // Staged anew for each case, because the request the second case leaves would otherwise be
        // seen by the third.
        stage_backup_made(last);
        kestrune_client_backup_tick(c, k.now);
        EXPECT_EQ(locked([&] { return c->jobs.backup_requested; }), k.requested) << k.now - last;
    }
    // A failed backup comes first, so the checks below show that switching direct messages off
    // leaves neither a next-attempt time nor the old result behind.
    stage_backup_failed(99);
    ASSERT_EQ(kestrune_client_set_backup_dms(c, 0), 0);
    EXPECT_EQ(locked([&] { return c->jobs.backup_removal_requested; }), 1u) << "the stored backups go first";
    EXPECT_EQ(locked([&] { return c->jobs.backup_next_attempt_ms; }), 0u);
    kestrune_backup_status st;
    kestrune_client_backup_status(c, &st);
    EXPECT_EQ(st.include_dms, 0u);
    EXPECT_EQ(st.last_result, 0);

    ASSERT_EQ(kestrune_client_restore_decline(c), 0);
    EXPECT_EQ(locked([&] { return c->jobs.restore_request; }), KC_RESTORE_DECLINED);
    // A restore may still be asked for after a decline, but not the other way round: the second
    // decline returns 0 and leaves KC_RESTORE_WANTED in place.
    ASSERT_EQ(kestrune_client_restore_begin(c), 0);
    ASSERT_EQ(kestrune_client_restore_decline(c), 0);
    EXPECT_EQ(locked([&] { return c->jobs.restore_request; }), KC_RESTORE_WANTED)
        << "a decline does not undo a restore";
}

TEST_F(Jobs, TypedRecoveryKeyIsCheckedBeforeAnythingChanges) {
    uint8_t key[32];
    memset(key, 0x5A, sizeof key);
    char text[RECOVERY_TEXT_SIZE];
    ASSERT_EQ(recovery_key_format(key, text), 0);
    std::string bad = text;
    // Swapping between A and B changes the first symbol whatever it was. The text keeps its form,
    // so the answer is -2 for a failed check, not the -1 given to text that is no key.
    bad[0] = bad[0] == 'A' ? 'B' : 'A'; /* a changed symbol breaks the check */
    EXPECT_EQ(kestrune_client_set_recovery_key(c, bad.c_str()), -2);
    EXPECT_EQ(kestrune_client_set_recovery_key(c, "not a key"), -1);
    EXPECT_EQ(locked([&] { return c->jobs.typed_restore_pending; }), 0u);
    ASSERT_EQ(kestrune_client_set_recovery_key(c, text), 0);
    EXPECT_EQ(locked([&] { return c->jobs.typed_restore_pending; }), 1u);
    // Compared inside the lambda, so the key is read where it lies and no copy of it leaves the
    // record.
    EXPECT_EQ(locked([&] { return memcmp(c->signin.secrets->typed_recovery_key, key, 32); }), 0);

    char shown[RECOVERY_TEXT_SIZE];
    // The typed key is only pending here. It does not count as the loaded key, so there is no text
    // to show although a valid key was just accepted.
    EXPECT_EQ(kestrune_client_recovery_key_text(c, shown), 0) << "no key loaded";
    kestrune_backup_status st;
    kestrune_client_backup_status(c, &st);
    EXPECT_EQ(st.busy, 1u) << "a typed-key restore is pending";
}

TEST_F(Jobs, EmailPostersCheckTheirTextsAndReplaceThePendingRequest) {
    struct Case {
        const char *name;
        std::function<int()> post;
        int rc;
        // The kind expected after the call, not the kind the call asks for. A refused row keeps
        // the kind of the row before it: "five-byte code" returns -1 and still finds
        // KC_EMAIL_CONFIRM from the six-byte one. The rows therefore depend on their order.
        uint32_t kind;
    } cases[] = {
        {"address and password", [&] { return kestrune_client_email_send_code(c, "a@b.c", "pw"); }, 0, KC_EMAIL_SET},
        {"no password", [&] { return kestrune_client_email_send_code(c, "a@b.c", nullptr); }, -1, KC_EMAIL_SET},
        {"six-byte code", [&] { return kestrune_client_email_confirm(c, "123456"); }, 0, KC_EMAIL_CONFIRM},
        {"five-byte code", [&] { return kestrune_client_email_confirm(c, "12345"); }, -1, KC_EMAIL_CONFIRM},
        {"remove", [&] { return kestrune_client_email_remove(c, "pw"); }, 0, KC_EMAIL_REMOVE},
        {"cancel", [&] { return kestrune_client_email_cancel_reset(c); }, 0, KC_EMAIL_CANCEL_RESET},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(k.post(), k.rc) << k.name;
        EXPECT_EQ(locked([&] { return c->signin.email_request_kind; }), k.kind) << k.name;
    }
    // The last row, the cancel, carries no text, while the removal before it carried a password.
    // Both slots must be empty now, or that password would outlive its request.
    EXPECT_EQ(locked([&] {
                  return c->signin.email_request_text[0] == nullptr && c->signin.email_request_text[1] == nullptr;
              }),
              true)
        << "the previous texts are wiped and freed";
    uint8_t result = 0;
    EXPECT_EQ(kestrune_client_email_result(c, &result), 0);
    stage_email_answer(3);
    EXPECT_EQ(kestrune_client_email_result(c, &result), 1);
    EXPECT_EQ(result, 3);
    EXPECT_EQ(kestrune_client_email_result(c, &result), 0) << "taken once";
    kestrune_cs_email_result pre;
    EXPECT_EQ(kestrune_client_take_email_result(c, &pre), -1);
}

TEST_F(Jobs, InstanceAndAccountPostersQueueTheirKindWithItsFields) {
    const uint8_t *inst = msgtest::id(4), *user = msgtest::id(5);
    uint8_t key32[32];
    memset(key32, 0x77, sizeof key32);
    // One row more than the 32 a scope may hold, so the refused call with 33 ids still points at
    // memory of that size.
    uint8_t ids[33][16];
    memset(ids, 9, sizeof ids);
    struct Case {
        const char *name;
        std::function<int()> post;
        uint32_t kind;
    } cases[] = {
        {"categories", [&] { return kestrune_client_set_instance_categories(c, inst, "a\nb"); }, KC_CMD_SET_CATEGORIES},
        {"channel category", [&] { return kestrune_client_set_channel_category(c, inst, 2, 1, 3); },
         KC_JOB_CMD_CHANNEL_CATEGORY},
        {"moderate", [&] { return kestrune_client_instance_moderate(c, inst, user, 1); }, KC_JOB_CMD_INSTANCE_MODERATE},
        {"member role", [&] { return kestrune_client_instance_set_member_role(c, inst, user, 2); },
         KC_JOB_CMD_INSTANCE_MEMBER_ROLE},
        {"join", [&] { return kestrune_client_join_instance(c, inst); }, KC_JOB_CMD_JOIN_INSTANCE},
        {"leave", [&] { return kestrune_client_leave_instance(c, inst); }, KC_JOB_CMD_LEAVE_INSTANCE},
        {"create invite", [&] { return kestrune_client_create_invite(c, inst, 0, 0); }, KC_JOB_CMD_CREATE_INVITE},
        {"revoke invite", [&] { return kestrune_client_revoke_invite(c, inst, key32); }, KC_CMD_REVOKE_INVITE},
        {"invites", [&] { return kestrune_client_request_invites(c, inst); }, KC_CMD_REQUEST_INVITES},
        {"members", [&] { return kestrune_client_request_instance_members(c, inst); }, KC_CMD_REQUEST_INSTANCE_MEMBERS},
        {"pending accounts", [&] { return kestrune_client_request_pending_accounts(c); }, KC_JOB_CMD_PENDING_ACCOUNTS},
        {"accounts", [&] { return kestrune_client_request_accounts(c); }, KC_JOB_CMD_ACCOUNTS},
        {"approve", [&] { return kestrune_client_approve_account(c, user, 1); }, KC_JOB_CMD_APPROVE_ACCOUNT},
        {"role", [&] { return kestrune_client_set_account_role(c, user, 2); }, KC_JOB_CMD_SET_ACCOUNT_ROLE},
        {"scope of 32", [&] { return kestrune_client_set_moderation_scope(c, user, 1, ids, 32); },
         KC_JOB_CMD_MODERATION_SCOPE},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(k.post(), 0) << k.name;
        EXPECT_EQ(locked([&] { return c->queue.queue_tail->kind; }), k.kind) << k.name;
    }
    // The tail is still the command of the last row, so "scope of 32" has to stay last in the
    // table.
    EXPECT_EQ(locked([&] { return c->queue.queue_tail->id_count; }), 32u);
    EXPECT_EQ(locked([&] { return c->queue.queue_tail->flag; }), 1);
    // Counted before the three refused calls; an equal count afterwards shows that none of them
    // queued anything.
    uint64_t queued = locked([&] { return c->queue.queue_count; });
    EXPECT_EQ(kestrune_client_set_moderation_scope(c, user, 0, ids, 33), -1) << "33 ids are refused";
    EXPECT_EQ(kestrune_client_set_moderation_scope(c, user, 0, nullptr, 2), -1);
    EXPECT_EQ(kestrune_client_join_instance(c, nullptr), -1);
    EXPECT_EQ(locked([&] { return c->queue.queue_count; }), queued);
}

TEST_F(Jobs, ListReadersLeaveTheAccountListInPlace) {
    const uint8_t *user = msgtest::id(5);
    stage_account_list(2, user);
    // Two rounds give the same entry and kind, because reading does not consume the list, unlike
    // the e-mail result, which is taken once.
    for (int round = 0; round < 2; round++) {
        kestrune_account_entry acc[4];
        ASSERT_EQ(kestrune_client_get_accounts(c, acc, 4), 1u) << "round " << round;
        EXPECT_EQ(memcmp(acc[0].user_id.b, user, 16), 0);
        EXPECT_EQ(kestrune_client_accounts_kind(c), 2);
    }
    // The request alone makes the list stale; no answer has arrived yet.
    ASSERT_EQ(kestrune_client_request_accounts(c), 0);
    EXPECT_EQ(kestrune_client_accounts_ready(c), 0) << "a new account request makes the list stale";
    EXPECT_EQ(kestrune_client_get_accounts(c, nullptr, 4), 0u);
    EXPECT_EQ(kestrune_client_directory_count(c), 0u);
    instance_descriptor d;
    EXPECT_EQ(kestrune_client_directory_get(c, 0, &d), -1);
}

TEST_F(Jobs, InstancePicturePathNeverCut) {
    const uint8_t inst[16] = {0xab, 0x01};
    char path[1024];
    ASSERT_EQ(kestrune_client_instance_avatar_path(c, inst, path, sizeof path), 0);
    std::string p = path;
    // 37 characters are the slash, 32 hex digits for the 16 bytes and ".png". The 14 bytes not
    // named in inst are zero.
    EXPECT_EQ(p.substr(p.size() - 37), "/ab010000000000000000000000000000.png");
    char small[40];
    // The file name with its slash and terminator already takes 38 of the 40 bytes, leaving two
    // for the folder. A path that does not fit gives an empty string, since a shortened one could
    // name another file.
    EXPECT_EQ(kestrune_client_instance_avatar_path(c, inst, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

}  // namespace
