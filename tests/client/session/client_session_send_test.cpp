/* Contents sent by a signed-in client to others through the test server:
 * the sender's stored copy and its delivery state, what each receiver
 * stores, the limits, the scope wrapper for a message of a two-device
 * sender, who may delete, rename or change a channel's picture, the
 * "not confirmed" state of messages whose acknowledgement never came, and
 * how a step takes the server's answers beside its share of other frames. */
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "client_session_internal.h"
#include "client_session_requests_fixture.h"
#include "client_session_room.h"
#include "conn.h"
#include "content_codec.h"
#include "envelope.h"
#include "group_proofs.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "wire_frames.h"
#include "wire_kinds.h"

using namespace kt;

namespace {

media_desc picture(const char *name) {
    media_desc d;
    memset(&d, 0, sizeof(d));
    memset(d.ref.server_blob_id.b, 0x11, 16);
    memset(d.ref.blob_id.b, 0x22, 16);
    memset(d.ref.blob_key, 0x33, 32);
    d.ref.chunk_count = 2;
    d.ref.plaintext_size = 70000;
    snprintf(d.mime_type, sizeof(d.mime_type), "image/png");
    snprintf(d.file_name, sizeof(d.file_name), "%s", name);
    return d;
}

class SessionSendTest : public SessionClients {
protected:
    Client *root = nullptr, *a = nullptr, *b = nullptr;
    const Bytes conv = Bytes(16, 0x5e), key = Bytes(32, 0x5f);

    /* root registers first and so moderates the whole server; a creates the
     * conversation (and is its admin), b is a plain member */
    void SetUp() override {
        SessionClients::SetUp();
        root = client("root");
        a = client("alice");
        b = client("bob");
        ASSERT_TRUE(root && a && b);
        ASSERT_EQ(kestrune_cs_account_role(root->s), 1);
        ASSERT_EQ(kestrune_cs_account_role(b->s), 0);
        ASSERT_TRUE(conversation(conv, key, {a, b, root}));
    }
    /* The content of the newest envelope of the conversation, opened under
     * key, out of the wrapper that carries its sender's signature (empty
     * when it does not open or is not signed). */
    Bytes last_content(const Bytes &k) {
        std::vector<Envelope> log = server.envelopes(conv);
        if (log.empty()) return Bytes();
        Bytes out(8192);
        size_t n = 0;
        envelope_header h;
        group_signed w;
        if (envelope_open(k.data(), log.back().bytes.data(), log.back().bytes.size(), &h, out.data(), out.size(), &n) !=
                0 ||
            group_signed_read(out.data(), n, &w) != 0)
            return Bytes();
        return Bytes(w.content, w.content + w.length);
    }
    /* Waits until what the server sent c lies still on c's socket, unread
     * (the same unread count three times in a row); false on a hang. */
    bool socket_settled(Client *c) {
        int fd = kestrune_cs_socket(c->s);
        if (fd < 0) return false;
        int waiting = -1, same = 0;
        return server.wait_for(
            [&] {
                int now = 0;
                if (ioctl(fd, FIONREAD, &now) != 0) return true;
                same = now > 0 && now == waiting ? same + 1 : 0;
                waiting = now;
                return same >= 3;
            },
            10000);
    }
    /* Sends with one client and waits until the server has the frame 7. */
    int sent(Client *c, const std::function<int()> &send) {
        size_t before = server.received_count(WIRE_FRAME_ENVELOPE);
        int rc = send();
        if (rc == 0) {
            EXPECT_TRUE(step({c->s}, [&] { return server.received_count(WIRE_FRAME_ENVELOPE) > before; }));
        }
        return rc;
    }
    /* The message sent last: the latest sending time (a later place on a
     * tie). Not the last place: an earlier own copy whose server time comes
     * back later moves after a newer one still without its time. */
    bool newest(ms_store *st, ms_msg_view *v) {
        uint32_t n = ms_conv_msg_count(st, conv.data());
        bool found = false;
        ms_msg_view x;
        for (uint32_t i = 0; i < n; i++)
            if (ms_msg_at(st, conv.data(), i, &x) == 0 && (!found || x.sender_time >= v->sender_time)) {
                *v = x;
                found = true;
            }
        return found;
    }
    void set_role(Client *c, const Bytes &who, uint8_t role) {
        uint32_t n = ms_conv_member_count(c->store, conv.data());
        std::vector<uint8_t> ids(16 * n), idk(32 * n), box(32 * n), roles(n);
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_EQ(ms_conv_member_at(c->store, conv.data(), i, &ids[16 * i], &idk[32 * i], &box[32 * i], &roles[i]),
                      0);
            if (memcmp(&ids[16 * i], who.data(), 16) == 0) roles[i] = role;
        }
        ASSERT_EQ(ms_conv_set_members(c->store, conv.data(), ids.data(), idk.data(), box.data(), roles.data(), n), 0);
    }
};

}  // namespace

