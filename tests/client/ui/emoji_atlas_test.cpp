/* The emoji atlas on a real display: cells of the tiny pack drawn and
 * probed by their colours, the second pack's pictures through the fallback
 * under both emoji styles, pages decoded only when first drawn and shared
 * between packs that ship the same page, a page that fails its digest or
 * its size drawing nothing (and said once), an empty pack emptying the
 * holder, and a new pack version drawn from. */
#include "emoji_atlas.h"

#include <allegro5/allegro.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <string>

#include "gui_support.h"
#include "pack_store.h"
#include "q_log.h"
#include "test_support.h"
#include "tiny_pack.h"

namespace {

using testsupport::TempDir;
using testsupport::TinyCell;
using testsupport::TinyPack;
using testsupport::write_tiny_pack;

constexpr float kSize = 24;

class EmojiAtlas : public guitest::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        target_ = al_create_bitmap(200, 60);
        ASSERT_NE(target_, nullptr);
        own_ = open_pack("own", TinyPack{1, "own.png", 0});
        second_ = open_pack("second", TinyPack{1, "second.png", 1});
        holder_ = emoji_atlas_new();
        second_holder_ = emoji_atlas_new();
        ASSERT_TRUE(own_ && second_ && holder_ && second_holder_);
    }
    void TearDown() override {
        emoji_atlas_free(holder_);
        emoji_atlas_free(second_holder_);
        pack_free(own_);
        pack_free(second_);
        if (target_) al_destroy_bitmap(target_);
        GuiTest::TearDown();
    }
    emoji_pack *open_pack(const std::string &name, const TinyPack &shape) {
        std::string dir = tmp_.file(name);
        if (!write_tiny_pack(dir, shape)) return nullptr;
        return pack_open(dir.c_str());
    }
    void clear() {
        al_set_target_bitmap(target_);
        al_clear_to_color(al_map_rgb(0, 0, 0));
    }
    /* The colour in the middle of the square drawn at x. */
    guitest::Rgba probe(float x) { return guitest::pixel(target_, (int)(x + kSize / 2), (int)(10 + kSize / 2)); }
    void expect_colour(float x, const TinyCell &cell, const char *what) {
        guitest::Rgba c = probe(x);
        EXPECT_NEAR(c.r, cell.r, 2) << what;
        EXPECT_NEAR(c.g, cell.g, 2) << what;
        EXPECT_NEAR(c.b, cell.b, 2) << what;
    }
    void expect_blank(float x, const char *what) {
        guitest::Rgba c = probe(x);
        EXPECT_EQ(0, c.r + c.g + c.b) << what;
    }
    /* Draws grin, thumbsup and heart by name at x 10, 60 and 110. */
    void draw_three(const emoji_pack *pack) {
        clear();
        const char *names[] = {"grin", "thumbsup", "heart"};
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(1, emoji_draw_code(holder_, pack, names[i], 10.0f + 50 * i, 10, kSize)) << names[i];
    }
    void expect_three(int colours, const char *what) {
        const TinyCell *cells = testsupport::tiny_pack_cells(colours);
        for (int i = 0; i < 3; i++)
            expect_colour(10.0f + 50 * i, cells[i], what);
    }
    TempDir tmp_, log_;
    ALLEGRO_BITMAP *target_ = nullptr;
    emoji_pack *own_ = nullptr, *second_ = nullptr;
    emoji_atlas *holder_ = nullptr, *second_holder_ = nullptr;
};

TEST_F(EmojiAtlas, CellsAreDrawnByEntryAndByShortCode) {
    ASSERT_EQ(EMOJI_ATLAS_OK, emoji_atlas_load(holder_, own_));
    EXPECT_EQ(1, emoji_atlas_version(holder_));
    draw_three(own_);
    expect_three(0, "own pack");

    /* The fourth, unused cell is transparent; no entry or name draws nothing. */
    clear();
    EXPECT_EQ(0, emoji_draw_code(holder_, own_, "dog", 10, 10, kSize));
    EXPECT_EQ(0, emoji_draw_code(holder_, own_, nullptr, 10, 10, kSize));
    EXPECT_EQ(0, emoji_draw_code(holder_, nullptr, "grin", 10, 10, kSize));
    EXPECT_EQ(0, emoji_draw_code(nullptr, own_, "grin", 10, 10, kSize));
    EXPECT_EQ(0, emoji_draw_cell(holder_, nullptr, 10, 10, kSize));
    EXPECT_EQ(0, emoji_draw_cell(holder_, pack_lookup(own_, "grin"), 10, 10, 0));
    pack_entry beyond = *pack_lookup(own_, "grin");
    beyond.page = 5;
    EXPECT_EQ(0, emoji_draw_cell(holder_, &beyond, 10, 10, kSize));
    expect_blank(10, "nothing drawn");

    /* Scaled into the square: the cell's colour reaches both corners. */
    clear();
    ASSERT_EQ(1, emoji_draw_cell(holder_, pack_lookup(own_, "heart"), 10, 10, 40));
    const TinyCell &heart = testsupport::tiny_pack_cells(0)[2];
    for (int xy : {11, 48}) {
        guitest::Rgba c = guitest::pixel(target_, xy, xy);
        EXPECT_NEAR(c.r, heart.r, 2) << xy;
        EXPECT_NEAR(c.b, heart.b, 2) << xy;
    }
    expect_blank(60, "outside the square");
}

