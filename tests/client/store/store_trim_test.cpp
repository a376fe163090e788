/* No stored message disappears: a full archive takes the newest trimmed
 * messages, a trim interrupted between its two writes never duplicates an
 * archive entry, a trim whose archive write runs on its own thread keeps
 * every message once whatever happens to the conversation meanwhile, and a
 * client killed at random moments loses no message whose add returned
 * success (with the archive written on the caller's thread or its own).
 * KESTRUNE_KILL_RUNS sets how many kills the last test makes (a few by
 * default; a few hundred for a long run). */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fault_shim.h"
#include "msg_store.h"
#include "msgstore_support.h"
#include "store_internal.h"
#include "test_support.h"

using msgtest::cid;
using msgtest::id;
using msgtest::StoreDir;
using msgtest::uid;
using msgtest::view;

namespace {

std::vector<uint64_t> archived_ids(ms_store *s, uint8_t conv) {
    std::vector<uint64_t> ids;
    ms_archive_foreach(
        s, id(conv), [](void *u, const ms_msg_view *v) { ((std::vector<uint64_t> *)u)->push_back(v->msg_id); }, &ids);
    return ids;
}

std::vector<uint64_t> window_ids(ms_store *s, uint8_t conv) {
    std::vector<uint64_t> ids;
    ms_conv *c = ms_conv_msgs_find(s, cid(conv));
    for (uint32_t i = 0; c && i < c->msg_count; i++)
        ids.push_back(c->msgs[i].msg_id);
    return ids;
}

bool add(ms_store *s, uint64_t msg) {
    ms_msg_view v = view(1, 2, msg, 1000000 + msg);
    return ms_add_message(s, &v) == 1;
}

/* Appends n archive entries of conversation 1 from a sender of 16 bytes
 * sender_byte, with ids first_id onwards and order times 1 onwards. */
void archive_entries(StoreDir &d, size_t n, uint8_t sender_byte, uint64_t first_id, uint8_t type) {
    std::vector<archive_entry> e(n);
    for (size_t i = 0; i < e.size(); i++) {
        memset(&e[i], 0, sizeof(e[i]));
        memset(e[i].sender.b, sender_byte, 16);
        e[i].msg_id = first_id + i;
        e[i].order_time = i + 1;
        e[i].type = type;
    }
    ASSERT_EQ(0, ms_archive_append(d.s, id(1), NULL, NULL, e.data(), e.size()));
}

/* Every message of conversation 1 in the archive and the window, as many
 * times as it is stored. */
std::multiset<uint64_t> stored(StoreDir &d) {
    std::vector<uint64_t> all = archived_ids(d.s, 1), w = window_ids(d.s, 1);
    all.insert(all.end(), w.begin(), w.end());
    return std::multiset<uint64_t>(all.begin(), all.end());
}

/* Conversation 1 with the trim on its own thread, window 10 and batch 4,
 * holding messages 1 to last (the 15th starts a trim of 1 to 5). */
void threaded_trims(StoreDir &d, uint64_t last) {
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ms_set_trim_thread(d.s, 1);
    d.s->trim_batch = 4;
    ms_set_history_limit(d.s, 10);
    for (uint64_t m = 1; m <= last; m++)
        ASSERT_TRUE(add(d.s, m));
}

}  // namespace

TEST(StoreTrim, FullArchiveTakesTheNewestAndDropsTheOldest) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ASSERT_NO_FATAL_FAILURE(archive_entries(d, ARCHIVE_MAX_ENTRIES, 2, 1, CONTENT_TEXT));
    d.s->trim_batch = 0; /* the trim itself, at every insertion */
    ms_set_history_limit(d.s, 3);
    for (uint64_t m = 30001; m <= 30005; m++)
        ASSERT_TRUE(add(d.s, m));
    /* Two trimmed from the window: both are in the archive, the two oldest gone. */
    std::vector<uint64_t> a = archived_ids(d.s, 1);
    ASSERT_EQ((size_t)ARCHIVE_MAX_ENTRIES, a.size());
    EXPECT_EQ(3u, a.front());
    EXPECT_EQ(30001u, a[a.size() - 2]);
    EXPECT_EQ(30002u, a.back());
    EXPECT_EQ((std::vector<uint64_t>{30003, 30004, 30005}), window_ids(d.s, 1));
}

