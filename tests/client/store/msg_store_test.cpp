/*
 * Opens, closes and reopens message stores in temporary directories, and checks what each open
 * accepts, refuses, restores, cleans up or sets aside. Apart from the first test, which makes its
 * own directory, the tests hold their store in a StoreDir and work through d.s, which they close
 * and open again to force a read from disk. The on-disk state is often altered while the store is
 * closed, by stray files, a directory in place of a file, or a killed child process. Closing comes
 * first because the store is locked while open and because a close can still write.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "msg_store.h"
#include "msgstore_support.h"
#include "store_internal.h"

using msgtest::cid;
using msgtest::id;
using msgtest::keys_with_seed;
using msgtest::StoreDir;
using msgtest::view;
using testsupport::file_exists;
using testsupport::read_file;

TEST(MsgStoreOpen, EmptyDirectoryAndPathLimits) {
    testsupport::TempDir tmp;
    device_keys *dk = keys_with_seed(1);
    ASSERT_TRUE(dk);
    std::string dir = tmp.path() + "/store";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    ms_store *s = ms_open(dir.c_str(), dk);
    ASSERT_TRUE(s);
    EXPECT_EQ(0u, ms_conv_count(s));
    EXPECT_EQ(0u, ms_profile_version(s));
    EXPECT_EQ(0u, s->ident_count);
    EXPECT_EQ((uint64_t)MS_MSG_LIMIT_DEFAULT, s->msg_limit);
    ms_close(s);

    /* 511 characters open, 512 do not; the parent must exist. */
    std::string parent = tmp.path() + "/" + std::string(200, 'p');
    // mkdir creates one level at a time, so the long parent is built in two steps. Splitting it
    // also keeps each name at 200 characters, below the usual 255 limit for a single name.
    ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
    parent += "/" + std::string(200, 'q');
    ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
    // Fills the path up to 511 characters. With a temporary path of 20 characters the parent has
    // 20 + 201 + 201 = 422, leaving 88 for the last name. The subtraction is unsigned, so a
    // temporary path over 108 characters would wrap it.
    std::string p511 = parent + "/" + std::string(511 - parent.size() - 1, 'r');
    ASSERT_EQ(511u, p511.size());
    // The last directory was not created above, so this open also has to cope with a missing
    // directory whose parent exists.
    s = ms_open(p511.c_str(), dk);
    EXPECT_TRUE(s);
    ms_close(s);
    int why = 0;
    // One character more gives MS_OPEN_BAD_ARGUMENT, while a missing parent gives
    // MS_OPEN_NO_DIRECTORY; callers can tell the two apart by the reason.
    EXPECT_EQ(NULL, ms_open_ex((p511 + "s").c_str(), dk, &why));
    EXPECT_EQ(MS_OPEN_BAD_ARGUMENT, why);
    EXPECT_EQ(NULL, ms_open_ex((tmp.path() + "/no/such").c_str(), dk, &why));
    EXPECT_EQ(MS_OPEN_NO_DIRECTORY, why);
    EXPECT_EQ(NULL, ms_open(NULL, dk));
    EXPECT_EQ(NULL, ms_open(dir.c_str(), NULL));
    ms_close(NULL);
    devkeys_free(dk);
}

TEST(MsgStoreOpen, SecondOpenRefusedWhileHeld) {
    StoreDir d;
    ASSERT_TRUE(d.s);
    int why = 0;
    // Both handles belong to this process, so the lock has to work between two opens of one
    // process and not just between processes.
    EXPECT_EQ(NULL, ms_open_ex(d.path.c_str(), d.keys, &why));
    EXPECT_EQ(MS_OPEN_IN_USE, why);
    EXPECT_STREQ("the message store is open in another client", ms_open_reason_text(why));
    ms_close(d.s);
    d.s = ms_open(d.path.c_str(), d.keys);
    EXPECT_TRUE(d.s);
}

