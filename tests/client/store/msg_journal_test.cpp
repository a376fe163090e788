/* The message file's journal and the store's batches: a torn append at any
 * byte leaves every earlier message readable, records of an older
 * generation never come back, a file of the former version still opens
 * and takes records, and a batch writes received messages before the pair
 * records, those before "convs.dat", and nothing of it before its end. */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_shim.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "msg_store.h"
#include "msgstore_support.h"
#include "pair_sessions.h"
#include "store_batch.h"
#include "store_envelope.h"
#include "store_internal.h"
#include "test_support.h"

using msgtest::cid;
using msgtest::expected;
using msgtest::id;
using msgtest::journal_of;
using msgtest::StoreDir;
using msgtest::text_view;
using msgtest::uid;
using msgtest::view;
using msgtest::window;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

TEST(MsgJournal, AMessageIsOneAppendNotARewrite) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ms_conv *c = ms_conv_find(d.s, cid(1));
    for (uint64_t m = 1; m <= 3; m++) {
        ms_msg_view v = text_view(m);
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    ASSERT_EQ(0, ms_save_msgs(d.s, c)); /* a message file of this generation */
    const std::string file = read_file(d.msgs_file(1));
    ms_msg_view v = text_view(4);
    ASSERT_EQ(1, ms_add_message(d.s, &v));
    EXPECT_EQ(file, read_file(d.msgs_file(1))) << "the message file was rewritten";
    EXPECT_EQ(1u, c->jnl_count);
    EXPECT_EQ((uint64_t)read_file(journal_of(d, 1)).size(), c->jnl_bytes);
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(expected(1, 4), window(d.s, 1));
}

/* The last record cut at every byte (with and without a message file
 * under the journal): every earlier message reads back, and the next
 * append goes after them. */
TEST(MsgJournal, ACutAtEveryByteOfTheLastRecordKeepsEveryEarlierMessage) {
    for (bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "journal over a message file" : "journal alone");
        StoreDir d;
        ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
        for (uint64_t m = 1; m <= 4; m++) {
            ms_msg_view v = text_view(m);
            ASSERT_EQ(1, ms_add_message(d.s, &v));
            if (with_file && m == 2) {
                ASSERT_EQ(0, ms_save_msgs(d.s, ms_conv_find(d.s, cid(1))));
            }
        }
        const std::string before_last = read_file(journal_of(d, 1));
        ms_msg_view last = text_view(5);
        ASSERT_EQ(1, ms_add_message(d.s, &last));
        const std::string whole = read_file(journal_of(d, 1));
        ms_close(d.s);
        d.s = NULL;
        ASSERT_GT(whole.size(), before_last.size());
        ASSERT_EQ(0, whole.compare(0, before_last.size(), before_last)) << "an append, not a rewrite";
        for (size_t cut = before_last.size(); cut <= whole.size(); cut++) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            ASSERT_TRUE(write_file(journal_of(d, 1), whole.substr(0, cut)));
            d.s = ms_open(d.path.c_str(), d.keys);
            ASSERT_TRUE(d.s);
            ASSERT_EQ(expected(1, cut == whole.size() ? 5 : 4), window(d.s, 1));
            EXPECT_EQ(0, ms_conv_lost(d.s, cid(1)));
            ms_close(d.s);
            d.s = NULL;
        }
        /* after a torn tail the next record replaces it */
        ASSERT_TRUE(write_file(journal_of(d, 1), whole.substr(0, whole.size() - 7)));
        d.s = ms_open(d.path.c_str(), d.keys);
        ASSERT_TRUE(d.s);
        ms_msg_view again = text_view(6);
        ASSERT_EQ(1, ms_add_message(d.s, &again));
        d.reopen();
        ASSERT_TRUE(d.s);
        std::vector<std::string> want = expected(1, 4);
        want.push_back("6:text 6");
        EXPECT_EQ(want, window(d.s, 1));
    }
}

/* A whole-file write starts a new generation: records of the old one left
 * on disk (an unlink or a truncation that did not last) never come back,
 * not even a message deleted since. */