TEST(StoreTrim, WindowTrimsInBatchesOfOneArchiveWrite) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ms_set_history_limit(d.s, 10);
    const uint64_t mark = 10 + MS_TRIM_BATCH; /* the window may hold this many */
    for (uint64_t m = 1; m <= mark; m++)
        ASSERT_TRUE(add(d.s, m));
    EXPECT_EQ(mark, window_ids(d.s, 1).size()) << "messages 11 to 266 stay in memory";
    EXPECT_TRUE(archived_ids(d.s, 1).empty());
    d.reopen(); /* and in the file: the next open reads them, then trims to its own limit */
    ASSERT_TRUE(d.s);
    ms_set_history_limit(d.s, 10);
    EXPECT_EQ(10u, window_ids(d.s, 1).size());
    std::vector<uint64_t> a = archived_ids(d.s, 1);
    ASSERT_EQ(mark - 10, a.size());
    uint64_t next = mark + 1;
    for (uint32_t i = 0; i < MS_TRIM_BATCH; i++)
        ASSERT_TRUE(add(d.s, next++));
    EXPECT_EQ(mark, window_ids(d.s, 1).size());
    struct stat st;
    ASSERT_EQ(0, stat(d.archive_file(1).c_str(), &st));
    ino_t before = st.st_ino;
    ASSERT_TRUE(add(d.s, next)); /* one past the mark: back to 10 in one archive write */
    ASSERT_EQ(0, stat(d.archive_file(1).c_str(), &st));
    EXPECT_NE(before, st.st_ino) << "the archive was rewritten";
    EXPECT_EQ(10u, window_ids(d.s, 1).size());
    d.reopen();
    ASSERT_TRUE(d.s);
    ms_set_history_limit(d.s, 10);
    std::vector<uint64_t> w = window_ids(d.s, 1);
    a = archived_ids(d.s, 1);
    EXPECT_EQ(10u, w.size());
    std::set<uint64_t> all(a.begin(), a.end());
    EXPECT_EQ(a.size(), all.size()) << "no message archived twice";
    all.insert(w.begin(), w.end());
    EXPECT_EQ(next, all.size()) << "every message in the window or the archive";
    EXPECT_EQ(next - 9, w.front());
}

TEST(StoreTrim, CrashBetweenTheTwoWritesOfATrimLeavesNoDuplicate) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    d.s->trim_batch = 0; /* the trim itself, at every insertion */
    ms_set_history_limit(d.s, 3);
    for (uint64_t m = 1; m <= 3; m++)
        ASSERT_TRUE(add(d.s, m));
    /* The archive write goes through, the message file's replacement fails:
     * on disk, the state a crash between the two leaves. */
    fault::arm(fault::RENAME, 1, 1);
    EXPECT_FALSE(add(d.s, 4));
    fault::clear();
    EXPECT_EQ(1, fault::fired(fault::RENAME));
    EXPECT_EQ(std::vector<uint64_t>{1}, archived_ids(d.s, 1));
    /* A crash now: the close must not write what memory holds. */
    const std::string journal = d.file("j_" + StoreDir::hexpairs(1) + ".dat");
    const bool had_file = testsupport::file_exists(d.msgs_file(1));
    const std::string file = testsupport::read_file(d.msgs_file(1)), records = testsupport::read_file(journal);
    ms_close(d.s);
    d.s = NULL;
    if (had_file) {
        ASSERT_TRUE(testsupport::write_file(d.msgs_file(1), file));
    } else {
        (void)unlink(d.msgs_file(1).c_str());
    }
    ASSERT_TRUE(testsupport::write_file(journal, records));

    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), window_ids(d.s, 1));
    d.s->trim_batch = 0;
    ms_set_history_limit(d.s, 3);
    ASSERT_TRUE(add(d.s, 4)); /* trims message 1 a second time */
    ASSERT_TRUE(add(d.s, 5));
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), archived_ids(d.s, 1));
    EXPECT_EQ((std::vector<uint64_t>{3, 4, 5}), window_ids(d.s, 1));

    /* The same message from another sender is another message. */
    archive_entry other;
    memset(&other, 0, sizeof(other));
    memset(other.sender.b, 9, 16);
    other.msg_id = 1;
    ASSERT_EQ(0, ms_archive_append(d.s, id(1), NULL, NULL, &other, 1));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 1}), archived_ids(d.s, 1));
}

