/* Requests of a signed-in session, as the test server receives them: the
 * fields of every request in order, the limits that refuse a request before
 * anything is sent, conversation keys that become current only once queued,
 * delete for everyone, and the password change with its key-file temporary. */
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "client_session_requests_fixture.h"
#include "conn.h"
#include "envelope.h"
#include "group_proofs.h"
#include "key_file.h"
#include "msgstore_support.h"
#include "wire_frames.h"
#include "wire_kinds.h"
#include "wire_tags.h"

using namespace kt;

namespace {

// One expected field of a frame: its tag and its raw value, compared byte for byte with what the
// server parsed.
struct Field {
    uint8_t tag;
    Bytes value;
};

// The low width bytes of v, most significant first: be(3600, 4) gives 00 00 0e 10, and be(77, 8)
// gives seven zero bytes and 4d.
Bytes be(uint64_t v, int width) {
    Bytes b((size_t)width);
    for (int i = 0; i < width; i++)
        b[(size_t)i] = (uint8_t)(v >> (8 * (width - 1 - i)));
    return b;
}

// Takes the whole string with any zero bytes in it, which the category line with index 0 needs.
Bytes text(const std::string &t) { return Bytes(t.begin(), t.end()); }

// The key the session is expected to send in place of the password. It depends on the user name
// too, so the rows must name the client that signs in.
Bytes password_key(const char *password, const char *user) {
    uint8_t k[32];
    EXPECT_EQ(crypto_password_key(password, user, k), 0);
    return bytes_of(k, 32);
}

class SessionRequestsTest : public SessionClients {};

}  // namespace

