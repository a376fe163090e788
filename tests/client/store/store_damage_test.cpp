/* Damaged store files: each kind, cut short, flipped or zeroed, opens
 * with every undamaged record kept; the damaged bytes survive beside the
 * store byte for byte, the next save does not destroy them, and the caller
 * is told (the conversation's notice, a conversation mark, the rebuilt
 * list or a store-wide mark). */
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "change_stamps.h"
#include "msg_hidden.h"
#include "msg_outbox.h"
#include "msg_people.h"
#include "msg_store.h"
#include "msgstore_support.h"
#include "pack_store.h"
#include "pair_sessions.h"
#include "q_digest.h"
#include "q_ecc.h"
#include "store_envelope.h"
#include "store_internal.h"

using msgtest::cid;
using msgtest::id;
using msgtest::StoreDir;
using msgtest::uid;
using msgtest::view;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

const uint8_t KEY_A[32] = {1, 2, 3};
const uint8_t KEY_B[32] = {9, 9, 9};
const uint8_t DEVICE[32] = {7, 7, 7};

/* The contents of every "<name>.bad-*" file in dir. */
std::vector<std::string> asides(const std::string &dir, const std::string &name) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(name + ".bad-", 0) == 0) out.push_back(read_file(e.path()));
    return out;
}

std::vector<uint64_t> archived_ids(ms_store *s, uint8_t conv) {
    std::vector<uint64_t> ids;
    ms_archive_foreach(
        s, id(conv), [](void *u, const ms_msg_view *v) { ((std::vector<uint64_t> *)u)->push_back(v->msg_id); }, &ids);
    return ids;
}

/* The ids in a conversation's window, oldest first (the store's own
 * notices as "notice: <text>"). */
std::vector<std::string> ids_in(ms_store *s, uint8_t conv) {
    std::vector<std::string> out;
    ms_msg_view v;
    for (uint32_t i = 0; i < ms_conv_msg_count(s, id(conv)); i++)
        if (ms_msg_at(s, id(conv), i, &v) == 0)
            out.push_back(v.type == CONTENT_NOTICE ? std::string("notice: ") + v.text : std::to_string(v.msg_id));
    return out;
}

std::vector<std::string> id_range(uint64_t first, uint64_t last) {
    std::vector<std::string> out;
    for (uint64_t m = first; m <= last; m++)
        out.push_back(std::to_string(m));
    return out;
}

/* The byte ranges (offset, length) of the records of a log of sealed
 * records (a BE32 length, then that many bytes) from offset start. */
std::vector<std::pair<size_t, size_t>> records_of(const std::string &b, size_t start) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t at = start; at + 4 <= b.size();) {
        const size_t l = ((size_t)(uint8_t)b[at] << 24) | ((size_t)(uint8_t)b[at + 1] << 16) |
                         ((size_t)(uint8_t)b[at + 2] << 8) | (uint8_t)b[at + 3];
        if (at + 4 + l > b.size()) break;
        out.emplace_back(at, 4 + l);
        at += 4 + l;
    }
    return out;
}

/* Which records of the original log are whole and untouched in the
 * damaged bytes (same place, same bytes). */
std::vector<bool> untouched(const std::string &original, const std::string &damaged, size_t start) {
    std::vector<bool> out;
    for (const auto &r : records_of(original, start))
        out.push_back(r.first + r.second <= damaged.size() &&
                      damaged.compare(r.first, r.second, original, r.first, r.second) == 0);
    return out;
}

/* What the store's notice says for count messages lost. */
std::string notice_of(size_t count) {
    if (count == 0) return "notice: Some messages could not be read";
    if (count == 1) return "notice: 1 message could not be read";
    return "notice: " + std::to_string(count) + " messages could not be read";
}

/* Conversation 1: 30 messages, 20 of them archived, 10 in its message file
 * and 6 more in its journal; conversation 2: 5 messages in a journal with
 * no message file; and one of each other file of the store. */
