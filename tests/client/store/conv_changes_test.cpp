/* Every setter of a conversation's record bumps its revision exactly once and
 * follows the store's save policy: written at once, or pending until the
 * next flush; a failed write keeps the change in memory and the store dirty. */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>

#include "msg_members.h"
#include "msg_prefs.h"
#include "msg_store.h"
#include "msgstore_support.h"
#include "store_internal.h"

using msgtest::cid;
using msgtest::id;
using msgtest::StoreDir;
using msgtest::uid;

namespace {

// Gives a 32-byte value made of v repeated. Each v has its own static row, so pointers for
// different v can be used together, and a second call with the same v rewrites the same bytes: the
// setter and the later check can both call bytes32(9) and compare equal.
const uint8_t *bytes32(uint8_t v) {
    static uint8_t b[256][32];
    memset(b[v], v, 32);
    return b[v];
}

// One row of the table that both setter tests walk. The store is a parameter of apply and shows,
// not a capture, because each row runs on its own StoreDir and shows is asked again after the
// store is reopened.
struct Setter {
    const char *name;
    std::function<int(ms_store *)> apply;  /* the change, on conversation 1 */
    std::function<bool(ms_store *)> shows; /* the change is visible */
    // Either 0 or 1, depending on the setter. It holds only when the write succeeds; with writes
    // held, -1 is expected from every row.
    int ok;                                /* what a successful call returns */
};

// User 0x40 gets role 1 and user 0x41 role 0. The two-dimensional arrays are contiguous, so a
// pointer to the first row passes both entries. It serves prepare as well as the "members" row, so
// the row repeats exactly what prepare stored.
int set_members(ms_store *s) {
    uint8_t users[2][16], ik[2][32], bk[2][32], roles[2] = {1, 0};
    for (int i = 0; i < 2; i++) {
        memset(users[i], 0x40 + i, 16);
        memset(ik[i], 0x50 + i, 32);
        memset(bk[i], 0x60 + i, 32);
    }
    return ms_conv_set_members(s, id(1), users[0], ik[0], bk[0], roles, 2);
}

// The rows rely on the state prepare leaves (a key, two members, received up to 60) but not on
// each other, so their order is free.
const Setter kSetters[] = {
    {"key", [](ms_store *s) { return ms_conv_set_key(s, id(1), bytes32(9)); },
     [](ms_store *s) {
         uint8_t k[32];
         return ms_conv_key(s, id(1), k) == 1 && memcmp(k, bytes32(9), 32) == 0;
     },
     0},
    {"old keys",
     [](ms_store *s) {
         // The call takes an array of 32-byte keys; the cast views the flat buffer as an array
         // with one such row, matching the count of 1.
         const uint8_t(*k)[32] = (const uint8_t(*)[32])bytes32(3);
         return ms_conv_add_old_keys(s, id(1), k, 1);
     },
     [](ms_store *s) {
         uint8_t k[8][32];
         // Two keys: the current one from prepare, bytes32(1), and the old one just added,
         // bytes32(3).
         return ms_conv_keys(s, id(1), k, 8) == 2;
     },
     1},
    {"name", [](ms_store *s) { return ms_conv_set_name(s, id(1), "Bob"); },
     [](ms_store *s) {
         char n[64];
         return ms_conv_name(s, id(1), n, sizeof(n)) == 0 && strcmp(n, "Bob") == 0;
     },
     0},
    {"title", [](ms_store *s) { return ms_conv_set_title(s, id(1), "Team"); },
     [](ms_store *s) {
         char n[64];
         // Only the result 1 is checked, not the text; the name getter above reports success with
         // 0 instead.
         return ms_conv_title(s, id(1), n, sizeof(n)) == 1;
     },
     0},
    {"identity", [](ms_store *s) { return ms_conv_set_identity(s, id(1), id(7), bytes32(7)); },
     [](ms_store *s) { return ms_conv_identity(s, id(1), NULL, NULL) == 1; }, 0},
    {"verified", [](ms_store *s) { return ms_conv_set_verified(s, id(1), 1); },
     [](ms_store *s) { return ms_conv_is_verified(s, id(1)) == 1; }, 0},
    {"seen mark", /* the member other than us (0x40) marks what was received */
     [](ms_store *s) {
         const user_id member = uid(0x41);
         // 50 lies below the 60 that prepare notes as received, so the mark is expected to read
         // back as exactly 50.
         return ms_conv_note_seen(s, cid(1), &member, uid(0x40), 50);
     },
     [](ms_store *s) { return ms_conv_seen_upto(s, id(1)) == 50; }, 1},
    {"kind", [](ms_store *s) { return ms_conv_set_kind(s, id(1), CONV_CHANNEL); },
     [](ms_store *s) { return ms_conv_kind(s, id(1)) == CONV_CHANNEL; }, 0},
    {"peer profile", [](ms_store *s) { return ms_conv_set_peer_profile(s, id(1), "B", "about"); },
     [](ms_store *s) { return ms_conv_peer_profile(s, id(1), NULL, 0, NULL, 0) == 1; }, 0},
    {"members", set_members, [](ms_store *s) { return ms_conv_member_count(s, id(1)) == 2; }, 0},
    {"member name",
     [](ms_store *s) {
         uint8_t u[16];
         // Must be a user that set_members stored; 0x40 is the first of the two.
         memset(u, 0x40, 16);
         return ms_conv_member_set_name(s, id(1), u, "Ann");
     },
     [](ms_store *s) {
         uint8_t u[16];
         memset(u, 0x40, 16);
         char n[70];
         return ms_conv_member_name(s, id(1), u, n, sizeof(n)) == 1;
     },
     0},
    {"members muted",
     [](ms_store *s) {
         uint8_t u[16], f = 1;
         memset(u, 0x40, 16);
         // The ids and flags are parallel lists, here of one entry each.
         return ms_conv_set_members_muted(s, id(1), u, &f, 1);
     },
     [](ms_store *s) { return ms_conv_member_muted(s, id(1), 0) == 1; }, 0},
    {"muted", [](ms_store *s) { return ms_conv_set_muted(s, id(1), 1); },
     [](ms_store *s) { return ms_conv_muted(s, id(1)) == 1; }, 0},
    {"notify pref", [](ms_store *s) { return ms_conv_set_notify_pref(s, id(1), MS_PREF_NOTIFY, 2); },
     [](ms_store *s) { return ms_conv_notify_pref(s, id(1), MS_PREF_NOTIFY) == 2; }, 0},
    {"blocked", [](ms_store *s) { return ms_conv_set_blocked(s, id(1), 1); },
     [](ms_store *s) { return ms_conv_is_blocked(s, id(1)) == 1; }, 0},
    {"read mark", [](ms_store *s) { return ms_conv_set_read_upto(s, id(1), 70); },
     [](ms_store *s) { return ms_conv_read_upto(s, id(1)) == 70; }, 1},
    {"retention", [](ms_store *s) { return ms_conv_set_retention(s, id(1), 3); },
     [](ms_store *s) { return ms_conv_retention(s, id(1)) == 3; }, 0},
};

/* Conversation 1 with a key, two members (so that member setters have
 * someone to change) and messages received up to 60. */
void prepare(ms_store *s) {
    // ASSERT_EQ returns from the enclosing function on failure, which is why this helper returns
    // void.
    ASSERT_EQ(0, ms_conv_set_key(s, id(1), bytes32(1)));
    ASSERT_EQ(0, set_members(s));
    ms_conv_note_received(s, id(1), 60); /* what a seen mark may reach */
    // Leaves nothing pending, so a dirty mark seen later comes from the change under test. A plain
    // ms_flush could leave the received mark waiting.
    ASSERT_EQ(0, ms_flush_all(s));
}

}  // namespace

