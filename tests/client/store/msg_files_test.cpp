/*
 * Checks how the client's message store keeps a conversation: the order of its messages, the
 * limited window held in memory, the archive that takes what the window sheds, and the reading of
 * older file versions. A test works on its own StoreDir, adds messages through the store's calls
 * or straight into the window, and compares the result with fixed numbers. Where the disk matters
 * it reopens the store, so the second look sees what was written rather than what was in memory.
 * Some tests put a directory in a file's place to make reads or writes of that path fail.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "msg_files.h"
#include "msg_store.h"
#include "msgstore_support.h"
#include "store_envelope.h"
#include "store_internal.h"

using msgtest::StoreDir;
using msgtest::view;
using testsupport::file_exists;
using testsupport::read_file;

namespace {

// Walks the indexes from 0 until ms_msg_at refuses one, so the result follows the window's own
// order and needs no separate count.
std::vector<uint64_t> order_times(ms_store *s, uint8_t conv) {
    uint8_t id[16];
    msgtest::id_of(id, conv);
    std::vector<uint64_t> out;
    ms_msg_view v;
    for (uint32_t i = 0; ms_msg_at(s, id, i, &v) == 0; i++)
        out.push_back(v.order_time);
    return out;
}

/* Conversation v with its window read (the open leaves it on disk). */
ms_conv *conv(ms_store *s, uint8_t v) {
    uint8_t id[16];
    msgtest::id_of(id, v);
    // The tests ask for this pointer again after a reopen, since it belongs to the store that was
    // open at the time.
    return ms_conv_msgs_find(s, conv_id::from(id));
}

/* Fills the window in memory only (no file writes), message ids from first. */
void fill(ms_conv *c, uint32_t n, uint64_t first = 1, uint8_t oldest_type = 1) {
    uint8_t sender[16];
    msgtest::id_of(sender, 0x50);
    // All three numbers grow with i: with first 1 the oldest message has id 1, sender time 1001
    // and order time 11, which the archive checks below rely on. A failed ASSERT leaves only this
    // function, not the test that called it.
    for (uint32_t i = 0; i < n; i++)
        ASSERT_EQ(0, ms_msgs_insert(c, sender, NULL, first + i, 1000 + first + i, 10 + first + i,
                                    i == 0 ? oldest_type : 1, 0, 0, "text", 4, NULL));
}

struct Collected {
    std::vector<ms_msg_view> views;
};
// The callback has a plain C signature and can capture nothing, so the list to fill travels
// through the user pointer.
void collect(void *user, const ms_msg_view *v) { ((Collected *)user)->views.push_back(*v); }

std::vector<ms_msg_view> archived(ms_store *s, uint8_t conv_v) {
    uint8_t id[16];
    msgtest::id_of(id, conv_v);
    Collected c;
    // The returned count is compared with the number of callbacks, so every use of this helper
    // also checks that the two agree.
    uint32_t n = ms_archive_foreach(s, id, collect, &c);
    EXPECT_EQ(n, c.views.size());
    return c.views;
}

}  // namespace

TEST(MsgFilesOrder, OrderTableAndTimeZero) {
    StoreDir d;
    ASSERT_TRUE(d.s);
    uint8_t id[16];
    msgtest::id_of(id, 1);
    ASSERT_EQ(0, ms_conv_add(d.s, id));
    // 5, 9 and 7 sort to 5, 7, 9. The message of time 0 is then appended, and 8 stays behind it
    // although 9 is larger: a later message does not pass one of no time that is not an own text
    // waiting for its place.
    const uint64_t times[] = {5, 9, 7, 0, 8};
    for (size_t i = 0; i < 5; i++) {
        ms_msg_view v = view(1, 2, i + 1, times[i]);
        EXPECT_EQ(1, ms_add_message(d.s, &v));
    }
    EXPECT_EQ((std::vector<uint64_t>{5, 7, 9, 0, 8}), order_times(d.s, 1));
    // The same order after a reopen shows that the position is kept on disk and that reading does
    // not sort by time, which would move the 0.
    d.reopen();
    EXPECT_EQ((std::vector<uint64_t>{5, 7, 9, 0, 8}), order_times(d.s, 1));
}