TEST(MsgStoreOpen, AnotherIdentityLeavesTheStoreAlone) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_set_key(d.s, id(1), id(9)));
    ms_msg_view v = view(1, 2, 1, 10);
    ASSERT_EQ(1, ms_add_message(d.s, &v));
    ms_close(d.s);
    // Cleared after the close so that a failing ASSERT, which returns at once, does not leave the
    // fixture with a closed handle.
    d.s = NULL;
    std::string convs = read_file(d.file("convs.dat")), msgs = read_file(d.msgs_file(1));
    device_keys *other = keys_with_seed(2);
    int why = 0;
    EXPECT_EQ(NULL, ms_open_ex(d.path.c_str(), other, &why));
    EXPECT_EQ(MS_OPEN_FOREIGN, why);
    devkeys_free(other);
    EXPECT_EQ(convs, read_file(d.file("convs.dat")));
    EXPECT_EQ(msgs, read_file(d.msgs_file(1)));
    // Succeeds only if the refused open above let go of the store; a lock left behind would give
    // MS_OPEN_IN_USE here.
    d.s = ms_open(d.path.c_str(), d.keys);
    ASSERT_TRUE(d.s);
    EXPECT_EQ(1u, ms_conv_msg_count(d.s, id(1)));
    /* Another device of the same account derives the same key. */
    ms_close(d.s);
    device_keys *twin = keys_with_seed(1);
    // The seed is the same and just dh_priv differs, so the store key must not depend on dh_priv.
    memset(twin->dh_priv, 5, 32);
    d.s = ms_open(d.path.c_str(), twin);
    EXPECT_EQ(1u, ms_conv_count(d.s));
    devkeys_free(twin);
}