// Runs one table three ways: on a session that has not signed in, on a null session, and on the
// signed-in one, where the frame that reaches the server must hold exactly the listed fields in
// the listed order.
TEST_F(SessionRequestsTest, EveryRequestSendsItsFieldsInOrder) {
    Client *a = client("alice");
    ASSERT_NE(a, nullptr);
    cs_session *s = a->s;
    // Each id is filled with a byte of its own, so two ids sent in swapped places make the
    // comparison fail.
    const Bytes conv(16, 0xc1), uid(16, 0xd2), inst(16, 0xe3), invite(16, 0xa4), key32(32, 0x55),
        header(CS_BACKUP_HEADER_LEN, 0x21);
    uint8_t scope[33][16];
    Bytes scope_ids;
    // Conversation i is filled with the byte i + 1, so scope_ids shows a wrong order or a missing
    // entry as well as a wrong count. Only 32 of the 33 entries are filled; the row that passes 33
    // expects the list not to be sent.
    for (size_t i = 0; i < 32; i++) {
        memset(scope[i], (int)(i + 1), 16);
        scope_ids.insert(scope_ids.end(), scope[i], scope[i] + 16);
    }
    char lines[16][CS_CATEGORY_LINE_SIZE] = {{0}};
    strcpy(lines[0], "News");
    strcpy(lines[2], "Help"); /* line 1 stays empty: no field, and the index goes on */
    // 60 - 13 leaves 47 letters and the terminating zero, which is the long line the table expects
    // behind the index byte 0x0f.
    strcpy(lines[15], std::string(60, 'x').c_str() + 13);
    uint8_t escrow[ESCROW_RECORD_LEN];
    ASSERT_EQ(escrow_seal_password("pw", "alice", a->keys->identity_seed, escrow), 0);
    // The longest lengths that are still sent; the limits test below uses one byte more of each.
    const std::string search512(512, 's'), email(254, 'e');

    struct Row {
        const char *name;
        uint8_t type;
        // Takes the session as an argument so that the same row can run on the fresh, the null and
        // the signed-in one.
        std::function<int(cs_session *)> call;
        std::vector<Field> fields;
    };
    const Row rows[] = {
        {"typing", 13, [&](cs_session *x) { return kestrune_cs_send_typing(x, conv.data()); }, {{17, conv}}},
        {"seen",
         14,
         [&](cs_session *x) { return kestrune_cs_send_seen(x, conv.data(), 0x0102030405060708ull); },
         {{17, conv}, {21, be(0x0102030405060708ull, 8)}}},
        {"pending accounts", 20, [&](cs_session *x) { return kestrune_cs_list_pending_accounts(x); }, {}},
        {"approve",
         21,
         [&](cs_session *x) { return kestrune_cs_approve_account(x, uid.data(), 1); },
         {{14, uid}, {35, {1}}}},
        {"account role",
         25,
         [&](cs_session *x) { return kestrune_cs_set_account_role(x, uid.data(), 2); },
         {{14, uid}, {15, {2}}}},
        {"member level",
         26,
         [&](cs_session *x) { return kestrune_cs_set_member_level(x, conv.data(), uid.data(), 2); },
         {{17, conv}, {19, uid}, {28, {2}}}},
        {"mute",
         27,
         [&](cs_session *x) { return kestrune_cs_set_member_can_post(x, conv.data(), uid.data(), 0); },
         {{17, conv}, {19, uid}, {36, {0}}}},
        {"scope: everything, the list ignored",
         28,
         [&](cs_session *x) { return kestrune_cs_set_moderation_scope(x, uid.data(), 1, scope, 33); },
         {{14, uid}, {37, {1}}}},
        {"list channels", 30, [&](cs_session *x) { return kestrune_cs_list_channels(x); }, {}},
        {"join channel", 31, [&](cs_session *x) { return kestrune_cs_join_channel(x, conv.data()); }, {{17, conv}}},
        {"members", 32, [&](cs_session *x) { return kestrune_cs_request_members(x, conv.data()); }, {{17, conv}}},
        {"deny join",
         33,
         [&](cs_session *x) { return kestrune_cs_deny_join_request(x, conv.data(), uid.data()); },
         {{17, conv}, {14, uid}}},
        {"list accounts", 34, [&](cs_session *x) { return kestrune_cs_list_accounts(x); }, {}},
        {"purge",
         36,
         [&](cs_session *x) { return kestrune_cs_purge_member_messages(x, conv.data(), uid.data(), 77); },
         {{17, conv}, {19, uid}, {42, be(77, 8)}}},
        {"timer default", 37, [&](cs_session *x) { return kestrune_cs_request_vanish_timer(x, nullptr); }, {}},
        {"set timer",
         38,
         [&](cs_session *x) { return kestrune_cs_set_vanish_timer(x, conv.data(), 3600); },
         {{17, conv}, {43, be(3600, 4)}}},
        {"flags", 39, [&](cs_session *x) { return kestrune_cs_request_conv_flags(x, conv.data()); }, {{17, conv}}},
        {"set flags",
         40,
         [&](cs_session *x) { return kestrune_cs_set_conv_flags(x, conv.data(), 0x81); },
         {{17, conv}, {44, be(0x81, 4)}}},
        {"search, no text", 45, [&](cs_session *x) { return kestrune_cs_search_users(x, nullptr); }, {{54, {}}}},
        {"search, 512 bytes",
         45,
         [&](cs_session *x) { return kestrune_cs_search_users(x, search512.c_str()); },
         {{54, text(search512)}}},
        {"directory", 46, [&](cs_session *x) { return kestrune_cs_request_directory(x); }, {}},
        {"join invite", 47, [&](cs_session *x) { return kestrune_cs_join_invite(x, invite.data()); }, {{63, invite}}},
        {"leave instance", 48, [&](cs_session *x) { return kestrune_cs_leave_instance(x, inst.data()); }, {{56, inst}}},
        {"invite, neither expiry nor limit",
         49,
         [&](cs_session *x) { return kestrune_cs_create_invite(x, inst.data(), 0, 0); },
         {{56, inst}}},
        {"invite with both",
         49,
         [&](cs_session *x) { return kestrune_cs_create_invite(x, inst.data(), 99, 5); },
         {{56, inst}, {64, be(99, 8)}, {65, be(5, 4)}}},
        {"list invites", 50, [&](cs_session *x) { return kestrune_cs_list_invites(x, inst.data()); }, {{56, inst}}},
        {"revoke invite",
         51,
         [&](cs_session *x) { return kestrune_cs_revoke_invite(x, inst.data(), key32.data()); },
         {{56, inst}, {67, key32}}},
        {"16 category lines, an empty one between",
         52,
         [&](cs_session *x) { return kestrune_cs_save_categories(x, inst.data(), lines, 16); },
         {{56, inst},
          {61, text(std::string("\0News", 5))},
          {61, text("\x02Help")},
          {61, text("\x0f" + std::string(47, 'x'))}}},
        {"channel category",
         53,
         [&](cs_session *x) { return kestrune_cs_set_channel_category(x, conv.data(), 3, 1, 2); },
         {{17, conv}, {69, {3, 1, 2}}}},
        {"ban",
         54,
         [&](cs_session *x) { return kestrune_cs_instance_moderate(x, inst.data(), uid.data(), 1); },
         {{56, inst}, {14, uid}, {70, {1}}}},
        {"instance role",
         55,
         [&](cs_session *x) { return kestrune_cs_instance_set_role(x, inst.data(), uid.data(), 2); },
         {{56, inst}, {14, uid}, {15, {2}}}},
        {"instance image",
         56,
         [&](cs_session *x) { return kestrune_cs_request_instance_image(x, inst.data()); },
         {{56, inst}}},
        {"instance members",
         57,
         [&](cs_session *x) { return kestrune_cs_request_instance_members(x, inst.data()); },
         {{56, inst}}},
        {"share presence", 58, [&](cs_session *x) { return kestrune_cs_set_share_presence(x, 7); }, {{22, {1}}}},
        {"delete account (wrong password: refused by the server)",
         60,
         [&](cs_session *x) { return kestrune_cs_delete_account(x, "not the password"); },
         {{2, password_key("not the password", "alice")}}},
        {"conversation key",
         64,
         [&](cs_session *x) { return kestrune_cs_request_conv_key(x, conv.data()); },
         {{17, conv}}},
        {"after sign-in", 65, [&](cs_session *x) { return kestrune_cs_request_after_signin(x); }, {}},
        {"register backup",
         66,
         [&](cs_session *x) { return kestrune_cs_register_backup(x, uid.data(), header.data()); },
         {{23, uid}, {85, header}}},
        {"list backups", 67, [&](cs_session *x) { return kestrune_cs_list_backups(x); }, {}},
        {"query backup", 68, [&](cs_session *x) { return kestrune_cs_query_backup(x); }, {}},
        {"store escrow",
         69,
         [&](cs_session *x) { return kestrune_cs_store_escrow(x, escrow); },
         {{80, bytes_of(escrow, sizeof(escrow))}}},
        {"escrow", 70, [&](cs_session *x) { return kestrune_cs_request_escrow(x, 0); }, {}},
        {"escrow, asking the devices",
         70,
         [&](cs_session *x) { return kestrune_cs_request_escrow(x, 1); },
         {{88, {1}}}},
        {"set e-mail",
         77,
         [&](cs_session *x) { return kestrune_cs_email_set(x, email.c_str(), "pw"); },
         {{93, text(email)}, {2, password_key("pw", "alice")}}},
        {"confirm e-mail",
         78,
         [&](cs_session *x) { return kestrune_cs_email_confirm(x, "123456"); },
         {{95, text("123456")}}},
        {"remove e-mail",
         79,
         [&](cs_session *x) { return kestrune_cs_email_remove(x, "pw"); },
         {{2, password_key("pw", "alice")}}},
        {"e-mail information", 80, [&](cs_session *x) { return kestrune_cs_request_email_info(x); }, {}},
        {"cancel reset", 81, [&](cs_session *x) { return kestrune_cs_email_cancel_reset(x); }, {}},
        {"empty title",
         82,
         [&](cs_session *x) { return kestrune_cs_set_conv_title(x, conv.data(), ""); },
         {{17, conv}}},
        {"title",
         82,
         [&](cs_session *x) { return kestrune_cs_set_conv_title(x, conv.data(), "Plans"); },
         {{17, conv}, {99, text("Plans")}}},
        {"read position",
         83,
         [&](cs_session *x) { return kestrune_cs_send_read_position(x, conv.data(), 42); },
         {{17, conv}, {21, be(42, 8)}}},
        {"delete for everyone",
         35,
         [&](cs_session *x) { return kestrune_cs_delete_conv_for_all(x, conv.data()); },
         {{17, conv}}},
    };
    /* not signed in: nothing is sent */
    kestrune_cs_params p = params(*a);
    // Created but never stepped, so it cannot have signed in, and each call has to refuse with -1.
    cs_session *fresh = kestrune_cs_new(&p);
    ASSERT_NE(fresh, nullptr);
    for (const Row &r : rows) {
        EXPECT_EQ(r.call(fresh), -1) << r.name;
        EXPECT_EQ(r.call(nullptr), -1) << r.name;
    }
    kestrune_cs_free(fresh);

    for (const Row &r : rows) {
        // Counted anew for each row because several rows share a type, such as the two searches
        // with 45 and the two invites with 49.
        size_t before = server.received_count(r.type);
        ASSERT_EQ(r.call(s), 0) << r.name;
        // One request is on its way at a time, so the last received frame of this type is the one
        // this row sent.
        ASSERT_TRUE(step({s}, [&] { return server.received_count(r.type) > before; })) << r.name;
        const Frame f = server.received(r.type).back().frame;
        ASSERT_TRUE(f.items_ok) << r.name;
        // The equal count catches a field too many, and it keeps the index below within f.items.
        ASSERT_EQ(f.items.size(), r.fields.size()) << r.name;
        for (size_t i = 0; i < r.fields.size(); i++) {
            EXPECT_EQ(f.items[i].tag, r.fields[i].tag) << r.name << " field " << i;
            EXPECT_EQ(f.items[i].value, r.fields[i].value) << r.name << " field " << i;
        }
    }
    /* 32 listed conversations go out one tag 17 each */
    ASSERT_EQ(kestrune_cs_set_moderation_scope(s, uid.data(), 0, scope, 32), 0);
    // The second frame of this type: the first came from the table row that sets the scope to
    // everything.
    ASSERT_TRUE(step({s}, [&] { return server.received_count(WIRE_FRAME_SET_MODERATION_SCOPE) == 2; }));
    const Frame f28 = server.received(WIRE_FRAME_SET_MODERATION_SCOPE).back().frame;
    Bytes listed;
    // The values are joined in the order they arrived, so one comparison covers the number, the
    // order and the content of the ids.
    for (const Item *it : f28.all(WIRE_TAG_CONV))
        listed.insert(listed.end(), it->value.begin(), it->value.end());
    EXPECT_EQ(listed, scope_ids);
    // The flag is sent as a zero byte and not left out, so the expected text is one character
    // long, not empty.
    EXPECT_EQ(f28.text(WIRE_TAG_SCOPE_ALL), std::string(1, '\0'));
}