void populate(StoreDir &d) {
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    for (uint64_t m = 1; m <= 30; m++) {
        ms_msg_view v = view(1, 2, m, 1000 + m);
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    ms_set_history_limit(d.s, 10);
    ASSERT_EQ(10u, ms_conv_find(d.s, cid(1))->msg_count);
    ASSERT_EQ(20u, archived_ids(d.s, 1).size());
    ms_set_history_limit(d.s, 2000);
    for (uint64_t m = 31; m <= 36; m++) {
        ms_msg_view v = view(1, 2, m, 1000 + m, 1, "journal " + std::to_string(m));
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    ASSERT_EQ(0, ms_conv_add(d.s, id(2)));
    for (uint64_t m = 1; m <= 5; m++) {
        ms_msg_view v = view(2, 3, m, 500 + m);
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    ASSERT_EQ(0, ms_ident_remember(d.s, id(5), KEY_A));
    ASSERT_LE(0, ms_profile_update(d.s, "me", "about me", 3));
    ASSERT_EQ(0, ms_save_session(d.s, 1, id(1), 7, "a draft"));
    ASSERT_EQ(0, ms_conv_set_hidden(d.s, cid(2), 1));
    const uint8_t stamp[MS_STAMP_KEY] = {4};
    ASSERT_EQ(0, ms_stamp_note(d.s, stamp, 10, 1));
    const uint8_t digest[MS_RINIT_DIGEST_SIZE] = {6};
    ASSERT_EQ(0, ms_rinit_add_now(d.s, digest));
    ASSERT_EQ(0, ms_save_prekeys_now(d.s, (const uint8_t *)"a prekey bundle", 15));
    ASSERT_EQ(0, ms_save_ratchet(d.s, id(1), DEVICE, (const uint8_t *)"a pair state", 12));
    ASSERT_EQ(0, ms_save_ratchet_prev(d.s, id(1), DEVICE, 0, 99, (const uint8_t *)"an earlier state", 16));
    ASSERT_EQ(1, ms_person_note_user_name(d.s, uid(2), "bob"));
    ms_outbox_text *none = NULL;
    size_t n = 0;
    ASSERT_EQ(MS_OUTBOX_OK, ms_sending_open(d.s, &none, &n));
    for (uint64_t t = 1; t <= 3; t++) {
        std::string text = "waiting " + std::to_string(t);
        ms_outbox_text w;
        memset(&w, 0, sizeof w);
        w.conv = cid(1);
        w.time_ms = 1000 + t;
        w.text = &text[0];
        w.id = 100 + t;
        ASSERT_EQ(MS_OUTBOX_OK, ms_sending_add(d.s, &w));
    }
}

/* The texts the log gives back at its opening, by id. */
std::vector<uint64_t> waiting_ids(ms_store *s, int *rc) {
    ms_outbox_text *items = NULL;
    size_t n = 0;
    *rc = ms_sending_open(s, &items, &n);
    std::vector<uint64_t> out;
    for (size_t i = 0; i < n; i++)
        out.push_back(items[i].id);
    ms_outbox_free(items, n);
    return out;
}

enum Cut { WHOLE, TRUNCATED };

struct Damage {
    const char *what;
    Cut cut;
    std::function<std::string(const std::string &)> apply;
};

const Damage DAMAGES[] = {
    {"cut short", TRUNCATED, [](const std::string &b) { return b.substr(0, b.size() - 7); }},
    {"cut to a few bytes", TRUNCATED, [](const std::string &b) { return b.substr(0, 20); }},
    {"cut in half", TRUNCATED, [](const std::string &b) { return b.substr(0, b.size() / 2); }},
    {"one bit flipped", WHOLE,
     [](const std::string &b) {
         std::string c = b;
         c[c.size() / 2] ^= 0x10;
         return c;
     }},
    {"four bytes flipped in the middle", WHOLE,
     [](const std::string &b) {
         std::string c = b;
         for (size_t i = 0; i < 4; i++)
             c[c.size() / 2 + i] ^= 0x5a;
         return c;
     }},
    {"last bit flipped", WHOLE,
     [](const std::string &b) {
         std::string c = b;
         c.back() ^= 0x01;
         return c;
     }},
    {"zeroed", WHOLE, [](const std::string &b) { return std::string(b.size(), '\0'); }},
};

struct Kind {
    const char *name;
    std::function<std::string(const StoreDir &)> file;
    /* Checks after the damaged file was written and the store reopened
     * (d.s may be NULL for a refusal): damaged is what was written in
     * place of original. */
    std::function<void(StoreDir &, int why, const Damage &, const std::string &original, const std::string &damaged)>
        check;
};

/* A conversation's window after its journal was damaged: the file's
 * messages (kept), each journal message whose record is untouched, and
 * the notice where the others were lost unless the damage is a torn end
 * (a cut file); its copy kept in that case only. The conversation goes on,
 * and nothing read is lost to the next write. */
void check_journal(StoreDir &d, uint8_t conv, std::vector<std::string> file_ids, uint64_t first_journal,
                   const Damage &dmg, const std::string &original, const std::string &damaged) {
    ASSERT_TRUE(d.s);
    const std::vector<bool> kept = untouched(original, damaged, 0);
    std::vector<std::string> want = file_ids;
    size_t lost = 0;
    bool noticed = false;
    for (size_t i = 0; i < kept.size(); i++) {
        if (kept[i]) {
            want.push_back(std::to_string(first_journal + i));
            continue;
        }
        if (dmg.cut == TRUNCATED) break; /* a torn end: what follows is gone with it */
        lost++;
    }
    if (dmg.cut == WHOLE && lost) {
        /* where the first was lost, with how many (told by the summary of
         * the last close when nothing was a record any more) */
        const size_t first = (size_t)(std::find(kept.begin(), kept.end(), false) - kept.begin());
        want.insert(want.begin() + (long)(file_ids.size() + first), notice_of(lost));
        noticed = true;
    }
    const std::string name = "j_" + StoreDir::hexpairs(conv) + ".dat";
    EXPECT_EQ(want, ids_in(d.s, conv));
    EXPECT_EQ(noticed ? std::vector<std::string>{damaged} : std::vector<std::string>{}, asides(d.path, name));
    EXPECT_EQ(noticed, (ms_conv_lost(d.s, cid(conv)) & MS_LOST_RECORDS) != 0);
    ms_msg_view v = view(conv, 9, 77, 9000);
    EXPECT_EQ(1, ms_add_message(d.s, &v)); /* the conversation goes on */
    want.push_back("77");
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(want, ids_in(d.s, conv)) << "what was read was written over";
    EXPECT_EQ(noticed ? std::vector<std::string>{damaged} : std::vector<std::string>{}, asides(d.path, name));
}

/* A whole sealed file that the store reads as absent once damaged (every
 * damage leaves it so): its bytes are kept aside byte for byte, at the
 * latest by the first write that would replace them, and the store goes on. */
void check_kept(StoreDir &d, const std::string &name, const std::string &damaged,
                const std::function<void(StoreDir &)> &write) {
    ASSERT_TRUE(d.s);
    if (write) write(d);
    EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, name));
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, name));
}

}  // namespace