TEST(MsgStoreOpen, EveryFieldSurvivesReopen) {
    StoreDir d;
    ms_store *s = d.s;
    uint8_t keys[3][32];
    for (int i = 0; i < 3; i++)
        memset(keys[i], 0x30 + i, 32);
    ASSERT_EQ(0, ms_conv_set_key(s, id(1), keys[0]));
    // The second key goes in front of the first: after the reopen keys[1] is expected at index 0
    // and keys[0] at index 1.
    ASSERT_EQ(0, ms_conv_set_key(s, id(1), keys[1]));
    ASSERT_EQ(0, ms_conv_set_name(s, id(1), "local"));
    ASSERT_EQ(0, ms_conv_set_title(s, id(1), "shared"));
    ASSERT_EQ(0, ms_conv_set_identity(s, id(1), id(7), keys[2]));
    ASSERT_EQ(0, ms_conv_set_verified(s, id(1), 1));
    ASSERT_EQ(0, ms_conv_set_seen_upto(s, id(1), 77));
    ASSERT_EQ(0, ms_conv_set_kind(s, id(1), CONV_CHANNEL));
    ASSERT_EQ(0, ms_conv_set_peer_profile(s, id(1), "Peer", "about peer"));
    // The first number handed out is 1 (1 + 6 = 7). A whole lease of numbers is recorded on disk
    // at once, so after the reopen the next one is 1 + MS_SEQ_LEASE: numbers may be skipped, but
    // not repeated.
    ASSERT_EQ(7u, ms_conv_next_seq(s, id(1)) + 6);
    ms_conv_note_received(s, id(1), 500);
    ASSERT_EQ(0, ms_set_profile(s, "Me", "my about"));
    ASSERT_EQ(0, ms_profile_bump_version(s, 12));
    ASSERT_EQ(MS_IDENT_STORED, ms_ident_remember(s, id(7), keys[2]));

    ms_msg_view v = view(1, 7, 3, 40, 1, "hello");
    // The device, the edited flag and the state get values of their own, so that a field dropped
    // on the way to disk shows up after the reopen.
    memset(v.sender_device, 0x44, 32);
    v.edited = 1;
    v.state = 2;
    ASSERT_EQ(1, ms_add_message(s, &v));
    ASSERT_EQ(0, ms_msg_react(s, id(1), v.sender.b, v.sender_device, 3, id(8), "heart", 1));
    d.reopen();
    s = d.s;
    ASSERT_TRUE(s);

    uint8_t got[8][32], peer[16], peer_key[32];
    ASSERT_EQ(2u, ms_conv_keys(s, id(1), got, 8));
    EXPECT_EQ(0, memcmp(got[0], keys[1], 32));
    EXPECT_EQ(0, memcmp(got[1], keys[0], 32));
    char text[200];
    ASSERT_EQ(0, ms_conv_name(s, id(1), text, sizeof(text)));
    EXPECT_STREQ("local", text);
    EXPECT_EQ(1, ms_conv_title(s, id(1), text, sizeof(text)));
    EXPECT_STREQ("shared", text);
    EXPECT_EQ(1, ms_conv_identity(s, id(1), peer, peer_key));
    EXPECT_EQ(0, memcmp(peer, id(7), 16));
    EXPECT_EQ(1, ms_conv_is_verified(s, id(1)));
    EXPECT_EQ(77u, ms_conv_seen_upto(s, id(1)));
    EXPECT_EQ(CONV_CHANNEL, ms_conv_kind(s, id(1)));
    char about[200];
    EXPECT_EQ(1, ms_conv_peer_profile(s, id(1), text, sizeof(text), about, sizeof(about)));
    EXPECT_STREQ("Peer", text);
    EXPECT_STREQ("about peer", about);
    EXPECT_EQ(1u + MS_SEQ_LEASE, ms_conv_next_seq(s, id(1))); /* after the whole lease on disk */
    EXPECT_EQ(500u, ms_conv_sync_mark(s, id(1)));             /* written by close */
    EXPECT_EQ(0, ms_profile(s, text, sizeof(text), about, sizeof(about)));
    EXPECT_STREQ("Me", text);
    EXPECT_STREQ("my about", about);
    EXPECT_EQ(12u, ms_profile_version(s));
    // The same user and key gave MS_IDENT_STORED before the reopen; MS_IDENT_KNOWN now shows that
    // the pin came back from disk.
    EXPECT_EQ(MS_IDENT_KNOWN, ms_ident_remember(s, id(7), keys[2]));

    ms_msg_view m;
    ASSERT_EQ(0, ms_msg_at(s, id(1), 0, &m));
    EXPECT_EQ(0, memcmp(m.conv_id.b, id(1), 16));
    EXPECT_EQ(0, memcmp(m.sender.b, id(7), 16));
    EXPECT_EQ(0, memcmp(m.sender_device, v.sender_device, 32));
    EXPECT_EQ(3u, m.msg_id);
    EXPECT_EQ(v.sender_time, m.sender_time);
    EXPECT_EQ(40u, m.order_time);
    EXPECT_EQ(1, m.type);
    EXPECT_EQ(1, m.edited);
    EXPECT_EQ(2, m.state);
    EXPECT_STREQ("hello", m.text);
    EXPECT_EQ(5u, m.text_len);
    ms_reaction_count rc[2];
    ASSERT_EQ(1u, ms_msg_reactions(s, id(1), v.sender.b, v.sender_device, 3, id(8), rc, 2));
    EXPECT_STREQ("heart", rc[0].name);
    // Counts as own because the reactions are asked for on behalf of id(8), the user who reacted.
    EXPECT_EQ(1u, rc[0].own);
}

TEST(MsgStoreOpen, CloseWritesPendingMarksOnce) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    std::string before = read_file(d.file("convs.dat"));
    ms_conv_note_received(d.s, id(1), 900);
    // A received mark changes memory and sets dirty, without touching the file; the close inside
    // reopen writes it out.
    EXPECT_EQ(1, d.s->dirty);
    EXPECT_EQ(before, read_file(d.file("convs.dat"))); /* not yet */
    d.reopen();
    EXPECT_NE(before, read_file(d.file("convs.dat")));
    EXPECT_EQ(900u, ms_conv_sync_mark(d.s, id(1)));
    EXPECT_EQ(0, d.s->dirty);
}