TEST(MsgJournal, RecordsOfAnOlderGenerationAreNeverApplied) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    for (uint64_t m = 1; m <= 3; m++) {
        ms_msg_view v = text_view(m);
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    const std::string old_records = read_file(journal_of(d, 1));
    ms_msg_view two = text_view(2);
    ASSERT_EQ(1, ms_msg_delete(d.s, id(1), two.sender.b, two.sender_device, 2)); /* rewrites the whole file */
    ms_close(d.s);
    d.s = NULL;
    ASSERT_TRUE(write_file(journal_of(d, 1), old_records));
    d.s = ms_open(d.path.c_str(), d.keys);
    ASSERT_TRUE(d.s);
    ASSERT_EQ(3u, ms_conv_msg_count(d.s, id(1)));
    ms_msg_view got;
    ASSERT_EQ(0, ms_msg_at(d.s, id(1), 1, &got));
    EXPECT_EQ(CONTENT_DELETE, got.type);
    EXPECT_EQ(0u, got.text_len);
}

/* A message file of the former version (8, one envelope, no generation)
 * opens, takes journal records, and is written in the new version later. */
TEST(MsgJournal, AFileOfTheFormerVersionOpensAndTakesRecords) {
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
    EXPECT_EQ(8, plain[0]);
    ms_file_ref ref{MS_KIND_MESSAGES, id(1), NULL, 0};
    ASSERT_EQ(0, ms_seal_ref(d.s, &ref, plain, len));
    ms_buffer_free(plain, len);
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(expected(1, 2), window(d.s, 1));
    ms_msg_view v = text_view(3);
    ASSERT_EQ(1, ms_add_message(d.s, &v));
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(expected(1, 3), window(d.s, 1));
    ASSERT_EQ(0, ms_save_msgs(d.s, ms_conv_find(d.s, cid(1))));
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(expected(1, 3), window(d.s, 1));
}

namespace {

/* A pair record's device and two of its states. */
const uint8_t PAIR_DEVICE[32] = {7};
const uint8_t FIRST_STATE[4] = {1, 1, 1, 1}, SECOND_STATE[4] = {2, 2, 2, 2};

/* Conversation 1 with its key, and the pair record of PAIR_DEVICE at FIRST_STATE. */
void keyed_with_pair(StoreDir &d) {
    ASSERT_EQ(0, ms_conv_set_key(d.s, id(1), id(9)));
    ASSERT_EQ(0, ms_save_ratchet(d.s, id(1), PAIR_DEVICE, FIRST_STATE, sizeof(FIRST_STATE)));
}

}  // namespace

/* Nothing of a batch reaches the disk before its end; then the received
 * messages, the pair records and "convs.dat" in that order: when the
 * messages cannot be written, neither is anything after them. */
TEST(StoreBatch, MessagesBeforePairRecordsBeforeTheConversationsFile) {
    StoreDir d;
    ASSERT_NO_FATAL_FAILURE(keyed_with_pair(d));
    ms_file_ref pair{MS_KIND_PAIR, id(1), PAIR_DEVICE, 0};
    char pair_path[MS_FILE_PATH_SIZE];
    ASSERT_EQ(0, ms_file_path(d.s, &pair, pair_path, sizeof(pair_path)));
    const std::string convs = read_file(d.file("convs.dat")), state = read_file(pair_path);

    ASSERT_EQ(0, ms_batch_begin(d.s));
    ms_msg_view v = text_view(1);
    ASSERT_EQ(1, ms_add_message(d.s, &v));
    ASSERT_EQ(0, ms_save_ratchet(d.s, id(1), PAIR_DEVICE, SECOND_STATE, sizeof(SECOND_STATE)));
    EXPECT_EQ(1u, ms_conv_next_seq(d.s, id(1))); /* a new lease */
    uint8_t back[8];
    ASSERT_EQ(sizeof(SECOND_STATE), ms_load_ratchet(d.s, id(1), PAIR_DEVICE, back, sizeof(back)));
    EXPECT_EQ(0, memcmp(back, SECOND_STATE, sizeof(SECOND_STATE))) << "the batch's copy is the current one";
    EXPECT_FALSE(file_exists(journal_of(d, 1)));
    EXPECT_EQ(state, read_file(pair_path));
    EXPECT_EQ(convs, read_file(d.file("convs.dat")));
    EXPECT_EQ(0, ms_flush(d.s)) << "a flush inside a batch waits for its end";
    EXPECT_EQ(convs, read_file(d.file("convs.dat")));

    /* the journal cannot be written: the end fails, and nothing after it is written */
    ASSERT_EQ(0, mkdir(journal_of(d, 1).c_str(), 0700));
    EXPECT_EQ(-1, ms_batch_end(d.s));
    EXPECT_EQ(state, read_file(pair_path));
    EXPECT_EQ(convs, read_file(d.file("convs.dat")));
    ASSERT_EQ(0, rmdir(journal_of(d, 1).c_str()));

    /* everything still waits in memory: the next flush writes it */
    EXPECT_EQ(0, ms_flush(d.s));
    EXPECT_NE(state, read_file(pair_path));
    EXPECT_NE(convs, read_file(d.file("convs.dat")));
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(expected(1, 1), window(d.s, 1));
    ASSERT_EQ(sizeof(SECOND_STATE), ms_load_ratchet(d.s, id(1), PAIR_DEVICE, back, sizeof(back)));
    EXPECT_EQ(0, memcmp(back, SECOND_STATE, sizeof(SECOND_STATE)));
    EXPECT_EQ(1u + MS_SEQ_LEASE, ms_conv_next_seq(d.s, id(1))) << "the next start continues after the lease";
}

