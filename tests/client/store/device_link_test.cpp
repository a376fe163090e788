#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <string>
#include <vector>

#include "device_link.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "msg_unreadable.h"
#include "msgstore_support.h"
#include "store_files.h"
#include "store_internal.h"
#include "wire_codec.h"

using msgtest::id_of;
using msgtest::StoreDir;
using msgtest::view;

namespace {

void key_of(uint8_t out[32], uint8_t v) { memset(out, v, 32); }

/* Builds snapshots byte by byte for the malformed cases. */
struct Snap {
    std::vector<uint8_t> b{1, 0, 0, 0, 0};
    void count(uint32_t n) { be_put32(&b[1], n); }
    void bytes(const void *p, size_t n) { b.insert(b.end(), (const uint8_t *)p, (const uint8_t *)p + n); }
    void fill(uint8_t v, size_t n) { b.insert(b.end(), n, v); }
    void u8(uint8_t v) { b.push_back(v); }
    void u32(uint32_t v) {
        uint8_t t[4];
        be_put32(t, v);
        bytes(t, 4);
    }
    void u64(uint64_t v) {
        uint8_t t[8];
        be_put64(t, v);
        bytes(t, 8);
    }
    /* One record of conversation conv with k previous keys, m members with
     * names of name_len bytes and one message of text_len bytes. */
    void record(uint8_t conv, uint8_t k, uint8_t m, uint8_t name_len, uint32_t text_len) {
        fill(conv, 16);
        fill(0x11, 32);
        u8(k);
        for (uint8_t i = 0; i < k; i++)
            fill((uint8_t)(0x20 + i), 32);
        u64(3);
        u8(m);
        for (uint8_t i = 0; i < m; i++) {
            fill((uint8_t)(i + 1), 16);
            fill(0x33, 64);
            u8(0);
            u8(name_len);
            fill('n', name_len);
        }
        u32(1);
        fill(0x44, 16);
        fill(0, 32);
        u64(1);
        u64(1700000000000ull);
        u8(1);
        u8(0);
        u32(text_len);
        fill('t', text_len);
    }
};

ms_conv *conv_of(ms_store *s, uint8_t v) {
    uint8_t id[16];
    id_of(id, v);
    return ms_conv_find(s, conv_id::from(id));
}

struct Snapshot {
    uint8_t *p = NULL;
    size_t len = 0;
    ~Snapshot() { ms_buffer_free(p, len); }
};

/* A source store with a direct conversation (2) and a group (3) whose key
 * was replaced once, counter 5, two named members and three messages. */
struct Source {
    StoreDir d;
    uint8_t direct[16], group[16], k1[32], k2[32], u1[16], u2[16];
    Source() {
        id_of(direct, 2);
        id_of(group, 3);
        key_of(k1, 0xa1);
        key_of(k2, 0xa2);
        id_of(u1, 0x51);
        id_of(u2, 0x52);
        uint8_t peer_key[32];
        key_of(peer_key, 0x77);
        EXPECT_EQ(0, ms_conv_set_key(d.s, direct, k1));
        EXPECT_EQ(0, ms_conv_set_identity(d.s, direct, u2, peer_key));
        EXPECT_EQ(0, ms_conv_set_key(d.s, group, k1));
        EXPECT_EQ(0, ms_conv_set_key(d.s, group, k2));
        for (int i = 0; i < 5; i++)
            ms_conv_next_seq(d.s, group);
        uint8_t ids[32], ik[64], bk[64], roles[2] = {1, 0};
        memcpy(ids, u1, 16);
        memcpy(ids + 16, u2, 16);
        memset(ik, 0x61, 32);
        memset(ik + 32, 0x62, 32);
        memset(bk, 0x71, 64);
        EXPECT_EQ(0, ms_conv_set_members(d.s, group, ids, ik, bk, roles, 2));
        EXPECT_EQ(0, ms_conv_member_set_name(d.s, group, u1, "Ann"));
        ms_msg_view v = view(3, 0x51, 1, 100, 1, "first");
        EXPECT_EQ(1, ms_add_message(d.s, &v));
        v = view(3, 0x52, 1, 101, 1, "");
        v.type = 8;
        EXPECT_EQ(1, ms_add_message(d.s, &v));
        v = view(3, 0x52, 2, 102, 1, "third");
        memset(v.sender_device, 0x99, 32);
        v.edited = 1;
        EXPECT_EQ(1, ms_add_message(d.s, &v));
        v = view(2, 0x52, 1, 103, 1, "direct");
        EXPECT_EQ(1, ms_add_message(d.s, &v));
    }
};

TEST(DeviceLinkExport, FlagZeroTakesOnlyConversationsWithoutAPeerIdentity) {
    Source src;
    Snapshot snap;
    snap.p = ms_export(src.d.s, 0, &snap.len);
    ASSERT_NE(nullptr, snap.p);
    ASSERT_EQ(1u, be_get32(snap.p + 1));
    EXPECT_EQ(0, memcmp(snap.p + 5, src.group, 16));
    /* 5 + record (58 + 32 + 4) + members (82 + 3, 82) + messages (70 + 5, 70, 70 + 5) */
    EXPECT_EQ(5u + 94 + 85 + 82 + 75 + 70 + 75, snap.len);

    Snapshot all;
    all.p = ms_export_sync(src.d.s, &all.len);
    ASSERT_NE(nullptr, all.p);
    EXPECT_EQ(2u, be_get32(all.p + 1));
    EXPECT_EQ(snap.len + 62 + 32 * 0 + 70 + 6, all.len);
    size_t len = 0;
    EXPECT_EQ(nullptr, ms_export(NULL, 1, &len));
    EXPECT_EQ(nullptr, ms_export_sync(src.d.s, NULL));
}

TEST(DeviceLinkImport, IntoAnEmptyStoreThenAgainWithoutDuplicates) {
    Source src;
    Snapshot snap;
    snap.p = ms_export_sync(src.d.s, &snap.len);
    ASSERT_NE(nullptr, snap.p);

    StoreDir dst;
    ASSERT_EQ(0, ms_import(dst.s, snap.p, snap.len));
    ASSERT_EQ(0, ms_import(dst.s, snap.p, snap.len));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "after reopen" : "in memory");
        EXPECT_EQ(2u, ms_conv_count(dst.s));
        uint8_t keys[8][32];
        ASSERT_EQ(2u, ms_conv_keys(dst.s, src.group, keys, 8));
        EXPECT_EQ(0, memcmp(keys[0], src.k2, 32));
        EXPECT_EQ(0, memcmp(keys[1], src.k1, 32));
        EXPECT_EQ((uint64_t)MS_SEQ_LEASE, conv_of(dst.s, 3)->out_seq); /* the source's lease after 5 numbers */
        EXPECT_EQ(2u, ms_conv_member_count(dst.s, src.group));
        uint8_t uid[16], role = 9;
        ASSERT_EQ(0, ms_conv_member_at(dst.s, src.group, 0, uid, NULL, NULL, &role));
        EXPECT_EQ(0, memcmp(uid, src.u1, 16));
        EXPECT_EQ(1, role);
        char name[70];
        EXPECT_EQ(1, ms_conv_member_name(dst.s, src.group, src.u1, name, sizeof(name)));
        EXPECT_STREQ("Ann", name);
        EXPECT_EQ(0, ms_conv_identity(dst.s, src.group, NULL, NULL));

