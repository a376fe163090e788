/* A journal folded on the fold's thread while texts keep coming: a crash at
 * every step (before the new file, with the new file over the old journal,
 * with a torn record or a half-done carry, after the carry) keeps every
 * stored message exactly once; a whole-file write or a removal during the
 * fold is not undone by the fold's older copy; and a message file of the
 * former version 9 with its journal still opens and takes records. */
#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "msg_store.h"
#include "msgstore_support.h"
#include "store_envelope.h"
#include "store_internal.h"
#include "test_support.h"

using msgtest::cid;
using msgtest::expected;
using msgtest::id;
using msgtest::journal_of;
using msgtest::StoreDir;
using msgtest::text_view;
using msgtest::view;
using msgtest::window;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

bool add(ms_store *s, uint64_t m) {
    ms_msg_view v = text_view(m);
    return ms_add_message(s, &v) == 1;
}

/* Holds the fold's thread before it writes until the test lets it go. */
sem_t fold_reached, fold_go;
void hold_fold() {
    sem_post(&fold_reached);
    sem_wait(&fold_go);
}

/* Made after the store, gone before it: a fold still held when a check
 * failed is let go, and the store's close does not wait for it forever. */
struct HeldFolds {
    HeldFolds() {
        sem_init(&fold_reached, 0, 0);
        sem_init(&fold_go, 0, 0);
        ms_fold_pause = hold_fold;
    }
    ~HeldFolds() {
        ms_fold_pause = NULL;
        sem_post(&fold_go);
    }
};

/* Conversation 1 on the fold's thread, folded every `records` records,
 * holding messages 1 to 3 in a file of its own generation. */
void folding_store(StoreDir &d, uint32_t records) {
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    for (uint64_t m = 1; m <= 3; m++)
        ASSERT_TRUE(add(d.s, m));
    ASSERT_EQ(0, ms_save_msgs(d.s, ms_conv_find(d.s, cid(1))));
    d.s->fold_records = records;
    ms_set_trim_thread(d.s, 1);
}

}  // namespace

TEST(MsgFold, ACrashAtEveryStepOfAFoldKeepsEveryMessageOnce) {
    StoreDir d;
    HeldFolds held;
    ASSERT_NO_FATAL_FAILURE(folding_store(d, 8));
    ms_conv *c = ms_conv_find(d.s, cid(1));
    const std::string m_old = read_file(d.msgs_file(1));
    /* The journal after each message: its bytes and the last message in it. */
    std::vector<std::pair<std::string, uint64_t>> journals;
    for (uint64_t m = 4; m <= 11; m++) {
        ASSERT_TRUE(add(d.s, m));
        journals.push_back({read_file(journal_of(d, 1)), m});
    }
    /* The 8th record filled the journal: the fold took its copy (1 to 11). */
    sem_wait(&fold_reached);
    ASSERT_EQ(1, c->folding);
    for (uint64_t m = 12; m <= 14; m++) {
        ASSERT_TRUE(add(d.s, m));
        journals.push_back({read_file(journal_of(d, 1)), m});
    }
    EXPECT_EQ(m_old, read_file(d.msgs_file(1))) << "no insertion wrote the whole file";
    sem_post(&fold_go);
    ASSERT_EQ(1, ms_fold_settle(d.s));
    const std::string m_new = read_file(d.msgs_file(1));
    ASSERT_NE(m_old, m_new);
    EXPECT_EQ(1, c->carry);
    EXPECT_EQ(journals.back().first, read_file(journal_of(d, 1))) << "the landing left the journal alone";
    ASSERT_TRUE(add(d.s, 15)); /* carries 12 to 14 over with it */
    journals.push_back({read_file(journal_of(d, 1)), 15});
    EXPECT_EQ(0, c->carry);
    EXPECT_EQ(4u, c->jnl_count);
    ASSERT_TRUE(add(d.s, 16));
    journals.push_back({read_file(journal_of(d, 1)), 16});
    EXPECT_EQ(5u, c->jnl_count);
    ms_close(d.s);
    d.s = NULL;

    struct State {
        std::string what, msgs, journal, leftover;
        uint64_t last;
    };
    std::vector<State> states;
    for (const auto &[j, last] : journals) {
        /* The old file stands until the fold's rename, before the carry. */
        if (last <= 14) states.push_back({"old file, journal to " + std::to_string(last), m_old, j, "", last});
        /* The new file may land at any moment after the copy of 1 to 11. */
        if (last >= 11)
            states.push_back({"new file, journal to " + std::to_string(last), m_new, j, "", last > 11 ? last : 11});
    }
    const std::string &tail = journals[10].first; /* 4..14 under the old generation */
    ASSERT_EQ(14u, journals[10].second);
    states.push_back({"new file, the tail's last record torn", m_new, tail.substr(0, tail.size() - 5), "", 13});
    states.push_back({"new file, the carry written but not renamed", m_new, tail, journals[11].first, 14});
    for (const State &st : states) {
        SCOPED_TRACE(st.what);
        ASSERT_TRUE(write_file(d.msgs_file(1), st.msgs));
        ASSERT_TRUE(write_file(journal_of(d, 1), st.journal));
        if (!st.leftover.empty()) {
            ASSERT_TRUE(write_file(journal_of(d, 1) + ".tmp", st.leftover));
        }
        d.s = ms_open(d.path.c_str(), d.keys);
        ASSERT_TRUE(d.s);
        EXPECT_EQ(expected(1, st.last), window(d.s, 1));
        EXPECT_EQ(0, ms_conv_lost(d.s, cid(1)));
        ms_close(d.s);
        d.s = NULL;
        unlink((journal_of(d, 1) + ".tmp").c_str());
    }
    /* Opened over the old journal, the store goes on appending to it and
     * folds it again. */
    ASSERT_TRUE(write_file(d.msgs_file(1), m_new));
    ASSERT_TRUE(write_file(journal_of(d, 1), tail));
    d.s = ms_open(d.path.c_str(), d.keys);
    ASSERT_TRUE(d.s);
    ASSERT_TRUE(add(d.s, 20));
    d.reopen();
    ASSERT_TRUE(d.s);
    std::vector<std::string> want = expected(1, 14);
    want.push_back("20:text 20");
    EXPECT_EQ(want, window(d.s, 1));
    ms_set_trim_thread(d.s, 1);
    d.s->fold_records = 4;
    ms_fold_pause = NULL;
    for (uint64_t m = 21; m <= 30; m++) {
        ASSERT_TRUE(add(d.s, m));
        want.push_back(std::to_string(m) + ":text " + std::to_string(m));
    }
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(want, window(d.s, 1));
}

