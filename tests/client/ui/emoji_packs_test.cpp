/* The emoji packs the build makes for DATA/ (scripts/emoji_packs.py, from
 * Noto Color Emoji and Unicode's emoji data): they parse with the window's
 * own manifest parser, which also holds every name to its grammar, within
 * its limits; each page is the PNG its digest and grid say; installed into
 * an account they open and build their atlases; the names people type and
 * the names the window sends as reactions draw pictures from either pack,
 * and the own pack's names mean the same in the Noto pack; every entry falls
 * into one of the picker's categories, each of which has its
 * representative; and the same inputs give the same bytes. */
#include <allegro5/allegro.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "composer_tokens.h"
#include "draw_kit.h"
#include "emoji_atlas.h"
#include "gui_support.h"
#include "md_layout.h"
#include "pack_install.h"
#include "pack_manifest.h"
#include "pack_store.h"
#include "quick_reactions.h"
#include "test_support.h"
#include "ui_fonts.h"

namespace {

#ifndef KESTRUNE_EMOJI_PACKS_DIR

TEST(ShippedEmojiPacks, NotBuilt) {
    GTEST_SKIP() << "the build made no emoji packs (KESTRUNE_EMOJI_PACKS off or its inputs missing)";
}

#else

using testsupport::read_file;
using testsupport::TempDir;

/* Each pack and the fewest entries it holds: the own pack the popular
 * emoji, the Noto pack every fully-qualified emoji of Unicode 15.0 without
 * skin tones (1,870). */
const struct {
    const char *name;
    size_t fewest;
} kPacks[] = {{PACK_INSTALL_OWN, 100}, {PACK_INSTALL_SECOND, 1800}};

std::string pack_dir(const std::string &root, const char *pack) { return root + "/" + pack; }

struct Manifest {
    pack_manifest *m = nullptr;
    explicit Manifest(const std::string &text) : m(pack_manifest_parse(text.data(), text.size())) {}
    ~Manifest() { pack_manifest_free(m); }
    Manifest(const Manifest &) = delete;
    Manifest &operator=(const Manifest &) = delete;
};

uint32_t be32(const std::string &b, size_t at) {
    return (uint32_t)(unsigned char)b[at] << 24 | (uint32_t)(unsigned char)b[at + 1] << 16 |
           (uint32_t)(unsigned char)b[at + 2] << 8 | (uint32_t)(unsigned char)b[at + 3];
}

TEST(ShippedEmojiPacks, ParseWithinTheLimitsAndEachPageIsWhatItsLineSays) {
    for (const auto &pack : kPacks) {
        SCOPED_TRACE(pack.name);
        const std::string dir = pack_dir(KESTRUNE_EMOJI_PACKS_DIR, pack.name);
        const std::string text = read_file(dir + "/pack");
        ASSERT_FALSE(text.empty());
        EXPECT_LE(text.size(), PACK_MANIFEST_MAX);
        Manifest manifest(text);
        ASSERT_NE(manifest.m, nullptr) << "the window's parser refuses the manifest";
        const uint32_t cell = pack_manifest_cell(manifest.m);
        EXPECT_GE(pack_manifest_entry_count(manifest.m), pack.fewest);
        EXPECT_LE(pack_manifest_entry_count(manifest.m), (size_t)PACK_MAX_ENTRIES);
        ASSERT_GE(pack_manifest_page_count(manifest.m), 1u);
        for (size_t i = 0; i < pack_manifest_page_count(manifest.m); i++) {
            const pack_page *page = pack_manifest_page(manifest.m, i);
            const std::string image = read_file(dir + "/pages/" + page->name);
            SCOPED_TRACE(page->name);
            EXPECT_EQ(1, pack_page_hash_ok(page, image.data(), image.size()));
            EXPECT_LE(image.size(), 8u * 1024 * 1024);
            ASSERT_GE(image.size(), 24u);
            ASSERT_EQ(image.substr(12, 4), "IHDR");
            EXPECT_EQ(be32(image, 16), page->columns * cell);
            EXPECT_EQ(be32(image, 20), page->rows * cell);
            EXPECT_LE(be32(image, 16), (uint32_t)PACK_MAX_PAGE_PIXELS);
            EXPECT_LE(be32(image, 20), (uint32_t)PACK_MAX_PAGE_PIXELS);
        }
    }
}

TEST(ShippedEmojiPacks, SameInputsGiveTheSameBytes) {
    TempDir again;
    std::vector<std::string> argv;
    const std::string command = KESTRUNE_EMOJI_PACKS_COMMAND;
    for (size_t start = 0;;) {
        const size_t bar = command.find('|', start);
        argv.push_back(command.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    argv.insert(argv.end(), {"--out", again.path()});
    std::string out;
    ASSERT_EQ(testsupport::run_command(argv, "", &out), 0) << out;
    for (const auto &pack : kPacks) {
        SCOPED_TRACE(pack.name);
        const std::string built = pack_dir(KESTRUNE_EMOJI_PACKS_DIR, pack.name);
        const std::string made = pack_dir(again.path(), pack.name);
        const std::string manifest = read_file(built + "/pack");
        EXPECT_EQ(read_file(made + "/pack"), manifest);
        Manifest parsed(manifest);
        ASSERT_NE(parsed.m, nullptr);
        for (size_t i = 0; i < pack_manifest_page_count(parsed.m); i++) {
            const char *page = pack_manifest_page(parsed.m, i)->name;
            EXPECT_TRUE(read_file(made + "/pages/" + page) == read_file(built + "/pages/" + page)) << page;
        }
        EXPECT_EQ(read_file(made + "/" PACK_SEQUENCES_FILE), read_file(built + "/" PACK_SEQUENCES_FILE));
    }
}

/* Both packs installed into an account as a sign-in does, opened, their
 * atlases built and the account's style applied. */
class ShippedEmojiPacksInstalled : public guitest::GuiDrawTest {
protected:
    void SetUp() override {
        GuiDrawTest::SetUp();
        if (!display_) GTEST_SKIP() << "no display";
        int own = 0, second = 0;
        ASSERT_EQ(emoji_packs_install(KESTRUNE_EMOJI_PACKS_DIR, account_.path().c_str(), &own, &second), 0);
        ASSERT_EQ(own, PACK_INSTALL_DONE);
        ASSERT_EQ(second, PACK_INSTALL_DONE);
        own_ = pack_open((account_.path() + "/emoji-cache").c_str());
        noto_ = pack_open((account_.path() + "/emoji-cache-noto").c_str());
        ASSERT_NE(own_, nullptr);
        ASSERT_NE(noto_, nullptr);
        ASSERT_NE(pack_parsed(own_), nullptr);
        ASSERT_NE(pack_parsed(noto_), nullptr);
        atlas_ = emoji_atlas_new();
        atlas_noto_ = emoji_atlas_new();
        ASSERT_EQ(emoji_atlas_load(atlas_, own_), EMOJI_ATLAS_OK);
        ASSERT_EQ(emoji_atlas_load(atlas_noto_, noto_), EMOJI_ATLAS_OK);
        emoji_style_apply(own_, atlas_, noto_, atlas_noto_, EMOJI_STYLE_OWN);
    }
    void TearDown() override {
        emoji_atlas_free(atlas_);
        emoji_atlas_free(atlas_noto_);
        pack_free(own_);
        pack_free(noto_);
        GuiDrawTest::TearDown();
    }
    /* The share of opaque pixels of name drawn 32 pixels square on a
     * transparent bitmap; -1 when nothing was drawn. */
    double coverage(const char *name) {
        ALLEGRO_BITMAP *b = al_create_bitmap(32, 32);
        al_set_target_bitmap(b);
        al_clear_to_color(al_map_rgba(0, 0, 0, 0));
        const int drawn = emoji_draw_code(atlas_, own_, name, 0, 0, 32);
        int opaque = 0;
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++)
                opaque += guitest::pixel(b, x, y).a > 128;
        al_set_target_backbuffer(display_);
        al_destroy_bitmap(b);
        return drawn ? opaque / 1024.0 : -1;
    }
    TempDir account_;
    emoji_pack *own_ = nullptr, *noto_ = nullptr;
    emoji_atlas *atlas_ = nullptr, *atlas_noto_ = nullptr;
};

TEST_F(ShippedEmojiPacksInstalled, TheNamesPeopleTypeAndTheReactionsDrawPictures) {
    std::vector<std::string> names = {"thumbsup", "thumbsdown", "grin", "heart",      "joy",     "smile", "fire",
                                      "tada",     "sob",        "pray", "clap",       "wave",    "eyes",  "100",
                                      "rocket",   "ok_hand",    "star", "sunglasses", "thinking"};
    const char *reaction = reaction_next(nullptr);
    for (int i = 0; i < QUICK_REACTION_COUNT; i++, reaction = reaction_next(reaction))
        names.push_back(reaction);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_NE(pack_lookup_local(own_, name.c_str()), nullptr);
        EXPECT_NE(pack_lookup_local(noto_, name.c_str()), nullptr);
        EXPECT_GT(coverage(name.c_str()), 0.25);
    }

    /* A reaction name is a second entry on the picture people know. */
    for (auto pair : {std::pair{"laugh", "joy"}, {"party", "tada"}, {"check", "white_check_mark"}}) {
        const pack_entry *a = pack_lookup(own_, pair.first), *b = pack_lookup(own_, pair.second);
        ASSERT_TRUE(a && b) << pair.first;
        EXPECT_EQ(a->page, b->page) << pair.first;
        EXPECT_EQ(a->cell_index, b->cell_index) << pair.first;
    }

    /* Whichever pack comes first, a name means the same emoji: every name
     * of the own pack is in the Noto pack too. */
    const pack_manifest *own = pack_parsed(own_);
    for (size_t i = 0; i < pack_manifest_entry_count(own); i++)
        EXPECT_NE(pack_lookup_local(noto_, pack_manifest_entry(own, i)->name), nullptr)
            << pack_manifest_entry(own, i)->name;

    const char *text = ":grin: hi";
    const pack_entry *entry = nullptr;
    EXPECT_EQ(text_resolve_shortcode(own_, text, 0, strlen(text), &entry), 6u);
    EXPECT_NE(entry, nullptr);
}

TEST_F(ShippedEmojiPacksInstalled, EveryEntryHasAPickerCategoryWithItsRepresentative) {
    /* The picker's category buttons show these entries. */
    const struct {
        const char *name;
        int category;
    } representatives[] = {{"grin", 1}, {"thumbsup", 2}, {"heart", 3}, {"dog", 4}, {"red_apple", 5}, {"party", 6}};
    for (const auto &r : representatives)
        EXPECT_EQ(emoji_category(pack_lookup(own_, r.name)), r.category) << r.name;

    int per_category[2][7] = {};
    for (int p = 0; p < 2; p++) {
        const pack_manifest *m = pack_parsed(p == 0 ? own_ : noto_);
        for (size_t i = 0; i < pack_manifest_entry_count(m); i++) {
            const pack_entry *e = pack_manifest_entry(m, i);
            const int category = emoji_category(e);
            ASSERT_GE(category, 1) << e->name;
            ASSERT_LE(category, 6) << e->name;
            per_category[p][category]++;
        }
    }
    for (int c = 1; c <= 6; c++) {
        EXPECT_GT(per_category[0][c], 0) << c;
        EXPECT_GT(per_category[1][c], 40) << c;
    }

    /* Search: a Unicode name's words, a CLDR keyword and a country's code. */
    const struct {
        const char *name, *query;
    } found[] = {{"grin", "beaming"}, {"thumbsup", "thumbs_up"}, {"joy", "tears"}, {"flag_france", "fr"}};
    for (const auto &f : found)
        EXPECT_EQ(emoji_matches(pack_lookup(own_, f.name), f.query), 1) << f.name << " " << f.query;
}

/* Emoji as people type them (a single code point, a flag, a ZWJ family,
 * a keycap, a skin tone) are one glyph each in message text, drawn as the
 * colour picture of the packs, not as the fallback fonts' outlines; the
 * skin tone as a picture of its own. */
TEST_F(ShippedEmojiPacksInstalled, EmojiTypedAsTextAreColourPictures) {
    ALLEGRO_FONT *font = font_load_chained(UI_FONT_REGULAR, 16);
    ASSERT_NE(font, nullptr);
    const char *const typed[] = {
        "\xF0\x9F\x91\x8D",                                                         /* thumbs up */
        "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",                                         /* France */
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", /* man, woman, girl */
        "1\xEF\xB8\x8F\xE2\x83\xA3",                                                /* keycap 1 */
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",                                         /* medium skin tone */
    };
    const pack_entry *seen[5] = {};
    for (size_t k = 0; k < 5; k++) {
        SCOPED_TRACE(k);
        const size_t n = strlen(typed[k]);
        md_glyph glyphs[32];
        LB_ITEM items[32];
        ASSERT_EQ(
            md_glyphs_from_text(glyphs, items, 32, 0, typed[k], n, font, MD_GLYPH_PLAIN, nullptr, own_, 32, 0, nullptr),
            1u)
            << "one picture, not " << n << " bytes of characters";
        ASSERT_NE(glyphs[0].emoji, nullptr);
        EXPECT_EQ(glyphs[0].source_length, n);
        seen[k] = glyphs[0].emoji;
        /* Drawn as a picture: opaque, and in colour (the outlines of the
         * fallback fonts are one colour). */
        ALLEGRO_BITMAP *b = al_create_bitmap(32, 32);
        al_set_target_bitmap(b);
        al_clear_to_color(al_map_rgba(0, 0, 0, 0));
        draw_text_span_emoji(font, typed[k], 0, n, 0, 0, al_map_rgb(255, 255, 255), own_, atlas_, 32);
        int opaque = 0, hues = 0;
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++) {
                const guitest::Rgba p = guitest::pixel(b, x, y);
                opaque += p.a > 128;
                hues += p.a > 128 && (std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 40);
            }
        al_set_target_backbuffer(display_);
        al_destroy_bitmap(b);
        EXPECT_GT(opaque, 1024 / 5);
        if (k != 2) { /* Noto's families are grey figures */
            EXPECT_GT(hues, 60) << "a colour picture";
        }
    }
    EXPECT_TRUE(seen[4]->hidden) << "skin tones are not listed in the picker";
    EXPECT_FALSE(seen[4]->page == seen[0]->page && seen[4]->cell_index == seen[0]->cell_index);
    font_destroy_chained(font);
}

