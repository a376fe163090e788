/*
 * Tests the emoji pack store against real files in a temporary directory: opening, signed updates,
 * page reads, removal of old pages and lookup across packs. manifest() composes the text, Signer
 * signs it, and update() drives begin, the missing pages and commit in the order the store needs.
 * Each test has its own directory, so they do not depend on one another.
 */
#include "pack_store.h"

#include <gtest/gtest.h>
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

// BLAKE2b-512 over the whole image, as 128 hex digits. The pages here are short texts such as
// "AAA", since these tests depend on the hash and not on an image format.
std::string hash_of(const std::string &image) {
    uint8_t d[64];
    q_digest_blake2b512(image.data(), image.size(), d);
    return testsupport::to_hex(d, 64);
}

// Every Signer makes its own key pair, so a second one serves as a stranger whose signatures do
// not verify under the first one's pub.
struct Signer {
    uint8_t seed[32], pub[32];
    Signer() { q_ed25519_keypair(seed, pub); }
    std::vector<uint8_t> sign(const std::string &text) {
        std::vector<uint8_t> sig(64);
        q_ed25519_sign(seed, text.data(), text.size(), sig.data());
        return sig;
    }
};

// Adds entries unchanged after the page lines, so each entry needs its own newline.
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
    // A positive result is no error but the number of pages still to be sent, hence the test for a
    // negative value.
    if (pack_update_begin(pack, (const uint8_t *)text.data(), text.size(), sig.data(), s.pub) < 0) return -1;
    char name[64];
    // Asks for missing pages until none is left. If the caller's list lacks the page or the store
    // refuses it, the function returns -1 and leaves the update open.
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
    EXPECT_TRUE(file_exists(dir.file("emoji-cache/pages")));
    pack_free(pack);
    // An empty path and one of 600 characters are both refused with null.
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
    EXPECT_EQ(read_file(dir.file("p/pack")), text);
    // Ed25519 signatures are deterministic, so signing the text again gives the very bytes that
    // update() handed to the store.
    auto sig = s.sign(text);
    EXPECT_EQ(read_file(dir.file("p/pack.sig")), std::string(sig.begin(), sig.end()));
    EXPECT_EQ(read_file(dir.file("p/pages/a.png")), "image A");
    EXPECT_EQ(pack_version(pack), 4);
    const pack_entry *e = pack_lookup(pack, "smile");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(pack_owns_entry(pack, e));
    // The "!" in the manifest hides the entry, so lookup does not find it under its plain name.
    EXPECT_EQ(pack_lookup(pack, "hid"), nullptr);

    uint8_t *img = nullptr;
    size_t len = 0;
    ASSERT_EQ(pack_read_page(pack, "b.png", &img, &len), 0);
    EXPECT_EQ(std::string((char *)img, len), "image B");
    free(img);
    // Changes the file behind the store's back: the page was good at commit, so the refusal below
    // shows that reading checks the contents again.
    write_file(dir.file("p/pages/b.png"), "tampered");
    EXPECT_EQ(pack_read_page(pack, "b.png", &img, &len), -1);
    EXPECT_EQ(pack_read_page(pack, "../pack", &img, &len), -1);

    // Opened while the first pack still exists, so the version and entries it reports must come
    // from the files.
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
    // A well-formed signature over the right text, but from the wrong key.
    auto bad_sig = stranger.sign(text);
    EXPECT_EQ(pack_update_begin(pack, (const uint8_t *)text.data(), text.size(), bad_sig.data(), s.pub), -1);
    EXPECT_EQ(pack->updating, 0);

    auto sig = s.sign(text);
    // Returns 2 because neither page is on disk yet.
    ASSERT_EQ(pack_update_begin(pack, (const uint8_t *)text.data(), text.size(), sig.data(), s.pub), 2);
    EXPECT_EQ(pack_update_begin(pack, (const uint8_t *)text.data(), text.size(), sig.data(), s.pub), -1)
        << "one update at a time";
    std::string wrong = "not B";
    EXPECT_EQ(pack_update_put_page(pack, "b", (const uint8_t *)wrong.data(), wrong.size()), -1);
    EXPECT_FALSE(file_exists(dir.file("p/pages/b")));
    EXPECT_EQ(pack_update_put_page(pack, "b", (const uint8_t *)"x", 0), -1);
    std::vector<uint8_t> huge(PACK_PAGE_MAX_BYTES + 1);
    EXPECT_EQ(pack_update_put_page(pack, "b", huge.data(), huge.size()), -1);
    EXPECT_EQ(pack_update_put_page(pack, "a", (const uint8_t *)"AAA", 3), 0);
    EXPECT_EQ(pack_update_put_page(pack, "a", (const uint8_t *)"AAA", 3), 0) << "a page sent twice counts once";
    // Started at 2; the repeated "a" did not bring it down to 0, which would have let commit pass
    // without "b".
    EXPECT_EQ(pack->missing_count, 1u);
    EXPECT_EQ(pack_update_commit(pack), -1) << "a page is still missing";
    // A refused commit keeps the update open, so the missing page can still be sent; only the
    // abort below ends it.
    EXPECT_EQ(pack->updating, 1);
    pack_update_abort(pack);
    EXPECT_EQ(pack->updating, 0);
    EXPECT_FALSE(file_exists(dir.file("p/pack")));

    /* Page "a" stays on disk: the next update needs only "b". */
    ASSERT_EQ(pack_update_begin(pack, (const uint8_t *)text.data(), text.size(), sig.data(), s.pub), 1);
    EXPECT_EQ(pack_update_put_page(pack, "b", (const uint8_t *)"BBB", 3), 0);
    ASSERT_EQ(unlink(dir.file("p/pages/a").c_str()), 0); /* gone between begin and commit */
    // Commit looks at the disk again instead of relying on its count. The lost page becomes
    // missing once more, next_page names it, and the same update can be completed.
    EXPECT_EQ(pack_update_commit(pack), -1);
    char next[64];
    ASSERT_EQ(pack_update_next_page(pack, next, sizeof next), 1);
    EXPECT_STREQ(next, "a");
    EXPECT_EQ(pack_update_put_page(pack, "a", (const uint8_t *)"AAA", 3), 0);
    EXPECT_EQ(pack_update_commit(pack), 0);
    // The same version may be installed again; with both pages present, begin returns 0.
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
    // "keep" has the same contents in both versions, "old" is dropped and "new" is added, so one
    // commit shows all three cases.
    std::vector<std::pair<std::string, std::string>> v2 = {{"keep", "KEEP"}, {"new", "NEW"}};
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
    // "smile" is in both packs, "only_main" in one, and "ghost" is hidden here but visible in the
    // other pack.
    ASSERT_EQ(
        update(main_pack, s, manifest(1, pg, "entry smile 0 0 -\nentry only_main 0 1 -\nentry !ghost 0 2 -\n"), pg), 0);
    ASSERT_EQ(update(noto, s, manifest(1, pg, "entry smile 0 3 -\nentry ghost 0 1 -\n"), pg), 0);

    // The second argument is searched before the pack's own entries, the third after them. So
    // "smile" comes from noto here and from main_pack once noto moves to the last place.
    pack_set_fallbacks(main_pack, noto, nullptr);
    EXPECT_TRUE(pack_owns_entry(noto, pack_lookup(main_pack, "smile"))) << "the preferred fallback wins";
    EXPECT_TRUE(pack_owns_entry(main_pack, pack_lookup(main_pack, "only_main")));
    pack_set_fallbacks(main_pack, nullptr, noto);
    EXPECT_TRUE(pack_owns_entry(main_pack, pack_lookup(main_pack, "smile")));
    EXPECT_TRUE(pack_owns_entry(noto, pack_lookup(main_pack, "ghost"))) << "hidden here, visible there";
    pack_set_fallbacks(main_pack, main_pack, main_pack);
    EXPECT_EQ(pack_lookup(main_pack, "ghost"), nullptr) << "a pack as its own fallback changes nothing";
    pack_free(noto);
    pack_free(main_pack);
}

}  // namespace
