/* Damaged store files: each kind, cut short or with one bit flipped, opens
 * or is refused as its kind demands; the damaged bytes survive beside the
 * store byte for byte, the next save does not destroy them, and the caller
 * is told (a refusal reason, a conversation mark or the store-wide mark). */
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "msg_store.h"
#include "msgstore_support.h"
#include "pack_store.h"
#include "q_digest.h"
#include "q_ecc.h"
#include "store_envelope.h"
#include "store_internal.h"

using msgtest::cid;
using msgtest::id;
using msgtest::StoreDir;
using msgtest::view;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_file;

namespace {

const uint8_t KEY_A[32] = {1, 2, 3};
const uint8_t KEY_B[32] = {9, 9, 9};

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

/* Conversation 1 with 30 messages, 20 of them archived, and one pinned key. */
void populate(StoreDir &d) {
    ASSERT_EQ(0, ms_conv_add(d.s, id(1)));
    for (uint64_t m = 1; m <= 30; m++) {
        ms_msg_view v = view(1, 2, m, 1000 + m);
        ASSERT_EQ(1, ms_add_message(d.s, &v));
    }
    ms_set_history_limit(d.s, 10);
    ASSERT_EQ(10u, ms_conv_find(d.s, cid(1))->msg_count);
    ASSERT_EQ(20u, archived_ids(d.s, 1).size());
    ASSERT_EQ(0, ms_ident_remember(d.s, id(5), KEY_A));
}

struct Damage {
    const char *what;
    std::function<std::string(const std::string &)> apply;
};

const Damage DAMAGES[] = {
    {"cut short", [](const std::string &b) { return b.substr(0, b.size() - 7); }},
    {"cut to a few bytes", [](const std::string &b) { return b.substr(0, 20); }},
    {"one bit flipped",
     [](const std::string &b) {
         std::string c = b;
         c[c.size() / 2] ^= 0x10;
         return c;
     }},
    {"last bit flipped",
     [](const std::string &b) {
         std::string c = b;
         c.back() ^= 0x01;
         return c;
     }},
};

struct Kind {
    const char *name;
    std::function<std::string(const StoreDir &)> file;
    /* Checks after the damaged file was written and the store reopened
     * (d.s may be NULL for a refusal); damaged is what was written. */
    std::function<void(StoreDir &, int why, const std::string &damaged)> check;
};

}  // namespace

TEST(StoreDamage, EveryKindOfFileIsKeptAndReported) {
    const Kind kinds[] = {
        {"message file", [](const StoreDir &d) { return d.msgs_file(1); },
         [](StoreDir &d, int, const std::string &damaged) {
             ASSERT_TRUE(d.s);
             ms_conv *c = ms_conv_find(d.s, cid(1));
             ASSERT_TRUE(c);
             EXPECT_TRUE(ms_conv_lost(d.s, cid(1)) & MS_LOST_WINDOW); /* what the interface reads */
             EXPECT_FALSE(ms_conv_lost(d.s, cid(1)) & MS_LOST_HELD);
             EXPECT_EQ(0u, c->msg_count);
             EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, "m_" + StoreDir::hexpairs(1) + ".dat"));
             ms_msg_view v = view(1, 3, 500, 5000);
             EXPECT_EQ(1, ms_add_message(d.s, &v)); /* the conversation goes on */
             d.reopen();
             ASSERT_TRUE(d.s);
             EXPECT_EQ(1u, ms_conv_find(d.s, cid(1))->msg_count);
             EXPECT_EQ(0, ms_conv_lost(d.s, cid(1)));
             EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, "m_" + StoreDir::hexpairs(1) + ".dat"));
         }},
        {"archive", [](const StoreDir &d) { return d.archive_file(1); },
         [](StoreDir &d, int, const std::string &damaged) {
             ASSERT_TRUE(d.s);
             EXPECT_EQ(10u, ms_conv_find(d.s, cid(1))->msg_count);
             EXPECT_EQ(0u, archived_ids(d.s, 1).size());
             /* The next trim replaces it by the new entries alone, after keeping it. */
             EXPECT_EQ(1u, ms_set_history_limit(d.s, 4));
             EXPECT_TRUE(ms_conv_lost(d.s, cid(1)) & MS_LOST_ARCHIVE);
             EXPECT_EQ((std::vector<uint64_t>{21, 22, 23, 24, 25, 26}), archived_ids(d.s, 1));
             EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, "a_" + StoreDir::hexpairs(1) + ".dat"));
             EXPECT_EQ(1u, ms_set_history_limit(d.s, 2));
             EXPECT_EQ(8u, archived_ids(d.s, 1).size());
             EXPECT_EQ(std::vector<std::string>{damaged}, asides(d.path, "a_" + StoreDir::hexpairs(1) + ".dat"));
         }},
        {"identity keys", [](const StoreDir &d) { return d.file("idents.dat"); },
         [](StoreDir &d, int, const std::string &damaged) {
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
         [](StoreDir &d, int why, const std::string &damaged) {
             EXPECT_FALSE(d.s);
             EXPECT_EQ(MS_OPEN_FOREIGN, why);
             EXPECT_STRNE("unknown", ms_open_reason_text(why));
             /* Refused: the file stays where it was, untouched. */
             EXPECT_EQ(damaged, read_file(d.file("convs.dat")));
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
            std::string damaged = dmg.apply(read_file(path));
            ASSERT_TRUE(write_file(path, damaged));
            int why = -1;
            d.s = ms_open_ex(d.path.c_str(), d.keys, &why);
            k.check(d, why, damaged);
        }
    }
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
    c = ms_conv_msgs_find(d.s, cid(1));
    EXPECT_EQ(3u, c->msg_count);
    EXPECT_TRUE(ms_conv_lost(d.s, cid(1)) & MS_LOST_WINDOW); /* what the interface reads */
    EXPECT_EQ(std::vector<std::string>{sealed}, asides(d.path, "m_" + StoreDir::hexpairs(1) + ".dat"));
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