/* A batch that received a message and stored own texts in one
 * conversation appends them together, with one fdatasync of its journal,
 * before its pair record: its frames leave only after its end, so nothing
 * waits for a second, late append. */
TEST(StoreBatch, ReceivedMessagesAndOwnCopiesShareOneSyncedAppend) {
    StoreDir d;
    ASSERT_NO_FATAL_FAILURE(keyed_with_pair(d));
    ms_msg_view earlier = text_view(1);
    ASSERT_EQ(1, ms_add_message(d.s, &earlier)); /* the journal exists */
    fault::count_data_syncs(journal_of(d, 1).c_str());

    ASSERT_EQ(0, ms_batch_begin(d.s));
    ms_msg_view received = msgtest::view(1, 3, 2, 20);
    ASSERT_EQ(1, ms_add_message(d.s, &received));
    for (uint64_t m = 3; m <= 4; m++) {
        ms_msg_view own = msgtest::view(1, 2, m, 0);
        own.state = MS_STATE_SENT;
        ASSERT_EQ(1, ms_add_message(d.s, &own));
    }
    ASSERT_EQ(0, ms_save_ratchet(d.s, id(1), PAIR_DEVICE, SECOND_STATE, sizeof(SECOND_STATE)));
    ASSERT_EQ(0, ms_batch_end(d.s));
    const std::string journal = read_file(journal_of(d, 1));
    ASSERT_EQ(0, ms_commit_late(d.s));
    EXPECT_EQ(journal.size(), read_file(journal_of(d, 1)).size()) << "own copies were left for a second append";
    EXPECT_EQ(1, fault::data_syncs()) << "fdatasyncs of the journal";
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(4u, window(d.s, 1).size());
    uint8_t back[8];
    ASSERT_EQ(sizeof(SECOND_STATE), ms_load_ratchet(d.s, id(1), PAIR_DEVICE, back, sizeof(back)));
    EXPECT_EQ(0, memcmp(back, SECOND_STATE, sizeof(SECOND_STATE)));
}