TEST_F(SessionSendTest, MessagesAreStoredBySenderAndReceiverAlike) {
    const std::string t4096(4096, 't'), t4071(4071, 'r'), name32(32, 'k');
    const Bytes quoted(16, 0x71);
    const media_desc file = picture("report.pdf");
    voice_desc voice;
    memset(&voice, 0, sizeof(voice));
    voice.media = picture("note.ogg");
    voice.duration_ms = 2500;
    voice.sample_rate = 48000;
    voice.waveform_length = 8;
    link_preview link;
    memset(&link, 0, sizeof(link));
    snprintf(link.url, sizeof(link.url), "https://example.org/a");
    snprintf(link.title, sizeof(link.title), "Example");
    snprintf(link.description, sizeof(link.description), "An example page");

    auto encoded = [](const std::function<size_t(uint8_t *, size_t)> &enc) {
        Bytes out(8192);
        out.resize(enc(out.data(), out.size()));
        return out;
    };
    struct Row {
        const char *name;
        uint8_t type;
        std::function<int()> send;
        Bytes body; /* what both stores keep */
    };
    const Row rows[] = {
        {"text of 4,096 bytes", CONTENT_TEXT,
         [&] { return kestrune_cs_send_text(a->s, conv.data(), t4096.data(), t4096.size()); },
         Bytes(t4096.begin(), t4096.end())},
        {"notice", CONTENT_NOTICE, [&] { return kestrune_cs_send_notice(a->s, conv.data(), "joined", 6); },
         Bytes{'j', 'o', 'i', 'n', 'e', 'd'}},
        {"sticker of 32 bytes", CONTENT_STICKER,
         [&] { return kestrune_cs_send_sticker(a->s, conv.data(), name32.c_str()); },
         Bytes(name32.begin(), name32.end())},
        {"reply of 4,071 bytes", CONTENT_REPLY,
         [&] { return kestrune_cs_send_reply(a->s, conv.data(), quoted.data(), 9, t4071.data(), t4071.size()); },
         encoded([&](uint8_t *o, size_t c) {
             return content_encode_reply(quoted.data(), 9, t4071.data(), t4071.size(), o, c);
         })},
        {"file", CONTENT_FILE, [&] { return kestrune_cs_send_file(a->s, conv.data(), &file); },
         encoded([&](uint8_t *o, size_t c) { return content_encode_file(&file, o, c); })},
        {"voice", CONTENT_VOICE, [&] { return kestrune_cs_send_voice(a->s, conv.data(), &voice); },
         encoded([&](uint8_t *o, size_t c) { return content_encode_voice(&voice, o, c); })},
        {"link preview", CONTENT_LINK, [&] { return kestrune_cs_send_link_preview(a->s, conv.data(), &link); },
         encoded([&](uint8_t *o, size_t c) { return content_encode_link(&link, o, c); })},
    };
    for (const Row &r : rows) {
        ASSERT_FALSE(r.body.empty()) << r.name;
        uint32_t b_before = ms_conv_msg_count(b->store, conv.data());
        ASSERT_EQ(sent(a, r.send), 0) << r.name;
        ms_msg_view v;
        ASSERT_TRUE(newest(a->store, &v)) << r.name;
        EXPECT_EQ(v.type, r.type) << r.name;
        EXPECT_EQ(v.state, MS_STATE_SENT) << r.name;
        EXPECT_EQ(bytes_of(v.sender.b, 16), a->id()) << r.name;
        EXPECT_EQ(Bytes(v.text, v.text + v.text_len), r.body) << r.name;
        EXPECT_EQ(last_content(key)[0], r.type) << r.name;
        ASSERT_TRUE(step_all([&] { return ms_conv_msg_count(b->store, conv.data()) > b_before; })) << r.name;
        ms_msg_view got;
        ASSERT_EQ(ms_msg_find(b->store, conv.data(), v.sender.b, v.msg_id, &got), 0) << r.name;
        EXPECT_EQ(got.type, r.type) << r.name;
        EXPECT_EQ(Bytes(got.text, got.text + got.text_len), r.body) << r.name;
        EXPECT_EQ(got.sender_time, v.sender_time) << r.name;
    }

    /* over the limits: refused before anything is encoded */
    const std::string t4097(4097, 't'), t4072(4072, 'r'), name33(33, 'k');
    size_t frames = server.received_count(WIRE_FRAME_ENVELOPE);
    uint32_t stored = ms_conv_msg_count(a->store, conv.data());
    EXPECT_EQ(kestrune_cs_send_text(a->s, conv.data(), t4097.data(), t4097.size()), CS_SEND_FAILED);
    EXPECT_EQ(kestrune_cs_send_text(a->s, conv.data(), "", 0), CS_SEND_FAILED);
    EXPECT_EQ(kestrune_cs_send_notice(a->s, conv.data(), t4097.data(), t4097.size()), CS_SEND_FAILED);
    EXPECT_EQ(kestrune_cs_send_reply(a->s, conv.data(), quoted.data(), 9, t4072.data(), t4072.size()), CS_SEND_FAILED);
    EXPECT_EQ(kestrune_cs_send_sticker(a->s, conv.data(), name33.c_str()), CS_SEND_FAILED);
    EXPECT_EQ(kestrune_cs_send_sticker(a->s, conv.data(), ""), CS_SEND_FAILED);
    EXPECT_EQ(kestrune_cs_send_edit(a->s, conv.data(), 1, nullptr, t4072.data(), t4072.size()), CS_SEND_FAILED);
    EXPECT_EQ(kestrune_cs_send_file(a->s, conv.data(), nullptr), CS_SEND_FAILED);
    settle(100);
    EXPECT_EQ(server.received_count(WIRE_FRAME_ENVELOPE), frames);
    EXPECT_EQ(ms_conv_msg_count(a->store, conv.data()), stored);
}

