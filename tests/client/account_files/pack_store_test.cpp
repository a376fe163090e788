/*
 * Drives the on-disk emoji pack store through opening, signed updates, fallback packs and text
 * sequences. An update runs in a fixed order: begin checks the signature and reports how many
 * pages are missing, next_page names one, put_page stores it once its digest matches, and commit
 * puts the new manifest in force. The tests look at both the pack object and the files in its
 * directory, since a pack opened later has those files alone to go by. Lookups go through a chain
 * of a preferred fallback, the pack itself and a second fallback.
 */
#include "pack_store.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "q_digest.h"
#include "q_ecc.h"
#include "test_support.h"

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::string hash_of(const std::string &image) {
    uint8_t d[64];
    q_digest_blake2b512(image.data(), image.size(), d);
    return testsupport::to_hex(d, 64);
}

// A new key pair for each object, so a second Signer stands for someone whose signature must not
// pass under the first one's public key.
struct Signer {
    uint8_t seed[32], pub[32];
    Signer() { q_ed25519_keypair(seed, pub); }
    std::vector<uint8_t> sign(const std::string &text) {
        std::vector<uint8_t> sig(64);
        q_ed25519_sign(seed, text.data(), text.size(), sig.data());
        return sig;
    }
};

// Page lines carry the digest of the image given, so those bytes are what put_page will accept.
// Pages are 2 by 2, which leaves cell indices 0 to 3 for the entries, and an entry names its page
// by position in the list.
std::string manifest(int version, const std::vector<std::pair<std::string, std::string>> &pages,
                     const std::string &entries) {
    std::string m = "kestrune-emoji-pack-v1\nversion " + std::to_string(version) + "\ncell 16\n";
    for (auto &[name, image] : pages)
        m += "page " + name + " " + hash_of(image) + " 2 2\n";
    return m + entries;
}

/* Runs a full update and returns the pack's result of the commit. */
int update(emoji_pack *pack, Signer &s, const std::string &text,
           const std::vector<std::pair<std::string, std::string>> &pages) {
    auto sig = s.sign(text);
    // A negative result is a refusal; zero or more is the number of pages still to send.
    if (pack_update_begin(pack, (const uint8_t *)text.data(), text.size(), sig.data(), s.pub) < 0) return -1;
    char name[64];
    // A stored page is no longer missing, so the loop ends once the last one is in. A page that is
    // not in the list, or is refused, returns at once, because next_page would otherwise keep
    // naming a missing page. That early return leaves the update open.
    while (pack_update_next_page(pack, name, sizeof name)) {
        bool put = false;
        for (auto &[n, image] : pages)
            if (n == name) put = pack_update_put_page(pack, name, (const uint8_t *)image.data(), image.size()) == 0;
        if (!put) return -1;
    }
    return pack_update_commit(pack);
}

TEST(PackStore, EmptyDirectoryGivesAnEmptyPack) {
    TempDir dir;
    emoji_pack *pack = pack_open(dir.file("emoji-cache").c_str());
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack_version(pack), 0);
    EXPECT_EQ(pack_parsed(pack), nullptr);
    EXPECT_EQ(pack_lookup(pack, "smile"), nullptr);
    // Opening the store creates the directory and its pages folder.
    EXPECT_TRUE(file_exists(dir.file("emoji-cache/pages")));
    pack_free(pack);
    EXPECT_EQ(pack_open(""), nullptr);
    EXPECT_EQ(pack_open(std::string(600, 'x').c_str()), nullptr);
}