namespace {

/* Conversations 1 and 2 with a key and a message each (their journals
 * exist), and the pair records of devices 7, 8 and 9 at FIRST_STATE. */
const uint8_t PAIR_DEVICES[3][32] = {{7}, {8}, {9}};

void two_convs_three_pairs(StoreDir &d) {
    for (uint8_t conv : {1, 2}) {
        ASSERT_EQ(0, ms_conv_set_key(d.s, id(conv), id(9)));
        ms_msg_view v = msgtest::view(conv, 3, 1, 101);
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    for (const uint8_t *device : PAIR_DEVICES)
        ASSERT_EQ(0, ms_save_ratchet(d.s, id(1), device, FIRST_STATE, sizeof(FIRST_STATE)));
}

/* What a pass that received a text in each conversation commits: the two
 * texts and the three pair records at SECOND_STATE, in one batch. */
int receive_in_both(ms_store *s) {
    if (ms_batch_begin(s) != 0) return -1;
    for (uint8_t conv : {1, 2}) {
        ms_msg_view v = msgtest::view(conv, 3, 2, 102);
        if (ms_add_message(s, &v) != 1) return -1;
    }
    for (const uint8_t *device : PAIR_DEVICES)
        if (ms_save_ratchet(s, id(1), device, SECOND_STATE, sizeof(SECOND_STATE)) != 0) return -1;
    return ms_batch_end(s);
}

/* The state of each pair record: 1 first, 2 second, 0 neither. */
std::vector<int> pair_states(ms_store *s) {
    std::vector<int> out;
    for (const uint8_t *device : PAIR_DEVICES) {
        uint8_t back[8];
        const size_t n = ms_load_ratchet(s, id(1), device, back, sizeof(back));
        out.push_back(n == sizeof(FIRST_STATE) && memcmp(back, FIRST_STATE, n) == 0     ? 1
                      : n == sizeof(SECOND_STATE) && memcmp(back, SECOND_STATE, n) == 0 ? 2
                                                                                        : 0);
    }
    return out;
}

}  // namespace

/* The order of a commit's durable steps, as the disk sees them: both
 * journals' fdatasyncs return before any pair record is renamed into
 * place, each record's new content is synced before its rename, and one
 * sync of the folder after the last rename makes all of them durable
 * (not one per record); nothing of it is left to do once the batch ends. */
TEST(StoreBatch, PairRecordsArePlacedAfterTheMessagesAndSyncedWithOneFolderSync) {
    StoreDir d;
    ASSERT_NO_FATAL_FAILURE(two_convs_three_pairs(d));
    fault::log_syncs(d.path.c_str());
    ASSERT_EQ(0, receive_in_both(d.s));
    const std::vector<std::string> log = fault::take_sync_log();

    auto is = [](const std::string &e, const std::string &what, const std::string &file) {
        return e.compare(0, what.size() + 1, what + " ") == 0 && e.find(file) != std::string::npos;
    };
    std::vector<size_t> journal_syncs, renames, folder_syncs;
    for (size_t i = 0; i < log.size(); i++) {
        if (is(log[i], "fdatasync", "/j_")) journal_syncs.push_back(i);
        if (is(log[i], "rename", "/r_")) {
            renames.push_back(i);
            /* its content synced before */
            const std::string tmp = log[i].substr(7, log[i].find(' ', 7) - 7);
            EXPECT_NE(std::find(log.begin(), log.begin() + (long)i, "fsync " + tmp), log.begin() + (long)i) << log[i];
        }
        if (log[i] == "fsync " + d.path) folder_syncs.push_back(i);
    }
    const std::string all = ::testing::PrintToString(log);
    ASSERT_EQ(2u, journal_syncs.size()) << all;
    ASSERT_EQ(3u, renames.size()) << all;
    EXPECT_LT(journal_syncs.back(), renames.front()) << all;
    ASSERT_EQ(1u, folder_syncs.size()) << "syncs of the store's folder: " << all;
    EXPECT_GT(folder_syncs[0], renames.back()) << all;
    EXPECT_EQ(std::vector<int>(3, 2), pair_states(d.s));
}

/* The pair records a commit replaces are kept open past their renames and
 * closed later, off the commit's path: by the store's close none of them
 * is open any more, however many commits came before (a kept one left
 * open would hold its blocks, and a descriptor, until the program ends). */
TEST(StoreBatch, NoReplacedPairRecordStaysOpenPastTheStoresClose) {
    StoreDir d;
    ASSERT_NO_FATAL_FAILURE(two_convs_three_pairs(d));
    auto deleted_store_files_open = [&] {
        std::vector<std::string> open;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
            if (!ec && target.compare(0, d.path.size(), d.path) == 0 && target.find("(deleted)") != std::string::npos)
                open.push_back(target);
        }
        return open;
    };
    for (uint8_t round = 1; round <= 3 * 16; round++) {
        const uint8_t state[4] = {round, round, round, 7};
        ASSERT_EQ(0, ms_batch_begin(d.s));
        for (const uint8_t *device : PAIR_DEVICES)
            ASSERT_EQ(0, ms_save_ratchet(d.s, id(1), device, state, sizeof(state)));
        ASSERT_EQ(0, ms_batch_end(d.s));
    }
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(std::vector<std::string>{}, deleted_store_files_open());
    for (const uint8_t *device : PAIR_DEVICES) {
        uint8_t back[8];
        ASSERT_EQ(4u, ms_load_ratchet(d.s, id(1), device, back, sizeof(back)));
        EXPECT_EQ(48, back[0]) << "the last commit's state";
    }
}