TEST_F(SessionSendTest, EditsDeletesAndReactionsChangeTheRightMessage) {
    const std::string t4071(4071, 'e'), name33(33, 'x');
    const char *hello = "hello";
    ASSERT_EQ(sent(a, [&] { return kestrune_cs_send_text(a->s, conv.data(), hello, 5); }), 0);
    ms_msg_view mine;
    ASSERT_TRUE(newest(a->store, &mine));
    EXPECT_EQ(bytes_of(mine.sender_device, 32), Bytes(32, 0)); /* one device: no device key */

    /* an edit of 4,071 bytes goes out bare and changes our copy */
    ASSERT_EQ(
        sent(
            a,
            [&] { return kestrune_cs_send_edit(a->s, conv.data(), mine.msg_id, nullptr, t4071.data(), t4071.size()); }),
        0);
    Bytes content = last_content(key);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content[0], CONTENT_EDIT);
    ms_msg_view v;
    ASSERT_EQ(ms_msg_find(a->store, conv.data(), mine.sender.b, mine.msg_id, &v), 0);
    EXPECT_EQ(std::string(v.text, v.text_len), t4071);
    EXPECT_EQ(v.edited, 1);

    /* reactions of 32 bytes count; 33 are refused */
    const std::string name32(32, 'r');
    ASSERT_EQ(sent(b,
                   [&] {
                       return kestrune_cs_send_reaction(b->s, conv.data(), mine.sender.b, mine.msg_id, nullptr,
                                                        name32.c_str(), 1);
                   }),
              0);
    EXPECT_EQ(last_content(key)[0], CONTENT_REACTION);
    ms_reaction_count rc[4];
    ASSERT_EQ(ms_msg_reactions(b->store, conv.data(), mine.sender.b, nullptr, mine.msg_id, b->id().data(), rc, 4), 1u);
    EXPECT_EQ(std::string(rc[0].name), name32);
    EXPECT_EQ(rc[0].own, 1u);
    EXPECT_EQ(kestrune_cs_send_reaction(b->s, conv.data(), mine.sender.b, mine.msg_id, nullptr, name33.c_str(), 1),
              CS_SEND_FAILED);
    EXPECT_EQ(kestrune_cs_send_reaction(b->s, conv.data(), mine.sender.b, mine.msg_id, nullptr, "", 1), CS_SEND_FAILED);

    /* a sender with two devices: its messages carry its device key, and
     * edits, deletes and reactions on them go out as type 15 with that key */
    kestrune_cs_set_multi_device(a->s, 1);
    ASSERT_EQ(sent(a, [&] { return kestrune_cs_send_text(a->s, conv.data(), "two devices", 11); }), 0);
    ms_msg_view two;
    ASSERT_TRUE(newest(a->store, &two));
    const Bytes dev = bytes_of(a->keys->dh_pub, 32);
    EXPECT_EQ(bytes_of(two.sender_device, 32), dev);
    ASSERT_TRUE(step_all([&] { /* the receiver keeps the device key with the message */
                               ms_msg_view x;
                               for (uint32_t i = 0; ms_msg_at(b->store, conv.data(), i, &x) == 0; i++)
                                   if (x.msg_id == two.msg_id && bytes_of(x.sender.b, 16) == a->id())
                                       return bytes_of(x.sender_device, 32) == dev;
                               return false;
    }));
    auto scoped = [&](uint8_t inner_type) {
        Bytes c = last_content(key);
        if (c.size() > 33 && c[0] == CONTENT_DEVICE_KEY) c.erase(c.begin(), c.begin() + 33); /* a's own prefix */
        ASSERT_GT(c.size(), 34u);
        EXPECT_EQ(c[0], CONTENT_TARGETED);
        EXPECT_EQ(Bytes(c.begin() + 1, c.begin() + 33), dev);
        EXPECT_EQ(c[33], inner_type);
    };
    ASSERT_EQ(
        sent(a, [&] { return kestrune_cs_send_edit(a->s, conv.data(), two.msg_id, two.sender_device, "fixed", 5); }),
        0);
    scoped(CONTENT_EDIT);
    ASSERT_EQ(ms_msg_find(a->store, conv.data(), two.sender.b, two.msg_id, &v), 0);
    EXPECT_EQ(std::string(v.text, v.text_len), "fixed");
    ASSERT_EQ(sent(b,
                   [&] {
                       return kestrune_cs_send_reaction(b->s, conv.data(), two.sender.b, two.msg_id, two.sender_device,
                                                        "ok", 1);
                   }),
              0);
    scoped(CONTENT_REACTION);
    EXPECT_EQ(
        ms_msg_reactions(b->store, conv.data(), two.sender.b, two.sender_device, two.msg_id, b->id().data(), rc, 4),
        1u);
    ASSERT_EQ(
        sent(a,
             [&] { return kestrune_cs_send_delete(a->s, conv.data(), two.sender.b, two.msg_id, two.sender_device); }),
        0);
    scoped(CONTENT_DELETE);
    ASSERT_EQ(ms_msg_find(a->store, conv.data(), two.sender.b, two.msg_id, &v), 0);
    EXPECT_EQ(v.type, CONTENT_DELETE);
    /* the first message is untouched by the delete */
    ASSERT_EQ(ms_msg_find(a->store, conv.data(), mine.sender.b, mine.msg_id, &v), 0);
    EXPECT_EQ(v.type, CONTENT_TEXT);
}