        ASSERT_EQ(3u, ms_conv_msg_count(dst.s, src.group));
        ms_msg_view v;
        ASSERT_EQ(0, ms_msg_at(dst.s, src.group, 2, &v));
        EXPECT_EQ(2u, v.msg_id);
        EXPECT_EQ(std::string("third"), std::string(v.text, v.text_len));
        EXPECT_EQ(1, v.edited);
        EXPECT_EQ(0x99, v.sender_device[31]);
        EXPECT_EQ(1700000000002ull, v.sender_time);
        EXPECT_EQ(0u, v.order_time);
        EXPECT_EQ(MS_STATE_COPIED, v.state) << "taken from another own device, not received here";
        ASSERT_EQ(0, ms_msg_at(dst.s, src.group, 1, &v));
        EXPECT_EQ(8, v.type);
        EXPECT_EQ(1u, ms_conv_msg_count(dst.s, src.direct));
        dst.reopen();
        ASSERT_NE(nullptr, dst.s);
    }
}

/* A notice held under a message's name stood in for a message this device
 * could not open: the imported message takes its place (and keeps its
 * server place); a message held as itself stays as it is. */
TEST(DeviceLinkImport, AMessageTakesTheNoticeThatStoodInForIt) {
    Source src;
    Snapshot snap;
    snap.p = ms_export_sync(src.d.s, &snap.len);
    ASSERT_NE(nullptr, snap.p);
    StoreDir dst;
    ASSERT_EQ(0, ms_conv_add(dst.s, src.group));
    ms_msg_view v = view(3, 0x52, 2, 77, CONTENT_NOTICE, "a message from a removed device could not be read");
    memset(v.sender_device, 0x99, 32);
    ASSERT_EQ(1, ms_add_message(dst.s, &v));
    v = view(3, 0x51, 1, 76, 1, "first, as held");
    ASSERT_EQ(1, ms_add_message(dst.s, &v));
    ASSERT_EQ(0, ms_import(dst.s, snap.p, snap.len));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "after reopen" : "in memory");
        ASSERT_EQ(3u, ms_conv_msg_count(dst.s, src.group));
        ms_msg_view got;
        uint8_t device[32];
        memset(device, 0x99, 32);
        ASSERT_EQ(0, ms_msg_find_from(dst.s, conv_id::from(src.group), user_id::from(src.u2), device, 2, &got));
        EXPECT_EQ(1, got.type);
        EXPECT_EQ(std::string("third"), std::string(got.text, got.text_len));
        EXPECT_EQ(1, got.edited);
        EXPECT_EQ(77u, got.order_time);
        ASSERT_EQ(0, ms_msg_find(dst.s, src.group, src.u1, 1, &got));
        EXPECT_EQ(std::string("first, as held"), std::string(got.text, got.text_len));
        dst.reopen();
        ASSERT_NE(nullptr, dst.s);
    }
}