TEST(MsgFilesOrder, DuplicatesAndTheTimeZeroCopy) {
    StoreDir d;
    uint8_t id[16];
    msgtest::id_of(id, 1);
    ASSERT_EQ(0, ms_conv_add(d.s, id));
    ms_msg_view a = view(1, 2, 1, 100), b = view(1, 2, 2, 300);
    ASSERT_EQ(1, ms_add_message(d.s, &a));
    ASSERT_EQ(1, ms_add_message(d.s, &b));
    // Taken before the repeated add, so that a duplicate can be shown to change neither the count
    // nor the revision.
    uint32_t rev = ms_conv_revision(d.s, id);
    EXPECT_EQ(0, ms_add_message(d.s, &a));
    EXPECT_EQ(2u, ms_conv_msg_count(d.s, id));
    EXPECT_EQ(rev, ms_conv_revision(d.s, id));

    /* Sent here (time 0, state 1), then seen in history with time 200. */
    ms_msg_view mine = view(1, 9, 5, 0, 1, "mine");
    mine.state = 1;
    ASSERT_EQ(1, ms_add_message(d.s, &mine));
    // Same sender, device and id as the copy sent here, hence a return of 0. Only the time is
    // taken over: the message moves from the end to between 100 and 300, while its text and state
    // remain those of the first copy.
    ms_msg_view echo = view(1, 9, 5, 200, 1, "other text");
    EXPECT_EQ(0, ms_add_history_message(d.s, &echo));
    EXPECT_EQ((std::vector<uint64_t>{100, 200, 300}), order_times(d.s, 1));
    ms_msg_view got;
    ASSERT_EQ(0, ms_msg_at(d.s, id, 1, &got));
    EXPECT_STREQ("mine", got.text);
    EXPECT_EQ(1, got.state);
    EXPECT_GT(ms_conv_revision(d.s, id), rev);
    /* Another device of the same sender is another message. */
    ms_msg_view other = a;
    // Sender 2, id 1 and time 100 are all equal to the first message; the device alone makes it
    // new, so 100 appears twice in the final order.
    memset(other.sender_device, 7, 32);
    EXPECT_EQ(1, ms_add_message(d.s, &other));
    d.reopen();
    EXPECT_EQ((std::vector<uint64_t>{100, 100, 200, 300}), order_times(d.s, 1));
}

/* Own texts the server has not placed yet stay last: a message placed
 * meanwhile with an older time (the catch-up's) goes ahead of the newer
 * ones before them, not behind them; the own texts take their place once
 * their times come. Messages of no time from elsewhere (a device link's)
 * still stay ahead of what comes after them. */
TEST(MsgFilesOrder, OwnTextsNotPlacedYetStayLast) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, msgtest::id(1)));
    std::vector<ms_msg_view> in = {view(1, 2, 1, 100), view(1, 2, 2, 300), view(1, 9, 7, 0, 1, "own 7"),
                                   view(1, 9, 8, 0, 1, "own 8"), view(1, 2, 3, 200)};
    // The state is what marks a message of time 0 as an own text waiting for its place. The
    // imported one further down has time 0 without such a state and is treated differently.
    in[2].state = MS_STATE_SENT;
    in[3].state = MS_STATE_UNCONFIRMED;
    for (ms_msg_view &v : in)
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    EXPECT_EQ((std::vector<uint64_t>{100, 200, 300, 0, 0}), order_times(d.s, 1));
    // The second own text learns its time first: 250 carries it ahead of both 300 and the other
    // own text, which is still last. Then 350 settles that one behind 300.
    ASSERT_EQ(1, ms_msg_learn_order_time(d.s, msgtest::cid(1), msgtest::uid(9), 8, 250));
    ASSERT_EQ(1, ms_msg_learn_order_time(d.s, msgtest::cid(1), msgtest::uid(9), 7, 350));
    EXPECT_EQ((std::vector<uint64_t>{100, 200, 250, 300, 350}), order_times(d.s, 1));
    /* an imported message of no time is not passed over */
    ms_msg_view imported = view(1, 3, 1, 0);
    ASSERT_EQ(1, ms_add_message(d.s, &imported));
    // 120 is older than four of the messages held, yet it stays at the end, because the imported
    // message of time 0 stops it from moving further forward.
    ms_msg_view later = view(1, 2, 4, 120);
    ASSERT_EQ(1, ms_add_message(d.s, &later));
    EXPECT_EQ((std::vector<uint64_t>{100, 200, 250, 300, 350, 0, 120}), order_times(d.s, 1));
}

