/* Reading messages where they lie: a window walk that stops and goes on
 * from its mark while the window changes between its steps, and an
 * archive reader that needs no store. */
#include "msg_scan.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "msg_files.h"
#include "msgstore_support.h"
#include "store_internal.h"

using msgtest::cid;
using msgtest::id;
using msgtest::StoreDir;
using msgtest::view;

namespace {

/* Hands at most `left` messages a step, noting their ids and texts. */
struct Walk {
    std::vector<uint64_t> ids;
    std::vector<std::string> texts;
    int left = 0;
    static int cb(void *user, const ms_msg_peek *m) {
        Walk *w = (Walk *)user;
        w->ids.push_back(m->msg_id);
        w->texts.push_back(m->text ? std::string(m->text, (size_t)m->text_len) : "");
        return --w->left <= 0 ? 1 : 0;
    }
    int step(ms_store *s, ms_walk_mark *mark, int n) {
        left = n;
        return ms_window_walk(s, cid(1), mark, cb, this);
    }
};

bool add(ms_store *s, uint64_t msg_id, uint64_t order) {
    ms_msg_view v = view(1, 2, msg_id, order, CONTENT_TEXT, "text " + std::to_string(msg_id));
    return ms_add_message(s, &v) == 1;
}

}  // namespace

/* Between steps a newer message arrives (not handed: the walk is past
 * it), an older one is paged in below the mark (handed), a message the
 * walk already handed leaves (the rest still comes once), and a
 * conversation that went ends the walk. */
TEST(MsgScan, AWindowWalkGoesOnFromItsMarkWhateverTheWindowDid) {
    StoreDir d;
    ASSERT_EQ(ms_conv_add(d.s, id(1)), 0);
    for (uint64_t i = 1; i <= 10; i++)
        ASSERT_TRUE(add(d.s, i, 10 * i));
    ms_walk_mark mark;
    memset(&mark, 0, sizeof mark);
    Walk w;
    EXPECT_EQ(w.step(d.s, &mark, 3), 0);
    EXPECT_EQ(w.ids, (std::vector<uint64_t>{10, 9, 8}));

    ASSERT_TRUE(add(d.s, 11, 110));
    ASSERT_TRUE(add(d.s, 55, 55)); /* between 5 and 6 */
    ms_conv *c = ms_conv_find(d.s, cid(1));
    ASSERT_EQ(c->msgs[c->msg_count - 2].msg_id, 10u);
    ms_msgs_remove(c, c->msg_count - 2); /* 10 leaves */
    EXPECT_EQ(w.step(d.s, &mark, 3), 0);
    EXPECT_EQ(w.step(d.s, &mark, 100), 1);
    EXPECT_EQ(w.ids, (std::vector<uint64_t>{10, 9, 8, 7, 6, 55, 5, 4, 3, 2, 1}));
    EXPECT_EQ(w.texts[5], "text 55") << "a peek lends the message's text";
    EXPECT_EQ(w.step(d.s, &mark, 100), 1) << "nothing older is left";
    EXPECT_EQ(w.ids.size(), 11u);

    /* A mark whose message left goes on from its place from the newest. */
    memset(&mark, 0, sizeof mark);
    w.ids.clear();
    EXPECT_EQ(w.step(d.s, &mark, 2), 0); /* 11, 9 */
    ms_msgs_remove(c, c->msg_count - 2); /* 9, the mark */
    EXPECT_EQ(w.step(d.s, &mark, 2), 0);
    EXPECT_EQ(w.ids, (std::vector<uint64_t>{11, 9, 8, 7}));

    ASSERT_EQ(ms_conv_delete(d.s, id(1)), 0);
    EXPECT_EQ(w.step(d.s, &mark, 2), -1);
}

/* The reader keeps its own copy of where and how to read: it reads with
 * the store closed, stops when asked, and finds nothing (changing
 * nothing) in an archive that does not open. */
TEST(MsgScan, AnArchiveReaderNeedsNoStore) {
    StoreDir d;
    ASSERT_EQ(ms_conv_add(d.s, id(1)), 0);
    for (uint64_t i = 1; i <= 6; i++)
        ASSERT_TRUE(add(d.s, i, 10 * i));
    ms_set_history_limit(d.s, 2);
    ms_archive_reader *r = ms_archive_reader_new();
    ASSERT_NE(r, nullptr);
    Walk w;
    w.left = 100;
    EXPECT_EQ(ms_archive_reader_walk(r, cid(1), Walk::cb, &w), 0u) << "not bound yet";
    ASSERT_EQ(ms_archive_reader_bind(r, d.s), 0);
    ms_close(d.s);
    d.s = nullptr;
    EXPECT_EQ(ms_archive_reader_walk(r, cid(1), Walk::cb, &w), 4u);
    EXPECT_EQ(w.ids, (std::vector<uint64_t>{1, 2, 3, 4})) << "oldest first";
    EXPECT_EQ(w.texts[0], "text 1");
    w.ids.clear();
    w.left = 2;
    EXPECT_EQ(ms_archive_reader_walk(r, cid(1), Walk::cb, &w), 2u);
    EXPECT_EQ(ms_archive_reader_walk(r, cid(7), Walk::cb, &w), 0u) << "no archive";
    ms_archive_reader_free(r);

    /* A damaged archive gives nothing and stays as it is, for the store
     * to find. */
    d.reopen();
    const std::string before = testsupport::read_file(d.archive_file(1));
    std::string damaged = before;
    damaged[damaged.size() / 2] ^= 0x10;
    ASSERT_TRUE(testsupport::write_file(d.archive_file(1), damaged));
    r = ms_archive_reader_new();
    ASSERT_EQ(ms_archive_reader_bind(r, d.s), 0);
    EXPECT_EQ(ms_archive_reader_walk(r, cid(1), Walk::cb, &w), 0u);
    EXPECT_EQ(testsupport::read_file(d.archive_file(1)), damaged);
    EXPECT_FALSE(ms_conv_lost(d.s, cid(1)) & MS_LOST_ARCHIVE) << "a reader reports nothing to the store";
    ms_archive_reader_free(r);
    EXPECT_EQ(ms_archive_reader_walk(nullptr, cid(1), Walk::cb, &w), 0u);
}