/* A snapshot may be older than what the store holds, and the store's key
 * and members are the ones its members vouched for: the snapshot's keys only
 * join the history, the held members stay as they are, and the counter never
 * goes down. */
TEST(DeviceLinkImport, NeverReplacesTheCurrentKeyOrAHeldMember) {
    Source src;
    Snapshot snap;
    snap.p = ms_export(src.d.s, 0, &snap.len);
    ASSERT_NE(nullptr, snap.p);

    StoreDir dst;
    uint8_t k0[32], h[32];
    key_of(k0, 0xb0);
    key_of(h, 0xb1);
    ASSERT_EQ(0, ms_conv_set_key(dst.s, src.group, h));
    ASSERT_EQ(0, ms_conv_set_key(dst.s, src.group, k0));
    ms_conv *c = conv_of(dst.s, 3);
    c->out_seq = 10;
    /* Slot 0 holds another user with a device and a mute mark; slot 1 holds
     * the snapshot's second member under another identity key. */
    ASSERT_EQ(0, ms_members_room(c, 2));
    c->member_count = 2;
    memset(c->members, 0, sizeof(c->members[0]) * 2);
    id_of(c->members[0].user_id.b, 0x59);
    c->members[0].device_count = 1;
    c->members[0].muted = 1;
    memset(c->members[0].devices[0], 0x5a, 64);
    memcpy(c->members[1].user_id.b, src.u2, 16);
    memset(c->members[1].identity_key, 0x6f, 32);
    c->members[1].device_count = 1;
    memset(c->members[1].devices[0], 0x5b, 64);

    ASSERT_EQ(0, ms_import(dst.s, snap.p, snap.len));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "after reopen" : "in memory");
        uint8_t keys[8][32];
        ASSERT_EQ(4u, ms_conv_keys(dst.s, src.group, keys, 8));
        EXPECT_EQ(0, memcmp(keys[0], k0, 32)) << "the held key stays current";
        EXPECT_EQ(0, memcmp(keys[1], h, 32));
        EXPECT_EQ(0, memcmp(keys[2], src.k2, 32));
        EXPECT_EQ(0, memcmp(keys[3], src.k1, 32));
        ASSERT_EQ(2u, ms_conv_member_count(dst.s, src.group));
        uint8_t uid[16], idk[32];
        ASSERT_EQ(0, ms_conv_member_at(dst.s, src.group, 0, uid, NULL, NULL, NULL));
        EXPECT_EQ(0x59, uid[0]) << "nobody is added or replaced";
        ASSERT_EQ(0, ms_conv_member_at(dst.s, src.group, 1, uid, idk, NULL, NULL));
        EXPECT_EQ(0, memcmp(uid, src.u2, 16));
        EXPECT_EQ(0x6f, idk[0]) << "a held member's identity stays";
        EXPECT_EQ(1u, ms_conv_member_devices(dst.s, src.group, src.u2, NULL, NULL, 5));
        EXPECT_EQ(1, ms_conv_member_muted(dst.s, src.group, 0));
        dst.reopen();
        ASSERT_NE(nullptr, dst.s);
    }
    /* The counter never goes down: past the source's whole lease. */
    EXPECT_EQ(1u + MS_SEQ_LEASE, ms_conv_next_seq(dst.s, src.group));
}

