/* The emoji and sticker picker in the running application: its panel drawn
 * on the test's display (tabs, react mode, goldens), a shortcode put into
 * the composer while the recent row stays frozen, Enter in the search field
 * taking the first emoji shown, categories without a representative, the
 * scrollbar of a short grid, the picker check of the automation, and,
 * against the protocol test server, a reaction and a sticker from the
 * picker reaching the other user, by a click or by Enter, and the typing
 * that follows an emoji put into the composer, or a click in it, reaching
 * the other user with the picker still open. */
#include "emoji_picker_screen.h"

#include <allegro5/allegro.h>
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "chat_view.h"
#include "content_codec.h"
#include "conv_actions.h"
#include "msg_files.h"
#include "msg_ops.h"
#include "signin_support.h"
#include "theme.h"
#include "tiny_pack.h"

namespace {

using screenstest::expect_screen_golden;
using testsupport::TinyPack;

/* The panel as the chat would give it. */
constexpr int kPanelW = 360;

class PickerTest : public screenstest::SigninTest {
protected:
    /* Signed in as usera on the test server, which serves a sticker pack
     * of version 4: userb makes a group of the two (id bytes from fill,
     * key bytes key_fill) and posts "react to me", which the window holds. */
    void group_with_a_message(uint8_t fill, uint8_t key_fill, kestrune_client **b_out, uint8_t conv[16]) {
        ASSERT_TRUE(testsupport::write_tiny_pack(packs_.file("emoji-pack"),
                                                 TinyPack{1, "e.png", 0, testsupport::kTinyPackFull}));
        start_on_server();
        submit("usera", "correct horse", true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER)) << app_.status_text;
        make_account("userb");
        kestrune_client *b = others_.back();

        const TinyPack sticker_shape{4, "s.png", 0, testsupport::kTinyPackStickers};
        const std::string png = testsupport::tiny_pack_png_of(sticker_shape);
        srv_.set_pack(1, 4, testsupport::tiny_pack_manifest(sticker_shape, png),
                      {{"s.png", ts::Bytes(png.begin(), png.end())}});

