/* A conversation whose messages are read from its files only when first
 * needed answers every read and takes every change as one read at open:
 * each store path reaches the messages through ms_conv_msgs_ensure. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "device_link.h"
#include "msg_conv.h"
#include "msg_members.h"
#include "msg_ops.h"
#include "msg_prefs.h"
#include "msg_scan.h"
#include "msg_store.h"
#include "msgstore_support.h"
#include "store_batch.h"
#include "store_internal.h"

using msgtest::cid;
using msgtest::id;
using msgtest::StoreDir;
using msgtest::uid;
using msgtest::view;

namespace {

const uint8_t OWN = 7, PEER = 2, CONV = 1;
const user_id peer_user = uid(PEER); /* the one member besides own */

const uint8_t *dev(uint8_t v) {
    static uint8_t d[256][32];
    memset(d[v], v, 32);
    return d[v];
}

/* Conversation 1 with the peer: six messages (own ones sent, not yet
 * confirmed, one not yet placed), a reaction, an edit, a read position in
 * the middle, the peer's seen mark; and conversation 3 with one text, so
 * that walks over every conversation meet a window read late too. */
struct History : StoreDir {
    History() {
        EXPECT_EQ(0, ms_conv_add(s, id(CONV)));
        const uint8_t role = 0;
        EXPECT_LE(0, ms_conv_set_members(s, id(CONV), id(PEER), dev(0x31), dev(0x32), &role, 1));
        for (uint64_t i = 1; i <= 6; i++) {
            const bool own = i % 2 == 0;
            ms_msg_view v = view(CONV, own ? OWN : PEER, i, i == 6 ? 0 : 10 * i, 1, "text " + std::to_string(i));
            memcpy(v.sender_device, dev(own ? 0x70 : 0x20), 32);
            v.state = own ? (i == 2 ? MS_STATE_UNCONFIRMED : 1) : 0;
            EXPECT_EQ(1, ms_add_message(s, &v));
        }
        EXPECT_EQ(0, ms_msg_react(s, id(CONV), id(PEER), dev(0x20), 3, id(OWN), "heart", 1));
        EXPECT_EQ(1, ms_msg_edit(s, id(CONV), id(PEER), dev(0x20), 5, "five again", 10));
        EXPECT_EQ(1, ms_conv_set_read_upto(s, id(CONV), 30));
        EXPECT_EQ(1, ms_conv_note_seen(s, cid(CONV), &peer_user, uid(OWN), 20));
        EXPECT_EQ(0, ms_conv_add(s, id(3)));
        ms_msg_view v = view(3, OWN, 1, 0, 1, "elsewhere");
        v.state = MS_STATE_UNCONFIRMED;
        EXPECT_EQ(1, ms_add_message(s, &v));
        EXPECT_EQ(0, ms_flush_all(s));
    }
    /* Lets go of every conversation's messages; true when all went. */
    bool drop_all() {
        bool all = true;
        for (uint32_t i = 0; i < s->conv_count; i++)
            all = ms_conv_msgs_drop(s, &s->convs[i]) == 1 && all;
        return all;
    }
};

int has_five(void *, uint8_t, const char *text, size_t len) {
    return std::string(text, len).find("five") != std::string::npos ? 1 : 0;
}

int collect(void *user, const ms_msg_peek *m) {
    *(std::string *)user += std::to_string(m->msg_id) + std::string(m->text ? m->text : "", m->text_len) + ";";
    return 0;
}

std::string of_view(const ms_msg_view &v) {
    return std::to_string(v.msg_id) + "/" + std::to_string(v.order_time) + "/" + std::to_string(v.state) + "/" +
           std::to_string(v.edited) + "/" + std::string(v.text, v.text_len);
}