TEST(PackStore, FullUpdateWritesExactFilesAndReloads) {
    TempDir dir;
    Signer s;
    emoji_pack *pack = pack_open(dir.file("p").c_str());
    std::vector<std::pair<std::string, std::string>> pages = {{"a.png", "image A"}, {"b.png", "image B"}};
    std::string text = manifest(4, pages, "entry smile 0 1 face\nentry !hid 1 0 -\n");
    ASSERT_EQ(update(pack, s, text, pages), 0);
    // The manifest has to be kept byte for byte, because the signature covers the exact text.
    EXPECT_EQ(read_file(dir.file("p/pack")), text);
    auto sig = s.sign(text);
    EXPECT_EQ(read_file(dir.file("p/pack.sig")), std::string(sig.begin(), sig.end()));
    EXPECT_EQ(read_file(dir.file("p/pages/a.png")), "image A");
    EXPECT_EQ(pack_version(pack), 4);
    const pack_entry *e = pack_lookup(pack, "smile");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(pack_owns_entry(pack, e));
    EXPECT_EQ(pack_lookup(pack, "hid"), nullptr);

    uint8_t *img = nullptr;
    size_t len = 0;
    ASSERT_EQ(pack_read_page(pack, "b.png", &img, &len), 0);
    EXPECT_EQ(std::string((char *)img, len), "image B");
    // The image buffer belongs to the caller, who releases it with free.
    free(img);
    write_file(dir.file("p/pages/b.png"), "tampered");
    // The digest is checked when a page is read, not just when it is stored, so a file changed on
    // disk is noticed.
    EXPECT_EQ(pack_read_page(pack, "b.png", &img, &len), -1);
    // The file exists one level up, but it is not a page of the manifest and must not be reachable
    // through a page name.
    EXPECT_EQ(pack_read_page(pack, "../pack", &img, &len), -1);

    // Opened while the first object is still alive, so the version and entry can have come from
    // disk alone.
    emoji_pack *again = pack_open(dir.file("p").c_str());
    EXPECT_EQ(pack_version(again), 4);
    EXPECT_NE(pack_lookup(again, "smile"), nullptr);
    pack_free(again);
    pack_free(pack);
}

TEST(PackStore, UpdateRefusalsAndReuseOfPresentPages) {
    TempDir dir;
    Signer s, stranger;
    emoji_pack *pack = pack_open(dir.file("p").c_str());
    std::vector<std::pair<std::string, std::string>> pages = {{"a", "AAA"}, {"b", "BBB"}};
    std::string text = manifest(2, pages, "entry x 0 0 -\n");
    auto bad_sig = stranger.sign(text);
    EXPECT_EQ(pack_update_begin(pack, (const uint8_t *)text.data(), text.size(), bad_sig.data(), s.pub), -1);
    // A refused begin must not leave the pack in the updating state, or the valid begin below
    // would fail as a second update.
    EXPECT_EQ(pack->updating, 0);

    auto sig = s.sign(text);
    ASSERT_EQ(pack_update_begin(pack, (const uint8_t *)text.data(), text.size(), sig.data(), s.pub), 2);
    EXPECT_EQ(pack_update_begin(pack, (const uint8_t *)text.data(), text.size(), sig.data(), s.pub), -1)
        << "one update at a time";
    std::string wrong = "not B";
    EXPECT_EQ(pack_update_put_page(pack, "b", (const uint8_t *)wrong.data(), wrong.size()), -1);
    // The bytes have the wrong digest, so nothing may be left under the page's name.
    EXPECT_FALSE(file_exists(dir.file("p/pages/b")));
    EXPECT_EQ(pack_update_put_page(pack, "b", (const uint8_t *)"x", 0), -1);
    std::vector<uint8_t> huge(PACK_PAGE_MAX_BYTES + 1);
    EXPECT_EQ(pack_update_put_page(pack, "b", huge.data(), huge.size()), -1);
    EXPECT_EQ(pack_update_put_page(pack, "a", (const uint8_t *)"AAA", 3), 0);
    EXPECT_EQ(pack_update_put_page(pack, "a", (const uint8_t *)"AAA", 3), 0) << "a page sent twice counts once";
    EXPECT_EQ(pack->missing_count, 1u);
    EXPECT_EQ(pack_update_commit(pack), -1) << "a page is still missing";
    // A failed commit keeps the update open, so the missing page could still be sent; ending it
    // takes an abort.
    EXPECT_EQ(pack->updating, 1);
    pack_update_abort(pack);
    EXPECT_EQ(pack->updating, 0);
    // The aborted update wrote page "a" but no manifest, so the pack on disk is still an empty
    // one.
    EXPECT_FALSE(file_exists(dir.file("p/pack")));

    /* Page "a" stays on disk: the next update needs only "b". */
    ASSERT_EQ(pack_update_begin(pack, (const uint8_t *)text.data(), text.size(), sig.data(), s.pub), 1);
    EXPECT_EQ(pack_update_put_page(pack, "b", (const uint8_t *)"BBB", 3), 0);
    ASSERT_EQ(unlink(dir.file("p/pages/a").c_str()), 0); /* gone between begin and commit */
    // Commit looks at the disk again instead of relying on the missing count, which was 0 by now.
    // It then lists the lost page as missing, so the same update can be completed.
    EXPECT_EQ(pack_update_commit(pack), -1);
    char next[64];
    ASSERT_EQ(pack_update_next_page(pack, next, sizeof next), 1);
    EXPECT_STREQ(next, "a");
    EXPECT_EQ(pack_update_put_page(pack, "a", (const uint8_t *)"AAA", 3), 0);
    EXPECT_EQ(pack_update_commit(pack), 0);
    // The same version may be installed again, and with both pages on disk there is nothing to
    // send.
    ASSERT_EQ(pack_update_begin(pack, (const uint8_t *)text.data(), text.size(), sig.data(), s.pub), 0);
    EXPECT_EQ(pack_update_commit(pack), 0) << "every page present: commit at once";
    pack_free(pack);
}