        kestrune_member_entry member;
        ASSERT_NO_FATAL_FAILURE(looked_up_member(b, "usera", &member));
        uint8_t key[32];
        for (int i = 0; i < 16; i++)
            conv[i] = (uint8_t)(fill + i);
        memset(key, key_fill, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(b, conv, key, &member, 1), 0);
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(b, conv) >= 0; }, 10000));
        ASSERT_EQ(kestrune_client_send_text(b, conv, "react to me"), 0);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, conv) >= 1; }));
        *b_out = b;
    }
    /* The chat of conv open on the emoji tab, with the picker opened to
     * react to msg. */
    void open_to_react(const uint8_t conv[16], const ms_msg_view &msg) {
        app_.screen = SCREEN_CHAT;
        app_.conv_open = 1;
        app_.open_conv = conv_id::from(conv);
        emoji_picker_of(&app_)->picker.tab = EMOJI_TAB_EMOJI;
        emoji_picker_of(&app_)->reaction_target.active = 1;
        memcpy(emoji_picker_of(&app_)->reaction_target.conv.b, conv, 16);
        memcpy(emoji_picker_of(&app_)->reaction_target.sender.b, msg.sender.b, 16);
        memcpy(emoji_picker_of(&app_)->reaction_target.device, msg.sender_device, 32);
        emoji_picker_of(&app_)->reaction_target.msg_id = msg.msg_id;
        emoji_picker_toggle(&app_);
    }
    /* Whether b comes to hold exactly one reaction to msg, name, once. */
    bool sees_one_reaction(kestrune_client *b, const uint8_t conv[16], const ms_msg_view &msg, const char *name) {
        return srv_.wait_for(
            [&] {
                ms_reaction_count rc[4];
                const size_t k =
                    kestrune_client_get_reactions(b, conv, msg.sender.b, msg.sender_device, msg.msg_id, rc, 4);
                return k == 1 && !strcmp(rc[0].name, name) && rc[0].count == 1;
            },
            10000);
    }
    void TearDown() override {
        if (target_) al_destroy_bitmap(target_);
        target_ = nullptr;
        SigninTest::TearDown();
    }

    /* The window without a server, at scale 1, with the fuller emoji pack
     * (or another set) and the sticker pack loaded as sign-in would. */
    void start_with_packs(int emoji_set = testsupport::kTinyPackFull, bool stickers = true) {
        start({"--winsize", "480x720"});
        ASSERT_FLOAT_EQ(app_.ui_scale, 1.0f);
        app_.pack_emoji = open_pack("emoji", TinyPack{1, "e.png", 0, emoji_set});
        ASSERT_EQ(emoji_atlas_load(app_.atlas_emoji, app_.pack_emoji), EMOJI_ATLAS_OK);
        if (stickers) {
            app_.pack_sticker = open_pack("stickers", TinyPack{4, "s.png", 0, testsupport::kTinyPackStickers});
            ASSERT_EQ(emoji_atlas_load(app_.atlas_sticker, app_.pack_sticker), EMOJI_ATLAS_OK);
        }
        away();
    }
    emoji_pack *open_pack(const std::string &name, const TinyPack &shape) {
        const std::string dir = pack_dirs_.file(name);
        EXPECT_TRUE(testsupport::write_tiny_pack(dir, shape));
        return pack_open(dir.c_str());
    }

    /* The pointer outside the panel, nothing held. */
    void away() {
        app_.ui_mouse.x = app_.ui_mouse.y = -100;
        app_.ui_mouse.down = app_.ui_mouse.clicked = 0;
    }
    float height() { return emoji_picker_height(&app_); }
    /* One frame of the panel into a fresh bitmap of its size. */
    ALLEGRO_BITMAP *draw(float h = 0) {
        if (h <= 0) h = height();
        if (target_) al_destroy_bitmap(target_);
        target_ = al_create_bitmap(kPanelW, (int)h);
        al_set_target_bitmap(target_);
        al_clear_to_color(theme_al_color(theme_slot::window));
        emoji_picker_draw(&app_, 0, 0, kPanelW, h);
        al_set_target_backbuffer(app_.display);
        return target_;
    }
    void click_at(float x, float y, float h = 0) {
        app_.ui_mouse.x = (int)x;
        app_.ui_mouse.y = (int)y;
        app_.ui_mouse.clicked = 1;
        draw(h);
        away();
    }
    /* A click on the middle of laid-out cell i (from the picker's record). */
    void click_cell(int i) {
        ASSERT_LT(i, emoji_picker_of(&app_)->picker.record_count);
        const float half = emoji_picker_of(&app_)->picker.record_cell / 2;
        click_at(emoji_picker_of(&app_)->picker.record_x[i] + half, emoji_picker_of(&app_)->picker.record_y[i] + half);
    }
    int cell_named(const std::string &name) {
        for (int i = 0; i < emoji_picker_of(&app_)->picker.record_count; i++)
            if (name == emoji_picker_of(&app_)->picker.record_names[i]) return i;
        return -1;
    }
    std::vector<std::string> recorded(int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n && i < emoji_picker_of(&app_)->picker.record_count; i++)
            out.push_back(emoji_picker_of(&app_)->picker.record_names[i]);
        return out;
    }

    testsupport::TempDir pack_dirs_;
    ALLEGRO_BITMAP *target_ = nullptr;
};