/* Every read of conversation 1's messages, one answer each. */
const std::vector<std::pair<const char *, std::function<std::string(ms_store *)>>> &reads() {
    static const std::vector<std::pair<const char *, std::function<std::string(ms_store *)>>> table = {
        {"count", [](ms_store *s) { return std::to_string(ms_conv_msg_count(s, id(CONV))); }},
        {"at",
         [](ms_store *s) {
             static ms_msg_view v;
             std::string r;
             for (uint32_t i = 0; ms_msg_at(s, id(CONV), i, &v) == 0; i++)
                 r += of_view(v) + ";";
             return r;
         }},
        {"before",
         [](ms_store *s) {
             static ms_msg_view v;
             return ms_msg_before(s, cid(CONV), 40, &v) == 0 ? of_view(v) : "none";
         }},
        {"find exact",
         [](ms_store *s) {
             static ms_msg_view v;
             return ms_msg_find_exact(s, cid(CONV), uid(PEER), dev(0x20), 5, &v) == 0 ? of_view(v) : "none";
         }},
        {"reactions",
         [](ms_store *s) {
             ms_reaction_count rc[2];
             size_t n = ms_msg_reactions(s, id(CONV), id(PEER), dev(0x20), 3, id(OWN), rc, 2);
             return std::to_string(n) + (n ? rc[0].name + std::to_string(rc[0].own) : "");
         }},
        {"unread",
         [](ms_store *s) {
             uint64_t newest = 0;
             uint32_t n = ms_conv_unread_count(s, id(CONV), id(OWN), &newest);
             const user_id own = uid(OWN);
             return std::to_string(n) + "/" + std::to_string(newest) + "/" +
                    std::to_string(ms_conv_unread_find(s, cid(CONV), &own, has_five, NULL));
         }},
        {"marks",
         [](ms_store *s) {
             return std::to_string(ms_conv_newest_seq(s, cid(CONV))) + "/" +
                    std::to_string(ms_conv_newest_other_seq(s, cid(CONV), uid(OWN))) + "/" +
                    std::to_string(ms_conv_oldest_time(s, id(CONV))) + "/" +
                    std::to_string(ms_window_newest_time(s, cid(CONV))) + "/" +
                    std::to_string(ms_conv_seen_upto(s, id(CONV)));
         }},
        {"walk",
         [](ms_store *s) {
             ms_walk_mark mark;
             memset(&mark, 0, sizeof(mark));
             std::string r;
             ms_msg_peek p;
             int found = ms_window_find(s, cid(CONV), uid(PEER), key32::from(dev(0x20)), 3, &p);
             return std::to_string(ms_window_walk(s, cid(CONV), &mark, collect, &r)) + r + std::to_string(found);
         }},
        {"unconfirmed",
         [](ms_store *s) {
             ms_msg_ref refs[4];
             size_t n = ms_msg_unconfirmed_texts(s, uid(OWN), refs, 4);
             std::string r = std::to_string(n);
             for (size_t i = 0; i < n && i < 4; i++)
                 r += "/" + std::to_string(refs[i].conv.b[0]) + ":" + std::to_string(refs[i].msg_id);
             return r;
         }},
        {"export",
         [](ms_store *s) {
             size_t len = 0;
             uint8_t *snap = ms_export(s, 1, &len);
             std::string r(snap ? (const char *)snap : "", snap ? len : 0);
             free(snap);
             return r;
         }},
    };
    return table;
}

std::string all_reads(ms_store *s) {
    std::string r;
    for (const auto &read : reads())
        r += std::string(read.first) + "=" + read.second(s) + "\n";
    return r;
}

}  // namespace

TEST(MsgLateLoad, EveryReadAnswersAsAtOpen) {
    History h;
    const std::string at_open = all_reads(h.s);
    for (const auto &read : reads()) {
        SCOPED_TRACE(read.first);
        History late;
        ASSERT_TRUE(late.drop_all());
        EXPECT_EQ(0u, late.s->convs[0].msg_count); /* nothing in memory until asked */
        EXPECT_EQ(read.second(h.s), read.second(late.s));
    }
    /* Read late once, everything answers as before, and again after a reopen. */
    ASSERT_TRUE(h.drop_all());
    EXPECT_EQ(at_open, all_reads(h.s));
    h.reopen();
    EXPECT_EQ(at_open, all_reads(h.s));
}