TEST_F(EmojiAtlas, TheSecondPackDrawsItsOwnPicturesUnderEitherStyle) {
    ASSERT_EQ(EMOJI_ATLAS_OK, emoji_atlas_load(holder_, own_));
    ASSERT_EQ(EMOJI_ATLAS_OK, emoji_atlas_load(second_holder_, second_));

    emoji_style_apply(own_, holder_, second_, second_holder_, EMOJI_STYLE_NOTO);
    EXPECT_EQ(second_, own_->preferred_fallback);
    EXPECT_EQ(nullptr, own_->second_fallback);
    EXPECT_EQ(second_holder_, holder_->fallback_atlas);
    draw_three(own_);
    expect_three(1, "style 1: the second pack first");

    emoji_style_apply(own_, holder_, second_, second_holder_, EMOJI_STYLE_OWN);
    EXPECT_EQ(nullptr, own_->preferred_fallback);
    EXPECT_EQ(second_, own_->second_fallback);
    draw_three(own_);
    expect_three(0, "style 0: the own pack first");
    /* An entry taken from the second pack directly still comes from its pictures. */
    clear();
    EXPECT_EQ(1, emoji_draw_cell(holder_, pack_lookup_local(second_, "heart"), 10, 10, kSize));
    expect_colour(10, testsupport::tiny_pack_cells(1)[2], "second pack's entry");

    /* Without a second pack every fallback is cleared. */
    emoji_style_apply(own_, holder_, nullptr, second_holder_, EMOJI_STYLE_NOTO);
    EXPECT_EQ(nullptr, own_->preferred_fallback);
    EXPECT_EQ(nullptr, own_->second_fallback);
    EXPECT_EQ(nullptr, holder_->fallback_atlas);
    EXPECT_EQ(nullptr, holder_->fallback_pack);
    emoji_style_apply(nullptr, holder_, second_, second_holder_, EMOJI_STYLE_NOTO); /* no emoji pack: nothing */
    EXPECT_EQ(nullptr, holder_->fallback_atlas);

    /* A fallback pack without pictures draws nothing rather than another
     * pack's cell; a holder never falls back to itself. */
    emoji_style_apply(own_, holder_, second_, nullptr, EMOJI_STYLE_NOTO);
    clear();
    EXPECT_EQ(0, emoji_draw_code(holder_, own_, "grin", 10, 10, kSize));
    expect_blank(10, "no fallback pictures");
    emoji_atlas_set_fallback(holder_, holder_, second_);
    EXPECT_EQ(nullptr, holder_->fallback_atlas);
    EXPECT_EQ(second_, holder_->fallback_pack);
    emoji_atlas_set_fallback(nullptr, holder_, second_);
}

/* Loading reads no page: a page is decoded when a picture on it is first
 * drawn, once for every pack that ships the same bytes, and goes with the
 * last holder. */