/* A whole-file write or a removal while a fold is held on its thread waits
 * for the fold: its older copy never lands over them. */
TEST(MsgFold, AWholeFileWriteOrARemovalDuringAFoldIsNotUndone) {
    struct Case {
        const char *what;
        int (*change)(ms_store *s);
        std::vector<std::string> after;
    } cases[] = {
        {"a message deleted",
         [](ms_store *s) {
             ms_msg_view v = text_view(2);
             return ms_msg_delete(s, id(1), v.sender.b, v.sender_device, 2) == 1 ? 0 : -1;
         },
         {"1:text 1", "2:", "3:text 3", "4:text 4", "5:text 5", "6:text 6"}},
        {"the history cleared", [](ms_store *s) { return ms_conv_clear_history(s, id(1)); }, {}},
        {"the conversation deleted", [](ms_store *s) { return ms_conv_delete(s, id(1)); }, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        StoreDir d;
        HeldFolds held;
        ASSERT_NO_FATAL_FAILURE(folding_store(d, 2));
        for (uint64_t m = 4; m <= 5; m++)
            ASSERT_TRUE(add(d.s, m));
        sem_wait(&fold_reached); /* the copy holds 1 to 5 */
        ASSERT_TRUE(add(d.s, 6));
        int rc = -1;
        std::thread changer([&] { rc = k.change(d.s); }); /* waits for the fold */
        sem_post(&fold_go);
        changer.join();
        ASSERT_EQ(0, rc);
        d.reopen();
        ASSERT_TRUE(d.s);
        EXPECT_EQ(k.after, window(d.s, 1));
        if (k.after.empty()) {
            EXPECT_FALSE(file_exists(d.msgs_file(1)));
        }
    }
}

/* A message file of version 9 (its generation, no base) and the journal of
 * that generation open as before, and take records. */
TEST(MsgFold, AVersion9FileAndItsJournalOpen) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ms_conv *c = ms_conv_find(d.s, cid(1));
    uint8_t sender[16];
    memcpy(sender, id(2), 16);
    for (uint64_t m = 1; m <= 2; m++) {
        std::string t = "text " + std::to_string(m);
        ASSERT_EQ(0,
                  ms_msgs_insert(c, sender, NULL, m, 1700000000000ull + m, 100 + m, 1, 0, 0, t.data(), t.size(), NULL));
    }
    size_t len = 0;
    uint8_t *plain = ms_msgs_serialize(c, &len);
    ASSERT_TRUE(plain);
    const uint8_t gen[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7, 6, 5, 4, 3};
    std::string v9 =
        std::string(1, 9) + std::string((const char *)gen, 16) + std::string((const char *)plain + 1, len - 1);
    ms_buffer_free(plain, len);
    ms_file_ref ref{MS_KIND_MESSAGES, id(1), NULL, 0};
    ASSERT_EQ(0, ms_seal_ref(d.s, &ref, v9.data(), v9.size()));
    d.reopen();
    ASSERT_TRUE(d.s);
    c = ms_conv_msgs_find(d.s, cid(1));
    EXPECT_EQ(0, memcmp(c->jnl_gen, gen, 16));
    EXPECT_EQ(expected(1, 2), window(d.s, 1));
    for (uint64_t m = 3; m <= 4; m++)
        ASSERT_TRUE(add(d.s, m));
    EXPECT_EQ(2u, ms_conv_find(d.s, cid(1))->jnl_count) << "appended to the version 9 file's journal";
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(expected(1, 4), window(d.s, 1));
}