TEST(MsgLateLoad, EveryChangeLandsAsAtOpen) {
    /* Each change on a store with its messages in memory and on one whose
     * messages were let go: the same answers after, and after a reopen. */
    const std::vector<std::pair<const char *, std::function<void(ms_store *)>>> changes = {
        {"add",
         [](ms_store *s) {
             ms_msg_view v = view(CONV, PEER, 9, 90, 1, "late news");
             memcpy(v.sender_device, dev(0x20), 32);
             EXPECT_EQ(1, ms_add_message(s, &v));
         }},
        {"place own", [](ms_store *s) { EXPECT_EQ(1, ms_msg_learn_order_time(s, cid(CONV), uid(OWN), 6, 65)); }},
        {"state", [](ms_store *s) { EXPECT_EQ(1, ms_msg_set_state(s, id(CONV), id(OWN), 4, 2)); }},
        {"react",
         [](ms_store *s) { EXPECT_EQ(0, ms_msg_react(s, id(CONV), id(PEER), dev(0x20), 1, id(OWN), "ok", 1)); }},
        {"edit", [](ms_store *s) { EXPECT_EQ(1, ms_msg_edit(s, id(CONV), id(PEER), dev(0x20), 1, "one", 3)); }},
        {"delete", [](ms_store *s) { EXPECT_EQ(1, ms_msg_delete(s, id(CONV), id(PEER), NULL, 3)); }},
        {"seen", [](ms_store *s) { EXPECT_EQ(1, ms_conv_note_seen(s, cid(CONV), &peer_user, uid(OWN), 50)); }},
        {"unconfirm", [](ms_store *s) { EXPECT_LE(1, ms_msg_unconfirm_sent(s)); }},
        {"limit", [](ms_store *s) { EXPECT_EQ(1u, ms_set_history_limit(s, 2)); }},
        {"clear", [](ms_store *s) { EXPECT_EQ(0, ms_conv_clear_history(s, id(CONV))); }},
    };
    for (const auto &change : changes) {
        SCOPED_TRACE(change.first);
        History early, late;
        ASSERT_TRUE(late.drop_all());
        change.second(early.s);
        change.second(late.s);
        EXPECT_EQ(all_reads(early.s), all_reads(late.s));
        early.reopen();
        late.reopen();
        EXPECT_EQ(all_reads(early.s), all_reads(late.s));
    }
}

TEST(MsgLateLoad, KeptWhileItsFilesLagBehind) {
    History h;
    ms_conv *c = ms_conv_find(h.s, cid(CONV));
    ASSERT_EQ(0, ms_batch_begin(h.s));
    ms_msg_view v = view(CONV, PEER, 9, 90);
    ASSERT_EQ(1, ms_add_message(h.s, &v));
    EXPECT_EQ(0, ms_conv_msgs_drop(h.s, c)); /* the batch holds its record */
    ASSERT_EQ(0, ms_batch_end(h.s));
    EXPECT_EQ(1, ms_conv_msgs_drop(h.s, c));
    EXPECT_EQ(0, ms_conv_msgs_drop(h.s, c)); /* already let go */
    EXPECT_EQ(7u, ms_conv_msg_count(h.s, id(CONV)));
}

namespace {

std::string slurp(const std::string &path) {
    std::string r;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            r.append(buf, n);
        fclose(f);
    }
    return r;
}

void spill(const std::string &path, const std::string &bytes, const char *mode = "wb") {
    FILE *f = fopen(path.c_str(), mode);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
    fclose(f);
}

const uint8_t QUIET = 4; /* a conversation with nothing of own to send again */

/* What the home list asks of every conversation's window: its count, its
 * newest message, the unread count and the mention of the own name. */
std::string home_rows(ms_store *s) {
    std::string r;
    const user_id own = uid(OWN);
    for (uint8_t conv : {CONV, (uint8_t)3, QUIET}) {
        const uint32_t n = ms_conv_msg_count(s, id(conv));
        ms_msg_view v;
        const std::string last = n && ms_msg_at(s, id(conv), n - 1, &v) == 0 ? of_view(v) : "none";
        uint64_t newest = 0;
        const uint32_t unread = ms_conv_unread_count(s, id(conv), id(OWN), &newest);
        r += std::to_string(conv) + ": " + std::to_string(n) + " " + last + " unread " + std::to_string(unread) + "/" +
             std::to_string(newest) + " mention " + std::to_string(ms_conv_unread_mentions(s, cid(conv), &own, "Own")) +
             "\n";
    }
    return r;
}