/* A record carries at most DEVICE_LINK_CONV_MSGS_MAX messages: an export
 * takes the newest, an import refuses a record with more. */
TEST(DeviceLinkImport, AConversationsMessagesAreBounded) {
    StoreDir d;
    uint8_t conv[16], sender[16];
    id_of(conv, 7);
    id_of(sender, 8);
    ASSERT_EQ(0, ms_conv_add(d.s, conv));
    ms_conv *c = conv_of(d.s, 7);
    for (uint64_t id = 1; id <= DEVICE_LINK_CONV_MSGS_MAX + 1; id++)
        ASSERT_EQ(0, ms_msgs_insert(c, sender, NULL, id, id, 0, 1, 0, 0, NULL, 0, NULL));
    Snapshot snap;
    snap.p = ms_export_sync(d.s, &snap.len);
    ASSERT_NE(nullptr, snap.p);
    const size_t count_at = 5 + 16 + 32 + 1 + 8 + 1;
    EXPECT_EQ(DEVICE_LINK_CONV_MSGS_MAX, be_get32(snap.p + count_at));
    EXPECT_EQ(2u, be_get64(snap.p + count_at + 4 + 16 + 32)) << "the oldest is left out";
    ms_msgs_release(c);

    StoreDir dst;
    ASSERT_EQ(0, ms_import(dst.s, snap.p, snap.len));
    EXPECT_EQ(DEVICE_LINK_CONV_MSGS_MAX, ms_conv_msg_count(dst.s, conv));

    /* One message more than the bound: the whole snapshot is refused. */
    std::vector<uint8_t> over(snap.p, snap.p + snap.len);
    be_put32(&over[count_at], DEVICE_LINK_CONV_MSGS_MAX + 1);
    const uint8_t extra[70] = {8};
    over.insert(over.end(), extra, extra + sizeof extra);
    StoreDir fresh;
    EXPECT_EQ(-1, ms_import(fresh.s, over.data(), over.size()));
    EXPECT_EQ(0u, ms_conv_count(fresh.s));
}

/* History this device could not read is counted once per envelope (one
 * fetched again falls inside the range counted), kept across a restart,
 * and forgotten once a snapshot or a backup brings the history back. */