// Each call breaks one rule on a session that is signed in, so the -1 is not the refusal of a
// session that has yet to sign in. Afterwards the server's log must show that none of the calls
// sent a frame.
TEST_F(SessionRequestsTest, LimitsRefuseBeforeAnythingIsSent) {
    Client *a = client("alice");
    ASSERT_NE(a, nullptr);
    cs_session *s = a->s;
    const Bytes conv(16, 0xc1), uid(16, 0xd2), inst(16, 0xe3);
    // Sized one above what is accepted: 33 conversations against 32 and, below, 17 category lines
    // against 16.
    uint8_t scope[33][16] = {{0}};
    char lines[17][CS_CATEGORY_LINE_SIZE] = {{0}};
    // One byte above the accepted lengths of 32, 512 and 254.
    const std::string name33(33, 'n'), search513(513, 's'), email255(255, 'e');
    struct Row {
        const char *name;
        std::function<int()> call;
    };
    // The title of three spaces is refused although an empty title is a valid request, as the
    // table above shows. The e-mail row passes type 60, which belongs to the account deletion, to
    // a helper whose own requests have other types.
    const Row rows[] = {
        {"user name of 33 bytes", [&] { return kestrune_cs_lookup_user(s, name33.c_str()); }},
        {"empty user name", [&] { return kestrune_cs_lookup_user(s, ""); }},
        {"search of 513 bytes", [&] { return kestrune_cs_search_users(s, search513.c_str()); }},
        {"scope of 33 conversations", [&] { return kestrune_cs_set_moderation_scope(s, uid.data(), 0, scope, 33); }},
        {"title failing the name rule", [&] { return kestrune_cs_set_conv_title(s, conv.data(), "   "); }},
        {"title with a control character", [&] { return kestrune_cs_set_conv_title(s, conv.data(), "a\x01"); }},
        {"read position 0", [&] { return kestrune_cs_send_read_position(s, conv.data(), 0); }},
        {"17 category lines", [&] { return kestrune_cs_save_categories(s, inst.data(), lines, 17); }},
        {"e-mail of 255 bytes", [&] { return kestrune_cs_email_set(s, email255.c_str(), "pw"); }},
        {"empty e-mail", [&] { return kestrune_cs_email_set(s, "", "pw"); }},
        {"code of 5 characters", [&] { return kestrune_cs_email_confirm(s, "12345"); }},
        {"empty password", [&] { return kestrune_cs_delete_account(s, ""); }},
        {"e-mail change of another type", [&] { return cs_send_email_change(s, 60, nullptr, "pw", nullptr); }},
        {"missing id", [&] { return kestrune_cs_join_channel(s, nullptr); }},
        {"key share without members", [&] { return kestrune_cs_share_key(s, conv.data(), nullptr, 0); }},
        {"option mask without its conversation",
         [&] { return kestrune_cs_send_plain_request(s, WIRE_FRAME_SET_CONV_FLAGS, nullptr, 1); }},
        {"a frame no plain answer answers",
         [&] { return kestrune_cs_send_plain_request(s, WIRE_FRAME_LIST_CHANNELS, conv.data(), 0); }},
        {"a plain request with a builder of its own",
         [&] { return kestrune_cs_send_plain_request(s, WIRE_FRAME_DELETE_ACCOUNT, nullptr, 0); }},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.call(), -1) << r.name;
    // Steps on after the refusals, so a frame that was queued in spite of the -1 would reach the
    // server before the count below.
    settle(200);
    size_t total = 0;
    // Looks at the whole log and not at single types, so a frame of an unexpected type is counted
    // as well. Frames of type 41 are left out of the sum.
    for (const Received &x : server.received())
        total += x.user == "alice" && x.frame.type != 41;
    EXPECT_EQ(total, 0u) << "a refused request still sent a frame";
    /* a user name of 32 bytes is looked up */
    EXPECT_EQ(kestrune_cs_lookup_user(s, std::string(32, 'n').c_str()), 0);
    // Exactly one lookup: the frame for 32 bytes arrived, and the names of 33 and 0 bytes added
    // none.
    ASSERT_TRUE(step({s}, [&] { return server.received_count(WIRE_FRAME_LOOKUP_USER) == 1; }));
}