/* What else a start asks of them: the seen marks, the texts to send again, a mention of
 * another name (and then of the own one again, the name the next summary
 * is taken for). */
std::string start_reads(ms_store *s) {
    const user_id own = uid(OWN);
    /* the member list and seen marks the server sends at sign-in */
    std::string r = std::to_string(ms_conv_seen_refresh(s, cid(CONV), own)) +
                    std::to_string(ms_conv_note_seen(s, cid(CONV), &peer_user, own, 200)) + "/" +
                    std::to_string(ms_conv_seen_upto(s, id(CONV))) + " ";
    r += std::to_string(ms_msg_unconfirmed_texts(s, uid(OWN), NULL, 0));
    r += " " + std::to_string(ms_conv_unread_mentions(s, cid(CONV), &own, "nobody"));
    return r + std::to_string(ms_conv_unread_mentions(s, cid(CONV), &own, "Own"));
}

uint8_t msgs_state(ms_store *s, uint8_t conv) { return ms_conv_find(s, cid(conv))->msgs_state; }

/* The fixture with an unread mention of the own name, and a third
 * conversation with the peer's text only; its close has taken the summary
 * with the mentions of "Own". */
struct Mentioned : History {
    Mentioned() {
        ms_msg_view v = view(CONV, PEER, 7, 70, 1, "ask @own about it");
        memcpy(v.sender_device, dev(0x20), 32);
        EXPECT_EQ(1, ms_add_message(s, &v));
        EXPECT_EQ(0, ms_conv_add(s, id(QUIET)));
        v = view(QUIET, PEER, 1, 5, 1, "quiet here");
        EXPECT_EQ(1, ms_add_message(s, &v));
        (void)home_rows(s);
        reopen();
    }
};

}  // namespace