TEST(DeviceLinkImport, UnreadableHistoryCountsOnceUntilItIsRestored) {
    Source src;
    Snapshot snap;
    snap.p = ms_export_sync(src.d.s, &snap.len);
    ASSERT_NE(nullptr, snap.p);
    StoreDir dst;
    const conv_id group = conv_id::from(src.group), direct = conv_id::from(src.direct);
    ASSERT_EQ(0, ms_conv_add(dst.s, src.group));
    ASSERT_EQ(0, ms_conv_add(dst.s, src.direct));
    const struct {
        uint64_t seq;
        int counted;
    } notes[] = {{10, 1}, {12, 1}, {11, 0}, {12, 0}, {9, 1}, {0, 0}};
    for (const auto &n : notes)
        EXPECT_EQ(n.counted, ms_conv_note_unreadable(dst.s, group, n.seq)) << n.seq;
    EXPECT_EQ(1, ms_conv_note_unreadable(dst.s, direct, 5));
    uint8_t unknown[16];
    id_of(unknown, 0x7e);
    EXPECT_EQ(0, ms_conv_note_unreadable(dst.s, conv_id::from(unknown), 5));
    dst.reopen();
    ASSERT_NE(nullptr, dst.s);
    EXPECT_EQ(3u, ms_conv_unreadable(dst.s, group));
    EXPECT_EQ(0, ms_conv_note_unreadable(dst.s, group, 11)) << "the range survives the restart";
    /* the group's messages come back; the direct chat's record brings
     * none new, so its count stays */
    ms_msg_view v = view(2, 0x52, 1, 103, 1, "direct");
    ASSERT_EQ(1, ms_add_message(dst.s, &v));
    ASSERT_EQ(0, ms_import_additive(dst.s, snap.p, snap.len));
    EXPECT_EQ(0u, ms_conv_unreadable(dst.s, group));
    EXPECT_EQ(1u, ms_conv_unreadable(dst.s, direct));
    dst.reopen();
    ASSERT_NE(nullptr, dst.s);
    EXPECT_EQ(0u, ms_conv_unreadable(dst.s, group));
    EXPECT_EQ(1u, ms_conv_unreadable(dst.s, direct));
}

/* A history envelope that did not open counts as history from before this
 * device only when it is older than the first envelope that opened live
 * here (a later one was this device's own copy, its key spent, or another
 * device's); the first live one survives a restart, and a conversation
 * received in by an older store, whose first live envelope is not known,
 * counts no history. */
TEST(DeviceLinkImport, HistoryCountsOnlyFromBeforeTheFirstLiveEnvelope) {
    StoreDir dst;
    uint8_t a[16], b[16];
    id_of(a, 0x61);
    id_of(b, 0x62);
    ASSERT_EQ(0, ms_conv_add(dst.s, a));
    ASSERT_EQ(0, ms_conv_add(dst.s, b));
    const conv_id ca = conv_id::from(a), cb = conv_id::from(b);
    EXPECT_TRUE(ms_conv_history_before_live(dst.s, ca, 50)) << "nothing opened live yet";
    EXPECT_EQ(1, ms_conv_note_live(dst.s, ca, 40));
    EXPECT_EQ(0, ms_conv_note_live(dst.s, ca, 45)) << "only the first is kept";
    dst.reopen();
    ASSERT_NE(nullptr, dst.s);
    const struct {
        uint64_t seq;
        bool before;
    } cases[] = {{39, true}, {40, false}, {41, false}};
    for (const auto &c : cases)
        EXPECT_EQ(c.before, ms_conv_history_before_live(dst.s, ca, c.seq)) << c.seq;
    /* an older store: b received in, no file of first live envelopes */
    ms_conv_note_received(dst.s, b, 70);
    ms_close(dst.s);
    ASSERT_EQ(0, unlink(dst.file("unreadable.dat").c_str()));
    dst.s = NULL;
    dst.reopen();
    ASSERT_NE(nullptr, dst.s);
    EXPECT_FALSE(ms_conv_history_before_live(dst.s, cb, 60));
}