TEST(MsgFilesOrder, Refusals) {
    StoreDir d;
    uint8_t id[16];
    msgtest::id_of(id, 1);
    ASSERT_EQ(0, ms_conv_add(d.s, id));
    // 4096 bytes is the longest text accepted; one byte more is refused, as are a conversation
    // that was not added and a NULL store.
    ms_msg_view ok = view(1, 2, 1, 1, 1, std::string(4096, 'x'));
    ms_msg_view big = view(1, 2, 2, 1, 1, std::string(4097, 'x'));
    ms_msg_view unknown = view(3, 2, 1, 1);
    EXPECT_EQ(1, ms_add_message(d.s, &ok));
    EXPECT_EQ(-1, ms_add_message(d.s, &big));
    EXPECT_EQ(-1, ms_add_message(d.s, &unknown));
    EXPECT_EQ(-1, ms_add_message(NULL, &ok));
    EXPECT_EQ(1u, ms_conv_msg_count(d.s, id));
}

TEST(MsgFilesOrder, FailedWriteTakesTheMessageBack) {
    StoreDir d;
    uint8_t id[16];
    msgtest::id_of(id, 1);
    ASSERT_EQ(0, ms_conv_add(d.s, id));
    /* neither the file nor its journal can be written */
    ASSERT_EQ(0, mkdir(d.msgs_file(1).c_str(), 0700));
    ASSERT_EQ(0, mkdir(d.file("j_" + StoreDir::hexpairs(1) + ".dat").c_str(), 0700));
    ms_msg_view v = view(1, 2, 1, 1);
    EXPECT_EQ(-1, ms_add_message(d.s, &v));
    EXPECT_EQ(0u, ms_conv_msg_count(d.s, id));
    // The revision is back at 0 along with the count, so a failed add looks to a reader as if it
    // had not happened.
    EXPECT_EQ(0u, ms_conv_revision(d.s, id));
}

TEST(MsgFilesWindow, OldestMovesToTheArchiveUnlessNoticeOrTombstone) {
    /* The window runs MS_TRIM_BATCH over the limit; the insertion past that
     * mark trims it back to the limit in one archive write. */
    struct Case {
        uint8_t oldest_type;
        size_t archived; /* of the oldest message */
    } cases[] = {{1, 1}, {12, 1}, {CONTENT_NOTICE, 0}, {CONTENT_DELETE, 0}};
    // In each case the oldest message leaves the window. Types 1 and 12 turn up in the archive,
    // while a notice or a tombstone is dropped without being archived.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.oldest_type);
        StoreDir d;
        uint8_t id[16], sender[16];
        msgtest::id_of(id, 1);
        msgtest::id_of(sender, 0x50);
        ASSERT_EQ(0, ms_conv_add(d.s, id));
        ms_conv *c = conv(d.s, 1);
        // With a batch of 256 there are 2257 messages at the end, so the 257 oldest leave and id
        // 258, that is 256 + 2, becomes the first kept.
        const uint32_t first_kept = MS_TRIM_BATCH + 2; /* 2000 + 256 + 1 messages, back to 2000 */
        // This leaves the window one short of the mark: 2255 messages here, 2256 after the first
        // add below, and 2257 after the second, which sets off the trim.
        fill(c, 2000 + MS_TRIM_BATCH - 1, 1, k.oldest_type);
        /* A reaction on the oldest leaves with it; one on the first kept stays. */
        ASSERT_EQ(0, ms_reactions_append(c, sender, NULL, 1, sender, "heart"));
        ASSERT_EQ(0, ms_reactions_append(c, sender, NULL, first_kept, sender, "heart"));
        // The order times 99998 and 99999 lie above all the filled ones, so both messages go to
        // the end and the filled ones remain the oldest.
        ms_msg_view up_to_mark = view(1, 0x50, 5000, 99998);
        ASSERT_EQ(1, ms_add_message(d.s, &up_to_mark));
        EXPECT_EQ(2000u + MS_TRIM_BATCH, c->msg_count) << "at the mark: nothing moves yet";
        EXPECT_EQ(0u, archived(d.s, 1).size());
        ms_msg_view v = view(1, 0x50, 5001, 99999);
        ASSERT_EQ(1, ms_add_message(d.s, &v));
        EXPECT_EQ(2000u, c->msg_count);
        EXPECT_EQ(first_kept, c->msgs[0].msg_id);
        EXPECT_EQ(1u, c->reaction_count);
        EXPECT_EQ(first_kept, c->reactions[0].msg_id);
        std::vector<ms_msg_view> a = archived(d.s, 1);
        // 257 messages leave the window: all are archived when the oldest is of an ordinary type,
        // 256 when it is a notice or a tombstone.
        ASSERT_EQ(MS_TRIM_BATCH + k.archived, a.size());
        if (k.archived) {
            EXPECT_EQ(1u, a[0].msg_id);
            EXPECT_EQ(11u, a[0].order_time);
            EXPECT_EQ(1001u, a[0].sender_time);
            EXPECT_EQ(k.oldest_type, a[0].type);
            EXPECT_STREQ("text", a[0].text);
            EXPECT_EQ(0, a[0].state);
        }
        EXPECT_EQ(first_kept - 1, a.back().msg_id);
    }
}