TEST(StoreTrim, FailedAllocationInATrimLosesNothing) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    d.s->trim_batch = 0; /* every add trims */
    ms_set_history_limit(d.s, 2);
    ASSERT_TRUE(add(d.s, 1));
    ASSERT_TRUE(add(d.s, 2));
    /* Every allocation of the next add in turn fails; whatever the add
     * answers, every message stays in the window or the archive. */
    for (int skip = 0; skip < 40; skip++) {
        uint64_t m = 100 + skip;
        fault::arm(fault::ALLOC, skip, 1);
        int rc = 0;
        {
            ms_msg_view v = view(1, 2, m, 1000000 + m);
            rc = ms_add_message(d.s, &v);
        }
        fault::clear();
        /* A refused add is not half-stored: the retry is a new add. */
        if (rc != 1) {
            ASSERT_TRUE(add(d.s, m)) << "skip " << skip;
        }
    }
    d.reopen();
    ASSERT_TRUE(d.s);
    const std::multiset<uint64_t> seen = stored(d);
    for (uint64_t m : {1, 2})
        EXPECT_EQ(1u, seen.count(m)) << m;
    for (int skip = 0; skip < 40; skip++)
        EXPECT_EQ(1u, seen.count(100 + skip)) << skip;
}

/* A trim rewrites the whole archive, so its batch grows with the archive
 * (an 8th of its entries): a long history costs no more archive work per
 * message than a short one, and no message is lost or doubled on the way. */
TEST(StoreTrim, TheBatchGrowsWithTheArchive) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ASSERT_NO_FATAL_FAILURE(archive_entries(d, 800, 0x44, 5000000, 1));
    d.s->trim_batch = 4;
    ms_set_history_limit(d.s, 10);
    uint64_t m = 1;
    /* the first trim, at 15 (10 and a batch of 4 over), learns the archive's size */
    for (; m <= 15; m++)
        ASSERT_TRUE(add(d.s, m));
    EXPECT_EQ(10u, window_ids(d.s, 1).size());
    const size_t archived = archived_ids(d.s, 1).size();
    EXPECT_EQ(805u, archived);
    /* now the window runs 805 / 8 = 100 over before the next trim */
    for (; m <= 15 + 100; m++)
        ASSERT_TRUE(add(d.s, m));
    EXPECT_EQ(110u, window_ids(d.s, 1).size());
    EXPECT_EQ(archived, archived_ids(d.s, 1).size());
    ASSERT_TRUE(add(d.s, m));
    EXPECT_EQ(10u, window_ids(d.s, 1).size());
    d.reopen();
    ASSERT_TRUE(d.s);
    const std::multiset<uint64_t> seen = stored(d);
    for (uint64_t k = 1; k <= m; k++)
        EXPECT_EQ(1u, seen.count(k)) << k;
    EXPECT_EQ(800u + m, seen.size());
}

/* Every message once, in the window or the archive, after a reopen. */
void expect_each_once(StoreDir &d, uint64_t first, uint64_t last, const std::set<uint64_t> &gone = {}) {
    std::vector<uint64_t> a = archived_ids(d.s, 1), w = window_ids(d.s, 1);
    std::multiset<uint64_t> seen(a.begin(), a.end());
    std::set<uint64_t> archived(a.begin(), a.end());
    EXPECT_EQ(a.size(), archived.size()) << "no message archived twice";
    for (uint64_t m : w)
        if (!archived.count(m)) seen.insert(m);
    for (uint64_t m = first; m <= last; m++)
        EXPECT_EQ(gone.count(m) ? 0u : 1u, seen.count(m)) << "message " << m;
}

/* With the trim's thread, the insertion past the mark returns before the
 * archive is written; what the conversation goes through meanwhile keeps
 * every message once. Window 10, batch 4: the 15th message starts a trim
 * of messages 1 to 5. */