TEST_F(PickerTest, TabsReactModeAndGoldens) {
    start_with_packs();
    emoji_recent_push(&app_, "heart");
    emoji_picker_toggle(&app_);
    ASSERT_TRUE(emoji_picker_is_open(&app_));
    EXPECT_TRUE(emoji_picker_of(&app_)->picker.search.focused);
    EXPECT_FALSE(chat_of(&app_)->chat_composer.focused);
    EXPECT_FLOAT_EQ(height(), 320);
    expect_screen_golden(draw(), "picker_emoji");

    /* "Stickers": the other tab, from the top, taller. */
    emoji_picker_of(&app_)->picker.scroll = 5;
    const float tab_y = 8 + 21, half = (kPanelW - 16 - 8) / 2.0f;
    click_at(8 + half + 8 + half / 2, tab_y);
    EXPECT_EQ(emoji_picker_of(&app_)->picker.tab, EMOJI_TAB_STICKERS);
    EXPECT_FLOAT_EQ(emoji_picker_of(&app_)->picker.scroll, 0);
    EXPECT_FLOAT_EQ(height(), 362);
    expect_screen_golden(draw(), "picker_stickers");

    /* React mode: one "Emoji" tab across the panel. */
    click_at(8 + half / 2, tab_y);
    ASSERT_EQ(emoji_picker_of(&app_)->picker.tab, EMOJI_TAB_EMOJI);
    emoji_picker_of(&app_)->reaction_target.active = 1;
    expect_screen_golden(draw(), "picker_react");
    click_at(8 + half + 8 + half / 2, tab_y);
    EXPECT_EQ(emoji_picker_of(&app_)->picker.tab, EMOJI_TAB_EMOJI) << "no sticker tab while reacting";

    /* Closing ends react mode and gives the composer the keys back. */
    emoji_picker_close(&app_);
    EXPECT_FALSE(emoji_picker_is_open(&app_));
    EXPECT_EQ(emoji_picker_of(&app_)->reaction_target.active, 0);
    EXPECT_FALSE(emoji_picker_of(&app_)->picker.search.focused);
    EXPECT_TRUE(chat_of(&app_)->chat_composer.focused);

    /* Without packs: the tab's own words, nothing to scroll. */
    pack_free(app_.pack_sticker);
    app_.pack_sticker = nullptr;
    emoji_picker_of(&app_)->picker.tab = EMOJI_TAB_STICKERS;
    emoji_picker_toggle(&app_);
    emoji_picker_of(&app_)->picker.scroll = 40;
    expect_screen_golden(draw(), "picker_no_stickers");
    EXPECT_FLOAT_EQ(emoji_picker_of(&app_)->picker.max_scroll, 0);
    EXPECT_FLOAT_EQ(emoji_picker_of(&app_)->picker.scroll, 0);
}

TEST_F(PickerTest, ShortcodeIntoTheComposerWhileTheRecentRowStaysFrozen) {
    start_with_packs();
    for (const char *n : {"dog", "heart", "grin"})
        emoji_recent_push(&app_, n);
    emoji_picker_toggle(&app_);
    draw();
    ASSERT_EQ(recorded(4), (std::vector<std::string>{"grin", "heart", "dog", "grin"}));
    const std::vector<float> xs(emoji_picker_of(&app_)->picker.record_x, emoji_picker_of(&app_)->picker.record_x + 8);

    composer_set_text(&chat_of(&app_)->chat_composer, "hi ");
    click_cell(cell_named("smile"));
    EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), "hi :smile:");
    EXPECT_TRUE(emoji_picker_is_open(&app_)) << "several emoji in a row";
    EXPECT_TRUE(chat_of(&app_)->chat_composer.focused);
    EXPECT_STREQ(emoji_picker_of(&app_)->picker.recent.names[0], "smile");
    /* The third recent ("dog") used: first in the list, the row unchanged. */
    click_cell(2);
    EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), "hi :smile::dog:");
    EXPECT_EQ(emoji_picker_of(&app_)->picker.recent.count, 4u);
    EXPECT_STREQ(emoji_picker_of(&app_)->picker.recent.names[0], "dog");
    draw();
    EXPECT_EQ(recorded(3), (std::vector<std::string>{"grin", "heart", "dog"}));
    EXPECT_EQ(std::vector<float>(emoji_picker_of(&app_)->picker.record_x, emoji_picker_of(&app_)->picker.record_x + 8),
              xs);

    /* Opened again: the new order. */
    emoji_picker_toggle(&app_);
    emoji_picker_toggle(&app_);
    draw();
    EXPECT_EQ(recorded(4), (std::vector<std::string>{"dog", "smile", "grin", "heart"}));

    /* A composer without room for the whole shortcode takes none of it. */
    composer_set_text(&chat_of(&app_)->chat_composer, std::string(COMPOSER_MAX - 5, 'a').c_str());
    click_cell(cell_named("wave") >= 0 ? cell_named("wave") : 0);
    EXPECT_EQ(chat_of(&app_)->chat_composer.len, COMPOSER_MAX - 5);
}