namespace {

/* Frames whose send-ring copy was freed, by type: the first byte of each
 * copy's payload that is not zero, or -1 when the copy was wiped. */
std::vector<std::pair<uint8_t, bool>> g_freed;
// Free hook of the connection: notes the frame type and whether each byte of the copy was zero
// when it was freed. One byte that is not zero makes the flag false, and a payload of length 0
// counts as wiped.
void note_freed(uint8_t type, const uint8_t *data, size_t length, void *) {
    bool wiped = true;
    for (size_t i = 0; i < length; i++)
        wiped = wiped && data[i] == 0;
    g_freed.push_back({type, wiped});
}

}  // namespace

// Sends four frames that carry a secret and one that does not, then checks in the free hook what
// was left of their copies in the send ring.
TEST_F(SessionRequestsTest, FramesCarryingPasswordKeysOrEscrowAreWipedWhenSent) {
    Client *a = client("alice");
    ASSERT_NE(a, nullptr);
    uint8_t escrow[ESCROW_RECORD_LEN];
    ASSERT_EQ(escrow_seal_password("pw", "alice", a->keys->identity_seed, escrow), 0);
    // The list is global, so entries of an earlier run in the same process are removed before the
    // hook is set.
    g_freed.clear();
    conn_set_free_hook(note_freed, nullptr);
    const std::string key_path = dir + "/alice.keys";
    // The wrong passwords keep the account and its password as they are, while the frames still
    // carry a key derived from what was typed.
    ASSERT_EQ(kestrune_cs_delete_account(a->s, "wrong"), 0);
    ASSERT_EQ(kestrune_cs_store_escrow(a->s, escrow), 0);
    ASSERT_EQ(kestrune_cs_email_remove(a->s, "wrong"), 0);
    ASSERT_EQ(kestrune_cs_change_password(a->s, "wrong", "new", key_path.c_str()), 0);
    // The control: an id of sixteen 01 bytes makes sure that this payload has something other than
    // zeros to show.
    ASSERT_EQ(kestrune_cs_send_typing(a->s, Bytes(16, 1).data()), 0);
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_TYPING) == 1; }));
    // Done while the hook is still set; if the hook were removed first, copies freed here would go
    // unrecorded.
    kestrune_cs_free(a->s); /* frees whatever is still queued */
    // The fixture frees the client's session again in its destructor, so the pointer must not keep
    // the old address.
    a->s = nullptr;
    conn_set_free_hook(nullptr, nullptr);
    int secret = 0;
    for (auto &f : g_freed) {
        // The typing frame must still hold its bytes. Without this check a hook that saw only
        // zeros would let the checks on the secret frames pass for no reason.
        if (f.first == 13) {
            EXPECT_FALSE(f.second);
        }
        if (f.first == 60 || f.first == 63 || f.first == 69 || f.first == 79) {
            EXPECT_TRUE(f.second) << "frame " << (int)f.first;
            secret++;
        }
    }
    // One copy for each of the four requests. The count fails if a type was never freed, which the
    // loop alone would not notice.
    EXPECT_EQ(secret, 4);
}