/* Signing in decodes no page; a page is decoded when a picture on it is
 * first drawn, once for both packs (the own pack ships the Noto pack's
 * first pages); pages not drawn in the last frame go once the decoded ones
 * pass the budget. */
TEST_F(ShippedEmojiPacksInstalled, PagesAreDecodedWhenDrawnSharedAndBounded) {
    size_t pages = 9, bytes = 0;
    emoji_pages_held(&pages, nullptr);
    EXPECT_EQ(pages, 0u);
    ASSERT_GT(coverage("grin"), 0.25);
    const pack_entry *noto_grin = pack_lookup_local(noto_, "grin");
    ASSERT_NE(noto_grin, nullptr);
    ALLEGRO_BITMAP *b = al_create_bitmap(32, 32);
    al_set_target_bitmap(b);
    EXPECT_EQ(emoji_draw_cell(atlas_noto_, noto_grin, 0, 0, 32), 1);
    emoji_pages_held(&pages, nullptr);
    EXPECT_EQ(pages, 1u) << "the same page of both packs, decoded once";

    /* One picture of every page of the Noto pack, in one frame. */
    const pack_manifest *m = pack_parsed(noto_);
    std::vector<bool> drawn(pack_manifest_page_count(m));
    for (size_t i = 0; i < pack_manifest_entry_count(m); i++) {
        const pack_entry *e = pack_manifest_entry(m, i);
        if (drawn[e->page]) continue;
        drawn[e->page] = true;
        EXPECT_EQ(emoji_draw_cell(atlas_noto_, e, 0, 0, 32), 1) << e->name;
    }
    emoji_pages_held(&pages, &bytes);
    EXPECT_EQ(pages, pack_manifest_page_count(m)) << "a frame keeps what it draws";
    ASSERT_GT(bytes, (size_t)EMOJI_PAGE_CACHE_BYTES) << "the packs' pages are more than the budget";
    emoji_pages_frame_end();
    EXPECT_EQ(emoji_draw_cell(atlas_noto_, noto_grin, 0, 0, 32), 1);
    emoji_pages_frame_end();
    emoji_pages_held(&pages, &bytes);
    EXPECT_LE(bytes, (size_t)EMOJI_PAGE_CACHE_BYTES);
    EXPECT_GE(pages, 1u);
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(b);
}

TEST_F(ShippedEmojiPacksInstalled, ARowOfEmojiMatchesItsGolden) {
    const char *row[] = {"thumbsup", "grin", "heart", "joy", "tada", "flag_france", "family_man_woman_girl", "fire"};
    ALLEGRO_BITMAP *b = al_create_bitmap(8 * 36 + 4, 40);
    al_set_target_bitmap(b);
    al_clear_to_color(al_map_rgb(255, 255, 255));
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(emoji_draw_code(atlas_, own_, row[i], 4.0f + 36.0f * (float)i, 4, 32), 1) << row[i];
    guitest::expect_matches_golden(b, "../ui/emoji_packs_row");
    al_set_target_backbuffer(display_);
    al_destroy_bitmap(b);
}

#endif

}  // namespace