/* A commit that fails at a journal's sync or at each step of the pair
 * records' write (a temporary's sync, a rename, the folder's sync): the
 * batch's end fails, so that its frames never leave, no temporary is
 * left, and every message and record still waits in memory for the next
 * flush, which writes them all. A journal whose sync failed may have lost
 * the records written before it (the disk dropped them): they are cut off
 * here, and the flush must still bring them back. */
TEST(StoreBatch, ACommitThatFailsAtASyncKeepsEverythingWaitingAndLeavesNoTemporary) {
    const struct {
        const char *step;
        fault::kind kind;
        int skip;
        bool first_journal_lost;
    } cases[] = {
        {"a journal's sync", fault::FDATASYNC, 0, true},       {"the first temporary's sync", fault::FSYNC, 0, false},
        {"the last temporary's sync", fault::FSYNC, 2, false}, {"the second rename", fault::RENAME, 1, false},
        {"the folder's sync", fault::FSYNC, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        StoreDir d;
        ASSERT_NO_FATAL_FAILURE(two_convs_three_pairs(d));
        const std::string first_journal = read_file(journal_of(d, 1));
        fault::arm(c.kind, c.skip, 1);
        EXPECT_EQ(-1, receive_in_both(d.s));
        EXPECT_EQ(1, fault::fired(c.kind));
        fault::clear();
        if (c.first_journal_lost) {
            ASSERT_GT(read_file(journal_of(d, 1)).size(), first_journal.size()) << "the commit wrote no record";
            ASSERT_TRUE(write_file(journal_of(d, 1), first_journal));
        }
        for (const auto &entry : std::filesystem::directory_iterator(d.path))
            EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp")) << entry.path();
        for (uint8_t conv : {1, 2})
            EXPECT_EQ(2u, window(d.s, conv).size()) << "the messages went first";
        EXPECT_EQ(0, ms_flush(d.s));
        d.reopen();
        ASSERT_TRUE(d.s);
        for (uint8_t conv : {1, 2})
            EXPECT_EQ(2u, window(d.s, conv).size()) << "conversation " << (int)conv << " after the flush";
        EXPECT_EQ(std::vector<int>(3, 2), pair_states(d.s));
    }
}

/* A crash before each sync of that commit, in turn (a child killed right
 * there): the store opens, every pair record holds the first or second
 * state, and one that holds the second never outlives the messages it
 * opened; past the last sync the whole batch is there. */
TEST(StoreBatch, ACrashBeforeEachSyncOfACommitNeverKeepsAPairStateWithoutItsMessages) {
    const int CRASHED = 42;
    bool completed = false;
    for (int k = 0; k < 64 && !completed; k++) {
        SCOPED_TRACE("crash before sync " + std::to_string(k));
        StoreDir d;
        ASSERT_NO_FATAL_FAILURE(two_convs_three_pairs(d));
        ms_close(d.s);
        d.s = nullptr;
        fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ms_store *s = ms_open(d.path.c_str(), d.keys);
            fault::log_syncs(d.path.c_str());
            fault::crash_at_sync(k, CRASHED);
            _exit(s && receive_in_both(s) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(1, WEXITSTATUS(status)) << "the batch failed without a crash";
        completed = WEXITSTATUS(status) == 0;
        d.reopen();
        ASSERT_TRUE(d.s);
        const std::vector<int> states = pair_states(d.s);
        for (int state : states)
            EXPECT_TRUE(state == 1 || state == 2) << ::testing::PrintToString(states);
        const bool advanced = std::count(states.begin(), states.end(), 2) > 0;
        for (uint8_t conv : {1, 2}) {
            const size_t held = window(d.s, conv).size();
            if (advanced || completed) {
                EXPECT_EQ(2u, held) << "conversation " << (int)conv;
            }
        }
        if (completed) {
            EXPECT_EQ(std::vector<int>(3, 2), states);
        }
    }
    EXPECT_TRUE(completed) << "the commit never ran to its end";
}

/* Outgoing numbers: one durable write per lease, none handed out twice
 * across a reopen, and none while the lease cannot be written. */
TEST(StoreBatch, OutgoingNumbersComeFromADurableLease) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_set_key(d.s, id(1), id(9)));
    EXPECT_EQ(1u, ms_conv_next_seq(d.s, id(1)));
    const std::string convs = read_file(d.file("convs.dat"));
    for (uint64_t n = 2; n <= MS_SEQ_LEASE; n++)
        ASSERT_EQ(n, ms_conv_next_seq(d.s, id(1)));
    EXPECT_EQ(convs, read_file(d.file("convs.dat"))) << "numbers inside the lease cost no write";
    /* the next lease cannot be written: no number */
    const std::string moved = d.file("convs.dat.moved");
    ASSERT_EQ(0, rename(d.file("convs.dat").c_str(), moved.c_str()));
    ASSERT_EQ(0, mkdir(d.file("convs.dat").c_str(), 0700));
    EXPECT_EQ(0u, ms_conv_next_seq(d.s, id(1)));
    ASSERT_EQ(0, rmdir(d.file("convs.dat").c_str()));
    ASSERT_EQ(0, rename(moved.c_str(), d.file("convs.dat").c_str()));
    EXPECT_EQ(1u + MS_SEQ_LEASE, ms_conv_next_seq(d.s, id(1)));
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(1u + 2 * MS_SEQ_LEASE, ms_conv_next_seq(d.s, id(1)));
}