// Follows one conversation through a refused rekey, an accepted one, a rekey that leaves out a
// device and a plain key share, and then creates a channel. After the steps that touch the key it
// compares the one in the creator's store.
TEST_F(SessionRequestsTest, ConversationKeysBecomeCurrentOnlyOnceQueued) {
    Client *a = client("alice");
    Client *b = client("bob");
    Client *c = client("carol");
    ASSERT_TRUE(a && b && c);
    const Bytes conv(16, 0x4b), key1(32, 0x11), key2(32, 0x22), key3(32, 0x33);
    ASSERT_TRUE(conversation(conv, key1, {a, b, c}));
    // Set in the local store only. It gives the accepted rekey below a title to send again under
    // the new key.
    ASSERT_EQ(ms_conv_set_title(a->store, conv.data(), "Trip"), 0);
    kestrune_member_entry m[3] = {member(*a), member(*b), member(*c)};

    /* the connection refuses the frame: the local key stays */
    int queued = 0;
    // Nothing steps the session in this loop, so its send queue only fills, until the connection
    // takes no more. queued is the number of frames it did accept.
    while (cs_send_empty(a->s, 65) == 0)
        queued++;
    // The frame cannot be queued, so key2 must not be stored: the other members would never
    // receive it, and messages under it could not be opened by them.
    EXPECT_EQ(kestrune_cs_rekey(a->s, conv.data(), key2.data(), m, 3), -1);
    uint8_t have[32];
    ASSERT_EQ(ms_conv_key(a->store, conv.data(), have), 1);
    EXPECT_EQ(bytes_of(have, 32), key1);
    // Drains the queue so that the next rekey has room. The count must equal queued, which also
    // shows that the send that failed did not go out.
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_AFTER_SIGNIN) == (size_t)queued; }));

    /* accepted: the title goes out again under the new key, and every
     * member opens the next message */
    size_t sent = server.envelopes(conv).size();
    // The same call as before, now with room in the queue. The new key is current as soon as the
    // call returns, before any step.
    ASSERT_EQ(kestrune_cs_rekey(a->s, conv.data(), key2.data(), m, 3), 0);
    ASSERT_EQ(ms_conv_key(a->store, conv.data(), have), 1);
    EXPECT_EQ(bytes_of(have, 32), key2);
    ASSERT_EQ(kestrune_cs_send_text(a->s, conv.data(), "under the new key", 17), 0);
    // All clients are stepped because bob and carol must each take in the new key before they can
    // open the text.
    ASSERT_TRUE(step_all([&] {
        return ms_conv_msg_count(b->store, conv.data()) == 1 && ms_conv_msg_count(c->store, conv.data()) == 1;
    }));
    /* the new key's vouches (under the key before it, and under it), the
     * title and the text */
    std::vector<Envelope> log = server.envelopes(conv);
    // Counted from sent: the vouch under key1 is at sent, the vouch under key2 at sent + 1, the
    // title at sent + 2 and the text at sent + 3.
    ASSERT_EQ(log.size(), sent + 4);
    uint8_t plain[512];
    size_t plen = 0;
    envelope_header h;
    // Opening with key1 is the proof of which key was used: the first vouch has to be readable by
    // members who know only the key before the change.
    ASSERT_EQ(
        envelope_open(key1.data(), log[sent].bytes.data(), log[sent].bytes.size(), &h, plain, sizeof(plain), &plen), 0);
    EXPECT_EQ(plain[0], CONTENT_KEY_VOUCH);
    ASSERT_EQ(envelope_open(key2.data(), log[sent + 1].bytes.data(), log[sent + 1].bytes.size(), &h, plain,
                            sizeof(plain), &plen),
              0);
    EXPECT_EQ(plain[0], CONTENT_KEY_VOUCH);
    ASSERT_EQ(envelope_open(key2.data(), log[sent + 2].bytes.data(), log[sent + 2].bytes.size(), &h, plain,
                            sizeof(plain), &plen),
              0);
    group_signed title;
    // The title travels inside a signed group content, so it has to be unwrapped before its bytes
    // can be compared.
    ASSERT_EQ(group_signed_read(plain, plen, &title), 0);
    // The length 6 is given explicitly: two bytes stand before the four letters of the title.
    EXPECT_EQ(std::string((const char *)title.content, title.length), std::string("\x06\x04Trip", 6));

    /* a rekey that drops carol's device: her box is not in the frame */
    uint8_t dev[64];
    memcpy(dev, c->keys->dh_pub, 32);
    memcpy(dev + 32, c->keys->sign_pub, 32);
    size_t before = server.received_count(WIRE_FRAME_SHARE_KEY);
    // The list still has all three members; dev alone decides who is left out. No key is passed
    // in, so the test can only check further down that the stored key stops being key2.
    ASSERT_EQ(kestrune_cs_rekey_without_device(a->s, conv.data(), m, 3, dev), 0);
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_SHARE_KEY) > before; }));
    Bytes carol_device(16);
    ASSERT_EQ(device_id_derive(c->keys->dh_pub, c->keys->sign_pub, carol_device.data()), 0);
    const Frame f = server.received(WIRE_FRAME_SHARE_KEY).back().frame;
    // Three members with one device each, less the dropped one, leaves two boxes.
    EXPECT_EQ(f.all(WIRE_TAG_DEVICE_BOX).size(), 2u);
    for (const Item *it : f.all(WIRE_TAG_DEVICE_BOX)) {
        // Bytes 16 to 31 of a box hold the id of the device it is for, in the same 16-byte form
        // that device_id_derive gives.
        EXPECT_NE(Bytes(it->value.begin() + 16, it->value.begin() + 32), carol_device);
    }
    /* the server's conversation information for the earlier key may still be
     * on its way and set it again until the one for the new key follows */
    EXPECT_TRUE(
        step({a->s}, [&] { return ms_conv_key(a->store, conv.data(), have) == 1 && bytes_of(have, 32) != key2; }));

    /* sharing the current key stores nothing new */
    ASSERT_EQ(ms_conv_set_key(a->store, conv.data(), key3.data()), 0);
    ASSERT_EQ(kestrune_cs_share_key(a->s, conv.data(), m, 3), 0);
    ASSERT_EQ(ms_conv_key(a->store, conv.data(), have), 1);
    EXPECT_EQ(bytes_of(have, 32), key3);

    /* a channel in an instance: tag 39 and, last, tag 56 */
    const Bytes chan(16, 0x4c), inst(16, 0x4d);
    // The count of 1 takes only alice's entry from m, so the channel starts with her alone.
    ASSERT_EQ(kestrune_cs_create_channel(a->s, chan.data(), key1.data(), m, 1, 0x101, inst.data()), 0);
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_CREATE_CHANNEL) == 1; }));
    const Frame f29 = server.received(WIRE_FRAME_CREATE_CHANNEL).back().frame;
    // The position is part of the check, as in the table test: tag 39 has to be the second field.
    EXPECT_EQ(f29.items[1].tag, 39);
    EXPECT_EQ(f29.items[1].value, Bytes{1});
    EXPECT_EQ(f29.items.back().tag, 56);
    EXPECT_EQ(f29.items.back().value, inst);
    // The creator's store is stepped until it lists the conversation as a channel.
    ASSERT_TRUE(step({a->s}, [&] { return ms_conv_kind(a->store, chan.data()) == CONV_CHANNEL; }));
}