/* Typed into the search and Enter, through the window's key step on the
 * open chat: the first emoji the grid shows for the query goes into the
 * composer (before any frame drew the new grid), as a click on it would;
 * a query that shows nothing changes nothing. */
TEST_F(PickerTest, EnterPutsTheFirstEmojiShownIntoTheComposer) {
    start_with_packs();
    open_record_chat();
    for (const char *n : {"dog", "heart", "party"})
        emoji_recent_push(&app_, n);
    const struct {
        const char *query;
        int category;
        const char *composer; /* after Enter; "hi " when nothing is shown */
    } cases[] = {
        {"", EMOJI_CATEGORY_ALL, "hi :party:"},      /* the recent row leads */
        {"", EMOJI_CAT_NATURE, "hi :cosmos:"},       /* the category's first */
        {"sm", EMOJI_CAT_NATURE, "hi :grin:"},       /* by its keyword "smile"; the search ignores the category */
        {"smir", EMOJI_CATEGORY_ALL, "hi :smirk:"},  /* by its name */
        {"CELEB", EMOJI_CATEGORY_ALL, "hi :party:"}, /* by a keyword, in any case */
        {"smhid", EMOJI_CATEGORY_ALL, "hi "},        /* hidden entries never show */
        {"zzz", EMOJI_CATEGORY_ALL, "hi "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("query \"") + c.query + "\"");
        emoji_picker_of(&app_)->picker.category = c.category;
        emoji_picker_close(&app_);
        emoji_picker_toggle(&app_);
        draw();
        composer_set_text(&chat_of(&app_)->chat_composer, "hi ");
        const emoji_recent recent = emoji_picker_of(&app_)->picker.recent;
        type(c.query);
        key(ALLEGRO_KEY_ENTER, 13);
        EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), c.composer);
        EXPECT_TRUE(emoji_picker_is_open(&app_)) << "several emoji in a row, as by clicks";
        EXPECT_STREQ(text_line_str(&emoji_picker_of(&app_)->picker.search), c.query);
        const std::string taken = std::string(c.composer).substr(3);
        if (taken.empty()) {
            EXPECT_EQ(memcmp(&emoji_picker_of(&app_)->picker.recent, &recent, sizeof recent), 0);
        } else {
            EXPECT_TRUE(chat_of(&app_)->chat_composer.focused);
            EXPECT_EQ(":" + std::string(emoji_picker_of(&app_)->picker.recent.names[0]) + ":", taken);
        }
    }

    /* The keypad's Enter too; the other keys still edit the search. */
    emoji_picker_close(&app_);
    emoji_picker_toggle(&app_);
    composer_set_text(&chat_of(&app_)->chat_composer, "");
    type("dogx");
    key(ALLEGRO_KEY_BACKSPACE, 8);
    key(ALLEGRO_KEY_PAD_ENTER, 13);
    EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), ":dog:");
}