/* A delivery state other than the server's answers is one record appended
 * at once; the answers wait for the next flush. Both read back. */
TEST(MsgJournal, StatesAreRecordsInTheOrderOfTheChanges) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    for (uint64_t m = 1; m <= 2; m++) {
        ms_msg_view v = text_view(m);
        v.state = MS_STATE_SENT;
        v.order_time = 0;
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    const std::string before = read_file(journal_of(d, 1));
    EXPECT_EQ(1, ms_msg_set_state(d.s, id(1), id(2), 1, MS_STATE_ACCEPTED));
    EXPECT_EQ(before, read_file(journal_of(d, 1))) << "an answer waits for the flush";
    EXPECT_EQ(1, ms_msg_set_state(d.s, id(1), id(2), 2, MS_STATE_UNCONFIRMED));
    EXPECT_NE(before, read_file(journal_of(d, 1))) << "written at once, after the answer before it";
    /* the server time of the first comes back: it stays ahead of the
     * second, which the server has not placed (time 0: last), as the
     * order rule places it */
    ms_msg_view echo = text_view(1);
    echo.order_time = 50;
    EXPECT_EQ(0, ms_add_message(d.s, &echo));
    ASSERT_EQ(0, ms_flush(d.s));
    d.reopen();
    ASSERT_TRUE(d.s);
    ms_msg_view got;
    ASSERT_EQ(0, ms_msg_at(d.s, id(1), 0, &got));
    EXPECT_EQ(1u, got.msg_id);
    EXPECT_EQ(50u, got.order_time);
    EXPECT_EQ(MS_STATE_ACCEPTED, got.state);
    ASSERT_EQ(0, ms_msg_at(d.s, id(1), 1, &got));
    EXPECT_EQ(2u, got.msg_id);
    EXPECT_EQ(MS_STATE_UNCONFIRMED, got.state);
}

/* The I/O gate brackets each durable write of a batch's commit and of a
 * whole-file write; inside it the store reads as it will after the commit
 * (the messages in the window), and the write resumes where it left. */