/* Every file the store keeps, truncated, flipped or zeroed: the store opens
 * (never a crash, never a refusal that would lock the account out), keeps
 * every record that is undamaged, keeps the damaged bytes aside, never
 * writes over them, and says so (the conversation's notice, a mark, the
 * rebuilt list, the lost pins, the lost pair or prekeys, and the log). */
TEST(StoreDamage, EveryFileIsReadPastKeptAsideAndSaid) {
    const std::string m1 = "m_" + StoreDir::hexpairs(1) + ".dat";
    const Kind kinds[] = {
        {"message file", [](const StoreDir &d) { return d.msgs_file(1); },
         [&](StoreDir &d, int, const Damage &, const std::string &, const std::string &damaged) {
             ASSERT_TRUE(d.s);
             EXPECT_TRUE(ms_conv_lost(d.s, cid(1)) & MS_LOST_WINDOW);
             EXPECT_FALSE(ms_conv_lost(d.s, cid(1)) & MS_LOST_HELD);
             /* as many as the last close's summary counted: the file's and its journal's */
             EXPECT_EQ(std::vector<std::string>{notice_of(16)}, ids_in(d.s, 1));
             EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, m1));
             EXPECT_EQ(id_range(1, 5), ids_in(d.s, 2)); /* the others untouched */
             ms_msg_view v = view(1, 3, 500, 5000);
             EXPECT_EQ(1, ms_add_message(d.s, &v)); /* the conversation goes on */
             d.reopen();
             ASSERT_TRUE(d.s);
             EXPECT_EQ((std::vector<std::string>{notice_of(16), "500"}), ids_in(d.s, 1));
             EXPECT_EQ(0, ms_conv_lost(d.s, cid(1)));
             EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, m1));
         }},
        {"journal", [](const StoreDir &d) { return msgtest::journal_of(d, 1); },
         [](StoreDir &d, int, const Damage &dmg, const std::string &original, const std::string &damaged) {
             check_journal(d, 1, id_range(21, 30), 31, dmg, original, damaged);
         }},
        {"journal without a message file", [](const StoreDir &d) { return msgtest::journal_of(d, 2); },
         [](StoreDir &d, int, const Damage &dmg, const std::string &original, const std::string &damaged) {
             check_journal(d, 2, {}, 1, dmg, original, damaged);
         }},
        {"archive", [](const StoreDir &d) { return d.archive_file(1); },
         [](StoreDir &d, int, const Damage &, const std::string &, const std::string &damaged) {
             ASSERT_TRUE(d.s);
             EXPECT_EQ(16u, ms_conv_find(d.s, cid(1))->msg_count);
             EXPECT_EQ(0u, archived_ids(d.s, 1).size());
             /* The next trim replaces it by the new entries alone, after keeping it. */
             EXPECT_EQ(1u, ms_set_history_limit(d.s, 10));
             EXPECT_TRUE(ms_conv_lost(d.s, cid(1)) & MS_LOST_ARCHIVE);
             EXPECT_EQ(id_range(21, 26).size(), archived_ids(d.s, 1).size());
             EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, "a_" + StoreDir::hexpairs(1) + ".dat"));
             EXPECT_EQ(2u, ms_set_history_limit(d.s, 2)); /* conversation 2 too */
             EXPECT_EQ(14u, archived_ids(d.s, 1).size());
             EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, "a_" + StoreDir::hexpairs(1) + ".dat"));
         }},
        {"identity keys", [](const StoreDir &d) { return d.file("idents.dat"); },
         [](StoreDir &d, int, const Damage &, const std::string &, const std::string &damaged) {
             ASSERT_TRUE(d.s);
             EXPECT_EQ(1, ms_idents_lost(d.s));
             EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, "idents.dat"));
             /* A changed key for the pinned user is not taken as a first use, nor any other. */
             EXPECT_EQ(MS_IDENT_PINS_LOST, ms_ident_remember(d.s, id(5), KEY_B));
             EXPECT_EQ(MS_IDENT_PINS_LOST, ms_ident_remember(d.s, id(6), KEY_B));
             EXPECT_EQ(-1, ms_save_idents(d.s));
             /* Still lost at the next open, until the loss is accepted. */
             d.reopen();
             ASSERT_TRUE(d.s);
             EXPECT_EQ(1, ms_idents_lost(d.s));
             EXPECT_EQ(0, ms_idents_accept_loss(d.s));
             EXPECT_EQ(0, ms_idents_lost(d.s));
             EXPECT_EQ(0, ms_ident_remember(d.s, id(6), KEY_B));
             d.reopen();
             ASSERT_TRUE(d.s);
             EXPECT_EQ(0, ms_idents_lost(d.s));
             EXPECT_EQ(1, ms_ident_remember(d.s, id(6), KEY_B));
             EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, "idents.dat"));
         }},
        {"conversations", [](const StoreDir &d) { return d.file("convs.dat"); },
         [](StoreDir &d, int why, const Damage &, const std::string &, const std::string &damaged) {
             /* Not a lock-out: the list is rebuilt from the message files. */
             ASSERT_TRUE(d.s) << ms_open_reason_text(why);
             EXPECT_EQ(1, ms_convs_rebuilt(d.s));
             EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, "convs.dat"));
             EXPECT_EQ(2u, ms_conv_count(d.s));
             EXPECT_EQ(id_range(21, 36), ids_in(d.s, 1));
             EXPECT_EQ(id_range(1, 5), ids_in(d.s, 2));
             EXPECT_EQ(20u, archived_ids(d.s, 1).size());
             d.reopen();
             ASSERT_TRUE(d.s);
             EXPECT_EQ(0, ms_convs_rebuilt(d.s)); /* written again whole */
             EXPECT_EQ(2u, ms_conv_count(d.s));
             EXPECT_EQ(id_range(21, 36), ids_in(d.s, 1));
         }},
        {"log of texts waiting to go out", [](const StoreDir &d) { return d.file("sending.dat"); },
         [](StoreDir &d, int, const Damage &dmg, const std::string &original, const std::string &damaged) {
             ASSERT_TRUE(d.s);
             const size_t head = 21; /* magic, version, generation */
             const bool head_kept = damaged.size() >= head && damaged.compare(0, head, original, 0, head) == 0;
             const std::vector<bool> kept = untouched(original, damaged, head);
             std::vector<uint64_t> want;
             bool lost = !head_kept;
             for (size_t i = 0; head_kept && i < kept.size(); i++) {
                 if (kept[i]) want.push_back(101 + i);
                 if (!kept[i] && dmg.cut == TRUNCATED) break;
                 lost |= !kept[i];
             }
             int rc = 0;
             EXPECT_EQ(want, waiting_ids(d.s, &rc));
             EXPECT_EQ(head_kept ? MS_OUTBOX_OK : MS_OUTBOX_DAMAGED, rc);
             const bool said = lost && (dmg.cut == WHOLE || !head_kept);
             EXPECT_EQ(said ? std::vector<std::string>{damaged} : std::vector<std::string>{},
                       asides(d.path, "sending.dat"));
             /* the texts read survive the next opening, and a new one joins them */
             std::string text = "after";
             ms_outbox_text w;
             memset(&w, 0, sizeof w);
             w.conv = cid(1);
             w.time_ms = 1;
             w.text = &text[0];
             w.id = 200;
             ASSERT_EQ(MS_OUTBOX_OK, ms_sending_add(d.s, &w));
             d.reopen();
             ASSERT_TRUE(d.s);
             want.push_back(200);
             EXPECT_EQ(want, waiting_ids(d.s, &rc));
             EXPECT_EQ(MS_OUTBOX_OK, rc);
         }},
        {"profile", [](const StoreDir &d) { return d.file("profile.dat"); },
         [](StoreDir &d, int, const Damage &, const std::string &, const std::string &damaged) {
             check_kept(d, "profile.dat", damaged,
                        [](StoreDir &d) { EXPECT_LE(0, ms_profile_update(d.s, "me again", "", 4)); });
             char name[65] = "";
             EXPECT_EQ(0, ms_profile(d.s, name, sizeof name, NULL, 0));
             EXPECT_STREQ("me again", name);
         }},
        {"open chat and draft", [](const StoreDir &d) { return d.file("session.dat"); },
         [](StoreDir &d, int, const Damage &, const std::string &, const std::string &damaged) {
             check_kept(d, "session.dat", damaged, [](StoreDir &d) {
                 int flag = 1;
                 uint8_t conv[16];
                 int32_t scroll = 1;
                 char draft[16] = "x";
                 EXPECT_EQ(-1, ms_load_session(d.s, &flag, conv, &scroll, draft, sizeof draft));
                 EXPECT_EQ(0, flag);
                 EXPECT_EQ(0, ms_save_session(d.s, 0, NULL, 0, "new"));
             });
         }},
        {"hidden conversations", [](const StoreDir &d) { return d.file("hidden.dat"); },
         [](StoreDir &d, int, const Damage &, const std::string &, const std::string &damaged) {
             EXPECT_EQ(0, ms_conv_is_hidden(d.s, cid(2)));
             check_kept(d, "hidden.dat", damaged,
                        [](StoreDir &d) { EXPECT_EQ(0, ms_conv_set_hidden(d.s, cid(1), 1)); });
             EXPECT_EQ(1, ms_conv_is_hidden(d.s, cid(1)));
         }},
        {"change stamps", [](const StoreDir &d) { return d.file("stamps.dat"); },
         [](StoreDir &d, int, const Damage &, const std::string &, const std::string &damaged) {
             check_kept(d, "stamps.dat", damaged, [](StoreDir &d) {
                 const uint8_t key[MS_STAMP_KEY] = {8};
                 EXPECT_EQ(0, ms_stamp_note(d.s, key, 5, 1));
             });
         }},
        {"answered preambles", [](const StoreDir &d) { return d.file("rinit.dat"); },
         [](StoreDir &d, int, const Damage &, const std::string &, const std::string &damaged) {
             check_kept(d, "rinit.dat", damaged, [](StoreDir &d) {
                 const uint8_t digest[MS_RINIT_DIGEST_SIZE] = {9};
                 EXPECT_EQ(0, ms_rinit_add_now(d.s, digest));
             });
         }},
        {"prekeys", [](const StoreDir &d) { return d.file("prekeys.dat"); },
         [](StoreDir &d, int, const Damage &, const std::string &, const std::string &damaged) {
             check_kept(d, "prekeys.dat", damaged, [](StoreDir &d) {
                 uint8_t out[64];
                 EXPECT_EQ(0u, ms_load_prekeys(d.s, out, sizeof out));
                 /* said: the new bundle starts past every id the lost one handed out */
                 EXPECT_EQ(1, ms_prekeys_lost(d.s));
                 EXPECT_GE(ms_prekeys_fresh_id(), 1u << 30);
             });
         }},
        {"pair session",
         [](const StoreDir &d) {
             return d.file("r_" + StoreDir::hexpairs(1) + "_" + testsupport::to_hex(DEVICE, 32) + ".dat");
         },
         [](StoreDir &d, int, const Damage &, const std::string &, const std::string &damaged) {
             const std::string name = "r_" + StoreDir::hexpairs(1) + "_" + testsupport::to_hex(DEVICE, 32) + ".dat";
             check_kept(d, name, damaged, [](StoreDir &d) {
                 uint8_t out[64];
                 EXPECT_EQ(0u, ms_load_ratchet(d.s, id(1), DEVICE, out, sizeof out));
                 /* said: the pair is opened again, its conversation told */
                 EXPECT_EQ(0, ms_has_ratchet(d.s, id(1), DEVICE));
                 conv_id lost;
                 EXPECT_EQ(1, ms_take_lost_pair(d.s, &lost));
                 EXPECT_EQ(cid(1), lost);
                 EXPECT_EQ(0, ms_take_lost_pair(d.s, &lost));
             });
         }},
        {"earlier pair session",
         [](const StoreDir &d) {
             return d.file("rp0_" + StoreDir::hexpairs(1) + "_" + testsupport::to_hex(DEVICE, 32) + ".dat");
         },
         [](StoreDir &d, int, const Damage &, const std::string &, const std::string &damaged) {
             const std::string name = "rp0_" + StoreDir::hexpairs(1) + "_" + testsupport::to_hex(DEVICE, 32) + ".dat";
             check_kept(d, name, damaged, [](StoreDir &d) {
                 uint8_t out[64];
                 uint64_t when = 0;
                 EXPECT_EQ(0u, ms_load_ratchet_prev(d.s, id(1), DEVICE, 0, &when, out, sizeof out));
             });
         }},
        {"people's names", [](const StoreDir &d) { return d.file("people.dat"); },
         [](StoreDir &d, int, const Damage &, const std::string &, const std::string &damaged) {
             check_kept(d, "people.dat", damaged,
                        [](StoreDir &d) { EXPECT_EQ(1, ms_person_note_user_name(d.s, uid(3), "carol")); });
         }},
        {"summaries of the windows", [](const StoreDir &d) { return d.file("heads.dat"); },
         [](StoreDir &d, int, const Damage &, const std::string &, const std::string &) {
             /* only a summary: the windows are read from their files */
             ASSERT_TRUE(d.s);
             EXPECT_EQ(id_range(21, 36), ids_in(d.s, 1));
             EXPECT_EQ(id_range(1, 5), ids_in(d.s, 2));
             EXPECT_EQ(0, ms_conv_lost(d.s, cid(1)));
         }},
    };
    /* One populated store, copied for every case. */
    StoreDir original;
    ASSERT_TRUE(original.s);
    populate(original);
    ms_close(original.s);
    original.s = NULL;
    for (const Kind &k : kinds) {
        for (const Damage &dmg : DAMAGES) {
            SCOPED_TRACE(std::string(k.name) + ", " + dmg.what);
            StoreDir d;
            ASSERT_TRUE(d.s);
            ms_close(d.s);
            d.s = NULL;
            std::filesystem::copy(
                original.path, d.path,
                std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
            std::string path = k.file(d);
            const std::string before = read_file(path);
            ASSERT_FALSE(before.empty()) << path;
            std::string damaged = dmg.apply(before);
            ASSERT_TRUE(write_file(path, damaged));
            int why = -1;
            d.s = ms_open_ex(d.path.c_str(), d.keys, &why);
            k.check(d, why, dmg, before, damaged);
        }
    }
}