TEST_F(SessionSendTest, OnlyAuthorsModeratorsAndTheServerModeratorDelete) {
    ASSERT_EQ(sent(a, [&] { return kestrune_cs_send_text(a->s, conv.data(), "by alice", 8); }), 0);
    ms_msg_view by_a;
    ASSERT_TRUE(newest(a->store, &by_a));
    ASSERT_TRUE(step_all([&] {
        return ms_conv_msg_count(b->store, conv.data()) >= 1 && ms_conv_msg_count(root->store, conv.data()) >= 1;
    }));
    ASSERT_EQ(sent(b, [&] { return kestrune_cs_send_text(b->s, conv.data(), "by bob", 6); }), 0);
    ms_msg_view by_b;
    bool found = false;
    for (uint32_t i = 0; !found && ms_msg_at(b->store, conv.data(), i, &by_b) == 0; i++)
        found = bytes_of(by_b.sender.b, 16) == b->id();
    ASSERT_TRUE(found);

    struct Row {
        const char *name;
        Client *who;
        const ms_msg_view *target;
        int role; /* the deleter's role in the conversation, -1 as it is */
        bool goes;
    };
    const Row rows[] = {
        {"a plain member, someone else's message", b, &by_a, -1, false},
        {"a plain member, own message", b, &by_b, -1, true},
        {"a moderator of the conversation", b, &by_a, 2, true},
        {"the server's moderator, a plain member here", root, &by_a, -1, true},
        {"the conversation's admin", a, &by_b, -1, true},
    };
    for (const Row &r : rows) {
        if (r.role >= 0) set_role(r.who, r.who->id(), (uint8_t)r.role);
        size_t before = server.received_count(WIRE_FRAME_ENVELOPE);
        int rc = kestrune_cs_send_delete(r.who->s, conv.data(), r.target->sender.b, r.target->msg_id, nullptr);
        EXPECT_EQ(rc, r.goes ? CS_SEND_OK : CS_SEND_FAILED) << r.name;
        if (r.goes) {
            EXPECT_TRUE(step({r.who->s}, [&] { return server.received_count(WIRE_FRAME_ENVELOPE) > before; }))
                << r.name;
        }
        settle(50);
        EXPECT_EQ(server.received_count(WIRE_FRAME_ENVELOPE), before + (r.goes ? 1 : 0)) << r.name;
    }
}