TEST(StoreTrimThread, WhatHappensDuringTheArchiveWriteKeepsEveryMessageOnce) {
    struct Case {
        const char *name;
        /* run right after the insertion that started the trim; the ids
         * that must be gone after it */
        std::set<uint64_t> (*during)(StoreDir &d);
    };
    static const Case cases[] = {
        {"nothing", [](StoreDir &) { return std::set<uint64_t>{}; }},
        {"more texts",
         [](StoreDir &d) {
             for (uint64_t m = 16; m <= 40; m++)
                 EXPECT_TRUE(add(d.s, m));
             return std::set<uint64_t>{};
         }},
        {"an edit of a message that stays",
         [](StoreDir &d) {
             EXPECT_EQ(1, ms_msg_edit(d.s, id(1), id(2), NULL, 12, "edited", 6));
             return std::set<uint64_t>{};
         }},
        {"a delete of a moved message",
         [](StoreDir &d) {
             (void)ms_msg_delete(d.s, id(1), id(2), NULL, 3);
             return std::set<uint64_t>{3};
         }},
        {"a history limit set again",
         [](StoreDir &d) {
             ms_set_history_limit(d.s, 8);
             return std::set<uint64_t>{};
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        StoreDir d;
        ASSERT_NO_FATAL_FAILURE(threaded_trims(d, 15));
        std::set<uint64_t> gone = k.during(d);
        const std::vector<uint64_t> during = window_ids(d.s, 1);
        const uint64_t last = std::max<uint64_t>(15, *std::max_element(during.begin(), during.end()));
        (void)ms_trims_settle(d.s);
        EXPECT_FALSE(d.s->trim_job);
        const std::vector<uint64_t> w = window_ids(d.s, 1);
        EXPECT_EQ(w.end(), std::find(w.begin(), w.end(), 1u)) << "the window let the moved messages go";
        d.reopen();
        ASSERT_TRUE(d.s);
        expect_each_once(d, 1, last, gone);
        if (std::string(k.name) == "an edit of a message that stays") {
            ms_msg_view v;
            ASSERT_EQ(0, ms_msg_find(d.s, id(1), id(2), 12, &v));
            EXPECT_EQ(std::string("edited"), std::string(v.text, v.text_len));
        }
    }
}

/* A conversation deleted while its archive is written leaves no archive
 * behind; a store closed meanwhile writes the window without what moved. */
TEST(StoreTrimThread, DeleteAndCloseWaitForTheArchiveWrite) {
    {
        StoreDir d;
        ASSERT_NO_FATAL_FAILURE(threaded_trims(d, 15));
        ASSERT_EQ(0, ms_conv_delete(d.s, id(1)));
        EXPECT_FALSE(testsupport::file_exists(d.archive_file(1)));
        EXPECT_FALSE(testsupport::file_exists(d.msgs_file(1)));
    }
    {
        StoreDir d;
        ASSERT_NO_FATAL_FAILURE(threaded_trims(d, 15));
        ms_close(d.s); /* the file is written after the archive: the next open reads 10 */
        d.s = ms_open(d.path.c_str(), d.keys);
        ASSERT_TRUE(d.s);
        EXPECT_EQ((std::vector<uint64_t>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), window_ids(d.s, 1));
        EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 5}), archived_ids(d.s, 1));
    }
}

/* An archive write that fails on the thread moves nothing: the messages
 * stay in the window and the next insertion over the mark tries again. */
TEST(StoreTrimThread, FailedArchiveWriteKeepsTheMessagesForTheNextTrim) {
    StoreDir d;
    ASSERT_NO_FATAL_FAILURE(threaded_trims(d, 14));
    fault::arm(fault::RENAME, 0, 1); /* the archive's replacement: the journal appends rename nothing */
    ASSERT_TRUE(add(d.s, 15));
    EXPECT_EQ(1, ms_trims_settle(d.s));
    fault::clear();
    EXPECT_EQ(15u, window_ids(d.s, 1).size());
    EXPECT_TRUE(archived_ids(d.s, 1).empty());
    ASSERT_TRUE(add(d.s, 16));
    EXPECT_EQ(1, ms_trims_settle(d.s));
    EXPECT_EQ(10u, window_ids(d.s, 1).size());
    d.reopen();
    ASSERT_TRUE(d.s);
    expect_each_once(d, 1, 16);
}

/* Own messages the server has not answered stay in the window however
 * many messages come after them: the archive keeps no delivery state, and
 * the answer, the copy that places them, or their sending again each look
 * for them there. Once settled they go like any other. On the caller's
 * thread and on the trim's own. */
