/* The dispatch of each command kind to its request, as the test server
 * receives it, and the kinds whose local change or answer depends on whether
 * their frame went out. */
#include "content_codec.h"
#include "fault_shim.h"
#include "kestrune_client_fixture.h"
#include "msg_files.h"
#include "wire_frames.h"

namespace {

using DispatchTest = ClientTest;

// The early return matters for an empty payload: std::search finds an empty needle at begin(),
// which equals end() there, so the comparison would say false. With it, a row that gives no needle
// accepts any frame of its type.
bool contains(const Bytes &hay, const uint8_t *needle, size_t n) {
    if (n == 0) return true;
    return std::search(hay.begin(), hay.end(), needle, needle + n) != hay.end();
}

/* A signed-in client with the member entry of its own device. */
struct Own {
    kestrune_client *c = nullptr;
    kestrune_client_status st{};
    kestrune_member_entry self{};
    device_keys *keys = nullptr;
    // Only the keys belong to this struct. The client pointer is left alone here, so it must not
    // be used as an owner of the client.
    ~Own() { devkeys_free(keys); }
};

// Helpers shared by both tests. Their ASSERT checks return from the helper alone, so the tests
// wrap each call in ASSERT_NO_FATAL_FAILURE to stop when the setup failed.
class Dispatch : public DispatchTest {
protected:
    // Fills o step by step: the client first, then its device keys from the key file, then the
    // member entry built from the user id and those keys. Each step needs the one before it.
    void sign_in(Own &o, const char *user) {
        o.c = signed_in(user);
        ASSERT_NE(o.c, nullptr);
        o.keys = devkeys_new();
        // The key file is taken from the last entry of paths, so this has to follow the sign-in
        // directly, before another client adds an entry.
        ASSERT_EQ(devkeys_load(paths.back()->key.c_str(), "correct horse", o.keys), 0);
        o.st = status(o.c);
        o.self = member(o.st.user_id.b, o.keys);
        /* what the sign-in sends by itself has arrived */
        ASSERT_TRUE(server.wait_for(
            [&] {
                // Without this wait a sync frame of the sign-in could arrive late, be counted
                // after a test took its snapshot, and pass for the frame that the test's own
                // command should have sent.
                return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) == 1 &&
                       server.received_count(WIRE_FRAME_SYNC) == 1;
            },
            5000));
    }
    // Makes the command's member list one heap-allocated entry, a copy of o.self, and returns the
    // same command so that calls can be nested. The list travels with the command and is not freed
    // by the tests.
    static kestrune_client_cmd *with_self(kestrune_client_cmd *cmd, const Own &o) {
        cmd->members = (kestrune_member_entry *)calloc(1, sizeof(kestrune_member_entry));
        cmd->members[0] = o.self;
        cmd->member_count = 1;
        return cmd;
    }
    // Returns once the server has received the creation, so commands pushed afterwards name a
    // conversation whose creation frame is already there.
    void create_group(const Own &o, const uint8_t conv[16]) {
        kestrune_client_cmd *cmd = with_self(command(KC_CMD_CREATE_GROUP), o);
        memcpy(cmd->conv, conv, 16);
        ASSERT_EQ(crypto_random_key(cmd->key), 0);
        // The count is read before the push, because the worker may send the frame before the next
        // line of the test runs. With 0 frames before, the wait ends at exactly 1.
        size_t before = server.received_count(WIRE_FRAME_CREATE_CONV);
        ASSERT_EQ(kestrune_client_command_push(o.c, cmd), 0);
        ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_CREATE_CONV) == before + 1; }, 5000));
    }
    /* 1 once a frame of the type after the first `skip` ones holds the bytes. */
    bool frame_with(uint8_t type, size_t skip, const uint8_t *needle, size_t n) {
        // The search is repeated until a frame matches or five seconds pass, so a frame still on
        // its way is not a failure.
        return server.wait_for(
            [&] {
                std::vector<Received> got = server.received(type);
                // Frames are kept in order of arrival, so starting at skip leaves out the older
                // ones. With skip 2 and three frames received, only index 2 is looked at.
                for (size_t i = skip; i < got.size(); i++)
                    if (contains(got[i].frame.payload, needle, n)) return true;
                return false;
            },
            5000);
    }
};