/* Another account's store is still refused whole, its files untouched:
 * the conversation list is rebuilt only when the store's other files open
 * under this account's key. */
TEST(StoreDamage, AnotherAccountsStoreIsNotRebuilt) {
    StoreDir d;
    populate(d);
    ms_close(d.s);
    d.s = NULL;
    const std::string convs = read_file(d.file("convs.dat"));
    device_keys *other = msgtest::keys_with_seed(2);
    int why = 0;
    EXPECT_EQ(NULL, ms_open_ex(d.path.c_str(), other, &why));
    EXPECT_EQ(MS_OPEN_FOREIGN, why);
    devkeys_free(other);
    EXPECT_EQ(convs, read_file(d.file("convs.dat")));
    EXPECT_TRUE(asides(d.path, "convs.dat").empty());
}

/* The numbers a rebuilt list hands out for this device's texts go on past
 * every own text it still holds: a number used twice would be taken by
 * every receiver as the first text again. */
TEST(StoreDamage, ARebuiltListNumbersOwnTextsPastTheOnesHeld) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    for (uint64_t m = 1; m <= 300; m++) {
        ASSERT_EQ(m, ms_conv_next_seq(d.s, id(1)));
        ms_msg_view v = view(1, 2, m, 1000 + m);
        v.state = MS_STATE_ACCEPTED; /* our own */
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    ms_close(d.s);
    d.s = NULL;
    std::string convs = read_file(d.file("convs.dat"));
    convs[convs.size() / 2] ^= 1;
    ASSERT_TRUE(write_file(d.file("convs.dat"), convs));
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ(1, ms_convs_rebuilt(d.s));
    EXPECT_GT(ms_conv_next_seq(d.s, id(1)), 300u);
}