TEST(StoreTrim, OwnMessagesNotAnsweredStayInTheWindow) {
    for (int threaded = 0; threaded < 2; threaded++) {
        SCOPED_TRACE(threaded ? "trim on its thread" : "trim on the caller's");
        StoreDir d;
        ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
        ms_set_trim_thread(d.s, threaded);
        d.s->trim_batch = 4;
        ms_set_history_limit(d.s, 10);
        ms_msg_view sent = view(1, 7, 100, 0), unconfirmed = view(1, 7, 101, 0);
        sent.state = MS_STATE_SENT;
        unconfirmed.state = MS_STATE_UNCONFIRMED;
        ASSERT_EQ(1, ms_add_message(d.s, &sent));
        ASSERT_EQ(1, ms_add_message(d.s, &unconfirmed));
        for (uint64_t m = 1; m <= 40; m++) {
            ASSERT_TRUE(add(d.s, m));
            (void)ms_trims_settle(d.s);
        }
        std::vector<uint64_t> w = window_ids(d.s, 1);
        EXPECT_LE(w.size(), 10u + 4u + 2u);
        EXPECT_NE(w.end(), std::find(w.begin(), w.end(), 100u)) << "the text still waiting for its answer";
        EXPECT_NE(w.end(), std::find(w.begin(), w.end(), 101u)) << "the text to send again";
        ms_msg_ref refs[4];
        ASSERT_EQ(1u, ms_msg_unconfirmed_texts(d.s, uid(7), refs, 4));
        EXPECT_EQ(101u, refs[0].msg_id);
        /* the answer comes: it takes its place by the server's time, and
         * then leaves with the older ones */
        EXPECT_EQ(1, ms_msg_set_state(d.s, id(1), id(7), 100, MS_STATE_ACCEPTED));
        EXPECT_EQ(1, ms_msg_learn_order_time(d.s, cid(1), uid(7), 100, 1000000 + 35));
        for (uint64_t m = 41; m <= 60; m++) {
            ASSERT_TRUE(add(d.s, m));
            (void)ms_trims_settle(d.s);
        }
        w = window_ids(d.s, 1);
        EXPECT_EQ(w.end(), std::find(w.begin(), w.end(), 100u));
        std::vector<uint64_t> a = archived_ids(d.s, 1);
        EXPECT_NE(a.end(), std::find(a.begin(), a.end(), 100u));
        EXPECT_EQ(a.end(), std::find(a.begin(), a.end(), 101u));
        d.reopen();
        ASSERT_TRUE(d.s);
        ASSERT_EQ(1u, ms_msg_unconfirmed_texts(d.s, uid(7), refs, 4)) << "kept on disk as well";
    }
}

TEST(StoreTrim, KilledAtRandomMomentsLosesNoStoredMessage) {
    const char *runs_env = getenv("KESTRUNE_KILL_RUNS");
    int runs = runs_env && atoi(runs_env) > 0 ? atoi(runs_env) : 4;
    unsigned seed = (unsigned)time(NULL);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ms_close(d.s);
    d.s = NULL;
    std::set<uint64_t> acknowledged;
    for (int run = 0; run < runs; run++) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            ms_store *s = ms_open(d.path.c_str(), d.keys);
            if (!s) _exit(2);
            s->trim_batch = 0;              /* trims and archive writes on most adds */
            ms_set_trim_thread(s, run % 2); /* every other run on the trim's own thread */
            ms_set_history_limit(s, 6);
            uint64_t base = (uint64_t)(run + 1) * 1000000;
            for (uint64_t m = base; m < base + 100000; m++) {
                if (!add(s, m)) _exit(3);
                /* Reported only after the add returned success. */
                if (write(fds[1], &m, sizeof(m)) != (ssize_t)sizeof(m)) _exit(4);
            }
            _exit(0);
        }
        close(fds[1]);
        usleep(std::uniform_int_distribution<int>(20000, 150000)(rng));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
        uint64_t m;
        while (read(fds[0], &m, sizeof(m)) == (ssize_t)sizeof(m))
            acknowledged.insert(m);
        close(fds[0]);

        ms_store *s = ms_open(d.path.c_str(), d.keys);
        ASSERT_TRUE(s) << "run " << run;
        std::vector<uint64_t> a = archived_ids(s, 1), w = window_ids(s, 1);
        ms_close(s);
        /* A kill between a trim's two writes leaves a message in both the
         * window and the archive until the next trim: that is no loss. */
        std::map<uint64_t, int> in_archive;
        for (uint64_t x : a)
            in_archive[x]++;
        for (auto &[x, n] : in_archive)
            ASSERT_EQ(1, n) << "message " << x << " archived " << n << " times (run " << run << ")";
        std::set<uint64_t> found(a.begin(), a.end());
        found.insert(w.begin(), w.end());
        for (uint64_t x : acknowledged)
            ASSERT_EQ(1u, found.count(x)) << "message " << x << " was stored and is gone (run " << run << ")";
    }
    EXPECT_GT(acknowledged.size(), 0u);
}