// Runs a table of commands one after another on a single connection. A row passes when a new frame
// of its type holds the expected bytes; what the server answers is not checked per row, so random
// users, instances and channels are good enough as targets.
TEST_F(Dispatch, EachKindSendsTheFrameItsRequestNames) {
    Own o;
    ASSERT_NO_FATAL_FAILURE(sign_in(o, "dora"));
    uint8_t conv[16], other[16], inst[16], channel[16], ref[32], second[32];
    for (uint8_t *p : {conv, other, inst, channel})
        ASSERT_EQ(crypto_random_bytes(p, 16), 0);
    ASSERT_EQ(crypto_random_bytes(ref, 32), 0);
    ASSERT_EQ(crypto_random_bytes(second, 32), 0);
    ASSERT_NO_FATAL_FAILURE(create_group(o, conv));
    uint8_t device_id[16];
    // The revoke row expects this derived id in its frame, while the command itself carries only
    // the two 32-byte values it is derived from.
    ASSERT_EQ(device_id_derive(ref, second, device_id), 0);

    /* A command on the conversation (or the instance) with a user and a value. */
    auto on = [&](uint32_t kind, const uint8_t *id = nullptr) {
        // Sets the same fields whatever the kind, so a row needs to name only what differs.
        // Without an id the command is about the group created above.
        kestrune_client_cmd *cmd = command(kind);
        memcpy(cmd->conv, id ? id : conv, 16);
        // The user is a random id, different from the signed-in one, so finding it in a payload
        // shows that the command's user field reached the frame.
        cmd->user = user_id::from(other);
        memcpy(cmd->reference, ref, 32);
        memcpy(cmd->second_device_key, second, 32);
        cmd->value = 5;
        return cmd;
    };
    auto flagged = [&](uint32_t kind, uint8_t flag, const uint8_t *id = nullptr) {
        kestrune_client_cmd *cmd = on(kind, id);
        cmd->flag = flag;
        return cmd;
    };
    auto texted = [&](kestrune_client_cmd *cmd, const char *text) {
        // The command gets a heap copy, since the text passed in is a string literal and must not
        // be handed over for freeing.
        cmd->text = strdup(text);
        return cmd;
    };
    struct Row {
        const char *name;
        // A function and not a finished command: some rows change the local store first, and that
        // must happen when their turn comes, not while the table is built.
        std::function<kestrune_client_cmd *()> make;
        // Written as a plain number, so that the check against the table of requests compares two
        // separate sources.
        uint8_t type;
        Bytes needle; /* bytes the frame's payload holds */
    };
    const Bytes C = bytes_of(conv, 16), U = bytes_of(other, 16), I = bytes_of(inst, 16);
    // The order counts. The deletion of the conversation stands last because earlier rows still
    // name it, and the account deletion uses a wrong password so that the account survives for the
    // rows after it and the final status check.
    const Row rows[] = {
        {"look-up by name",
         [&] {
             kestrune_client_cmd *cmd = command(KC_CMD_LOOKUP);
             strcpy(cmd->name, "dora");
             return cmd;
         },
         6,
         {'d', 'o', 'r', 'a'}},
        {"sync", [&] { return command(KC_CMD_SYNC); }, 8, {}},
        {"typing", [&] { return on(KC_CMD_TYPING); }, 13, C},
        {"mark read after another member's message",
         [&] {
             // The view is zeroed, so fields not set here are 0, and it stays the row's own: it is
             // freed after the store has taken the message in. The sender is the random user,
             // which makes it another member's message to mark.
             ms_msg_view *v = (ms_msg_view *)calloc(1, sizeof(ms_msg_view));
             memcpy(v->conv_id.b, conv, 16);
             memcpy(v->sender.b, other, 16);
             v->msg_id = 0x77;
             v->order_time = 1700000000077ull; /* its place in the server's order, which the mark names */
             v->type = CONTENT_TEXT;
             v->text_len = 2;
             memcpy(v->text, "hi", 2);
             EXPECT_EQ(locked(o.c, [&] { return ms_add_message(o.c->config.store, v); }), 1);
             free(v);
             return on(KC_CMD_MARK_READ);
         },
         14, C},
        {"profile",
         [&] {
             // The store is also used by the client's worker, so it is changed under the client's
             // lock. The profile has to be there before the announcement is pushed.
             EXPECT_EQ(locked(o.c, [&] { return ms_set_profile(o.c->config.store, "Dora", "about"); }), 0);
             return on(KC_CMD_ANNOUNCE_PROFILE);
         },
         7,
         {}},
        {"rekey", [&] { return with_self(on(KC_CMD_REKEY), o); }, 17, C},
        {"channel list", [&] { return command(KC_CMD_LIST_CHANNELS); }, 30, {}},
        {"join channel", [&] { return on(KC_CMD_JOIN_CHANNEL, channel); }, 31, bytes_of(channel, 16)},
        {"create channel",
         [&] {
             // The join row above names this channel before it is created here. That is fine
             // because both rows look only at the frame that was sent.
             kestrune_client_cmd *cmd = with_self(on(KC_CMD_CREATE_CHANNEL, channel), o);
             cmd->small_value = 1;
             return cmd;
         },
         29, bytes_of(channel, 16)},
        {"pending accounts", [&] { return command(KC_CMD_LIST_PENDING_ACCOUNTS); }, 20, {}},
        {"approve account", [&] { return flagged(KC_CMD_APPROVE_ACCOUNT, 1); }, 21, U},
        {"account role", [&] { return flagged(KC_CMD_SET_ACCOUNT_ROLE, 2); }, 25, U},
        {"accounts", [&] { return command(KC_CMD_LIST_ACCOUNTS); }, 34, {}},
        {"member can post", [&] { return flagged(KC_CMD_SET_MEMBER_CAN_POST, 1); }, 27, U},
        {"member level", [&] { return flagged(KC_CMD_SET_MEMBER_LEVEL, 2); }, 26, U},
        {"purge member", [&] { return on(KC_CMD_PURGE_MEMBER_MESSAGES); }, 36, U},
        {"members", [&] { return on(KC_CMD_REQUEST_MEMBERS); }, 32, C},
        {"deny join", [&] { return on(KC_CMD_DENY_JOIN_REQUEST); }, 33, U},
        {"vanish timer of the conversation", [&] { return flagged(KC_CMD_REQUEST_VANISH_TIMER, 1); }, 37, C},
        {"set vanish timer", [&] { return flagged(KC_CMD_SET_VANISH_TIMER, 1); }, 38, C},
        {"add member", [&] { return with_self(on(KC_CMD_ADD_MEMBER), o); }, 17, C},
        {"conversation flags", [&] { return on(KC_CMD_REQUEST_CONV_FLAGS); }, 39, C},
        {"set conversation flags", [&] { return on(KC_CMD_SET_CONV_FLAGS); }, 40, C},
        {"revoke device", [&] { return on(KC_CMD_REVOKE_DEVICE); }, 42, bytes_of(device_id, 16)},
        {"rekey without a device", [&] { return with_self(on(KC_CMD_REKEY_WITHOUT_DEVICE), o); }, 17, C},
        {"user search", [&] { return texted(command(KC_CMD_SEARCH_USERS), "ann"); }, 45, {'a', 'n', 'n'}},
        {"moderation scope", [&] { return flagged(KC_CMD_SET_MODERATION_SCOPE, 1); }, 28, U},
        {"join instance", [&] { return on(KC_CMD_JOIN_INSTANCE, inst); }, 47, I},
        {"leave instance", [&] { return on(KC_CMD_LEAVE_INSTANCE, inst); }, 48, I},
        {"create invite", [&] { return on(KC_CMD_CREATE_INVITE, inst); }, 49, I},
        {"invites", [&] { return on(KC_CMD_REQUEST_INVITES, inst); }, 50, I},
        {"revoke invite", [&] { return on(KC_CMD_REVOKE_INVITE, inst); }, 51, bytes_of(ref, 32)},
        {"categories",
         [&] { return texted(on(KC_CMD_SET_CATEGORIES, inst), "news\n\nchat"); },
         52,
         {'n', 'e', 'w', 's'}},
        {"channel category", [&] { return on(KC_CMD_SET_CHANNEL_CATEGORY, channel); }, 53, bytes_of(channel, 16)},
        {"instance moderation", [&] { return flagged(KC_CMD_INSTANCE_MODERATE, 1, inst); }, 54, U},
        {"instance role", [&] { return flagged(KC_CMD_INSTANCE_SET_ROLE, 2, inst); }, 55, U},
        {"instance members", [&] { return on(KC_CMD_REQUEST_INSTANCE_MEMBERS, inst); }, 57, I},
        {"older history", [&] { return on(KC_CMD_OLDER_HISTORY); }, 59, C},
        {"shared title", [&] { return texted(on(KC_CMD_SET_CONV_TITLE), "Plans"); }, 82, {'P', 'l', 'a', 'n', 's'}},
        {"read position", [&] { return on(KC_CMD_SEND_READ_POSITION); }, 83, C},
        {"look-up by id", [&] { return on(KC_CMD_LOOKUP_BY_ID); }, 6, U},
        {"delete account with a wrong password",
         [&] { return texted(command(KC_CMD_DELETE_ACCOUNT), "wrong"); },
         60,
         {}},
        {"delete for everyone", [&] { return on(KC_CMD_DELETE_CONV_FOR_ALL); }, 35, C},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Several rows share a type, for example the three that send type 17 with the same
        // conversation id. Skipping the frames already received keeps one row from passing on
        // another's frame.
        size_t before = server.received_count(row.type);
        kestrune_client_cmd *cmd = row.make();
        ASSERT_NE(cmd, nullptr);
        /* the table of requests names the frame the command sends */
        const kc_request_row *described = kc_request_row_of(cmd->kind);
        // Kinds without an entry, or whose entry names no request, are checked by the arriving
        // frame alone.
        if (described && described->request) {
            EXPECT_EQ(described->request, row.type);
        }
        ASSERT_EQ(kestrune_client_command_push(o.c, cmd), 0);
        // Waiting here before the next row also keeps the rows apart: the following command is
        // pushed only after this frame arrived or the wait ran out.
        EXPECT_TRUE(frame_with(row.type, before, row.needle.data(), row.needle.size()));
    }
    EXPECT_EQ(status(o.c).code, (uint32_t)KC_STATUS_SIGNED_IN);
}