TEST(DeviceLinkImport, AZeroKeyMeansNoKey) {
    StoreDir src;
    uint8_t conv[16];
    id_of(conv, 4);
    ASSERT_EQ(0, ms_conv_add(src.s, conv));
    Snapshot snap;
    snap.p = ms_export_sync(src.s, &snap.len);
    ASSERT_NE(nullptr, snap.p);
    uint8_t zero[32] = {0};
    EXPECT_EQ(0, memcmp(snap.p + 5 + 16, zero, 32));

    StoreDir empty;
    ASSERT_EQ(0, ms_import(empty.s, snap.p, snap.len));
    EXPECT_EQ(1, ms_conv_lacks_key(empty.s, conv));

    StoreDir keyed;
    uint8_t k[32];
    key_of(k, 0xc4);
    ASSERT_EQ(0, ms_conv_set_key(keyed.s, conv, k));
    ASSERT_EQ(0, ms_import(keyed.s, snap.p, snap.len));
    uint8_t out[32];
    ASSERT_EQ(1, ms_conv_key(keyed.s, conv, out));
    EXPECT_EQ(0, memcmp(out, k, 32));
}

TEST(DeviceLinkImport, BoundsAndTruncation) {
    StoreDir d;
    struct Case {
        const char *what;
        uint8_t k, m, name_len;
        uint32_t text_len;
        int want;
    } cases[] = {
        {"limits", 7, 64, 64, 4096, 0},    {"eight previous keys", 8, 0, 0, 0, -1}, {"65 members", 0, 65, 0, 0, -1},
        {"65-byte name", 0, 1, 65, 0, -1}, {"4097-byte text", 0, 0, 0, 4097, -1},
    };
    for (const Case &c : cases) {
        Snap s;
        s.count(1);
        s.record(0x10, c.k, c.m, c.name_len, c.text_len);
        EXPECT_EQ(c.want, ms_import(d.s, s.b.data(), s.b.size())) << c.what;
    }

    /* Every cut of a sound snapshot is refused. */
    Snap s;
    s.count(1);
    s.record(0x20, 2, 2, 3, 10);
    for (size_t len = 0; len < s.b.size(); len++)
        EXPECT_EQ(-1, ms_import(d.s, s.b.data(), len)) << "cut at " << len;
    EXPECT_EQ(0, ms_import(d.s, s.b.data(), s.b.size()));

    Snap none;
    EXPECT_EQ(0, ms_import(d.s, none.b.data(), 5));
    none.b[0] = 2;
    EXPECT_EQ(-1, ms_import(d.s, none.b.data(), 5));
    EXPECT_EQ(-1, ms_import(d.s, NULL, 5));
    EXPECT_EQ(-1, ms_import(NULL, s.b.data(), s.b.size()));
}

/* A snapshot cut anywhere, or with a record past a limit, changes nothing:
 * neither the records before the damage nor the held conversation's key,
 * members and messages. Both merges, the device link's and the backup's. */
TEST(DeviceLinkImport, DamagedSnapshotChangesNothing) {
    Source src;
    Snapshot snap;
    snap.p = ms_export_sync(src.d.s, &snap.len);
    ASSERT_NE(nullptr, snap.p);

    /* The store holds the group under keys of its own, with one member and
     * one message; the snapshot's direct chat comes first, its group second. */
    StoreDir dst;
    uint8_t h[32], k0[32], member[16], ik[32], bk[32], role = 0;
    key_of(h, 0xb1);
    key_of(k0, 0xb0);
    id_of(member, 0x59);
    key_of(ik, 0x69);
    key_of(bk, 0x79);
    ASSERT_EQ(0, ms_conv_set_key(dst.s, src.group, h));
    ASSERT_EQ(0, ms_conv_set_key(dst.s, src.group, k0));
    ASSERT_EQ(0, ms_conv_set_members(dst.s, src.group, member, ik, bk, &role, 1));
    ms_msg_view v = view(3, 0x59, 7, 90, 1, "held");
    ASSERT_EQ(1, ms_add_message(dst.s, &v));

    auto unchanged = [&](const std::string &what) {
        EXPECT_EQ(1u, ms_conv_count(dst.s)) << what;
        uint8_t keys[8][32];
        ASSERT_EQ(2u, ms_conv_keys(dst.s, src.group, keys, 8)) << what;
        EXPECT_EQ(0, memcmp(keys[0], k0, 32)) << what;
        EXPECT_EQ(0, memcmp(keys[1], h, 32)) << what;
        ASSERT_EQ(1u, ms_conv_member_count(dst.s, src.group)) << what;
        uint8_t who[16], identity[32];
        ASSERT_EQ(0, ms_conv_member_at(dst.s, src.group, 0, who, identity, NULL, NULL)) << what;
        EXPECT_EQ(0, memcmp(who, member, 16)) << what;
        EXPECT_EQ(0, memcmp(identity, ik, 32)) << what;
        EXPECT_EQ(1u, ms_conv_msg_count(dst.s, src.group)) << what;
    };
    using merge_fn = int (*)(ms_store *, const uint8_t *, size_t);
    const struct {
        const char *name;
        merge_fn merge;
    } merges[] = {{"link", ms_import}, {"backup", ms_import_additive}};
    for (const auto &m : merges) {
        for (size_t len = 0; len < snap.len; len++) {
            EXPECT_EQ(-1, m.merge(dst.s, snap.p, len)) << m.name << " cut at " << len;
            unchanged(std::string(m.name) + " cut at " + std::to_string(len));
        }
        /* A sound record first, then one past the member limit. */
        Snap over;
        over.count(2);
        over.record(0x10, 0, 1, 3, 4);
        over.record(0x11, 0, 65, 0, 0);
        EXPECT_EQ(-1, m.merge(dst.s, over.b.data(), over.b.size())) << m.name;
        unchanged(std::string(m.name) + " 65 members");
    }
}