TEST(MsgFilesWindow, HistoryWidensTheWindow) {
    StoreDir d;
    uint8_t id[16];
    msgtest::id_of(id, 1);
    ASSERT_EQ(0, ms_conv_add(d.s, id));
    ms_conv *c = conv(d.s, 1);
    // Ids 100 to 2099 get order times 110 to 2109, so the history messages below, with times 1 to
    // 50, all go in front of them.
    fill(c, 2000, 100);
    // fill writes no file, so the 2000 messages are put on disk here, before the reopen below
    // counts them.
    ASSERT_EQ(0, ms_save_msgs(d.s, c));
    for (int i = 0; i < 50; i++) {
        ms_msg_view h = view(1, 0x51, (uint64_t)i + 1, (uint64_t)i + 1);
        ASSERT_EQ(1, ms_add_history_message(d.s, &h));
    }
    EXPECT_EQ(2050u, c->msg_count);
    ms_msg_view live = view(1, 0x52, 1, 1u << 30);
    ASSERT_EQ(1, ms_add_message(d.s, &live));
    EXPECT_EQ(2051u, c->msg_count);
    EXPECT_EQ(0u, archived(d.s, 1).size());
    /* A reopened store starts again at 2000. */
    d.reopen();
    // After a reopen the limit applies without the batch's slack: of 2051 messages 51 move out,
    // the 50 from history and the oldest of the filled ones.
    EXPECT_EQ(2000u, conv(d.s, 1)->msg_count);
    EXPECT_EQ(51u, archived(d.s, 1).size());
}

TEST(MsgFilesWindow, OpenTrimsAnOversizedFile) {
    StoreDir d;
    uint8_t id[16];
    msgtest::id_of(id, 1);
    ASSERT_EQ(0, ms_conv_add(d.s, id));
    ms_conv *c = conv(d.s, 1);
    fill(c, 2500);
    // Changed in place among the 500 messages that will leave: indexes 10 and 20 are ids 11 and
    // 21. That is why 498 and not 500 reach the archive.
    c->msgs[10].type = CONTENT_NOTICE;
    c->msgs[20].type = CONTENT_DELETE;
    ASSERT_EQ(0, ms_save_msgs(d.s, c));
    d.reopen();
    c = conv(d.s, 1);
    EXPECT_EQ(2000u, c->msg_count);
    EXPECT_EQ(501u, c->msgs[0].msg_id);
    EXPECT_EQ(498u, archived(d.s, 1).size());
    d.reopen(); /* the file was rewritten with 2000: nothing more to move */
    EXPECT_EQ(498u, archived(d.s, 1).size());
    // A lower limit trims at once: 500 more messages leave, none of them a notice or tombstone, so
    // the archive grows from 498 to 998.
    EXPECT_EQ(1u, ms_set_history_limit(d.s, 1500));
    EXPECT_EQ(1500u, conv(d.s, 1)->msg_count);
    EXPECT_EQ(998u, archived(d.s, 1).size());
}