TEST_F(SessionSendTest, ChannelRenamesAndPicturesNeedAdminOrModerator) {
    const Bytes chan(16, 0x6c);
    kestrune_member_entry m[2] = {member(*a), member(*b)};
    ASSERT_EQ(kestrune_cs_create_channel(a->s, chan.data(), key.data(), m, 2, 1, nullptr), 0);
    ASSERT_TRUE(step_all([&] {
        return ms_conv_kind(a->store, chan.data()) == CONV_CHANNEL &&
               ms_conv_kind(b->store, chan.data()) == CONV_CHANNEL && ms_conv_member_count(b->store, chan.data()) == 2;
    }));
    const media_desc pic = picture("group.png");
    const std::string title100(100, 'T');
    struct Row {
        const char *name;
        Client *who;
        int role;
        bool goes;
    };
    const Row rows[] = {
        {"role 0", b, -1, false},
        {"role 2", b, 2, true},
        {"role 1", a, -1, true},
    };
    for (const Row &r : rows) {
        if (r.role >= 0) {
            uint32_t n = ms_conv_member_count(r.who->store, chan.data());
            std::vector<uint8_t> ids(16 * n), idk(32 * n), box(32 * n), roles(n);
            for (uint32_t i = 0; i < n; i++) {
                ASSERT_EQ(ms_conv_member_at(r.who->store, chan.data(), i, &ids[16 * i], &idk[32 * i], &box[32 * i],
                                            &roles[i]),
                          0);
                if (memcmp(&ids[16 * i], r.who->id().data(), 16) == 0) roles[i] = (uint8_t)r.role;
            }
            ASSERT_EQ(
                ms_conv_set_members(r.who->store, chan.data(), ids.data(), idk.data(), box.data(), roles.data(), n), 0);
        }
        size_t before = server.received_count(WIRE_FRAME_ENVELOPE);
        EXPECT_EQ(kestrune_cs_send_rename(r.who->s, chan.data(), title100.c_str()), r.goes ? 0 : -1) << r.name;
        EXPECT_EQ(kestrune_cs_send_group_avatar(r.who->s, chan.data(), &pic), r.goes ? 0 : -1) << r.name;
        if (r.goes) {
            EXPECT_TRUE(step({r.who->s}, [&] { return server.received_count(WIRE_FRAME_ENVELOPE) >= before + 2; }))
                << r.name;
        }
        settle(50);
        EXPECT_EQ(server.received_count(WIRE_FRAME_ENVELOPE), before + (r.goes ? 2 : 0)) << r.name;
        char title[64];
        EXPECT_EQ(ms_conv_title(r.who->store, chan.data(), title, sizeof(title)), r.goes ? 1 : 0) << r.name;
        if (r.goes) {
            EXPECT_EQ(std::string(title), title100.substr(0, 63)) << r.name;
        }
    }
    /* the 100-byte title went out as its first 63 bytes */
    Bytes c(8192);
    size_t n = 0;
    envelope_header h;
    std::vector<Envelope> log = server.envelopes(chan);
    ASSERT_GE(log.size(), 2u);
    const Bytes &rename = log[log.size() - 2].bytes;
    ASSERT_EQ(envelope_open(key.data(), rename.data(), rename.size(), &h, c.data(), c.size(), &n), 0);
    group_signed signed_rename;
    ASSERT_EQ(group_signed_read(c.data(), n, &signed_rename), 0);
    ASSERT_EQ(signed_rename.length, 65u);
    EXPECT_EQ(signed_rename.content[0], CONTENT_RENAME);
    EXPECT_EQ(signed_rename.content[1], 63);
    /* a character across the 63rd byte is left out whole, never cut in two */
    const std::string straddling = std::string(62, 'T') + "\xc3\xa9";
    ASSERT_EQ(kestrune_cs_send_rename(a->s, chan.data(), straddling.c_str()), 0);
    char title[64];
    ASSERT_EQ(ms_conv_title(a->store, chan.data(), title, sizeof(title)), 1);
    EXPECT_EQ(std::string(title), std::string(62, 'T'));
}

