/* The decoded message record the window reads: every content kind the store
 * holds comes out as plain fields (texts, a reply with its quote, a file, a
 * voice message, a link preview, a sticker), a malformed body is marked and
 * shows nothing, and our own messages carry their delivery, receipt, read
 * mark and reactions. Real store files of a client whose worker ended. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "content_codec.h"
#include "kestrune_client_api.h"
#include "kestrune_client_fixture.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"

namespace {

// Gives sixteen bytes all equal to v, so id16(0x30) is sixteen times 0x30. Each value has its own
// static slot, so several of these pointers can be held at once without one call overwriting the
// result of another, and nobody frees them.
const uint8_t *id16(uint8_t v) {
    static uint8_t ids[256][16];
    memset(ids[v], v, 16);
    return ids[v];
}

// Fixture for reading records back out of a store that the tests fill directly. SetUp brings one
// client to rest, add() puts raw message rows into its store, and each test then compares what the
// public read functions make of them.
class ClientMessages : public ClientTest {
protected:
    kestrune_client *c = nullptr;
    const uint8_t *conv = id16(0x30);
    // Both the id staged as the client's own in SetUp and the one add() compares senders with; the
    // two uses must agree, or the own flags and delivery states no longer match.
    const uint8_t *own = id16(0xA1);
    const uint8_t *peer = id16(0xB2);

    void SetUp() override {
        ClientTest::SetUp();
        kestrune_client_config cfg = config("ann", 1, "1");
        // With a single attempt the client soon settles at unreachable, which the wait below
        // relies on before anything is staged.
        cfg.max_attempts = 1;
        c = start(cfg);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(wait_status(c, KC_STATUS_UNREACHABLE));
        // The client never signed in, so its user id has to be put in place by hand; without it no
        // message could be recognised as ours.
        stage_own_user_id(c, own);
        kc_lock(c);
        ASSERT_NE(c->config.store, nullptr);
        EXPECT_GE(ms_conv_add(c->config.store, conv), 0);
        kc_unlock(c);
    }
    // Stores one message under the fixture's conversation, body taken as it is, so a test can also
    // store bytes that no encoder would produce. The copy does not check length: it must fit the
    // text field of ms_msg_view.
    void add(const uint8_t sender[16], uint64_t id, uint8_t type, const void *body, size_t length) {
        ms_msg_view v;
        memset(&v, 0, sizeof v);
        memcpy(v.conv_id.b, conv, 16);
        memcpy(v.sender.b, sender, 16);
        v.msg_id = id;
        // Both times are derived from the id, so that rising ids give rising order and a test can
        // work out a message's place: id 40 is sent at 1040 and ordered at 2040.
        v.sender_time = 1000 + id;
        v.order_time = 2000 + id;
        v.type = type;
        // Only a message of ours has a delivery state to begin with; one from the peer gets none.
        v.state = memcmp(sender, own, 16) == 0 ? MS_STATE_SENT : MS_STATE_NONE;
        memcpy(v.text, body, length);
        v.text_len = length;
        kc_lock(c);
        EXPECT_EQ(ms_add_message(c->config.store, &v), 1);
        kc_unlock(c);
    }
    // A descriptor with fixed blob id, key and size, so only the names differ between the file and
    // the voice message. Names too long for their fields are cut by snprintf.
    static media_desc file_desc(const char *name, const char *mime) {
        media_desc d;
        memset(&d, 0, sizeof d);
        memset(d.ref.server_blob_id.b, 0x11, 16);
        memset(d.ref.blob_key, 0x22, 32);
        d.ref.chunk_count = 1;
        d.ref.plaintext_size = 1234;
        snprintf(d.file_name, sizeof d.file_name, "%s", name);
        snprintf(d.mime_type, sizeof d.mime_type, "%s", mime);
        return d;
    }
};

/* One message of each kind, read back by index and by id. */
TEST_F(ClientMessages, EachContentKindIsDecodedIntoPlainFields) {
    // Reused for every encoded body; this works because add() copies the bytes out before the next
    // encoding overwrites them.
    uint8_t buf[4096];
    media_desc photo = file_desc("photo.png", "image/png");
    voice_desc voice;
    memset(&voice, 0, sizeof voice);
    voice.media = file_desc("voice.ogg", "audio/ogg");
    voice.duration_ms = 4200;
    voice.sample_rate = 16000;
    voice.waveform_length = 3;
    voice.waveform[0] = 9;
    link_preview link;
    // Zeroing leaves the link without an image, which the check of has_image further down expects.
    memset(&link, 0, sizeof link);
    snprintf(link.url, sizeof link.url, "https://example.org/a");
    snprintf(link.title, sizeof link.title, "An example");
    snprintf(link.description, sizeof link.description, "Words about it");

    const std::string hello = "hello **there**";
    add(peer, 1, CONTENT_TEXT, hello.data(), hello.size());
    add(own, 2, CONTENT_NOTICE, "A member joined.", 16);
    size_t n = content_encode_file(&photo, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    add(peer, 3, CONTENT_FILE, buf, n);
    n = content_encode_voice(&voice, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    add(peer, 4, CONTENT_VOICE, buf, n);
    n = content_encode_link(&link, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    add(peer, 5, CONTENT_LINK, buf, n);
    // Quotes message 1 by its sender and id together; the body carries only that reference and the
    // six bytes of "agreed", while the quoted words must come from the store.
    n = content_encode_reply(peer, 1, "agreed", 6, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    add(own, 6, CONTENT_REPLY, buf, n);
    n = content_encode_reply(peer, 999, "to a message long gone", 22, buf, sizeof buf);
    add(own, 7, CONTENT_REPLY, buf, n);
    add(peer, 8, CONTENT_STICKER, "wave", 4);
    // Three bytes with the right kind in front but far too few for a descriptor. The store takes
    // them all the same, and only reading shows decoded as 0.
    const uint8_t broken[] = {CONTENT_FILE, 0, 1};
    add(peer, 9, CONTENT_FILE, broken, sizeof broken);
    n = content_encode_reply(peer, 3, "nice picture", 12, buf, sizeof buf);
    add(own, 10, CONTENT_REPLY, buf, n);

    // What one message must read as. The rows stand in the order the messages were added, since
    // the row's position is also the index read; own also picks the sender for the read by id.
    // check stays null where the text is the whole content.
    struct Row {
        uint64_t id;
        uint8_t kind;
        const char *text;
        uint8_t own;
        uint8_t decoded;
        std::function<void(const kc_message &)> check;
    } rows[] = {
        {1, CONTENT_TEXT, "hello **there**", 0, 1, nullptr},
        {2, CONTENT_NOTICE, "A member joined.", 1, 1, nullptr},
        {3, CONTENT_FILE, "", 0, 1,
         [&](const kc_message &m) {
             EXPECT_STREQ(m.file.file_name, "photo.png");
             EXPECT_STREQ(m.file.mime_type, "image/png");
             EXPECT_EQ(m.file.ref.plaintext_size, 1234u);
             EXPECT_EQ(memcmp(m.file.ref.blob_key, photo.ref.blob_key, 32), 0);
         }},
        {4, CONTENT_VOICE, "", 0, 1,
         [&](const kc_message &m) {
             EXPECT_EQ(m.voice.duration_ms, 4200u);
             EXPECT_EQ(m.voice.sample_rate, 16000u);
             EXPECT_EQ(m.voice.waveform_length, 3);
             EXPECT_EQ(m.voice.waveform[0], 9);
         }},
        {5, CONTENT_LINK, "", 0, 1,
         [&](const kc_message &m) {
             EXPECT_STREQ(m.link.url, "https://example.org/a");
             EXPECT_STREQ(m.link.title, "An example");
             EXPECT_STREQ(m.link.description, "Words about it");
             EXPECT_EQ(m.link.has_image, 0);
         }},
        {6, CONTENT_REPLY, "agreed", 1, 1,
         [&](const kc_message &m) {
             EXPECT_EQ(memcmp(m.quote_sender.b, peer, 16), 0);
             EXPECT_EQ(m.quote_id, 1u);
             EXPECT_EQ(m.quote_found, 1);
             EXPECT_EQ(m.quote_kind, CONTENT_TEXT);
             EXPECT_STREQ(m.quote_text, "hello **there**");
         }},
        {7, CONTENT_REPLY, "to a message long gone", 1, 1,
         [&](const kc_message &m) {
             // A quote whose message is not held still keeps its id, but has no text to show.
             EXPECT_EQ(m.quote_found, 0);
             EXPECT_EQ(m.quote_id, 999u);
             EXPECT_STREQ(m.quote_text, "");
         }},
        {8, CONTENT_STICKER, "wave", 0, 1, nullptr},
        {9, CONTENT_FILE, "", 0, 0, [&](const kc_message &m) { EXPECT_STREQ(m.file.file_name, ""); }},
        {10, CONTENT_REPLY, "nice picture", 1, 1,
         [&](const kc_message &m) {
             EXPECT_EQ(m.quote_kind, CONTENT_FILE);
             EXPECT_STREQ(m.quote_text, "photo.png") << "a file is quoted by its name";
         }},
    };
    ASSERT_EQ(kestrune_client_message_count(c, conv), (uint32_t)(sizeof rows / sizeof rows[0]));
    // One record serves all reads, so leftovers would be noticed: if the file name of message 3
    // stayed behind, the malformed message 9 would show "photo.png" instead of nothing.
    kc_message *m = (kc_message *)calloc(1, sizeof(kc_message));
    for (uint32_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const Row &r = rows[i];
        SCOPED_TRACE("message " + std::to_string(r.id));
        // First pass reads by index, second by sender and id; both must fill the record alike.
        for (int by_id = 0; by_id < 2; by_id++) {
            const uint8_t *sender = r.own ? own : peer;
            ASSERT_EQ(by_id ? kestrune_client_read_message_by_id(c, conv_id::from(conv), user_id::from(sender), r.id, m)
                            : kestrune_client_read_message(c, conv_id::from(conv), i, m),
                      0);
            EXPECT_EQ(m->msg_id, r.id);
            EXPECT_EQ(m->kind, r.kind);
            EXPECT_STREQ(m->text, r.text);
            EXPECT_EQ(m->text_len, strlen(r.text));
            EXPECT_EQ(m->own, r.own);
            EXPECT_EQ(m->decoded, r.decoded);
            EXPECT_EQ(m->sender_time, 1000 + r.id);
            EXPECT_EQ(memcmp(m->conv.b, conv, 16), 0);
            if (r.check) r.check(*m);
        }
    }
    free(m);
}

/* Our own message: its delivery state, the server's receipt, the peer's
 * read mark and the reactions on it, with ours marked. */
TEST_F(ClientMessages, OwnMessagesCarryDeliveryReceiptReadMarkAndReactions) {
    add(own, 40, CONTENT_TEXT, "first", 5);
    add(own, 41, CONTENT_TEXT, "second", 6);
    kestrune_receipt r;
    memset(&r, 0, sizeof r);
    r.conv = conv_id::from(conv);
    r.message_id = 40;
    r.accepted = 1;
    stage_receipts(c, 0, 1, {r}); /* the server's receipt of 40, the ring's only one */
    kc_lock(c);
    ASSERT_EQ(ms_msg_set_state(c->config.store, conv, own, 40, MS_STATE_ACCEPTED), 1);
    ASSERT_EQ(ms_msg_set_state(c->config.store, conv, own, 41, MS_STATE_UNCONFIRMED), 1);
    ASSERT_GE(ms_conv_set_seen_upto(c->config.store, conv, 2040), 0); /* the server's place of 40, not of 41 */
    uint8_t device[32] = {0};
    // Three reactions under two names: thumbs_up from the peer and from us, heart from the peer
    // alone. They should read as two entries, with counts 2 and 1.
    EXPECT_GE(ms_msg_react(c->config.store, conv, own, device, 40, peer, "thumbs_up", 1), 0);
    EXPECT_GE(ms_msg_react(c->config.store, conv, own, device, 40, own, "thumbs_up", 1), 0);
    EXPECT_GE(ms_msg_react(c->config.store, conv, own, device, 40, peer, "heart", 1), 0);
    kc_unlock(c);

    kc_message *m = (kc_message *)calloc(1, sizeof(kc_message));
    ASSERT_EQ(kestrune_client_read_message_by_id(c, conv_id::from(conv), user_id::from(own), 40, m), 0);
    EXPECT_EQ(m->state, KC_DELIVERY_ACCEPTED);
    EXPECT_EQ(m->receipt, 1);
    EXPECT_EQ(m->read, 1);
    ASSERT_EQ(m->reaction_count, 2u);
    // Entries are matched by name, so the test does not depend on the order they come in.
    for (uint32_t i = 0; i < m->reaction_count; i++) {
        const kc_reaction &x = m->reactions[i];
        if (strcmp(x.name, "thumbs_up") == 0) {
            EXPECT_EQ(x.count, 2u);
            EXPECT_EQ(x.own, 1u);
        } else {
            EXPECT_STREQ(x.name, "heart");
            EXPECT_EQ(x.count, 1u);
            EXPECT_EQ(x.own, 0u);
        }
    }
    ASSERT_EQ(kestrune_client_read_message_by_id(c, conv_id::from(conv), user_id::from(own), 41, m), 0);
    EXPECT_EQ(m->state, KC_DELIVERY_UNCONFIRMED);
    // No receipt was staged for 41, and that reads as -1, distinct from the 1 of an accepted
    // message.
    EXPECT_EQ(m->receipt, -1);
    EXPECT_EQ(m->read, 0);
    EXPECT_EQ(m->reaction_count, 0u);

    /* What is not held, and bad arguments. */
    EXPECT_EQ(kestrune_client_read_message_by_id(c, conv_id::from(conv), user_id::from(own), 77, m), -1);
    // Index 99 is far past the two messages stored here.
    EXPECT_EQ(kestrune_client_read_message(c, conv_id::from(conv), 99, m), -1);
    EXPECT_EQ(kestrune_client_read_message(nullptr, conv_id::from(conv), 0, m), -1);
    EXPECT_EQ(kestrune_client_read_message(c, conv_id::from(conv), 0, nullptr), -1);
    free(m);
}

}  // namespace