TEST(PackStore, CommitRemovesPagesTheNewManifestNoLongerNames) {
    TempDir dir;
    Signer s;
    emoji_pack *pack = pack_open(dir.file("p").c_str());
    std::vector<std::pair<std::string, std::string>> v1 = {{"old", "OLD"}, {"keep", "KEEP"}};
    ASSERT_EQ(update(pack, s, manifest(1, v1, ""), v1), 0);
    std::vector<std::pair<std::string, std::string>> v2 = {{"keep", "KEEP"}, {"new", "NEW"}};
    // "keep" has the same digest in both versions, so its file is reused, and "old" is deleted by
    // the commit.
    ASSERT_EQ(update(pack, s, manifest(2, v2, ""), v2), 0);
    EXPECT_FALSE(file_exists(dir.file("p/pages/old")));
    EXPECT_TRUE(file_exists(dir.file("p/pages/keep")));
    EXPECT_TRUE(file_exists(dir.file("p/pages/new")));
    pack_free(pack);
}

TEST(PackStore, FallbackOrder) {
    TempDir dir;
    Signer s;
    emoji_pack *main_pack = pack_open(dir.file("main").c_str());
    emoji_pack *noto = pack_open(dir.file("noto").c_str());
    std::vector<std::pair<std::string, std::string>> pg = {{"p", "P"}};
    ASSERT_EQ(
        update(main_pack, s, manifest(1, pg, "entry smile 0 0 -\nentry only_main 0 1 -\nentry !ghost 0 2 -\n"), pg), 0);
    ASSERT_EQ(update(noto, s, manifest(1, pg, "entry smile 0 3 -\nentry ghost 0 1 -\n"), pg), 0);

    // The second argument is the preferred fallback, asked before the pack itself, and the third
    // is asked after it. Both packs have "smile", so the owner of the entry shows which was asked
    // first.
    pack_set_fallbacks(main_pack, noto, nullptr);
    EXPECT_TRUE(pack_owns_entry(noto, pack_lookup(main_pack, "smile"))) << "the preferred fallback wins";
    EXPECT_TRUE(pack_owns_entry(main_pack, pack_lookup(main_pack, "only_main")));
    pack_set_fallbacks(main_pack, nullptr, noto);
    EXPECT_TRUE(pack_owns_entry(main_pack, pack_lookup(main_pack, "smile")));
    EXPECT_TRUE(pack_owns_entry(noto, pack_lookup(main_pack, "ghost"))) << "hidden here, visible there";
    // A pack that followed itself as a fallback could loop without end, so such a link has to be
    // ignored. It also drops the link to noto, which is why "ghost" is no longer found.
    pack_set_fallbacks(main_pack, main_pack, main_pack);
    EXPECT_EQ(pack_lookup(main_pack, "ghost"), nullptr) << "a pack as its own fallback changes nothing";
    pack_free(noto);
    pack_free(main_pack);
}