TEST_F(SessionSendTest, ProfilesAndAvatarsAnnounceOnlyWhatIsThere) {
    /* nothing to announce: success without a frame */
    ASSERT_EQ(ms_set_profile(a->store, "", ""), 0);
    size_t before = server.received_count(WIRE_FRAME_ENVELOPE);
    EXPECT_EQ(kestrune_cs_send_profile(a->s, conv.data()), 0);
    EXPECT_EQ(kestrune_cs_send_avatar(a->s, conv.data()), 0);
    settle(50);
    EXPECT_EQ(server.received_count(WIRE_FRAME_ENVELOPE), before);

    ASSERT_EQ(ms_set_profile(a->store, "Alice", "about me"), 0);
    ASSERT_EQ(sent(a, [&] { return kestrune_cs_send_profile(a->s, conv.data()); }), 0);
    Bytes c = last_content(key);
    const char *name, *about;
    size_t nl = 0, al = 0;
    ASSERT_EQ(content_decode_profile(c.data(), c.size(), &name, &nl, &about, &al), 0);
    EXPECT_EQ(std::string(name, nl), "Alice");
    EXPECT_EQ(std::string(about, al), "about me");

    const media_desc pic = picture("me.png");
    ASSERT_EQ(ms_set_avatar(a->store, &pic), 0);
    ASSERT_EQ(sent(a, [&] { return kestrune_cs_send_avatar(a->s, conv.data()); }), 0);
    c = last_content(key);
    media_desc got;
    ASSERT_EQ(content_decode_avatar(c.data(), c.size(), &got), 0);
    EXPECT_EQ(std::string(got.file_name), "me.png");
    EXPECT_EQ(ms_conv_msg_count(a->store, conv.data()), 0u); /* announcements keep no copy */
}

TEST_F(SessionSendTest, UnacknowledgedMessagesEndNotConfirmedAndFailedSealsStoreNothing) {
    /* a conversation without a key cannot be sealed to: nothing stored */
    const Bytes keyless(16, 0x01);
    ASSERT_EQ(ms_conv_add(a->store, keyless.data()), 0);
    EXPECT_EQ(kestrune_cs_send_text(a->s, keyless.data(), "x", 1), CS_SEND_FAILED);
    EXPECT_EQ(ms_conv_msg_count(a->store, keyless.data()), 0u);
    /* a full send ring: nothing stored, no tombstone */
    int queued = 0;
    while (cs_send_empty(a->s, 65) == 0)
        queued++;
    EXPECT_EQ(kestrune_cs_send_text(a->s, conv.data(), "x", 1), CS_SEND_FAILED);
    EXPECT_EQ(ms_conv_msg_count(a->store, conv.data()), 0u);
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_AFTER_SIGNIN) == (size_t)queued; }));

    /* the local copy cannot be written: sent, reported as -2 */
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", conv[(size_t)i]);
    /* the message file and its journal */
    const std::string blocker = a->store_dir + "/m_" + hex + ".dat", journal = a->store_dir + "/j_" + hex + ".dat";
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(journal.c_str(), 0700), 0);
    EXPECT_EQ(sent(a, [&] { return kestrune_cs_send_text(a->s, conv.data(), "unstored", 8); }), CS_SEND_NOT_STORED);
    EXPECT_EQ(ms_conv_msg_count(a->store, conv.data()), 0u);
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    ASSERT_EQ(rmdir(journal.c_str()), 0);

    /* acknowledged ones keep their state; held ones become "not confirmed"
     * (our own copies are kept back: coming back, they would mark the texts
     * accepted) */
    server.relay_mode(bytes_of(a->keys->dh_pub, 32), RELAY_DROP);
    ASSERT_EQ(sent(a, [&] { return kestrune_cs_send_text(a->s, conv.data(), "acked", 5); }), 0);
    kestrune_cs_ack ack;
    ASSERT_TRUE(step({a->s}, [&] {
        while (kestrune_cs_take_ack(a->s, &ack) == 1)
            if (ack.message_id > 0) return true;
        return false;
    }));
    server.hold_replies(WIRE_FRAME_ENVELOPE);
    for (const char *t : {"one", "two"})
        ASSERT_EQ(sent(a, [&] { return kestrune_cs_send_text(a->s, conv.data(), t, 3); }), 0);
    settle(50);
    server.drop(Target::user_name("alice"));
    ASSERT_TRUE(step({a->s}, [&] { return kestrune_cs_is_final(kestrune_cs_state(a->s)); }));
    EXPECT_EQ(kestrune_cs_mark_unconfirmed(a->s), 2u);
    std::map<std::string, uint8_t> states;
    ms_msg_view v;
    for (uint32_t i = 0; ms_msg_at(a->store, conv.data(), i, &v) == 0; i++)
        if (v.state != MS_STATE_NONE) states[std::string(v.text, v.text_len)] = v.state;
    EXPECT_EQ(states["acked"], MS_STATE_SENT); /* its receipt waits for the run loop */
    EXPECT_EQ(states["one"], MS_STATE_UNCONFIRMED);
    EXPECT_EQ(states["two"], MS_STATE_UNCONFIRMED);
    EXPECT_EQ(kestrune_cs_mark_unconfirmed(a->s), 0u); /* once */
    EXPECT_EQ(kestrune_cs_mark_unconfirmed(nullptr), 0u);
    server.release_replies(WIRE_FRAME_ENVELOPE);
}