TEST(ConvChanges, EachSetterBumpsRevisionOnceAndWritesAtOnce) {
    for (const Setter &t : kSetters) {
        SCOPED_TRACE(t.name);
        // A new store for each row keeps one setter's change from showing up in another's check.
        StoreDir d;
        prepare(d.s);
        if (strcmp(t.name, "members") == 0) { /* start from no members, so the list changes */
            ASSERT_EQ(0, ms_conv_set_members(d.s, id(1), NULL, NULL, NULL, NULL, 0));
        }
        // Read after the member list is cleared, so that this extra change is not counted as the
        // setter's bump.
        uint32_t rev = ms_conv_revision(d.s, id(1));
        EXPECT_EQ(t.ok, t.apply(d.s));
        EXPECT_EQ(rev + 1, ms_conv_revision(d.s, id(1)));
        EXPECT_TRUE(t.shows(d.s));
        // Checked before reopening, so a change that is still pending cannot pass for one written
        // at once.
        EXPECT_EQ(0, d.s->dirty);
        d.reopen(); /* written at once: visible after reopening */
        ASSERT_NE(nullptr, d.s);
        EXPECT_TRUE(t.shows(d.s));
    }
}

TEST(ConvChanges, FailedWriteKeepsTheChangeAndTheDirtyMark) {
    for (const Setter &t : kSetters) {
        SCOPED_TRACE(t.name);
        StoreDir d;
        prepare(d.s);
        if (strcmp(t.name, "members") == 0) { /* start from no members, so the list changes */
            ASSERT_EQ(0, ms_conv_set_members(d.s, id(1), NULL, NULL, NULL, NULL, 0));
        }
        uint32_t rev = ms_conv_revision(d.s, id(1));
        // Set only now, since the writes in prepare and the clearing of members above have to
        // succeed.
        d.s->convs_held = 1; /* every write of "convs.dat" now fails */
        EXPECT_EQ(-1, t.apply(d.s));
        // The revision counts changes in memory, so it rises by one even though the write failed.
        EXPECT_EQ(rev + 1, ms_conv_revision(d.s, id(1)));
        EXPECT_TRUE(t.shows(d.s)) << "the change stays in memory";
        EXPECT_EQ(1, d.s->dirty);
        EXPECT_EQ(-1, ms_flush(d.s));
        EXPECT_EQ(1, d.s->dirty) << "still pending after a failed flush";
        d.s->convs_held = 0;
        // The retry needs no second call of the setter: the change held in memory is what gets
        // written.
        EXPECT_EQ(0, ms_flush(d.s));
        EXPECT_EQ(0, d.s->dirty);
        d.reopen();
        ASSERT_NE(nullptr, d.s);
        EXPECT_TRUE(t.shows(d.s)) << "the flush wrote it";
    }
}