/* Arms every allocation to fail right before the next command runs and
 * disarms it before the one after: only that command's action sees it. */
struct FailOneAction {
    // Atomic because the hook counts on the worker's thread while the test polls the value from
    // its own.
    std::atomic<int> seen{0};
    static void hook(const kestrune_client_cmd *, void *user) {
        FailOneAction *f = (FailOneAction *)user;
        // With two commands queued, the first call finds 0 and arms, the second finds 1 and
        // disarms, leaving seen at 2. The test waits for that 2 to know that the failing stretch
        // is over.
        if (f->seen++ == 0)
            fault::arm(fault::ALLOC, 0, -1);
        else
            fault::clear();
    }
};

// Three stages on one client: a leave that is sent, a revocation that cannot be sent, and a
// password change that is sent but not yet answered. Each compares the client's local state with
// what the server received.
TEST_F(Dispatch, LocalChangesFollowOnlyAFrameThatWentOut) {
    Own o;
    ASSERT_NO_FATAL_FAILURE(sign_in(o, "erin"));
    kestrune_client *c = o.c;
    uint8_t left[16];
    ASSERT_EQ(crypto_random_bytes(left, 16), 0);
    ASSERT_NO_FATAL_FAILURE(create_group(o, left));

    /* a leave with members (the others, never us): the rekey goes out, then
     * the conversation goes (read on the worker right after the leave ran:
     * the server's later key notice for the conversation brings an entry
     * back) */
    kestrune_client_cmd *leave = with_self(command(KC_CMD_LEAVE), o);
    // User id, key and first device of the copied entry are overwritten with random bytes, which
    // turns our own entry into that of some other member.
    ASSERT_EQ(crypto_random_bytes(leave->members[0].user_id.b, 16), 0);
    ASSERT_EQ(crypto_random_bytes(leave->members[0].key, 32), 0);
    ASSERT_EQ(crypto_random_bytes(leave->members[0].devices[0], 64), 0);
    memcpy(leave->conv, left, 16);
    ASSERT_EQ(crypto_random_key(leave->key), 0);
    size_t rekeys = server.received_count(WIRE_FRAME_SHARE_KEY);
    struct After {
        kestrune_client *c;
        const uint8_t *conv;
        // -1 means the hook has not seen the second command yet, 0 that the conversation was still
        // in the store, 1 that it was gone. Starting at -1 lets the test tell "not run" from
        // "still there".
        std::atomic<int> gone{-1};
        static void hook(const kestrune_client_cmd *cmd, void *user) {
            After *a = (After *)user;
            // The hook is called for the leave too, before it has run, so only the command queued
            // behind it may record the result.
            if (cmd->kind == 58) a->gone = ms_conv_find(a->c->config.store, conv_id::from(a->conv)) == nullptr;
        }
    } after;
    after.c = c;
    after.conv = left;
    kc_set_dispatch_hook(After::hook, &after);
    // Both pushes happen under one lock, so the worker cannot take the leave and go on to other
    // work before the second command is queued behind it.
    kc_lock(c);
    ASSERT_EQ(kestrune_client_command_push_locked(c, leave), 0);
    ASSERT_EQ(kestrune_client_command_push_locked(c, command(58)), 0);
    kc_unlock(c);
    EXPECT_TRUE(frame_with(17, rekeys, left, 16));
    EXPECT_TRUE(eventually([&] { return after.gone.load() != -1; }));
    // The hook holds a pointer to a local variable, so it is removed once its result is in and
    // before the next stage installs its own.
    kc_set_dispatch_hook(nullptr, nullptr);
    EXPECT_EQ(after.gone.load(), 1); /* gone before the next command ran */

    /* a revocation whose frame cannot be queued answers 4 and marks nothing
     * (the server has answered the leave first: it allocates nothing while
     * the failure is armed) */
    ASSERT_TRUE(round_trip(c));
    size_t revokes = server.received_count(WIRE_FRAME_REVOKE_DEVICE);
    FailOneAction fail;
    kc_set_dispatch_hook(FailOneAction::hook, &fail);
    kestrune_client_cmd *revoke = command(KC_CMD_REVOKE_DEVICE);
    memset(revoke->reference, 0x33, 32);
    // Queued as a pair again: the second command is what disarms the failure, so it must already
    // be waiting when the revocation runs.
    kc_lock(c);
    ASSERT_EQ(kestrune_client_command_push_locked(c, revoke), 0);
    ASSERT_EQ(kestrune_client_command_push_locked(c, command(58)), 0);
    kc_unlock(c);
    ASSERT_TRUE(eventually([&] { return fail.seen.load() == 2; }));
    kc_set_dispatch_hook(nullptr, nullptr);
    fault::clear();
    // Shows that an allocation really failed. Otherwise the checks below could not be put down to
    // the frame that was never queued.
    EXPECT_GE(fault::fired(fault::ALLOC), 1);
    kc_lock(c);
    uint8_t zero[32] = {0};
    // An answer is ready although no frame left, so a caller waiting for the revocation is told.
    // The two checks on c->revoke then show that no rekey is pending and no device key was noted.
    EXPECT_EQ(c->slots.device_ready, 1u);
    EXPECT_EQ(c->slots.device_result, KC_RESULT_NOT_SENT);
    EXPECT_EQ(c->revoke.rekey_pending, 0u);
    EXPECT_EQ(memcmp(c->revoke.revoked_device_key, zero, 32), 0);
    kc_unlock(c);
    // A full exchange with the server comes first: a revocation frame sent earlier on this
    // connection would have arrived by then, so the unchanged count proves that none went out.
    ASSERT_TRUE(round_trip(c));
    EXPECT_EQ(server.received_count(WIRE_FRAME_REVOKE_DEVICE), revokes);
    EXPECT_EQ(status(c).code, (uint32_t)KC_STATUS_SIGNED_IN);

    /* a password change that went out keeps the new password as pending */
    kestrune_client_cmd *change = command(KC_CMD_CHANGE_PASSWORD);
    change->text = strdup("correct horse");
    change->second_text = strdup("battery staple");
    size_t changes = server.received_count(WIRE_FRAME_CHANGE_PASSWORD);
    // The reply is held back so that the state between sending and answer stands still long enough
    // to be read.
    server.hold_replies(WIRE_FRAME_CHANGE_PASSWORD); /* until the server answers */
    ASSERT_EQ(kestrune_client_command_push(c, change), 0);
    EXPECT_TRUE(
        server.wait_for([&] { return server.received_count(WIRE_FRAME_CHANGE_PASSWORD) == changes + 1; }, 5000));
    EXPECT_TRUE(eventually([&] {
        return locked(c, [&] {
            // The pointer is tested before a string is built from it, since it may still be null
            // on early polls. The ready flag at 0 confirms that the new password is kept while no
            // answer has come in.
            return c->signin.pending_new_password && std::string(c->signin.pending_new_password) == "battery staple" &&
                   c->signin.password_change_ready == 0;
        });
    }));
    server.release_replies(WIRE_FRAME_CHANGE_PASSWORD);
}

}  // namespace