TEST(DeviceLinkImport, FailedWritesAreFailures) {
    Snap s;
    s.count(1);
    s.record(0x30, 0, 1, 3, 5);
    {
        StoreDir d;
        unlink(d.file("convs.dat").c_str());
        ASSERT_EQ(0, mkdir(d.file("convs.dat").c_str(), 0700)); /* cannot be replaced */
        EXPECT_EQ(-1, ms_import(d.s, s.b.data(), s.b.size()));
        EXPECT_EQ(1u, ms_conv_count(d.s)) << "the merge stays in memory";
        EXPECT_EQ(1, d.s->dirty);
        ASSERT_EQ(0, rmdir(d.file("convs.dat").c_str()));
    }
    {
        StoreDir d;
        ASSERT_EQ(0, mkdir(d.msgs_file(0x30).c_str(), 0700));
        EXPECT_EQ(-1, ms_import(d.s, s.b.data(), s.b.size()));
        ASSERT_EQ(0, rmdir(d.msgs_file(0x30).c_str()));
    }
}

TEST(DeviceLinkExport, SizeIsCapped) {
    StoreDir d;
    uint8_t conv[16], sender[16];
    id_of(conv, 5);
    id_of(sender, 6);
    ASSERT_EQ(0, ms_conv_add(d.s, conv));
    ms_conv *c = conv_of(d.s, 5);
    std::string text(MS_TEXT_MAX, 'x');
    /* 5 + 62 for the record, 70 + text per message: exactly at the cap. */
    size_t total = 67;
    uint64_t id = 1;
    while (total + 70 + MS_TEXT_MAX <= DEVICE_LINK_MAX_SIZE) {
        ASSERT_EQ(0, ms_msgs_insert(c, sender, NULL, id++, 1, 0, 1, 0, 0, text.data(), MS_TEXT_MAX, NULL));
        total += 70 + MS_TEXT_MAX;
    }
    size_t last = DEVICE_LINK_MAX_SIZE - total - 70;
    ASSERT_EQ(0, ms_msgs_insert(c, sender, NULL, id++, 1, 0, 1, 0, 0, text.data(), last, NULL));
    {
        Snapshot snap;
        snap.p = ms_export_sync(d.s, &snap.len);
        ASSERT_NE(nullptr, snap.p);
        EXPECT_EQ((size_t)DEVICE_LINK_MAX_SIZE, snap.len);
    }
    ASSERT_EQ(0, ms_msgs_insert(c, sender, NULL, id++, 1, 0, 1, 0, 0, NULL, 0, NULL));
    size_t len = 1;
    EXPECT_EQ(nullptr, ms_export_sync(d.s, &len));
    EXPECT_EQ(0u, len);
    ms_msgs_release(c);
}

}  // namespace