TEST_F(PickerTest, CategoriesShowOnlyWithARepresentative) {
    start_with_packs(testsupport::kTinyPackBasic, false);
    emoji_picker_of(&app_)->picker.category = EMOJI_CAT_NATURE;
    emoji_picker_toggle(&app_);
    draw();
    EXPECT_EQ(emoji_picker_of(&app_)->picker.category, EMOJI_CATEGORY_ALL) << "no nature entry: no button, back to All";
    EXPECT_EQ(recorded(4), (std::vector<std::string>{"grin", "thumbsup", "heart"}));

    /* Four buttons (All, faces, people, symbols): the third is people. */
    const float c = kPanelW - 16, bw = (c - 3 * 4) / 4;
    const float row_y = 8 + 42 + 8 + 40 + 8;
    emoji_picker_of(&app_)->picker.scroll = 3;
    click_at(8 + 2 * (bw + 4) + bw / 2, row_y + 19);
    EXPECT_EQ(emoji_picker_of(&app_)->picker.category, EMOJI_CAT_PEOPLE);
    EXPECT_FLOAT_EQ(emoji_picker_of(&app_)->picker.scroll, 0);
    draw();
    EXPECT_EQ(recorded(4).front(), "thumbsup");
    EXPECT_EQ(emoji_picker_of(&app_)->picker.grid.count, 1u);
    /* A search ignores the category. */
    text_line_set(&emoji_picker_of(&app_)->picker.search, "lo");
    draw();
    EXPECT_EQ(emoji_picker_of(&app_)->picker.grid.count, 1u);
    EXPECT_EQ(recorded(1), (std::vector<std::string>{"heart"})) << "by its keyword \"love\"";
}

/* A panel as wide as a wide window leaves it and as short (1600 x 240):
 * the tabs, the search field and the categories stand side by side on one
 * row inside the panel and a row of the grid shows under them (the
 * categories were drawn below the panel and no grid showed). Narrower, the
 * categories go under the tabs and the search field. */
TEST_F(PickerTest, AShortPanelKeepsItsPartsInsideAndAGridRow) {
    start_with_packs();
    emoji_picker_toggle(&app_);
    struct Case {
        float w, h;
    } cases[] = {{1100, 106}, {520, 150}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.w);
        if (target_) al_destroy_bitmap(target_);
        target_ = al_create_bitmap((int)c.w, (int)c.h);
        al_set_target_bitmap(target_);
        al_clear_to_color(theme_al_color(theme_slot::window));
        q_gui_text_probe(1);
        emoji_picker_draw(&app_, 0, 0, c.w, c.h);
        q_gui_text_probe(0);
        const Q_GUI_TEXT_DRAWN *d = nullptr;
        const size_t n = q_gui_text_probe_drawn(&d);
        bool all = false, emoji_tab = false;
        for (size_t i = 0; i < n; i++) {
            EXPECT_FALSE(d[i].outside) << "\"" << d[i].text << "\" leaves the panel";
            EXPECT_LE(d[i].y + d[i].h, c.h);
            all = all || !strcmp(d[i].text, "All");
            emoji_tab = emoji_tab || !strcmp(d[i].text, "Emoji");
        }
        EXPECT_TRUE(all && emoji_tab) << "the tabs and the categories show";
        const emoji_picker_state &p = emoji_picker_of(&app_)->picker;
        EXPECT_GE(p.grid_bottom - p.grid_top, EMOJI_PICKER_CELL_EMOJI / 2) << "no room for the grid";
        EXPECT_LE(p.grid_bottom, c.h);
        EXPECT_FALSE(recorded(1).empty()) << "no cell of the grid drawn";
    }
}