TEST(MsgFilesArchive, EntryAndSizeCaps) {
    StoreDir d;
    uint8_t id[16];
    msgtest::id_of(id, 1);
    // One entry more than the archive holds. The first append fills it to exactly 20000, and the
    // single entry after it pushes out id 1.
    std::vector<archive_entry> e(20001);
    for (size_t i = 0; i < e.size(); i++) {
        memset(&e[i], 0, sizeof(e[i]));
        e[i].msg_id = i + 1;
        e[i].type = 1;
        e[i].text = (const uint8_t *)"x";
        e[i].text_len = 1;
    }
    ASSERT_EQ(0, ms_archive_append(d.s, id, NULL, NULL, e.data(), 20000));
    ASSERT_EQ(0, ms_archive_append(d.s, id, NULL, NULL, &e[20000], 1));
    std::vector<ms_msg_view> a = archived(d.s, 1);
    ASSERT_EQ(20000u, a.size());
    EXPECT_EQ(2u, a.front().msg_id);    /* the count limit drops the oldest... */
    EXPECT_EQ(20001u, a.back().msg_id); /* ...and the newest is kept */

    /* Texts beyond 16 MiB: the oldest go first. */
    std::string big(4096, 'b');
    // 4100 texts of 4096 bytes make 16,793,600 bytes, just over the 16,777,216 of 16 MiB, while
    // the count stays far below 20000. So only the size limit acts here, and it does so within a
    // single append.
    std::vector<archive_entry> f(4100);
    for (size_t i = 0; i < f.size(); i++) {
        memset(&f[i], 0, sizeof(f[i]));
        f[i].msg_id = i + 1;
        f[i].text = (const uint8_t *)big.data();
        f[i].text_len = big.size();
    }
    uint8_t id2[16];
    msgtest::id_of(id2, 2);
    ASSERT_EQ(0, ms_archive_append(d.s, id2, NULL, NULL, f.data(), f.size()));
    // The header is paid for once and each entry costs its fixed part plus its text; the division
    // rounds down, since an entry is kept whole or not at all. The survivors are the last ones, so
    // the first id left is 4100 - fits + 1.
    size_t fits = (ARCHIVE_MAX_SIZE - ARCHIVE_HEADER_SIZE) / (ARCHIVE_ENTRY_SIZE + 4096);
    a = archived(d.s, 2);
    ASSERT_EQ(fits, a.size());
    EXPECT_EQ(4100u - fits + 1, a.front().msg_id);
    EXPECT_EQ(4100u, a.back().msg_id);
}

TEST(MsgFilesArchive, UnreadableArchiveIsKeptAndMessagesStay) {
    StoreDir d;
    uint8_t id[16];
    msgtest::id_of(id, 1);
    ASSERT_EQ(0, ms_conv_add(d.s, id));
    ms_conv *c = conv(d.s, 1);
    fill(c, 2000 + MS_TRIM_BATCH);
    ASSERT_EQ(0, mkdir(d.archive_file(1).c_str(), 0700)); /* reads fail */
    // A message may leave the window only once the archive has it. The failed trim therefore
    // reports -1 and leaves the count as it was.
    EXPECT_EQ(-1, ms_trim_conv(d.s, c, 1999));
    EXPECT_EQ(2000u + MS_TRIM_BATCH, c->msg_count);
    ms_msg_view v = view(1, 0x50, 9000, 1u << 30);
    EXPECT_EQ(1, ms_add_message(d.s, &v)); /* stored; the trim waits */
    EXPECT_EQ(2001u + MS_TRIM_BATCH, c->msg_count);
    struct stat st;
    ASSERT_EQ(0, stat(d.archive_file(1).c_str(), &st));
    // The directory still stands: an archive that cannot be read is not replaced, unlike one that
    // reads but makes no sense, as in the next test.
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    /* Once the archive reads again the surplus moves out. */
    ASSERT_EQ(0, rmdir(d.archive_file(1).c_str()));
    // The next add tries the trim again. 2258 messages are held by then, so 258 move out, two more
    // than a batch.
    ms_msg_view w = view(1, 0x50, 9001, (1u << 30) + 1);
    EXPECT_EQ(1, ms_add_message(d.s, &w));
    EXPECT_EQ(2000u, c->msg_count);
    EXPECT_EQ(2u + MS_TRIM_BATCH, archived(d.s, 1).size());
}