TEST(MsgLateLoad, HomeListReadsNoWindowAndAnswersAsTheWindows) {
    /* How the summary stands at the open: as the close wrote it, missing
     * (a store written before there was one), damaged, cut short, or left
     * from before the last run's changes; which windows the home list's
     * reads may then leave on disk. Each answer is the one of the same
     * files read whole. */
    struct Case {
        const char *name;
        std::function<void(Mentioned &, std::string &)> open; /* with the store open */
        std::function<void(Mentioned &, const std::string &)> closed;
        bool conv_unread, other_unread;
    };
    const auto none = [](Mentioned &, const std::string &) {};
    const std::vector<Case> cases = {
        {"as written", [](Mentioned &, std::string &) {}, none, true, true},
        {"missing", [](Mentioned &, std::string &) {},
         [](Mentioned &m, const std::string &) { EXPECT_EQ(0, unlink(m.file("heads.dat").c_str())); }, false, false},
        {"damaged", [](Mentioned &, std::string &) {},
         [](Mentioned &m, const std::string &) {
             std::string b = slurp(m.file("heads.dat"));
             ASSERT_GT(b.size(), 40u);
             b[b.size() / 2] ^= 0x20;
             spill(m.file("heads.dat"), b);
         },
         false, false},
        {"cut short", [](Mentioned &, std::string &) {},
         [](Mentioned &m, const std::string &) {
             const std::string b = slurp(m.file("heads.dat"));
             spill(m.file("heads.dat"), b.substr(0, b.size() - 5));
         },
         false, false},
        {"stale",
         [](Mentioned &m, std::string &old) {
             /* the summary of the run before a new message and a new read mark */
             old = slurp(m.file("heads.dat"));
             ms_msg_view v = view(CONV, PEER, 8, 80, 1, "and @own again");
             memcpy(v.sender_device, dev(0x20), 32);
             EXPECT_EQ(1, ms_add_message(m.s, &v));
             EXPECT_EQ(1, ms_conv_set_read_upto(m.s, id(CONV), 50));
         },
         [](Mentioned &m, const std::string &old) { spill(m.file("heads.dat"), old); }, false, true},
        {"read mark moved while unread",
         [](Mentioned &m, std::string &) {
             /* the mark comes from another device; the window stays on disk */
             EXPECT_EQ(1, ms_conv_note_read_upto(m.s, cid(CONV), 70));
             EXPECT_EQ(MS_MSGS_UNREAD, msgs_state(m.s, CONV));
         },
         none, false, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Mentioned m;
        std::string kept;
        k.open(m, kept);
        ms_close(m.s);
        m.s = NULL;
        k.closed(m, kept);
        /* the same files read whole */
        StoreDir truth;
        ms_close(truth.s);
        ASSERT_EQ(0, system(("cp -r " + m.path + "/. " + truth.path).c_str()));
        unlink(truth.file("heads.dat").c_str());
        truth.s = ms_open(truth.path.c_str(), truth.keys);
        ASSERT_NE(nullptr, truth.s);
        m.s = ms_open(m.path.c_str(), m.keys);
        ASSERT_NE(nullptr, m.s);

        EXPECT_EQ(home_rows(truth.s), home_rows(m.s));
        EXPECT_EQ(k.conv_unread, msgs_state(m.s, CONV) == MS_MSGS_UNREAD);
        EXPECT_EQ(k.other_unread, msgs_state(m.s, 3) == MS_MSGS_UNREAD);
        EXPECT_EQ(k.other_unread, msgs_state(m.s, QUIET) == MS_MSGS_UNREAD);
        EXPECT_EQ(start_reads(truth.s), start_reads(m.s));
        EXPECT_EQ(k.other_unread, msgs_state(m.s, QUIET) == MS_MSGS_UNREAD); /* nothing of own in it */
        EXPECT_EQ(all_reads(truth.s), all_reads(m.s));
        /* the summary the close takes now, every window read */
        m.reopen();

        EXPECT_EQ(home_rows(truth.s), home_rows(m.s));
        EXPECT_EQ(MS_MSGS_UNREAD, msgs_state(m.s, QUIET));
        EXPECT_EQ(all_reads(truth.s), all_reads(m.s));
    }
}

TEST(MsgLateLoad, AReaderLeavesADamagedFileToTheOwner) {
    /* A window read under a reader whose file was damaged since the open:
     * the file stays in place, held from every save, until the owner's
     * next reach keeps it aside as the open would have. */
    Mentioned m;
    ASSERT_EQ(0, ms_save_msgs(m.s, ms_conv_msgs_find(m.s, cid(CONV)))); /* the whole window in its file */
    m.reopen();
    ASSERT_EQ(MS_MSGS_UNREAD, msgs_state(m.s, CONV));
    const std::string path = m.msgs_file(CONV);
    std::string b = slurp(path);
    ASSERT_GT(b.size(), 64u);
    b[b.size() / 2] ^= 0x01;
    spill(path, b, "r+b");

    const ms_store *reader = m.s;
    ms_msg_view v;
    EXPECT_EQ(-1, ms_msg_find(reader, id(CONV), id(PEER), 3, &v));
    EXPECT_EQ(MS_LOST_WINDOW | MS_LOST_HELD, ms_conv_lost(reader, cid(CONV)));
    EXPECT_EQ(b, slurp(path)); /* neither moved nor replaced */

    ms_msg_view add = view(CONV, PEER, 9, 90, 1, "after the loss");
    EXPECT_EQ(1, ms_add_message(m.s, &add));
    EXPECT_EQ(MS_LOST_WINDOW, ms_conv_lost(m.s, cid(CONV)));
    /* the chat says how many the summary counted there */
    const std::vector<std::string> after = {"1:7 messages could not be read", "9:after the loss"};
    EXPECT_EQ(after, msgtest::window(m.s, CONV));
    m.reopen();
    EXPECT_EQ(after, msgtest::window(m.s, CONV));
}
