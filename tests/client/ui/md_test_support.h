/* Shared by the message text tests: the program's fonts at scale 1 in a
 * renderer context, a resolver that knows a few names, and the tiny emoji
 * pack with its atlas. */
#pragma once

#include <allegro5/allegro.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "emoji_atlas.h"
#include "gui_support.h"
#include "md_layout.h"
#include "pack_store.h"
#include "q_gui_text.h"
#include "test_support.h"
#include "theme.h"
#include "tiny_pack.h"
#include "ui_fonts.h"

namespace mdtest {

inline const char *const kGeneralLink = "kestrune-conv:00112233445566778899aabbccddeeff";

/* "me" is the signed-in user, any other ASCII name of 3 to 32 bytes a
 * user; "#general" a group. */
inline const char *resolver(void *, char sign, const char *name, size_t length, int *kind) {
    *kind = MD_MENTION_NONE;
    std::string n(name, length);
    if (sign == '@') {
        for (char ch : n)
            if ((unsigned char)ch >= 0x80) return nullptr;
        if (n == "me")
            *kind = MD_MENTION_SELF;
        else if (length >= 3 && length <= 32)
            *kind = MD_MENTION_USER;
        return nullptr;
    }
    if (n == "general") {
        *kind = MD_MENTION_CONV;
        return kGeneralLink;
    }
    return nullptr;
}

class MdTest : public guitest::GuiDrawTest {
protected:
    void SetUp() override {
        GuiDrawTest::SetUp();
        theme_set(THEME_DARK);
        ui_set_scale(1.0f);
        ASSERT_EQ(ui_fonts_load(&fonts_, 1280, 720), UI_FONTS_LOADED);
        ASSERT_NE(fonts_.font_bold, nullptr) << "DejaVu is needed";
        ASSERT_NE(fonts_.font_mono, nullptr);
        md_ctx_set_fonts(&md_, &fonts_);
        md_.resolver = resolver;
        lh_ = (float)al_get_font_line_height(fonts_.font);
    }
    void TearDown() override {
        al_set_target_backbuffer(display_);
        emoji_atlas_free(atlas_);
        pack_free(pack_);
        ui_fonts_free(&fonts_);
        GuiDrawTest::TearDown();
    }
    /* The tiny pack ("grin", "thumbsup", "heart", with their sequences) and
     * its pictures. */
    void open_pack() {
        testsupport::TinyPack shape;
        shape.sequences = testsupport::kTinyPackSequences;
        ASSERT_TRUE(testsupport::write_tiny_pack(dir_.file("pack"), shape));
        pack_ = pack_open(dir_.file("pack").c_str());
        ASSERT_NE(pack_, nullptr);
        atlas_ = emoji_atlas_new();
        ASSERT_NE(atlas_, nullptr);
        ASSERT_EQ(emoji_atlas_load(atlas_, pack_), EMOJI_ATLAS_OK);
    }
    /* A fresh w x h bitmap cleared to the theme's window colour, as target. */
    ALLEGRO_BITMAP *canvas(int w, int h) {
        if (target_) al_destroy_bitmap(target_);
        target_ = al_create_bitmap(w, h);
        al_set_target_bitmap(target_);
        al_clear_to_color(theme_al_color(theme_slot::window));
        return target_;
    }
    float text_width(ALLEGRO_FONT *font, const char *text) { return (float)q_gui_text_width(font, text); }
    static bool same_rgb(guitest::Rgba p, theme_rgb c) { return p.r == c.r && p.g == c.g && p.b == c.b; }
    static bool same_rgb(guitest::Rgba p, int r, int g, int b) { return p.r == r && p.g == g && p.b == b; }

    testsupport::TempDir dir_;
    ui_fonts fonts_ = {};
    md_ctx md_ = {};
    float lh_ = 0;
    emoji_pack *pack_ = nullptr;
    emoji_atlas *atlas_ = nullptr;
};

}  // namespace mdtest