TEST(MsgStoreOpen, LeftoversOfDeletedConversationsGo) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ms_msg_view v = view(1, 2, 1, 10);
    ASSERT_EQ(1, ms_add_message(d.s, &v));
    const std::string journal1 = d.file("j_" + StoreDir::hexpairs(1) + ".dat");
    const std::string journal3 = d.file("j_" + StoreDir::hexpairs(3) + ".dat");
    std::string msgs = read_file(journal1); /* a new message is a journal record */
    ms_close(d.s);
    d.s = NULL;
    // Conversation 3 is not in the list, which makes its message, archive and journal files
    // leftovers. Their bytes are simply a copy of conversation 1's journal.
    ASSERT_TRUE(testsupport::write_file(d.msgs_file(3), msgs));
    ASSERT_TRUE(testsupport::write_file(d.archive_file(3), msgs));
    ASSERT_TRUE(testsupport::write_file(journal3, msgs));
    ASSERT_TRUE(testsupport::write_file(d.file("notes.txt"), "keep"));
    d.s = ms_open(d.path.c_str(), d.keys);
    ASSERT_TRUE(d.s);
    EXPECT_FALSE(file_exists(d.msgs_file(3)));
    EXPECT_FALSE(file_exists(d.archive_file(3)));
    EXPECT_FALSE(file_exists(journal3));
    EXPECT_TRUE(file_exists(journal1));
    EXPECT_TRUE(file_exists(d.file("notes.txt")));

    /* Not after a conversations file that was read only partly. */
    ms_close(d.s);
    d.s = NULL;
    ASSERT_TRUE(testsupport::write_file(d.msgs_file(3), msgs));
    // A set-aside convs.dat means the list may lack conversations that did exist. A file without a
    // list entry could then hold the last copy of their messages, so the cleanup has to hold back.
    ASSERT_TRUE(testsupport::write_file(d.file("convs.dat.bad-1"), "x"));
    d.s = ms_open(d.path.c_str(), d.keys);
    ASSERT_TRUE(d.s);
    EXPECT_TRUE(file_exists(d.msgs_file(3)));
}

TEST(MsgStoreOpen, UnreadableMessageFileIsKeptAside) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ms_close(d.s);
    d.s = NULL;
    ASSERT_EQ(0, mkdir(d.msgs_file(1).c_str(), 0700)); /* exists, cannot be read */
    d.s = ms_open(d.path.c_str(), d.keys);
    ASSERT_TRUE(d.s);
    /* in its place a file with the notice of the loss */
    EXPECT_EQ(std::vector<std::string>{"1:Some messages could not be read"}, msgtest::window(d.s, 1));
    EXPECT_TRUE(std::filesystem::is_regular_file(d.msgs_file(1)));
    bool kept = false;
    // The end of the set-aside name is not fixed, so the name is matched by its prefix.
    for (const auto &e : std::filesystem::directory_iterator(d.path))
        kept |= e.path().filename().string().rfind("m_" + StoreDir::hexpairs(1) + ".dat.unreadable-", 0) == 0;
    EXPECT_TRUE(kept);
    // The notice already has message id 1, and so does this message from user 2; the add must
    // still count it as new.
    ms_msg_view v = view(1, 2, 1, 10);
    EXPECT_EQ(1, ms_add_message(d.s, &v));
}

/* The open reads the message files on several threads: every conversation
 * gets its own file and journal back whole, in order, and a file that does
 * not read among them is still kept aside and marked, the others untouched. */
TEST(MsgStoreOpen, ManyConversationsEachReadTheirOwnWindow) {
    StoreDir d;
    const uint8_t convs = 40, damaged = 17;
    for (uint8_t c = 1; c <= convs; c++) {
        // Gives 3 to 7 messages per conversation. The save after the second puts two in the
        // message file and leaves one to five for the journal. Conversation 17 has 3 + 17 % 5 = 5.
        ASSERT_EQ(0, ms_conv_add(d.s, id(c)));
        /* a few in the message file, the rest in its journal */
        for (uint64_t m = 1; m <= 3u + c % 5; m++) {
            ms_msg_view v = view(c, 2, m, 100 + m, 1, "c" + std::to_string(c) + " m" + std::to_string(m));
            ASSERT_EQ(1, ms_add_message(d.s, &v));
            if (m == 2) {
                ASSERT_EQ(0, ms_save_msgs(d.s, ms_conv_find(d.s, cid(c))));
            }
        }
    }
    ms_close(d.s);
    d.s = NULL;
    ASSERT_EQ(0, unlink(d.msgs_file(damaged).c_str()));
    ASSERT_EQ(0, mkdir(d.msgs_file(damaged).c_str(), 0700)); /* exists, cannot be read */
    d.s = ms_open(d.path.c_str(), d.keys);
    ASSERT_TRUE(d.s);
    for (uint8_t c = 1; c <= convs; c++) {
        SCOPED_TRACE((int)c);
        std::vector<std::string> want;
        for (uint64_t m = 1; m <= 3u + c % 5; m++)
            want.push_back(std::to_string(m) + ":c" + std::to_string(c) + " m" + std::to_string(m));
        if (c == damaged) {
            // Losing the message file costs the whole window: the notice for conversation 17
            // counts all 5 messages, including the 3 whose journal was left alone.
            EXPECT_EQ(MS_LOST_WINDOW, ms_conv_lost(d.s, cid(c)) & MS_LOST_WINDOW);
            /* as many as the summary of the last close counted */
            EXPECT_EQ(std::vector<std::string>{"1:" + std::to_string(want.size()) + " messages could not be read"},
                      msgtest::window(d.s, c));
        } else {
            EXPECT_EQ(0, ms_conv_lost(d.s, cid(c)));
            EXPECT_EQ(want, msgtest::window(d.s, c));
        }
    }
    ms_msg_view v = view(damaged, 2, 50, 500);
    EXPECT_EQ(1, ms_add_message(d.s, &v));
}