// The key in alice's store serves as the sign that the conversation is still there. It must
// survive a request that could not be queued as well as one that was sent but not yet answered.
TEST_F(SessionRequestsTest, DeleteForEveryoneDeletesOnlyOnTheServersWord) {
    Client *a = client("alice");
    Client *b = client("bob");
    ASSERT_TRUE(a && b);
    const Bytes conv(16, 0x35), key(32, 0x36);
    ASSERT_TRUE(conversation(conv, key, {a, b}));
    /* refused by the connection: kept, and nothing noted */
    int queued = 0;
    // Fills the send queue without stepping, so the delete request that follows finds no room and
    // must fail.
    while (cs_send_empty(a->s, 65) == 0)
        queued++;
    EXPECT_EQ(kestrune_cs_delete_conv_for_all(a->s, conv.data()), -1);
    // Empties the queue again; otherwise the second delete request would be refused like the
    // first.
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_AFTER_SIGNIN) == (size_t)queued; }));
    uint8_t have[32];
    EXPECT_EQ(ms_conv_key(a->store, conv.data(), have), 1);
    /* sent, but no answer yet: kept (read before any step: the server's 154
     * goes to every member, the sender too, as soon as it reads the frame) */
    server.hold_replies(WIRE_FRAME_DELETE_CONV_FOR_ALL);
    ASSERT_EQ(kestrune_cs_delete_conv_for_all(a->s, conv.data()), 0);
    EXPECT_EQ(ms_conv_key(a->store, conv.data(), have), 1);
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_DELETE_CONV_FOR_ALL) == 1; }));
}

/* A password change derives its keys and record and writes the key file's
 * temporary between the caller's slow hooks, an account deletion its key;
 * the request leaves only after the end hook. */
TEST_F(SessionRequestsTest, PasswordRequestsDeriveBetweenTheSlowHooks) {
    Client *a = client("alice");
    ASSERT_NE(a, nullptr);
    const std::string path = dir + "/alice.keys", pending = path + CS_KEYFILE_PENDING_SUFFIX;
    // Counts the calls of the two hooks and checks that they come in pairs with nothing sent in
    // between. It reads the session through s, which the test sets once the session exists.
    struct Watch {
        cs_session *s = nullptr;
        const std::string *pending = nullptr;
        int begins = 0, ends = 0, mismatches = 0, pending_at_end = 0;
        uint64_t sent = 0;
        static void begin(void *u) {
            Watch *w = (Watch *)u;
            // Compares the count before this call: begins and ends must be equal on entry. A
            // second begin without an end compares 1 with 0 and is a mismatch.
            if (w->begins++ != w->ends) w->mismatches++;
            // Kept for end(), which expects the same count; a frame that left during the slow part
            // would change it.
            w->sent = kestrune_cs_tx_count(w->s);
        }
        static void end(void *u) {
            Watch *w = (Watch *)u;
            // ends is raised first, so a proper pair makes both counters equal; an end without its
            // begin leaves ends one ahead.
            if (++w->ends != w->begins || kestrune_cs_tx_count(w->s) != w->sent) w->mismatches++;
            // Adds 1 for each end hook that finds the temporary on disk, which shows that the file
            // was written before the slow part was over.
            w->pending_at_end += access(w->pending->c_str(), F_OK) == 0;
        }
    };
    Watch w;
    w.pending = &pending;
    // sign_in() cannot be used here: it builds its parameters itself and would leave the hooks
    // unset.
    kestrune_cs_free(a->s);
    kestrune_cs_params p = params(*a);
    p.slow_begin = Watch::begin;
    p.slow_end = Watch::end;
    p.slow_user = &w;
    a->s = kestrune_cs_new(&p);
    ASSERT_NE(a->s, nullptr);
    w.s = a->s;
    ASSERT_TRUE(step({a->s}, [&] { return kestrune_cs_state(a->s) == CS_STATE_SIGNED_IN; }));
    EXPECT_EQ(w.begins, w.ends); /* the connect's pump; the password's key was given */
    // From here on the counters belong to the requests alone. mismatches is not reset, so a fault
    // during the sign-in still fails the last check.
    w.begins = w.ends = 0;

    // The server refuses the wrong old password, but the derivation and the temporary come before
    // the request leaves, so the hooks run all the same.
    ASSERT_EQ(kestrune_cs_change_password(a->s, "wrong", "pw2", path.c_str()), 0);
    EXPECT_EQ(w.begins, 1);
    // One end hook has run and it found the temporary: the file is complete before the request is
    // on its way.
    EXPECT_EQ(w.pending_at_end, 1);
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_CHANGE_PASSWORD) == 1; }));
    // The result 0 means that there was a temporary to remove; without one the call returns 1, as
    // the next test shows.
    EXPECT_EQ(kestrune_keyfile_discard_pending(path.c_str()), 0);
    ASSERT_EQ(kestrune_cs_delete_account(a->s, "wrong"), 0);
    // The counters run on, so the deletion adds the second pair.
    EXPECT_EQ(w.begins, 2);
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_DELETE_ACCOUNT) == 1; }));
    EXPECT_EQ(w.ends, 2);
    EXPECT_EQ(w.mismatches, 0);
}