TEST(ConvChanges, ReceivedMarkWaitsForTheFlush) {
    StoreDir d;
    prepare(d.s);
    uint32_t rev = ms_conv_revision(d.s, id(1));
    // Taken after prepare has flushed, so any later difference in the bytes comes from the new
    // received mark.
    std::string before = testsupport::read_file(d.file("convs.dat"));
    // Above the 60 from prepare, so the mark moves and the revision rises once.
    ms_conv_note_received(d.s, id(1), 500);
    EXPECT_EQ(rev + 1, ms_conv_revision(d.s, id(1)));
    EXPECT_EQ(1, d.s->dirty);
    EXPECT_EQ(before, testsupport::read_file(d.file("convs.dat"))) << "not written before the flush";
    ms_conv_note_received(d.s, id(1), 400); /* older: no change */
    EXPECT_EQ(rev + 1, ms_conv_revision(d.s, id(1)));
    /* the file was written less than a second ago: the mark alone waits */
    EXPECT_EQ(0, ms_flush(d.s));
    // Putting the write off is not a failure: ms_flush returns 0 while the store stays dirty.
    EXPECT_EQ(1, d.s->dirty);
    EXPECT_EQ(before, testsupport::read_file(d.file("convs.dat")));
    // Unlike ms_flush, this writes the waiting mark without regard to how recent the last write
    // was.
    EXPECT_EQ(0, ms_flush_all(d.s));
    EXPECT_EQ(0, d.s->dirty);
    EXPECT_NE(before, testsupport::read_file(d.file("convs.dat")));
    d.reopen();
    EXPECT_EQ(500u, ms_conv_sync_mark(d.s, id(1)));
}

TEST(ConvChanges, StoreWideSettingsAreWrittenAtOnce) {
    StoreDir d;
    // Held before the first setter, so its change can exist only in memory until a later write
    // succeeds.
    d.s->convs_held = 1;
    EXPECT_EQ(-1, ms_set_send_receipts(d.s, 0));
    EXPECT_EQ(0, ms_send_receipts(d.s));
    EXPECT_EQ(1, d.s->dirty);
    d.s->convs_held = 0;
    EXPECT_EQ(0, ms_set_pref_level(d.s, 3));
    EXPECT_EQ(0, d.s->dirty) << "the successful write took the earlier change with it";
    d.reopen();
    // This setting never had a successful write of its own; it reaches the file through the write
    // made for the other one.
    EXPECT_EQ(0, ms_send_receipts(d.s));
    EXPECT_EQ(3, ms_pref_level(d.s));
}