/* A text's own copy is in its journal before its frame leaves: a client
 * killed right after the frame went still holds the copy, and what it
 * sends again later knows the text by its id. Watched from the store's I/O
 * gate: at the write that appends the copy, the frame is still held. */
TEST_F(SessionSendTest, TheOwnCopyIsWrittenBeforeItsFrameLeaves) {
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", conv[(size_t)i]);
    struct Watch {
        Client *c;
        std::string journal;
        off_t before = 0;
        int queued = 0;
        std::vector<std::pair<int, bool>> writes; /* frames queued at the write, and whether the journal grew */
        off_t size() const {
            struct stat st;
            return stat(journal.c_str(), &st) == 0 ? st.st_size : 0;
        }
    } w{a, a->store_dir + "/j_" + hex + ".dat", 0, 0, {}};
    ms_set_io_gate(
        a->store,
        [](void *u) {
            Watch *x = (Watch *)u;
            x->queued = kestrune_cs_send_queued(x->c->s);
            x->before = x->size();
        },
        [](void *u) {
            Watch *x = (Watch *)u;
            x->writes.emplace_back(x->queued, x->size() > x->before);
        },
        &w);
    const size_t before = server.received_count(WIRE_FRAME_ENVELOPE); /* the vouch for the first key */
    kestrune_cs_batch_begin(a->s);
    ASSERT_EQ(kestrune_cs_send_text(a->s, conv.data(), "kept first", 10), CS_SEND_OK);
    ASSERT_EQ(kestrune_cs_batch_end(a->s), 0);
    ms_set_io_gate(a->store, nullptr, nullptr, nullptr);
    bool appended = false;
    for (const auto &write : w.writes)
        if (write.second) {
            appended = true;
            EXPECT_GT(write.first, 0) << "the frame had left when its copy was written";
        }
    EXPECT_TRUE(appended) << "the copy went to the journal";
    ASSERT_TRUE(step({a->s}, [&] { return server.received_count(WIRE_FRAME_ENVELOPE) == before + 1; }));
}

/* A step handles a bounded share of received frames, but the server's
 * acknowledgements among them are not counted: every one that came is taken
 * in the step that reaches it, so a sender's room for new texts is never
 * left waiting behind its own answers. */
TEST_F(SessionSendTest, AStepTakesEveryAcknowledgementThatCameBehindMoreThanItsShareOfOtherFrames) {
    server.relay_mode(bytes_of(a->keys->dh_pub, 32), RELAY_DROP); /* only the answers and the frames below */
    server.hold_replies(WIRE_FRAME_ENVELOPE);
    std::vector<std::string> texts;
    for (int i = 0; i < 10; i++) {
        texts.push_back("text " + std::to_string(i));
        ASSERT_EQ(sent(a, [&] { return kestrune_cs_send_text(a->s, conv.data(), texts[i].data(), texts[i].size()); }),
                  0);
    }
    /* 40 frames this client ignores, then the ten answers: a step's share
     * of 16 ends in the middle of the answers unless they are not counted */
    for (int i = 0; i < 40; i++)
        server.push(Target::user_name("alice"), 250, Bytes(8, (uint8_t)i));
    server.release_replies(WIRE_FRAME_ENVELOPE);
    /* all of it on the socket before the first step (the test still holds
     * if some comes later) */
    ASSERT_TRUE(socket_settled(a));
    std::vector<uint64_t> acked;
    uint64_t end = real_ms() + 10000;
    while (acked.size() < texts.size() && real_ms() < end) {
        kestrune_cs_step(a->s);
        /* a step ends on an empty ring or at a frame past its share, never
         * in front of an answer */
        EXPECT_NE(conn_next_frame_type(a->s->connection), 136) << "after " << acked.size() << " answers";
        kestrune_cs_ack ack;
        while (kestrune_cs_take_ack(a->s, &ack) == 1) {
            EXPECT_TRUE(ack.accepted);
            EXPECT_EQ(Bytes(ack.conv.b, ack.conv.b + 16), conv);
            acked.push_back(ack.message_id);
        }
    }
    ASSERT_EQ(acked.size(), texts.size());
    for (size_t i = 1; i < acked.size(); i++)
        EXPECT_GT(acked[i], acked[i - 1]); /* in the order sent */
    EXPECT_EQ(kestrune_cs_send_room(a->s), CONN_RING);
    EXPECT_TRUE(step({a->s}, [&] { return kestrune_cs_frames_waiting(a->s) == 0; })); /* the rest are read too */
}