// Takes one key file through each way a password change can end: refused, lost before the server
// read it, accepted with the answer lost, and never queued. After each, the password the server
// accepts must open either the file or its temporary.
TEST_F(SessionRequestsTest, APasswordChangeNeverLocksTheKeyFileOut) {
    Client *a = client("alice");
    ASSERT_NE(a, nullptr);
    // Half the first cost parameter of the setting restored at the end, because the test opens and
    // writes the key file many times.
    crypto_scrypt_params cheap = {16384, 8, 1};
    ASSERT_EQ(devkeys_set_scrypt_cost(&cheap), 0);
    const std::string path = dir + "/alice.keys", pending = path + CS_KEYFILE_PENDING_SUFFIX;
    ASSERT_EQ(devkeys_create_file(path.c_str(), "pw", a->keys), 0);
    // lstat does not follow links, so a link at this path would count as present too.
    auto exists = [](const std::string &p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    };
    // True only if the password opens the file or the temporary and the keys in it are the
    // client's own. from_pending then tells which of the two it was: 1 for the temporary.
    auto opens = [&](const char *pw, int *from_pending) {
        device_keys *k = devkeys_new();
        int rc = kestrune_keyfile_load(path.c_str(), pw, k, from_pending);
        bool same = rc == 0 && memcmp(k->dh_pub, a->keys->dh_pub, 32) == 0;
        devkeys_free(k);
        return same;
    };
    int from_pending = 0;

    /* refused (wrong old password): the old file and no temporary */
    ASSERT_EQ(kestrune_cs_change_password(a->s, "wrong", "pw2", path.c_str()), 0);
    EXPECT_TRUE(exists(pending)); /* written before the frame left */
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_CHANGE_PASSWORD) == 1; }));
    // Lets the refusal reach the session before the temporary is removed.
    settle(100);
    EXPECT_EQ(kestrune_keyfile_discard_pending(path.c_str()), 0); /* what the run loop does on status 1 */
    EXPECT_FALSE(exists(pending));
    EXPECT_TRUE(opens("pw", &from_pending));
    EXPECT_EQ(from_pending, 0);
    a->password = "pw2";
    ASSERT_EQ(crypto_password_key("pw2", "alice", a->auth), 0);
    // The refused change left the server with the old password, so pw2 must not sign in. password
    // and auth are changed together, here and when going back, because sign_in() passes both.
    EXPECT_FALSE(sign_in(*a));
    a->password = "pw";
    ASSERT_EQ(crypto_password_key("pw", "alice", a->auth), 0);
    ASSERT_TRUE(sign_in(*a));

    /* the connection drops before the server acted: the old password still works */
    server.stop_reading(Target::user_name("alice"));
    ASSERT_EQ(kestrune_cs_change_password(a->s, "pw", "pw2", path.c_str()), 0);
    // Gives the client time to write the frame out, so the drop hits a request that is already
    // under way.
    settle(50);
    server.drop(Target::user_name("alice"));
    // Reading is switched on again only after the drop, so that the next sign-in under this name
    // is answered and the old frame is not.
    server.stop_reading(Target::user_name("alice"), false);
    ASSERT_TRUE(step({a->s}, [&] { return kestrune_cs_is_final(kestrune_cs_state(a->s)); }));
    // The temporary exists at this point, yet the old password opens the main file: a change under
    // way does not touch it.
    EXPECT_TRUE(opens("pw", &from_pending));
    EXPECT_EQ(from_pending, 0);
    ASSERT_TRUE(sign_in(*a)); /* with the old password: the temporary goes */
    // The 0 proves that the lost change had left its temporary, which goes now that the server is
    // known to want the old password.
    EXPECT_EQ(kestrune_keyfile_discard_pending(path.c_str()), 0);
    EXPECT_FALSE(exists(pending));

    /* the server accepts, the answer is lost: the new password opens the
     * temporary, and a sign-in with it commits it */
    server.drop_replies(WIRE_FRAME_CHANGE_PASSWORD);
    ASSERT_EQ(kestrune_cs_change_password(a->s, "pw", "pw2", path.c_str()), 0);
    // The second one, not the third: the refused change was the first, and the one before the drop
    // was never read.
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_CHANGE_PASSWORD) == 2; }));
    settle(100);
    server.drop(Target::user_name("alice"));
    ASSERT_TRUE(step({a->s}, [&] { return kestrune_cs_is_final(kestrune_cs_state(a->s)); }));
    // Checked while both files exist, so the wrong password has to fail on each of them.
    EXPECT_FALSE(opens("wrong", &from_pending));
    EXPECT_TRUE(opens("pw2", &from_pending));
    // The main file is still under the old password, so pw2 can only have opened the temporary.
    EXPECT_EQ(from_pending, 1);
    a->password = "pw2";
    ASSERT_EQ(crypto_password_key("pw2", "alice", a->auth), 0);
    // The sign-in is the proof that the server took the change. Only after it may the temporary
    // replace the main file, since pw opens nothing afterwards.
    ASSERT_TRUE(sign_in(*a));
    EXPECT_EQ(kestrune_keyfile_commit_pending(path.c_str()), 0);
    EXPECT_FALSE(exists(pending));
    EXPECT_TRUE(opens("pw2", &from_pending));
    // After the commit the same password opens the main file itself.
    EXPECT_EQ(from_pending, 0);
    EXPECT_FALSE(opens("pw", &from_pending));
    /* restarting opens the same store with the keys from the new file */
    ms_close(a->store);
    // A key object of its own, loaded from the file, so the store is opened with what a new start
    // of the program would have and not with the keys still in memory.
    device_keys *k = devkeys_new();
    ASSERT_EQ(kestrune_keyfile_load(path.c_str(), "pw2", k, nullptr), 0);
    a->store = ms_open(a->store_dir.c_str(), k);
    EXPECT_NE(a->store, nullptr);
    devkeys_free(k);
    // Both calls return 1 when there is no temporary: the commit above has used it up.
    EXPECT_EQ(kestrune_keyfile_commit_pending(path.c_str()), 1);
    EXPECT_EQ(kestrune_keyfile_discard_pending(path.c_str()), 1);

    /* a refused send leaves no temporary */
    ASSERT_TRUE(sign_in(*a));
    int queued = 0;
    // Fills the queue once more, so the password change derives its keys but cannot send the
    // request.
    while (cs_send_empty(a->s, 65) == 0)
        queued++;
    EXPECT_EQ(kestrune_cs_change_password(a->s, "pw2", "pw3", path.c_str()), -1);
    // Since the request never left, the server still wants pw2, and a temporary under pw3 would be
    // of no use.
    EXPECT_FALSE(exists(pending));
    EXPECT_EQ(kestrune_cs_change_password(a->s, "pw2", "", path.c_str()), -1);
    EXPECT_EQ(kestrune_cs_change_password(a->s, "pw2", "pw3", nullptr), -1);
    // The cost is set without naming a key object, so it outlasts this test; the later ones must
    // not run with the cheap value.
    crypto_scrypt_params normal = {32768, 8, 1};
    ASSERT_EQ(devkeys_set_scrypt_cost(&normal), 0);
}