TEST(StoreDamage, MessageFileReadOnlyPartlyKeepsWhatWasRead) {
    StoreDir d;
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    ms_conv *c = ms_conv_find(d.s, cid(1));
    for (uint64_t m = 1; m <= 3; m++) {
        ms_msg_view v = view(1, 2, m, 100 + m);
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    /* A plaintext that claims one message more than it holds, sealed properly. */
    size_t len = 0;
    uint8_t *plain = ms_msgs_serialize(c, &len);
    ASSERT_TRUE(plain);
    plain[4] = 4;
    ms_file_ref ref{MS_KIND_MESSAGES, id(1), NULL, 0};
    ASSERT_EQ(0, ms_seal_ref(d.s, &ref, plain, len));
    free(plain);
    std::string sealed = read_file(d.msgs_file(1));
    d.reopen();
    ASSERT_TRUE(d.s);
    /* A reader finds it (the summary of the close stood for it until then):
     * what was read stays, after the notice of the rest; the file stays in
     * place, held, until the owner keeps it aside. */
    EXPECT_EQ((std::vector<std::string>{notice_of(0), "1", "2", "3"}), ids_in(d.s, 1));
    EXPECT_TRUE(ms_conv_lost(d.s, cid(1)) & MS_LOST_WINDOW); /* what the interface reads */
    EXPECT_TRUE(asides(d.path, "m_" + StoreDir::hexpairs(1) + ".dat").empty());
    ASSERT_TRUE(ms_conv_msgs_find(d.s, cid(1)));
    EXPECT_EQ((std::vector<std::string>{notice_of(0), "1", "2", "3"}), ids_in(d.s, 1));
    EXPECT_EQ(std::vector<std::string>{sealed}, asides(d.path, "m_" + StoreDir::hexpairs(1) + ".dat"));
    d.reopen();
    ASSERT_TRUE(d.s);
    EXPECT_EQ((std::vector<std::string>{notice_of(0), "1", "2", "3"}), ids_in(d.s, 1));
}

namespace {

std::string hash_of(const std::string &image) {
    uint8_t d[64];
    q_digest_blake2b512(image.data(), image.size(), d);
    return testsupport::to_hex(d, 64);
}

}  // namespace

TEST(StoreDamage, PackManifestThatDoesNotMatchItsSignatureIsNotLoaded) {
    uint8_t seed[32], pub[32], sig[64];
    ASSERT_EQ(0, q_ed25519_keypair(seed, pub));
    std::string text = "kestrune-emoji-pack-v1\nversion 7\ncell 16\npage a.png " + hash_of("A") +
                       " 2 2\nentry smile 0 0 face\nentry frown 0 1 face\nentry wink 0 2 face\n";
    ASSERT_EQ(0, q_ed25519_sign(seed, text.data(), text.size(), sig));
    std::string cut_at_line = text.substr(0, text.rfind("entry wink"));
    std::string flipped = text;
    flipped[40] ^= 0x01;
    struct {
        const char *what;
        std::string manifest, signature;
        int version; /* after the check */
    } cases[] = {
        {"whole", text, std::string((const char *)sig, 64), 7},
        {"cut at a line boundary", cut_at_line, std::string((const char *)sig, 64), 0},
        {"cut inside a line", text.substr(0, text.size() - 3), std::string((const char *)sig, 64), 0},
        {"one bit flipped", flipped, std::string((const char *)sig, 64), 0},
        {"signature missing", text, "", 0},
        {"signature cut short", text, std::string((const char *)sig, 63), 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        std::string pack_dir = dir.file("emoji-cache");
        emoji_pack *pack = pack_open(pack_dir.c_str());
        ASSERT_TRUE(pack);
        ASSERT_TRUE(write_file(pack_dir + "/pack", c.manifest));
        if (!c.signature.empty()) {
            ASSERT_TRUE(write_file(pack_dir + "/pack.sig", c.signature));
        }
        pack_set_server_key(pack, pub);
        EXPECT_EQ(c.version, pack_version(pack));
        EXPECT_EQ(c.version != 0, pack_lookup(pack, "smile") != nullptr);
        ASSERT_EQ(0, pack_reload(pack));
        EXPECT_EQ(c.version, pack_version(pack));
        /* Nothing on disk was changed by the refusal. */
        EXPECT_EQ(c.manifest, read_file(pack_dir + "/pack"));
        pack_free(pack);
    }
}