TEST(MsgFilesArchive, DamagedArchiveIsReplaced) {
    StoreDir d;
    uint8_t id[16];
    msgtest::id_of(id, 1);
    // These bytes can be read but form no archive, so the append starts a new one that holds only
    // its own entry. The archive calls go by the id alone; the conversation is not added here.
    ASSERT_TRUE(testsupport::write_file(d.archive_file(1), std::string(100, 'z')));
    archive_entry e;
    memset(&e, 0, sizeof(e));
    e.msg_id = 42;
    ASSERT_EQ(0, ms_archive_append(d.s, id, NULL, NULL, &e, 1));
    std::vector<ms_msg_view> a = archived(d.s, 1);
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(42u, a[0].msg_id);
    EXPECT_EQ(0, ms_archive_delete(d.s, id));
    EXPECT_FALSE(file_exists(d.archive_file(1)));
    EXPECT_EQ(0u, ms_archive_foreach(d.s, id, NULL, NULL));
}

/* Plaintexts of every message-file version, written by make_fixtures.py. */
TEST(MsgFilesVersions, Fixtures2To8) {
    for (int version = 2; version <= 8; version++) {
        SCOPED_TRACE(version);
        std::string plain = read_file(std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/msgstore/v" +
                                      std::to_string(version) + ".bin");
        ASSERT_FALSE(plain.empty());
        StoreDir d;
        uint8_t id[16];
        msgtest::id_of(id, 1);
        ASSERT_EQ(0, ms_conv_add(d.s, id));
        ms_file_ref ref = {MS_KIND_MESSAGES, id, NULL, 0};
        // The fixture is plaintext, so it is sealed with this store's keys under the
        // conversation's message file. The reopen then reads it like a file the store wrote
        // itself.
        ASSERT_EQ(0, ms_seal_ref(d.s, &ref, plain.data(), plain.size()));
        for (int pass = 0; pass < 2; pass++) { /* as read, then as rewritten in version 8 */
            d.reopen();
            // The second pass saves what was read and opens it again, so the defaults given to
            // fields an old version lacks must survive the rewrite too.
            if (pass) {
                ASSERT_EQ(0, ms_save_msgs(d.s, conv(d.s, 1)));
                d.reopen();
            }
            ms_conv *c = conv(d.s, 1);
            ASSERT_EQ(3u, c->msg_count);
            const ms_msg *m = c->msgs;
            uint8_t a[16], b[16], dev_a[32], dev_b[32], zero[32] = {0};
            memset(a, 0xa1, 16);
            memset(b, 0xb2, 16);
            memset(dev_a, 0x11, 32);
            memset(dev_b, 0x22, 32);
            EXPECT_EQ(0, memcmp(m[0].sender.b, a, 16));
            EXPECT_EQ(1u, m[0].msg_id);
            EXPECT_EQ(1700000000000u, m[0].sender_time);
            EXPECT_EQ(1, m[0].type);
            // The checks follow what each version added: reactions in 3, the edited mark in 4, the
            // sender's device in 5, a reaction's device in 6, the state in 7 and the order time in
            // 8. Read from an older file, such a field is zero.
            EXPECT_EQ(version >= 4 ? 1 : 0, m[0].edited);
            EXPECT_STREQ("hello", m[0].text);
            EXPECT_EQ(0, memcmp(m[0].sender_device, version >= 5 ? dev_a : zero, 32));
            EXPECT_EQ(version >= 7 ? 2 : 0, m[0].state);
            EXPECT_EQ(version >= 8 ? 5000u : 0u, m[0].order_time);
            EXPECT_EQ(0, memcmp(m[1].sender.b, b, 16));
            EXPECT_EQ(7u, m[1].msg_id);
            EXPECT_EQ(12, m[1].type);
            // This text begins with a zero byte, so a string comparison would stop at once; its
            // length is checked first and then all 8 bytes.
            ASSERT_EQ(8u, m[1].text_len);
            EXPECT_EQ(0, memcmp(m[1].text, "\x00\x01\xffvoice", 8));
            EXPECT_EQ(0, memcmp(m[1].sender_device, version >= 5 ? dev_b : zero, 32));
            EXPECT_EQ(CONTENT_DELETE, m[2].type);
            EXPECT_EQ(NULL, m[2].text);
            EXPECT_EQ(version >= 7 ? 1 : 0, m[2].state);
            EXPECT_EQ(version >= 8 ? 7000u : 0u, m[2].order_time);
            ASSERT_EQ(version >= 3 ? 2u : 0u, c->reaction_count);
            if (version >= 3) {
                EXPECT_STREQ("thumbsup", c->reactions[0].name);
                EXPECT_EQ(0, memcmp(c->reactions[0].reactor.b, b, 16));
                EXPECT_EQ(0, memcmp(c->reactions[0].sender_device, version >= 6 ? dev_a : zero, 32));
                EXPECT_STREQ("heart", c->reactions[1].name);
                EXPECT_EQ(7u, c->reactions[1].msg_id);
            }
        }
    }
}