// Alice keeps a set of bob's prekeys while he uploads newer ones, then writes her first message
// with the old set. With two uploads in between bob can open it, with four he cannot, and his
// session has to go on in both cases.
TEST_F(SessionRequestsTest, FirstMessagesAnswerPrekeysUpToTwoUploadsOld) {
    Client *a = client("alice");
    Client *b = client("bob");
    ASSERT_TRUE(a && b);
    struct Row {
        const char *name;
        int later_uploads;
        bool answered;
    };
    const Row rows[] = {{"two uploads later", 2, true}, {"four uploads later", 4, false}};
    uint8_t n = 0;
    for (const Row &r : rows) {
        // A new id per row, 0x90 and then 0x91, so that the message of the first row is not
        // counted in the second.
        const Bytes conv(16, (uint8_t)(0x90 + n++));
        // The conversation is entered in both stores by hand. The server never hears of it, which
        // is why the envelope has to be pushed to bob further down.
        for (ms_store *st : {a->store, b->store}) {
            ASSERT_EQ(ms_conv_add(st, conv.data()), 0);
            ASSERT_EQ(msgtest::list_members(st, conv.data(), {{a->id().data(), a->keys}, {b->id().data(), b->keys}}),
                      0);
        }
        // The record is taken before the uploads below, so its age is exactly later_uploads. Bob's
        // sign-in made the first upload: the first row holds set 1 while he goes on to set 3, the
        // second holds set 3 while he goes on to set 7.
        ASSERT_EQ(kestrune_cs_lookup_user(a->s, "bob"), 0);
        kestrune_user_record rec;
        ASSERT_TRUE(step({a->s}, [&] { return kestrune_cs_take_prekeys(a->s, &rec) == 1; }));
        ASSERT_EQ(rec.device_count, 1u);
        for (int i = 0; i < r.later_uploads; i++) {
            // Each upload is awaited before the next, so that every one of them reaches the server
            // as a set of its own.
            size_t uploads = server.received_count(WIRE_FRAME_UPLOAD_PREKEYS);
            ASSERT_EQ(kestrune_cs_upload_prekeys(b->s), 0);
            ASSERT_TRUE(step({b->s}, [&] { return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) > uploads; }));
        }
        ASSERT_EQ(server.account("bob").one_time_left.at(0), 16u); /* every upload verified and taken */
        // Starts the conversation with the device keys from the record held since before the
        // uploads, not with those the server has now.
        ASSERT_EQ(cs_dm_init_device(a->s, conv.data(), &rec.devices[0], 0), 0);
        size_t frames = server.received_count(WIRE_FRAME_ENVELOPE);
        ASSERT_EQ(kestrune_cs_send_text(a->s, conv.data(), "first", 5), 0);
        ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_ENVELOPE) > frames; }));
        /* the server knows no such conversation: hand the envelope over ourselves */
        server.push(Target::user_name("bob"), WIRE_FRAME_DELIVERY,
                    Writer()
                        .put(WIRE_TAG_ENVELOPE,
                             server.received(WIRE_FRAME_ENVELOPE).back().frame.find(WIRE_TAG_ENVELOPE)->value)
                        .bytes());
        // Bob's session has not been stepped since the push, so this is still the count from
        // before the envelope.
        uint32_t undelivered = kestrune_cs_undelivered_count(b->s);
        // Either outcome ends the wait. Without the second condition the row that cannot be opened
        // would run into the timeout.
        ASSERT_TRUE(step({b->s}, [&] {
            return ms_conv_msg_count(b->store, conv.data()) == 1 || kestrune_cs_undelivered_count(b->s) > undelivered;
        })) << r.name;
        EXPECT_EQ(ms_conv_msg_count(b->store, conv.data()), r.answered ? 1u : 0u) << r.name;
        // An envelope that cannot be opened is counted as undelivered and must not end the
        // session.
        EXPECT_EQ(kestrune_cs_state(b->s), (uint32_t)CS_STATE_SIGNED_IN) << r.name;
    }
}