/* The sequences file beside a manifest: each listed emoji typed as text
 * finds its entry, hidden ones included; a line naming no entry is
 * skipped; a file that breaks the grammar gives no sequences at all; the
 * chain is asked in the order of pack_lookup; a server's update removes
 * the file of the pack it replaces. */
TEST(PackStore, SequencesNameTheEntriesOfEmojiTypedAsText) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("p").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("q").c_str(), 0700), 0);
    const std::string text =
        manifest(1, {{"p.png", "P"}}, "entry thumbsup 0 0 -\nentry !thumbs_up_medium 0 1 -\nentry flag_france 0 2 -\n");
    // The files are written by hand with no pack.sig beside them, and opening still loads the
    // manifest. The check of a signature belongs to an update.
    ASSERT_TRUE(write_file(dir.file("p/pack"), text));
    ASSERT_TRUE(write_file(dir.file("p/sequences"),
                           "kestrune-emoji-sequences-v1\n1f44d thumbsup\n"
                           "1f44d_1f3fd thumbs_up_medium\n1f1eb_1f1f7 flag_france\n"
                           "2764_fe0f no_such_entry\n\n1f44d flag_france\n"));
    emoji_pack *pack = pack_open(dir.file("p").c_str());
    ASSERT_NE(pack_parsed(pack), nullptr);
    // The typed text is UTF-8, while the file gives code points in hex: F0 9F 91 8D is 1f44d. A
    // null entry means that nothing may be found.
    const struct {
        const char *typed;
        const char *entry;
    } found[] = {
        {"\xF0\x9F\x91\x8D", "thumbsup"},                              /* the first line of a sequence wins */
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "thumbs_up_medium"},      /* hidden: the picker lists it not */
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "flag_france"},           /* two regional letters */
        {"\xE2\x9D\xA4\xEF\xB8\x8F", nullptr},                         /* its line names no entry */
        {"\xF0\x9F\x87\xAB", nullptr},                                 /* half a flag */
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x8F\xBD", nullptr}, /* longer than any */
    };
    for (const auto &f : found) {
        const pack_entry *e = pack_sequence_local(pack, f.typed, strlen(f.typed));
        if (!f.entry) {
            EXPECT_EQ(e, nullptr) << f.typed;
            continue;
        }
        ASSERT_NE(e, nullptr) << f.entry;
        EXPECT_STREQ(e->name, f.entry);
        EXPECT_TRUE(pack_owns_entry(pack, e));
    }
    // The longest sequence in bytes of UTF-8: 1f44d_1f3fd and the flag both take 4 + 4 = 8.
    EXPECT_EQ(pack_sequence_max(pack), 8u);
    // The length passed decides what is compared, so three bytes of a four-byte character match
    // nothing.
    EXPECT_EQ(pack_sequence_local(pack, "\xF0\x9F\x91\x8D", 3), nullptr) << "a cut character";
    EXPECT_EQ(pack_sequence_local(nullptr, "\xF0\x9F\x91\x8D", 4), nullptr);

    /* A file that breaks the grammar anywhere gives no sequences; the
     * manifest stays. */
    const char *const broken[] = {
        "1f44d thumbsup\n",                                     /* no first line */
        "kestrune-emoji-sequences-v1\n1F44D thumbsup\n",        /* upper case */
        "kestrune-emoji-sequences-v1\n41 thumbsup\n",           /* plain text */
        "kestrune-emoji-sequences-v1\n1f44d_a thumbsup\n",      /* a control character */
        "kestrune-emoji-sequences-v1\nd83d thumbsup\n",         /* a surrogate */
        "kestrune-emoji-sequences-v1\n1f44d__1f3fd thumbsup\n", /* an empty number */
        "kestrune-emoji-sequences-v1\n1f44d thumbsup extra\n",  /* a third token */
        "kestrune-emoji-sequences-v1\n1f44d\n",                 /* no name */
        ("kestrune-emoji-sequences-v1\n1f44d_1f44d_1f44d_1f44d_1f44d_1f44d_1f44d_1f44d_1f44d_1f44d_1f44d_1f44d_"
         "1f44d_1f44d_1f44d_1f44d_1f44d thumbsup\n"), /* 17 code points */
    };
    for (const char *file : broken) {
        ASSERT_TRUE(write_file(dir.file("p/sequences"), file));
        // The reload reports success although the sequences are refused. Those loaded earlier must
        // be gone too, which the lookup and the maximum of 0 show.
        ASSERT_EQ(pack_reload(pack), 0);
        EXPECT_NE(pack_parsed(pack), nullptr) << file;
        EXPECT_EQ(pack_sequence_local(pack, "\xF0\x9F\x91\x8D", 4), nullptr) << file;
        EXPECT_EQ(pack_sequence_max(pack), 0u) << file;
    }

    /* The chain: the preferred fallback first, then the pack, then the second. */
    ASSERT_TRUE(write_file(dir.file("p/sequences"), "kestrune-emoji-sequences-v1\n1f44d thumbsup\n"));
    ASSERT_EQ(pack_reload(pack), 0);
    ASSERT_TRUE(write_file(dir.file("q/pack"), manifest(1, {{"p.png", "P"}}, "entry like 0 3 -\nentry flag 0 2 -\n")));
    ASSERT_TRUE(
        write_file(dir.file("q/sequences"),
                   "kestrune-emoji-sequences-v1\n1f44d like\n1f1eb_1f1f7 flag\n1f468_200d_1f469_200d_1f467 like\n"));
    emoji_pack *other = pack_open(dir.file("q").c_str());
    pack_set_fallbacks(pack, other, nullptr);
    // Both packs list 1f44d under different names, so the owner of the entry tells which was asked
    // first. pack_lookup_sequence follows the chain, whereas pack_sequence_local stays within one
    // pack.
    EXPECT_TRUE(pack_owns_entry(other, pack_lookup_sequence(pack, "\xF0\x9F\x91\x8D", 4)));
    // The maximum covers the fallbacks as well: the family sequence in the other pack takes 4 + 3
    // + 4 + 3 + 4 = 18 bytes.
    EXPECT_EQ(pack_sequence_max(pack), 18u);
    pack_set_fallbacks(pack, nullptr, other);
    EXPECT_TRUE(pack_owns_entry(pack, pack_lookup_sequence(pack, "\xF0\x9F\x91\x8D", 4)));
    // This pack's sequences no longer list the flag, so the lookup goes on to the second fallback.
    EXPECT_TRUE(pack_owns_entry(other, pack_lookup_sequence(pack, "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 8)));

    /* A signed pack from the server replaces the shipped one, and the file
     * that named the old one's entries goes with it. */
    Signer s;
    std::vector<std::pair<std::string, std::string>> pages = {{"p.png", "P"}};
    // The new manifest also has an entry "thumbsup", so an old sequences file left in place would
    // still match. That the lookup below finds nothing shows it was dropped from memory as well as
    // from disk.
    ASSERT_EQ(update(pack, s, manifest(2, pages, "entry thumbsup 0 1 -\n"), pages), 0);
    EXPECT_FALSE(file_exists(dir.file("p/sequences")));
    EXPECT_EQ(pack_sequence_local(pack, "\xF0\x9F\x91\x8D", 4), nullptr);
    // Fallback packs are borrowed, not owned: each pack opened here is freed once by the test.
    pack_free(other);
    pack_free(pack);
}

}  // namespace