TEST(MsgJournal, TheIoGateBracketsEachDurableWriteAndTheStoreReadsInside) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    struct Gate {
        ms_store *s = nullptr;
        int depth = 0, leaves = 0, nested = 0;
        std::vector<size_t> seen; /* the window's size at each leave */
    } g;
    g.s = d.s;
    auto leave = [](void *user) {
        Gate *k = (Gate *)user;
        if (k->depth++ != 0) k->nested++;
        k->leaves++;
        k->seen.push_back(window(k->s, 1).size());
    };
    auto enter = [](void *user) { ((Gate *)user)->depth--; };
    ms_set_io_gate(d.s, leave, enter, &g);
    ASSERT_EQ(0, ms_batch_begin(d.s));
    for (uint64_t m = 1; m <= 3; m++) {
        ms_msg_view v = text_view(m);
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    EXPECT_EQ(0, g.leaves) << "nothing is written before the batch ends";
    ASSERT_EQ(0, ms_batch_end(d.s));
    EXPECT_GE(g.leaves, 1);
    EXPECT_EQ(std::vector<size_t>(g.seen.size(), 3u), g.seen);
    const int after_batch = g.leaves;
    ASSERT_EQ(0, ms_save_msgs(d.s, ms_conv_find(d.s, cid(1)))); /* a whole-file write */
    EXPECT_EQ(after_batch + 1, g.leaves);
    EXPECT_EQ(0, g.depth);
    EXPECT_EQ(0, g.nested);
    /* Removed, nothing is called; what was written reads back. */
    ms_set_io_gate(d.s, nullptr, nullptr, nullptr);
    ms_msg_view v = text_view(4);
    ASSERT_EQ(1, ms_add_message(d.s, &v));
    EXPECT_EQ(after_batch + 1, g.leaves);
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(expected(1, 4), window(d.s, 1));
}