TEST_F(PickerTest, ScrollbarDragsExceptOnAGridAsShortAsItsThumb) {
    start_with_packs();
    emoji_picker_toggle(&app_);
    const float grid_top = 8 + 42 + 8 + 40 + 8 + 38 + 8;

    /* A 24-pixel grid: its thumb fills it; holding the pointer on the
     * scrollbar neither drags nor breaks the offset. */
    const float short_h = grid_top + 24 + 8;
    draw(short_h);
    ASSERT_FLOAT_EQ(emoji_picker_of(&app_)->picker.grid_bottom - emoji_picker_of(&app_)->picker.grid_top, 24);
    ASSERT_GT(emoji_picker_of(&app_)->picker.max_scroll, 0);
    app_.ui_mouse.x = kPanelW - 10;
    app_.ui_mouse.y = (int)(grid_top + 12);
    app_.ui_mouse.down = 1;
    draw(short_h);
    EXPECT_EQ(emoji_picker_of(&app_)->picker.dragging, 0);
    EXPECT_TRUE(isfinite(emoji_picker_of(&app_)->picker.scroll));
    EXPECT_FLOAT_EQ(emoji_picker_of(&app_)->picker.scroll, 0);

    /* A taller grid: the thumb follows the pointer, to the end. */
    away();
    const float h = grid_top + 40 + 8;
    draw(h);
    ASSERT_GT(emoji_picker_of(&app_)->picker.max_scroll, 0);
    app_.ui_mouse.x = kPanelW - 10;
    app_.ui_mouse.y = (int)(grid_top + 39);
    app_.ui_mouse.down = 1;
    app_.ui_mouse.clicked = 1;
    draw(h);
    EXPECT_EQ(emoji_picker_of(&app_)->picker.dragging, 1);
    EXPECT_EQ(app_.ui_mouse.clicked, 0) << "the cells under the scrollbar never get its click";
    EXPECT_FLOAT_EQ(emoji_picker_of(&app_)->picker.scroll, emoji_picker_of(&app_)->picker.max_scroll);
    app_.ui_mouse.down = 0;
    draw(h);
    EXPECT_EQ(emoji_picker_of(&app_)->picker.dragging, 0);
}

TEST(PickerVerdict, Table) {
    emoji_recent r{};
    for (const char *n : {"a", "b", "c"})
        emoji_recent_add(&r, n);
    const char picks[3][EMOJI_NAME_SIZE] = {"a", "b", "c"};
    const char wrong[3][EMOJI_NAME_SIZE] = {"c", "b", "a"};
    EXPECT_EQ(emoji_picker_verdict(&r, picks, 3, 0, 3), PICK_VERDICT_OK);
    EXPECT_EQ(emoji_picker_verdict(&r, picks, 3, 1, 3), PICK_VERDICT_FAIL) << "a cell moved";
    EXPECT_EQ(emoji_picker_verdict(&r, picks + 1, 2, 0, 3), PICK_VERDICT_FAIL) << "a pick missing";
    EXPECT_EQ(emoji_picker_verdict(&r, picks, 0, 0, 3), PICK_VERDICT_FAIL) << "nothing recorded";
    EXPECT_EQ(emoji_picker_verdict(&r, wrong, 3, 0, 3), PICK_VERDICT_WRONG);
    emoji_recent two{};
    emoji_recent_add(&two, "c");
    EXPECT_EQ(emoji_picker_verdict(&two, picks, 3, 0, 3), PICK_VERDICT_WRONG) << "fewer recents than picks";
}

/* "--goto emoji" with "--pick 3" on an open chat: the picker opens, three
 * cells past the first 13 are picked a few frames apart, and the check
 * prints its two lines. */
TEST_F(PickerTest, AutomationPicksAndPrintsTheCheck) {
    start_with_packs();
    for (const char *n : {"dog", "heart", "grin"})
        emoji_recent_push(&app_, n);
    app_.opt.pick = 3;
    app_.screen = SCREEN_CHAT;
    app_.conv_open = 1;
    app_.auto_goto = "emoji";
    testing::internal::CaptureStdout();
    for (int frame = 0; frame < 60 && emoji_picker_of(&app_)->pick_state < 5; frame++) {
        emoji_picker_automation(&app_);
        ASSERT_TRUE(emoji_picker_is_open(&app_));
        draw();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(app_.auto_goto, nullptr);
    ASSERT_EQ(emoji_picker_of(&app_)->pick_state, 5) << out;
    EXPECT_EQ(emoji_picker_of(&app_)->pick_names_count, 3);
    EXPECT_STREQ(emoji_picker_of(&app_)->picker.recent.names[0], emoji_picker_of(&app_)->pick_names[2]);
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "pick-check: 3 picks, 0 frames with a moved cell, recents lead the row -> OK\n");
    /* Eight columns of 34 + 6 from x 8, three rows from the grid's top at
     * 152 (all within its bottom at 312). */
    EXPECT_EQ(out.substr(out.find('\n') + 1), "pick-grid: 8 152 322 266\n");
}