TEST_F(EmojiAtlas, PagesAreDecodedWhenFirstDrawnAndSharedBetweenPacks) {
    emoji_pack *same = open_pack("same", TinyPack{1, "own.png", 0});
    ASSERT_NE(same, nullptr);
    ASSERT_EQ(EMOJI_ATLAS_OK, emoji_atlas_load(holder_, own_));
    ASSERT_EQ(EMOJI_ATLAS_OK, emoji_atlas_load(second_holder_, same));
    size_t pages = 9, bytes = 9;
    emoji_pages_held(&pages, &bytes);
    EXPECT_EQ(0u, pages);
    EXPECT_EQ(0u, bytes);

    clear();
    ASSERT_EQ(1, emoji_draw_code(holder_, own_, "grin", 10, 10, kSize));
    ASSERT_EQ(1, emoji_draw_code(second_holder_, same, "heart", 60, 10, kSize));
    expect_colour(10, testsupport::tiny_pack_cells(0)[0], "grin");
    expect_colour(60, testsupport::tiny_pack_cells(0)[2], "heart from the other pack");
    emoji_pages_held(&pages, &bytes);
    EXPECT_EQ(1u, pages) << "the same page bytes, decoded once";
    const size_t side = testsupport::kTinyPackColumns * testsupport::kTinyPackCell;
    EXPECT_EQ(side * side * 4, bytes);

    /* Another page is another picture; the budget is far above both. */
    clear();
    ASSERT_EQ(EMOJI_ATLAS_OK, emoji_atlas_load(second_holder_, second_));
    ASSERT_EQ(1, emoji_draw_code(second_holder_, second_, "grin", 10, 10, kSize));
    emoji_pages_frame_end();
    emoji_pages_held(&pages, nullptr);
    EXPECT_EQ(2u, pages);
    pack_free(same);

    /* The last holder takes the pages with it. */
    emoji_atlas_free(holder_);
    holder_ = nullptr;
    emoji_pages_held(&pages, nullptr);
    EXPECT_EQ(2u, pages) << "a holder is left";
    emoji_atlas_free(second_holder_);
    second_holder_ = nullptr;
    emoji_pages_held(&pages, nullptr);
    EXPECT_EQ(0u, pages);
}

TEST_F(EmojiAtlas, APageThatFailsItsDigestDrawsNothingAndAnEmptyPackEmptiesTheHolder) {
    ASSERT_TRUE(set_log_file(log_.file("log.txt").c_str()));
    set_log_verbosity(LOG_DEBUG);
    /* The page changed on disk: it no longer matches its digest. */
    ASSERT_TRUE(
        testsupport::write_file(std::string(own_->directory) + "/pages/own.png", testsupport::tiny_pack_png(1)));
    ASSERT_EQ(EMOJI_ATLAS_OK, emoji_atlas_load(holder_, own_));
    EXPECT_EQ(1, emoji_atlas_version(holder_));
    clear();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, emoji_draw_code(holder_, own_, "grin", 10, 10, kSize));
    expect_blank(10, "an unverified page");
    /* Bytes that are no PNG, with a matching digest. */
    emoji_pack *junk = open_pack("junk", TinyPack{4, "junk.png", 0});
    ASSERT_NE(junk, nullptr);
    std::string junk_page = std::string(junk->directory) + "/pages/junk.png";
    ASSERT_TRUE(testsupport::write_file(junk_page, "not an image"));
    ASSERT_TRUE(testsupport::write_file(std::string(junk->directory) + "/pack",
                                        testsupport::tiny_pack_manifest(TinyPack{4, "junk.png", 0}, "not an image")));
    ASSERT_EQ(0, pack_reload(junk));
    ASSERT_EQ(4, pack_version(junk));
    EXPECT_EQ(EMOJI_ATLAS_OK, emoji_atlas_load(second_holder_, junk));
    EXPECT_EQ(0, emoji_draw_code(second_holder_, junk, "grin", 10, 10, kSize));
    expect_blank(10, "no picture");
    const std::string log = testsupport::read_file(log_.file("log.txt"));
    set_log_verbosity(LOG_OFF);
    set_log_file_fd(stderr);
    set_log_verbosity(LOG_TO_STDERR);
    const std::string said = "own.png is missing or does not match its digest";
    ASSERT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said), log.rfind(said)) << "said once: " << log;
    pack_free(junk);

    EXPECT_EQ(EMOJI_ATLAS_FAILED, emoji_atlas_load(nullptr, own_));
    EXPECT_EQ(EMOJI_ATLAS_OK, emoji_atlas_load(holder_, nullptr));
    EXPECT_EQ(nullptr, holder_->pack);
    EXPECT_EQ(0, emoji_atlas_version(holder_));
    EXPECT_EQ(0, holder_->dirty);
    clear();
    EXPECT_EQ(0, emoji_draw_code(holder_, own_, "grin", 10, 10, kSize));
    expect_blank(10, "empty holder");

    emoji_pack *empty = pack_open(tmp_.file("empty").c_str());
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(EMOJI_ATLAS_OK, emoji_atlas_load(second_holder_, second_));
    EXPECT_EQ(EMOJI_ATLAS_OK, emoji_atlas_load(second_holder_, empty));
    EXPECT_EQ(nullptr, second_holder_->pack);
    pack_free(empty);
}