namespace {

/* Own texts 1..n of sender 2 "sent" (time 0), as a pass that sealed them
 * stores them: in a batch, their records appended (and synced) after it. */
void send_own(StoreDir &d, uint64_t first, uint64_t last, uint8_t type = CONTENT_TEXT) {
    ASSERT_EQ(0, ms_batch_begin(d.s));
    for (uint64_t m = first; m <= last; m++) {
        ms_msg_view v = msgtest::view(1, 2, m, 0, type, "text " + std::to_string(m));
        v.state = MS_STATE_SENT;
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    ASSERT_EQ(0, ms_batch_end(d.s));
    ASSERT_EQ(0, ms_commit_late(d.s));
}

/* The server's answers to texts first..last, as a pass takes them: each
 * accepted, then its server time (100 + id), committed by the batch. */
void accept_own(StoreDir &d, uint64_t first, uint64_t last) {
    ASSERT_EQ(0, ms_batch_begin(d.s));
    for (uint64_t m = first; m <= last; m++) {
        ASSERT_EQ(1, ms_msg_set_state(d.s, id(1), id(2), m, MS_STATE_ACCEPTED));
        ASSERT_EQ(1, ms_msg_learn_order_time(d.s, cid(1), uid(2), m, 100 + m));
    }
    ASSERT_EQ(0, ms_batch_end(d.s));
}

/* The states of texts 1..n of sender 2, by id. */
std::vector<int> states(ms_store *s, uint64_t n) {
    std::vector<int> out;
    ms_msg_view v;
    for (uint64_t m = 1; m <= n; m++)
        out.push_back(ms_msg_find(s, id(1), id(2), m, &v) == 0 ? v.state : -1);
    return out;
}

/* The window's texts by id (a text placed by its server time moves ahead
 * of those still waiting for theirs). */
std::vector<std::string> sorted_window(ms_store *s) {
    std::vector<std::string> w = window(s, 1);
    std::sort(w.begin(), w.end());
    return w;
}

}  // namespace

/* The server's answers to texts are appended at once but not synced on
 * their own: whatever syncs next takes them with it (the next batch's own
 * copies or received messages, "convs.dat" before its marks, a forced
 * flush, a whole-file write, or the time limit at any flush). Answers to
 * other contents, which are not sent again, are synced at once. */
TEST(MsgJournal, TextAnswersRideOnTheNextSync) {
    struct Case {
        const char *name;
        void (*sync)(StoreDir &d);
    };
    const Case cases[] = {
        {"the next own copy", [](StoreDir &d) { send_own(d, 3, 3); }},
        {"a received message",
         [](StoreDir &d) {
             ASSERT_EQ(0, ms_batch_begin(d.s));
             ms_msg_view v = msgtest::view(1, 5, 3, 200);
             ASSERT_EQ(1, ms_add_message(d.s, &v));
             ASSERT_EQ(0, ms_batch_end(d.s));
         }},
        {"the conversations file", [](StoreDir &d) { ASSERT_EQ(0, ms_conv_set_seen_upto(d.s, id(1), 7)); }},
        {"a forced flush", [](StoreDir &d) { ASSERT_EQ(0, ms_flush_all(d.s)); }},
        {"a whole-file write", [](StoreDir &d) { ASSERT_EQ(0, ms_save_msgs(d.s, ms_conv_find(d.s, cid(1)))); }},
        {"a flush once the answers are old",
         [](StoreDir &d) {
             ms_conv_find(d.s, cid(1))->jnl_unsynced_ms -= MS_MARKS_EVERY_MS;
             ASSERT_EQ(0, ms_flush(d.s));
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        StoreDir d;
        ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
        send_own(d, 1, 2);
        ms_conv *c = ms_conv_find(d.s, cid(1));
        EXPECT_EQ(0, c->jnl_unsynced);
        const std::string before = read_file(journal_of(d, 1));
        accept_own(d, 1, 2);
        EXPECT_GT(read_file(journal_of(d, 1)).size(), before.size()) << "the answers are written at once";
        EXPECT_EQ(1, c->jnl_unsynced);
        ASSERT_EQ(0, ms_flush(d.s));
        EXPECT_EQ(1, c->jnl_unsynced) << "a flush within the time limit leaves them to the next sync";
        k.sync(d);
        EXPECT_EQ(0, c->jnl_unsynced);
        d.reopen();
        ASSERT_TRUE(d.s);
        EXPECT_EQ(std::vector<int>(2, MS_STATE_ACCEPTED), states(d.s, 2));
    }
    /* a file's answer: synced with its own append */
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    send_own(d, 1, 1, CONTENT_FILE);
    accept_own(d, 1, 1);
    EXPECT_EQ(0, ms_conv_find(d.s, cid(1))->jnl_unsynced);
}

/* A crash loses what the answers' appends left unsynced, cut at any byte:
 * every text reads back, the answers that survive are the earlier ones
 * (never a later without those before it), the others leave their texts
 * "sent" (which the next start turns "not confirmed", to be sent again),
 * and the next append goes after what was read. */
TEST(MsgJournal, AnUnsyncedTailOfAnswersLostAtAnyByteKeepsEveryTextAndTheOrder) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    send_own(d, 1, 3);
    const std::string synced = read_file(journal_of(d, 1));
    accept_own(d, 1, 3);
    ASSERT_EQ(1, ms_conv_find(d.s, cid(1))->jnl_unsynced);
    const std::string whole = read_file(journal_of(d, 1));
    ms_close(d.s);
    d.s = NULL;
    ASSERT_EQ(0, whole.compare(0, synced.size(), synced));
    for (size_t cut = synced.size(); cut <= whole.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ASSERT_TRUE(write_file(journal_of(d, 1), whole.substr(0, cut)));
        d.s = ms_open(d.path.c_str(), d.keys);
        ASSERT_TRUE(d.s);
        ASSERT_EQ(expected(1, 3), sorted_window(d.s));
        const std::vector<int> got = states(d.s, 3);
        size_t accepted = 0;
        while (accepted < got.size() && got[accepted] == MS_STATE_ACCEPTED)
            accepted++;
        for (size_t i = accepted; i < got.size(); i++)
            EXPECT_EQ(MS_STATE_SENT, got[i]) << "text " << i + 1;
        if (cut == whole.size()) {
            EXPECT_EQ(3u, accepted);
        }
        EXPECT_EQ((int)(3 - accepted), ms_msg_unconfirm_sent(d.s));
        ms_close(d.s);
        d.s = NULL;
    }
    /* cut inside the second answer (six records of one size, an answer and
     * a server time per text): the next append replaces the torn tail */
    const size_t record = (whole.size() - synced.size()) / 6;
    ASSERT_TRUE(write_file(journal_of(d, 1), whole.substr(0, synced.size() + 2 * record + record / 2)));
    d.s = ms_open(d.path.c_str(), d.keys);
    ASSERT_TRUE(d.s);
    send_own(d, 4, 4);
    accept_own(d, 3, 4);
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(expected(1, 4), sorted_window(d.s));
    const std::vector<int> want = {MS_STATE_ACCEPTED, MS_STATE_SENT /* its answer was lost */, MS_STATE_ACCEPTED,
                                   MS_STATE_ACCEPTED};
    EXPECT_EQ(want, states(d.s, 4));
}