/* Against the test server: B posts a message, A reacts to it from the
 * picker and sends a sticker of the pack the server serves (version 4). */
TEST_F(PickerTest, ReactionAndStickerReachTheOtherUser) {
    kestrune_client *b = nullptr;
    uint8_t conv[16];
    ASSERT_NO_FATAL_FAILURE(group_with_a_message(0x70, 0x33, &b, conv));
    /* The window takes the served pack up a frame after the client. */
    ASSERT_TRUE(pump_until([&] { return pack_version(app_.pack_sticker) == 4; }));
    EXPECT_EQ(kestrune_client_sticker_pack_version(app_.client), 4);

    ms_msg_view msg;
    uint32_t n = kestrune_client_message_count(app_.client, conv);
    ASSERT_EQ(kestrune_client_message_at(app_.client, conv, n - 1, &msg), 0);
    ASSERT_STREQ(msg.text, "react to me");

    /* React mode: the chat's target, one tab, the click reacts and closes. */
    open_to_react(conv, msg);
    away();
    draw();
    click_cell(cell_named("party"));
    EXPECT_FALSE(emoji_picker_is_open(&app_));
    EXPECT_EQ(emoji_picker_of(&app_)->reaction_target.active, 0);
    EXPECT_STREQ(emoji_picker_of(&app_)->picker.recent.names[0], "party");
    ASSERT_TRUE(sees_one_reaction(b, conv, msg, "party"));

    /* The sticker tab: the click sends and closes; stickers stay out of
     * the recent list. */
    emoji_picker_of(&app_)->picker.tab = EMOJI_TAB_STICKERS;
    emoji_picker_toggle(&app_);
    draw();
    ASSERT_EQ(recorded(4), (std::vector<std::string>{"hello", "thanks", "yay", "bye"}));
    click_cell(2);
    EXPECT_FALSE(emoji_picker_is_open(&app_));
    EXPECT_STREQ(emoji_picker_of(&app_)->picker.recent.names[0], "party");
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            const uint32_t count = kestrune_client_message_count(b, conv);
            ms_msg_view last;
            return count >= 2 && kestrune_client_message_at(b, conv, count - 1, &last) == 0 &&
                   last.type == CONTENT_STICKER && !strcmp(last.text, "yay");
        },
        10000));
}

/* Against the test server, by keys: Enter in a picker opened to react
 * sets the first emoji shown as the reaction and closes it (a query that
 * shows nothing leaves it open, reacting still); on the sticker tab it
 * sends the first sticker shown. */
TEST_F(PickerTest, EnterReactsOrSendsTheFirstCellShown) {
    kestrune_client *b = nullptr;
    uint8_t conv[16];
    ASSERT_NO_FATAL_FAILURE(group_with_a_message(0x90, 0x44, &b, conv));
    ASSERT_TRUE(pump_until([&] { return pack_version(app_.pack_sticker) == 4; }));
    ms_msg_view msg;
    ASSERT_EQ(kestrune_client_message_at(app_.client, conv, 0, &msg), 0);
    ASSERT_STREQ(msg.text, "react to me");

    open_to_react(conv, msg);
    composer_set_text(&chat_of(&app_)->chat_composer, "draft");
    const emoji_recent recent = emoji_picker_of(&app_)->picker.recent;

    type("zzz");
    key(ALLEGRO_KEY_ENTER, 13);
    EXPECT_TRUE(emoji_picker_is_open(&app_));
    EXPECT_EQ(emoji_picker_of(&app_)->reaction_target.active, 1);
    EXPECT_EQ(memcmp(&emoji_picker_of(&app_)->picker.recent, &recent, sizeof recent), 0);

    for (int i = 0; i < 3; i++)
        key(ALLEGRO_KEY_BACKSPACE, 8);
    type("celeb");
    key(ALLEGRO_KEY_ENTER, 13);
    EXPECT_FALSE(emoji_picker_is_open(&app_));
    EXPECT_EQ(emoji_picker_of(&app_)->reaction_target.active, 0);
    EXPECT_STREQ(emoji_picker_of(&app_)->picker.recent.names[0], "party");
    EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), "draft") << "a reaction, not a shortcode";
    ASSERT_TRUE(sees_one_reaction(b, conv, msg, "party"));

    emoji_picker_of(&app_)->picker.tab = EMOJI_TAB_STICKERS;
    emoji_picker_toggle(&app_);
    type("than");
    key(ALLEGRO_KEY_ENTER, 13);
    EXPECT_FALSE(emoji_picker_is_open(&app_));
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            const uint32_t count = kestrune_client_message_count(b, conv);
            ms_msg_view last;
            return count >= 2 && kestrune_client_message_at(b, conv, count - 1, &last) == 0 &&
                   last.type == CONTENT_STICKER && !strcmp(last.text, "thanks");
        },
        10000));
}