/* The copies of a sender's own texts coming back are not counted either:
 * with more texts in flight than a step's share, one step takes every
 * answer and every copy, so the answers do not wait behind the copies. */
TEST_F(SessionSendTest, AStepTakesTheOwnCopiesAndTheAnswersBetweenThem) {
    server.hold_replies(WIRE_FRAME_ENVELOPE);
    const int count = (int)CS_FRAMES_PER_STEP + 8;
    for (int i = 0; i < count; i++) {
        std::string t = "text " + std::to_string(i);
        ASSERT_EQ(sent(a, [&] { return kestrune_cs_send_text(a->s, conv.data(), t.data(), t.size()); }), 0) << i;
    }
    server.release_replies(WIRE_FRAME_ENVELOPE);
    ASSERT_TRUE(socket_settled(a));
    /* every copy and answer on the socket came in the first step's read */
    kestrune_cs_step(a->s);
    EXPECT_EQ(kestrune_cs_frames_waiting(a->s), 0);
    uint32_t acked = 0;
    kestrune_cs_ack ack;
    while (kestrune_cs_take_ack(a->s, &ack) == 1)
        acked++;
    EXPECT_EQ(acked, (uint32_t)count);
}

/* A peer's pass seals up to a sent ring's worth of texts under one commit;
 * one step takes more than that, reading the connection again as its ring
 * runs dry. With less, a client that fell behind a peer writing at full
 * rate stays behind, and its own answers wait behind the envelopes it has
 * not read (the soak's stall: one client sent everything while the other's
 * texts waited for a minute). */
TEST_F(SessionSendTest, AStepTakesMoreThanAPeersPassOfTexts) {
    ASSERT_TRUE(step({a->s}, [&] { return kestrune_cs_frames_waiting(a->s) == 0; }));
    const uint32_t before = ms_conv_msg_count(a->store, conv.data());
    const int count = 2 * CS_SENT_RING;
    for (int i = 0; i < count; i++) {
        std::string t = "text " + std::to_string(i);
        ASSERT_EQ(sent(b, [&] { return kestrune_cs_send_text(b->s, conv.data(), t.data(), t.size()); }), 0) << i;
        ASSERT_TRUE(step({b->s}, [&] { /* its answers taken: room for the next */
                                       kestrune_cs_ack ack;
                                       while (kestrune_cs_take_ack(b->s, &ack) == 1) {
                                       }
                                       return b->s->sent_count == 0;
        }));
    }
    ASSERT_TRUE(socket_settled(a));
    kestrune_cs_step(a->s);
    EXPECT_EQ(ms_conv_msg_count(a->store, conv.data()), before + count);
    EXPECT_EQ(kestrune_cs_frames_waiting(a->s), 0);
}

/* Receipts nobody took yet fill their ring: the next answer waits on the
 * connection instead of pushing the oldest receipt out, and comes once
 * they are taken. */
TEST_F(SessionSendTest, AnAnswerWaitsWhileTheReceiptsNotYetTakenFillTheirRing) {
    server.relay_mode(bytes_of(a->keys->dh_pub, 32), RELAY_DROP);
    auto send = [&](int i) {
        std::string t = "text " + std::to_string(i);
        return sent(a, [&] { return kestrune_cs_send_text(a->s, conv.data(), t.data(), t.size()); });
    };
    for (int i = 0; i < CS_ACK_RING; i++)
        ASSERT_EQ(send(i), 0) << i;
    ASSERT_TRUE(step({a->s}, [&] { return a->s->acks_count == CS_ACK_RING && a->s->sent_count == 0; }));
    ASSERT_EQ(send(CS_ACK_RING), 0);
    /* its answer comes and waits */
    ASSERT_TRUE(step({a->s}, [&] { return kestrune_cs_frames_waiting(a->s) == 1; }));
    EXPECT_EQ(a->s->sent_count, 1u);
    EXPECT_EQ(a->s->acks_count, (uint32_t)CS_ACK_RING);
    std::vector<uint64_t> acked;
    kestrune_cs_ack ack;
    while (kestrune_cs_take_ack(a->s, &ack) == 1)
        acked.push_back(ack.message_id);
    ASSERT_TRUE(step({a->s}, [&] {
        while (kestrune_cs_take_ack(a->s, &ack) == 1)
            acked.push_back(ack.message_id);
        return acked.size() == CS_ACK_RING + 1u;
    }));
    for (size_t i = 1; i < acked.size(); i++)
        EXPECT_EQ(acked[i], acked[i - 1] + 1) << "no receipt lost or reordered";
}