TEST(MsgFilesVersions, MalformedFilesStopAtTheFirstBadRecord) {
    std::string v8 = read_file(std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/msgstore/v8.bin");
    ASSERT_FALSE(v8.empty());
    // The header is a version byte and a four-byte count. A record is 38 fixed bytes, its text
    // (here the 5 of "hello") and 41 more, so the second record starts at 89. Its text length is
    // the last four of the 38, at offset 34, high byte first: 00 00 10 01 is 4097.
    size_t first_msg = 5 + 38 + 5 + 41; /* header and the first record */
    struct Case {
        const char *what;
        std::string bytes;
        // What is expected to survive. Reactions follow the messages, so a message record that
        // fails leaves none of them. In the last case the two reactions take 73 bytes each plus
        // names of 8 and 5; byte 40 of the first is its name length, and a 0 there stops the
        // reading before either is kept.
        uint32_t msgs, reactions;
    } cases[] = {
        {"whole", v8, 3, 2},
        {"version 9", std::string(1, 9) + v8.substr(1), 0, 0},
        {"version 1", std::string(1, 1) + v8.substr(1), 0, 0},
        {"four bytes", v8.substr(0, 4), 0, 0},
        {"cut inside the second record", v8.substr(0, first_msg + 20), 1, 0},
        {"text length 4097",
         v8.substr(0, first_msg + 34) + std::string("\x00\x00\x10\x01", 4) + v8.substr(first_msg + 38), 1, 0},
        {"count above the records", std::string(1, 8) + std::string("\x00\x00\x00\x09", 4) + v8.substr(5), 3, 0},
        {"reactions cut", v8.substr(0, v8.size() - 10), 3, 1},
        {"reaction name of 0 bytes",
         v8.substr(0, v8.size() - 2 * 73 - 8 - 5 + 40) + std::string(1, 0) + v8.substr(v8.size() - 2 * 73 - 8 - 5 + 41),
         3, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ms_conv *c = (ms_conv *)calloc(1, sizeof(ms_conv));
        ASSERT_TRUE(c);
        // The parser is called directly on the bytes, without a store or an envelope, so damage
        // reaches it that an opened file might not let through. It reports nothing here; the two
        // counts show how far it got.
        ms_msgs_parse(c, (const uint8_t *)k.bytes.data(), k.bytes.size());
        EXPECT_EQ(k.msgs, c->msg_count);
        EXPECT_EQ(k.reactions, c->reaction_count);
        // Releases what the parser allocated inside the conversation; the struct itself came from
        // calloc above and is freed separately, in that order.
        ms_msgs_release(c);
        free(c);
    }
}