/* Against the test server, by keys and clicks on the open group chat: the
 * picker's search has the keys while it holds the focus; once a click put
 * an emoji into the composer, or the composer was clicked, the picker stays
 * open and the typing and Enter are the composer's, as its caret shows, and
 * the text reaches the other user. */
TEST_F(PickerTest, TypingFollowsTheFocusWhileThePickerIsOpen) {
    kestrune_client *b = nullptr;
    uint8_t conv[16];
    ASSERT_NO_FATAL_FAILURE(group_with_a_message(0xa0, 0x55, &b, conv));
    ASSERT_EQ(chat_open(&app_, conv, "group"), 0);
    const text_line &search = emoji_picker_of(&app_)->picker.search;
    const composer &comp = chat_of(&app_)->chat_composer;
    auto b_last_text = [&](const char *text) {
        return srv_.wait_for(
            [&] {
                const uint32_t count = kestrune_client_message_count(b, conv);
                ms_msg_view last;
                return count >= 2 && kestrune_client_message_at(b, conv, count - 1, &last) == 0 &&
                       !strcmp(last.text, text);
            },
            10000);
    };

    emoji_picker_toggle(&app_); /* the emoji button's step */
    type("party");
    EXPECT_STREQ(text_line_str(&search), "party");
    EXPECT_STREQ(composer_str(&comp), "");
    ASSERT_TRUE(pump_until([&] { return cell_named("party") >= 0; }));
    const float half = emoji_picker_of(&app_)->picker.record_cell / 2;
    const int cell = cell_named("party");
    AppTest::click_at(emoji_picker_of(&app_)->picker.record_x[cell] + half,
                      emoji_picker_of(&app_)->picker.record_y[cell] + half);
    ASSERT_STREQ(composer_str(&comp), ":party:");
    ASSERT_TRUE(emoji_picker_is_open(&app_));
    type(" at noon");
    EXPECT_STREQ(composer_str(&comp), ":party: at noon");
    EXPECT_STREQ(text_line_str(&search), "party");
    key(ALLEGRO_KEY_ENTER, 13);
    EXPECT_STREQ(composer_str(&comp), "");
    EXPECT_TRUE(b_last_text(":party: at noon"));

    /* Opened anew the search has the keys; a click in the composer takes them. */
    emoji_picker_toggle(&app_);
    emoji_picker_toggle(&app_);
    type("zz");
    EXPECT_STREQ(text_line_str(&search), "zz");
    const float *r = chat_of(&app_)->chat_composer_rect;
    AppTest::click_at(r[0] + r[2] / 2, r[1] + r[3] / 2);
    ASSERT_TRUE(emoji_picker_is_open(&app_));
    type("see you");
    EXPECT_STREQ(composer_str(&comp), "see you");
    EXPECT_STREQ(text_line_str(&search), "zz");
    key(ALLEGRO_KEY_ENTER, 13);
    EXPECT_TRUE(b_last_text("see you"));
}

}  // namespace