/* A page is decoded only when its header gives the size its manifest
 * does (columns x cell by rows x cell): a server's page of a few bytes
 * could otherwise claim a picture as large as the display's largest
 * texture. */
TEST_F(EmojiAtlas, APageOfAnotherSizeThanItsManifestGivesIsNotDecoded) {
    const TinyPack shape{5, "page.png", 1};
    /* A real page whose header claims 4096 x 4096 pixels over the few
     * bytes of a 32 x 32 one. */
    std::string claims = testsupport::tiny_pack_png_of(shape);
    for (int i = 16; i < 24; i++)
        claims[i] = (char)((i % 4 == 2) ? 0x10 : 0); /* width and height 0x1000 */
    const uint32_t crc = (uint32_t)crc32(0, (const Bytef *)claims.data() + 12, 17);
    for (int b = 0; b < 4; b++)
        claims[29 + b] = (char)(crc >> (24 - 8 * b));
    const struct {
        const char *what;
        std::string png;
    } pages[] = {
        {"twice the size", testsupport::tiny_pack_png_of(shape, 2 * testsupport::kTinyPackCell)},
        {"half the size", testsupport::tiny_pack_png_of(shape, testsupport::kTinyPackCell / 2)},
        {"a header claiming 4096 x 4096", claims},
    };
    ASSERT_TRUE(set_log_file(log_.file("log.txt").c_str()));
    set_log_verbosity(LOG_DEBUG);
    for (const auto &p : pages) {
        const std::string dir = tmp_.file(std::string("sized-") + std::to_string(&p - pages));
        ASSERT_TRUE(write_tiny_pack(dir, shape));
        ASSERT_TRUE(testsupport::write_file(dir + "/pages/page.png", p.png));
        ASSERT_TRUE(testsupport::write_file(dir + "/pack", testsupport::tiny_pack_manifest(shape, p.png)));
        emoji_pack *pack = pack_open(dir.c_str());
        ASSERT_NE(pack, nullptr) << p.what;
        ASSERT_EQ(5, pack_version(pack)) << p.what << ": the digest matches";
        ASSERT_EQ(EMOJI_ATLAS_OK, emoji_atlas_load(holder_, pack)) << p.what;
        clear();
        EXPECT_EQ(0, emoji_draw_code(holder_, pack, "grin", 10, 10, kSize)) << p.what;
        expect_blank(10, p.what);
        pack_free(pack);
    }
    size_t held = 9;
    emoji_pages_held(&held, nullptr);
    EXPECT_EQ(0u, held);
    const std::string log = testsupport::read_file(log_.file("log.txt"));
    set_log_verbosity(LOG_OFF);
    set_log_file_fd(stderr);
    set_log_verbosity(LOG_TO_STDERR);
    EXPECT_NE(log.find("is 64x64, not the 32x32 PNG"), std::string::npos) << log;
    EXPECT_NE(log.find("is 16x16, not the 32x32 PNG"), std::string::npos) << log;
    EXPECT_NE(log.find("is 4096x4096, not the 32x32 PNG"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not decode"), std::string::npos) << "refused before decoding: " << log;
}

TEST_F(EmojiAtlas, ANewPackVersionIsDrawnFrom) {
    EXPECT_EQ(1, emoji_atlas_refresh(holder_, own_)); /* version 0 against 1 */
    EXPECT_EQ(0, emoji_atlas_refresh(holder_, own_));
    emoji_atlas_mark_dirty(holder_);
    EXPECT_EQ(1, holder_->dirty);
    EXPECT_EQ(1, emoji_atlas_refresh(holder_, own_));
    EXPECT_EQ(0, holder_->dirty);

    ASSERT_TRUE(write_tiny_pack(own_->directory, TinyPack{2, "own-2.png", 1}));
    ASSERT_EQ(0, pack_reload(own_));
    EXPECT_EQ(1, emoji_atlas_refresh(holder_, own_));
    EXPECT_EQ(2, emoji_atlas_version(holder_));
    draw_three(own_);
    expect_three(1, "version 2's pictures");

    EXPECT_EQ(0, emoji_atlas_refresh(nullptr, own_));
    EXPECT_EQ(0, emoji_atlas_version(nullptr));
    emoji_atlas_mark_dirty(nullptr);
    emoji_atlas_free(nullptr);
}

}  // namespace