namespace {
int g_pause_fd = -1;
// Runs in the child as the delete hook. The byte tells the parent that the point between the steps
// is reached; then the child blocks, in a loop because pause returns after a handled signal.
void pause_between_steps() {
    char c = 'x';
    if (write(g_pause_fd, &c, 1) != 1) _exit(3);
    for (;;)
        pause(); /* killed here */
}
}  // namespace

/* A child deletes a conversation and is killed after "convs.dat" was
 * written and before the files were removed. */
TEST(MsgStoreOpen, KilledBetweenTheStepsOfADeleteReopensConsistent) {
    StoreDir d;
    for (uint8_t c = 1; c <= 3; c++) {
        ASSERT_EQ(0, ms_conv_set_key(d.s, id(c), id(0x40 + c)));
        ms_msg_view v = view(c, 2, 1, 10);
        ASSERT_EQ(1, ms_add_message(d.s, &v));
        archive_entry e;
        memset(&e, 0, sizeof(e));
        e.msg_id = 99;
        ASSERT_EQ(0, ms_archive_append(d.s, id(c), NULL, NULL, &e, 1));
    }
    // Closed before the fork so that the child can take the store's lock itself.
    ms_close(d.s);
    d.s = NULL;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        g_pause_fd = fds[1];
        // Set after the fork, so the hook exists in the child's memory only and the parent's later
        // calls run without it.
        ms_conv_delete_pause = pause_between_steps;
        ms_store *s = ms_open(d.path.c_str(), d.keys);
        if (!s) _exit(2);
        ms_conv_delete(s, id(2));
        _exit(4); /* never reached */
    }
    // With the parent's copy of the write end closed, a child that exits early makes the read
    // return 0 and fail the test instead of blocking it.
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(1, read(fds[0], &c, 1));
    close(fds[0]);
    /* new messages are journal records beside the message file */
    const std::string journal2 = d.file("j_" + StoreDir::hexpairs(2) + ".dat");
    ASSERT_TRUE(file_exists(journal2)); /* the child stopped between the steps */
    ASSERT_EQ(0, kill(pid, SIGKILL));
    int status = 0;
    // Waiting until the child is gone ensures its lock is released before the store is opened
    // again.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));

    d.s = ms_open(d.path.c_str(), d.keys); /* the child's lock went with it */
    ASSERT_TRUE(d.s);
    // The list was already written without conversation 2, so this open finishes the delete by
    // removing its files as leftovers.
    EXPECT_EQ(2u, ms_conv_count(d.s));
    EXPECT_EQ(NULL, ms_conv_find(d.s, cid(2)));
    EXPECT_FALSE(file_exists(d.msgs_file(2)));
    EXPECT_FALSE(file_exists(journal2));
    EXPECT_FALSE(file_exists(d.archive_file(2)));
    for (uint8_t k : {1, 3}) {
        EXPECT_EQ(1u, ms_conv_msg_count(d.s, id(k)));
        EXPECT_EQ(1u, ms_archive_foreach(d.s, id(k), NULL, NULL));
    }
}
