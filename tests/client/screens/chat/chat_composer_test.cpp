/* The chat's composer area: its geometry in a wide and a narrow window,
 * the reply target's preview, the ":" suggestions from a pack; and against
 * the protocol test server: sending, replying and editing (a reply over
 * its bound refused aloud), a verified peer's new identity, the text
 * queued while this device joins a conversation, the "@" suggestions of a
 * group, the info line's order with the typing notice's six seconds, and
 * the goldens of the area. */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "chat_composer.h"
#include "chat_view.h"
#include "content_codec.h"
#include "conv_actions.h"
#include "emoji_atlas.h"
#include "emoji_picker_screen.h"
#include "engine_clock.h"
#include "q_clipboard.h"
#include "screen_table.h"
#include "signin_support.h"
#include "theme.h"
#include "tiny_pack.h"
#include "wire_frames.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

/* ---- without a server ---- */

class ComposerLocal : public AppTest {
protected:
    void open_local_chat(std::vector<std::string> args = {}) {
        start(args);
        open_record_chat();
        ASSERT_EQ(chat_of(&app_)->chat_composer.focused, 1);
    }
    void load_pack() {
        const std::string dir = packs_.file("emoji");
        ASSERT_TRUE(
            testsupport::write_tiny_pack(dir, testsupport::TinyPack{1, "e.png", 0, testsupport::kTinyPackFull}));
        app_.pack_emoji = pack_open(dir.c_str());
        ASSERT_NE(app_.pack_emoji, nullptr);
        ASSERT_EQ(emoji_atlas_load(app_.atlas_emoji, app_.pack_emoji), EMOJI_ATLAS_OK);
    }
    void golden(const char *name) {
        ALLEGRO_BITMAP *shot = capture();
        ASSERT_NE(shot, nullptr);
        expect_screen_golden(shot, name);
        al_destroy_bitmap(shot);
    }
    testsupport::TempDir packs_;
};

/* Buttons beside the composer while it keeps 120 s; else a row of their
 * own below it, which lifts the list's bottom by 46 s. The four are one
 * size, the frame's square icon button, one button gap apart and
 * right-aligned, in both layouts. The frame takes its list bottom from
 * this geometry. */
TEST_F(ComposerLocal, WideAndNarrowLayouts) {
    open_local_chat();
    const float s = app_.ui_scale, lh = (float)al_get_font_line_height(app_.fonts.font);
    const float H = 600;
    const ui_frame_metrics m = ui_frame_metrics_of(&app_.fonts, 800, H);
    const float side = ui_icon_button_width(&m);
    /* W - four buttons and three gaps - 16 s against 120 s. */
    const float block = 4 * side + 3 * m.button_gap, edge = 32 * s + block + 16 * s + 120 * s;
    struct Case {
        float display_w;
        int narrow;
    } cases[] = {{edge, 0}, {edge - 1, 1}, {edge + 300, 0}, {400, 0}, {250, 1}};
    chat_composer_geom wide{}, narrow{};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.display_w);
        chat_composer_geom g;
        chat_composer_geometry(&app_, c.display_w, H, s, lh, &g);
        EXPECT_EQ(g.narrow, c.narrow);
        EXPECT_FLOAT_EQ(g.width, c.narrow ? c.display_w - 32 * s : c.display_w - 32 * s - block - 16 * s);
        EXPECT_FLOAT_EQ(g.height, 40 * s);
        EXPECT_FLOAT_EQ(g.top, H - 16 * s - g.height - g.extra_row);
        /* The line over the composer (with its close button) clears the
         * composer's border; the list ends above that line, both on whole
         * pixels. */
        EXPECT_FLOAT_EQ(g.info_y, std::floor(g.top - std::max(lh, 22 * s) - 2 - 4 * s));
        EXPECT_FLOAT_EQ(g.list_bottom, std::floor(std::min(g.top - 16 * s, g.info_y - 2 * s)));
        for (int i = 0; i < CHAT_COMPOSER_BUTTONS; i++) {
            const ui_rect &b = g.buttons[i];
            EXPECT_FLOAT_EQ(b.w, side) << i;
            EXPECT_FLOAT_EQ(b.h, m.button_h) << i;
            EXPECT_FLOAT_EQ(b.y, c.narrow ? g.top + g.height + 6 * s : g.top + g.height - b.h) << i;
            if (i > 0) {
                EXPECT_FLOAT_EQ(g.buttons[i - 1].x + side + m.button_gap, b.x) << i;
            }
            if (!c.narrow) {
                EXPECT_GE(b.x, 16 * s + g.width) << "beside the composer, never over it";
            }
        }
        EXPECT_FLOAT_EQ(g.buttons[CHAT_COMPOSER_BUTTONS - 1].x + side, c.display_w - 16 * s);
        (c.narrow ? narrow : wide) = g;
    }
    EXPECT_NEAR(wide.list_bottom - narrow.list_bottom, 46 * s, 1.0f);

    /* A longer text grows the box up to five lines. */
    composer_set_text(&chat_of(&app_)->chat_composer, std::string(3000, 'w').c_str());
    chat_composer_geom tall;
    chat_composer_geometry(&app_, 330, H, s, lh, &tall);
    EXPECT_FLOAT_EQ(tall.height, 5 * lh + 16);
    composer_clear(&chat_of(&app_)->chat_composer);

    app_frame(&app_);
    chat_composer_geom now;
    chat_composer_geometry(&app_, (float)app_.display_w, (float)app_.display_h, s, lh, &now);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_list_bottom, now.list_bottom);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_composer_rect[1], now.top);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_composer_rect[2], now.width);
}

/* The reply target: a preview of 300 bytes of two-byte characters keeps
 * 238 (a whole character at the end); "You" for an own message, the
 * sender's first bytes without a name; an edit in progress stays. */
TEST_F(ComposerLocal, ReplyTargetAndItsPreview) {
    open_local_chat();
    static ms_msg_view msg;
    memset(&msg, 0, sizeof msg);
    msg.conv_id = app_.open_conv;
    msg.sender.b[0] = 0xab;
    msg.sender.b[1] = 0x0c;
    msg.msg_id = 77;
    msg.type = CONTENT_TEXT;
    std::string text;
    for (int i = 0; i < 150; i++)
        text += "\xC3\xA9";
    memcpy(msg.text, text.data(), text.size());
    msg.text_len = text.size();
    chat_of(&app_)->edit_active = 1;
    chat_of(&app_)->chat_composer.focused = 0;
    chat_set_reply(&app_, &msg, 1);
    EXPECT_EQ(chat_of(&app_)->reply_active, 1);
    EXPECT_EQ(chat_of(&app_)->reply_msg_id, 77u);
    EXPECT_EQ(memcmp(chat_of(&app_)->reply_sender.b, msg.sender.b, 16), 0);
    EXPECT_STREQ(chat_of(&app_)->reply_author, "You");
    EXPECT_EQ(strlen(chat_of(&app_)->reply_preview), 238u);
    EXPECT_TRUE(q_utf8_valid(chat_of(&app_)->reply_preview, strlen(chat_of(&app_)->reply_preview)));
    EXPECT_EQ(chat_of(&app_)->reply_preview_markup, 0);
    EXPECT_EQ(chat_of(&app_)->chat_composer.focused, 1);
    EXPECT_EQ(chat_of(&app_)->edit_active, 1);
    EXPECT_EQ(chat_info_line(&app_, nullptr, 0, nullptr), CHAT_INFO_EDIT);
    chat_of(&app_)->edit_active = 0;
    char line[128];
    unsigned slot = 0;
    EXPECT_EQ(chat_info_line(&app_, line, sizeof line, &slot), CHAT_INFO_REPLY);
    EXPECT_STREQ(line, "Replying to You: ");
    EXPECT_EQ(slot, (unsigned)theme_slot::accent);

    chat_set_reply(&app_, &msg, 0);
    EXPECT_STREQ(chat_of(&app_)->reply_author, "ab0c");
    chat_set_reply(&app_, nullptr, 0);
    chat_set_reply(nullptr, &msg, 0);
}

/* At the window's edges the composer's texts keep to their places: the
 * placeholder inside the box at 320 wide ("Message… (Enter se" ran past
 * it), the reply line above the box's border with its close button (its
 * descenders were cut by the border), and a toast drawn over the
 * composer's buttons, not under them. Checked on what one frame draws
 * (the text probe). */
TEST_F(ComposerLocal, EdgeSizesKeepTheTextsInTheirPlaces) {
    for (const char *size : {"320x568", "200x200", "1600x240"}) {
        SCOPED_TRACE(size);
        open_local_chat({"--winsize", size});
        chat_of(&app_)->chat_composer.focused = 0;
        q_gui_text_probe(1);
        app_frame(&app_);
        q_gui_text_probe(0);
        const Q_GUI_TEXT_DRAWN *d = nullptr;
        size_t n = q_gui_text_probe_drawn(&d);
        const float *box = chat_of(&app_)->chat_composer_rect;
        bool placeholder = false;
        for (size_t i = 0; i < n; i++) {
            EXPECT_FALSE(d[i].outside) << "\"" << d[i].text << "\" leaves its box";
            if (strncmp(d[i].text, "Message", 7) != 0) continue;
            placeholder = true;
            EXPECT_LE(d[i].x + d[i].w, box[0] + box[2]) << "\"" << d[i].text << "\" runs past the composer";
        }
        EXPECT_TRUE(placeholder) << "the placeholder shows, whole or short";

        static ms_msg_view msg;
        memset(&msg, 0, sizeof msg);
        msg.conv_id = app_.open_conv;
        msg.msg_id = 5;
        msg.type = CONTENT_TEXT;
        memcpy(msg.text, "gjpqy", 5);
        msg.text_len = 5;
        chat_set_reply(&app_, &msg, 0);
        chat_of(&app_)->chat_composer.focused = 0; /* its placeholder drawn too */
        chat_toast(&app_, "A toast", 5.0);
        q_gui_text_probe(1);
        app_frame(&app_);
        q_gui_text_probe(0);
        n = q_gui_text_probe_drawn(&d);
        const float top = chat_of(&app_)->chat_composer_rect[1];
        int toast_layer = -1, reply_layer = -1, placeholder_at = -1;
        for (size_t i = 0; i < n; i++) {
            if (strncmp(d[i].text, "Replying to", 11) == 0) {
                /* clear of the focused border's two pixels */
                EXPECT_LE(d[i].y + d[i].h, top - 2) << "the reply line reaches into the composer";
                reply_layer = d[i].layer;
            }
            if (!strcmp(d[i].text, "A toast")) toast_layer = (int)i;
            if (strncmp(d[i].text, "Message", 7) == 0) placeholder_at = (int)i;
        }
        EXPECT_GE(reply_layer, 0);
        ASSERT_GE(toast_layer, 0);
        EXPECT_LT(placeholder_at, toast_layer) << "the composer is drawn over the toast";
        /* Drawn after everything of the composer: nothing covers it. */
        for (size_t i = (size_t)toast_layer + 1; i < n; i++)
            EXPECT_FALSE(d[i].x < d[toast_layer].x + d[toast_layer].w && d[toast_layer].x < d[i].x + d[i].w &&
                         d[i].y < d[toast_layer].y + d[toast_layer].h && d[toast_layer].y < d[i].y + d[i].h)
                << "\"" << d[i].text << "\" drawn over the toast";
        app_shutdown(&app_);
        started_ = false;
    }
}

/* ":" suggestions: names that start exactly with the prefix, hidden ones
 * never, at most six, in the pack's order. */
TEST_F(ComposerLocal, ShortcodeSuggestions) {
    open_local_chat();
    char names[CHAT_SHORTCODES_MAX][33];
    EXPECT_EQ(chat_shortcode_candidates(&app_, "sm", names), 0); /* no pack yet */
    load_pack();
    const pack_manifest *m = pack_parsed(app_.pack_emoji);
    ASSERT_NE(m, nullptr);
    struct Case {
        const char *prefix;
    } cases[] = {{"sm"}, {""}, {"SM"}, {"smile"}, {"zz"}, {"grin"}};
    for (const Case &c : cases) {
        std::vector<std::string> want;
        for (size_t i = 0; i < pack_manifest_entry_count(m) && want.size() < CHAT_SHORTCODES_MAX; i++) {
            const pack_entry *e = pack_manifest_entry(m, i);
            if (!e->hidden && strncmp(e->name, c.prefix, strlen(c.prefix)) == 0) want.push_back(e->name);
        }
        const int n = chat_shortcode_candidates(&app_, c.prefix, names);
        ASSERT_EQ(n, (int)want.size()) << c.prefix;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(names[i], want[(size_t)i]) << c.prefix;
    }
    /* The test pack holds more than six visible "sm" names and a hidden one. */
    int sm_visible = 0, sm_hidden = 0;
    for (size_t i = 0; i < pack_manifest_entry_count(m); i++) {
        const pack_entry *e = pack_manifest_entry(m, i);
        if (strncmp(e->name, "sm", 2) == 0) (e->hidden ? sm_hidden : sm_visible)++;
    }
    EXPECT_GT(sm_visible, CHAT_SHORTCODES_MAX);
    EXPECT_GT(sm_hidden, 0);
    EXPECT_EQ(chat_shortcode_candidates(&app_, "sm", names), CHAT_SHORTCODES_MAX);
    EXPECT_EQ(chat_shortcode_candidates(&app_, "SM", names), 0);

    /* Typed in the composer, a click on the first entry completes it and
     * puts the name first in the recent list. */
    app_frame(&app_);
    type(":sm");
    app_frame(&app_);
    ASSERT_GE(chat_of(&app_)->overlay_rects.count, 6);
    const hitrect first = chat_of(&app_)->overlay_rects.rects[0];
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, first.x + 20, first.y + first.h / 2, 0, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, first.x + 20, first.y + first.h / 2, 1, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, first.x + 20, first.y + first.h / 2, 1, app_.display));
    app_frame(&app_);
    chat_shortcode_candidates(&app_, "sm", names);
    EXPECT_EQ(std::string(composer_str(&chat_of(&app_)->chat_composer)), std::string(":") + names[0] + ":");
    EXPECT_STREQ(emoji_picker_of(&app_)->picker.recent.names[0], names[0]);
}

/* With the picker open its search takes the keys, the wheel moves its grid
 * 34 px a step and a drag in the grid scrolls it; a press in the composer
 * takes the focus back; Back closes the picker and refocuses the
 * composer. */
TEST_F(ComposerLocal, PickerRouting) {
    open_local_chat({"--winsize", "400x340"});
    load_pack();
    app_frame(&app_);
    emoji_picker_toggle(&app_);
    ASSERT_TRUE(emoji_picker_is_open(&app_));
    app_frame(&app_);
    EXPECT_GE(chat_of(&app_)->overlay_rects.count, 1); /* the panel */
    type("sm");
    EXPECT_STREQ(text_line_str(&emoji_picker_of(&app_)->picker.search), "sm");
    EXPECT_TRUE(composer_is_empty(&chat_of(&app_)->chat_composer));
    text_line_clear(&emoji_picker_of(&app_)->picker.search);
    app_frame(&app_);
    app_frame(&app_);

    const emoji_picker_state &p = emoji_picker_of(&app_)->picker;
    ASSERT_GT(p.max_scroll, 34.0f) << "the grid has to scroll in this window: " << p.grid_top << " " << p.grid_bottom
                                   << " " << p.bar_left;
    const float gx = 40, gy = (p.grid_top + p.grid_bottom) / 2;
    ASSERT_LT(gx, p.bar_left);
    send(guitest::wheel_event(gx, gy, -1, 0, app_.display));
    EXPECT_FLOAT_EQ(emoji_picker_of(&app_)->picker.scroll, 34.0f);
    send(guitest::wheel_event(gx, gy, 1, 0, app_.display));
    EXPECT_FLOAT_EQ(emoji_picker_of(&app_)->picker.scroll, 0.0f);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 0.0f);
    /* A drag up in the grid scrolls it down, clamped to its range. */
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, gx, gy, 0, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, gx, gy, 1, app_.display));
    EXPECT_EQ(app_.drag_target, DRAG_PICKER);
    for (int i = 1; i <= 10; i++)
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, gx, gy - (float)i * 30, 0, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, gx, gy - 300, 1, app_.display));
    EXPECT_GT(emoji_picker_of(&app_)->picker.scroll, 0.0f);
    EXPECT_LE(emoji_picker_of(&app_)->picker.scroll, p.max_scroll);

    /* A press in the composer: its focus, not the search's. */
    emoji_picker_of(&app_)->picker.search.focused = 1;
    chat_of(&app_)->chat_composer.focused = 0;
    const float *r = chat_of(&app_)->chat_composer_rect;
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, r[0] + 20, r[1] + r[3] / 2, 0, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, r[0] + 20, r[1] + r[3] / 2, 1, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, r[0] + 20, r[1] + r[3] / 2, 1, app_.display));
    EXPECT_EQ(chat_of(&app_)->chat_composer.focused, 1);
    EXPECT_EQ(emoji_picker_of(&app_)->picker.search.focused, 0);

    ALLEGRO_EVENT back = guitest::key_event(ALLEGRO_EVENT_KEY_DOWN, APP_KEY_BACK, 0, 0, app_.display);
    back.keyboard.timestamp = 10;
    send(back);
    EXPECT_FALSE(emoji_picker_is_open(&app_));
    EXPECT_EQ(chat_of(&app_)->chat_composer.focused, 1);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
}

/* A window with no room over the list for the picker (200 x 200: the
 * header's two rows and the composer's fill it): the picker closes and says
 * why, and what is typed reaches the composer. It stayed open unseen, and
 * the keys went to its hidden search. */
TEST_F(ComposerLocal, APickerWithNoRoomClosesAndTheKeysStayInTheComposer) {
    open_local_chat({"--winsize", "200x200"});
    load_pack();
    app_frame(&app_);
    emoji_picker_toggle(&app_);
    app_frame(&app_);
    EXPECT_FALSE(emoji_picker_is_open(&app_));
    EXPECT_STREQ(app_.status_text, CHAT_PICKER_NO_ROOM_TEXT);
    type("hi");
    EXPECT_STREQ(text_line_str(&emoji_picker_of(&app_)->picker.search), "");
    EXPECT_FALSE(composer_is_empty(&chat_of(&app_)->chat_composer));
}

/* Back in the chat: an edit ends first (its text dropped), then a reply
 * (the text kept), then the chat closes. */
TEST_F(ComposerLocal, BackEndsEditThenReply) {
    open_local_chat();
    chat_of(&app_)->edit_active = 1;
    chat_of(&app_)->reply_active = 1;
    composer_set_text(&chat_of(&app_)->chat_composer, "draft");
    app_back(&app_);
    EXPECT_EQ(chat_of(&app_)->edit_active, 0);
    EXPECT_TRUE(composer_is_empty(&chat_of(&app_)->chat_composer));
    EXPECT_EQ(chat_of(&app_)->reply_active, 1);
    composer_set_text(&chat_of(&app_)->chat_composer, "draft");
    app_back(&app_);
    EXPECT_EQ(chat_of(&app_)->reply_active, 0);
    EXPECT_EQ(std::string(composer_str(&chat_of(&app_)->chat_composer)), "draft");
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    app_back(&app_);
    EXPECT_EQ(app_.screen, SCREEN_ROSTER);
}

/* With "--pick" and "--screenshot" the picker check decides until the
 * wait's limit: the picture at its state 2 (then 3), the end at state 5;
 * once the limit has passed the window is captured as it is and the
 * program ends with 1. */
TEST_F(ComposerLocal, PickCheckDecidesTheScreenshot) {
    start({"--pick", "3"});
    const std::string shot = data_.file("pick.png");
    app_.shot_path = shot.c_str();
    app_.running = 1;
    app_.frame_count = 50;
    emoji_picker_of(&app_)->pick_state = 1;
    app_screenshot_step(&app_);
    EXPECT_FALSE(testsupport::file_exists(shot));
    EXPECT_EQ(app_.running, 1);
    emoji_picker_of(&app_)->pick_state = 2;
    app_screenshot_step(&app_);
    EXPECT_TRUE(testsupport::file_exists(shot));
    EXPECT_EQ(emoji_picker_of(&app_)->pick_state, 3);
    EXPECT_EQ(app_.running, 1);
    emoji_picker_of(&app_)->pick_state = 5;
    app_screenshot_step(&app_);
    EXPECT_EQ(app_.running, 0);
    app_.running = 1;
    emoji_picker_of(&app_)->pick_state = 1;
    app_.frame_count = 5000;
    app_screenshot_step(&app_);
    EXPECT_EQ(app_.running, 1);
    app_.shot_started -= SHOT_WAIT_LIMIT_SECONDS + 1;
    app_screenshot_step(&app_);
    EXPECT_EQ(app_.running, 0);
    EXPECT_EQ(app_.exit_code, 1);
    app_.shot_path = nullptr;
}

/* Opening a conversation starts it afresh: no reply, edit or reaction
 * target, an empty focused composer, no link waiting for its second click,
 * the window following the newest messages and the history and vanish
 * state asked again; a text queued while joining stays queued. */
TEST_F(ComposerLocal, OpeningAChatResetsTheArea) {
    open_local_chat();
    chat_of(&app_)->reply_active = chat_of(&app_)->edit_active = 1;
    composer_set_text(&chat_of(&app_)->chat_composer, "left over");
    chat_of(&app_)->chat_composer.focused = 0;
    emoji_picker_of(&app_)->picker.search.focused = 1;
    emoji_picker_of(&app_)->reaction_target.active = 1;
    snprintf(chat_of(&app_)->pending_link, sizeof chat_of(&app_)->pending_link, "https://example.org/");
    chat_of(&app_)->chat_window_start = 5;
    chat_of(&app_)->history_request_time = 3;
    chat_of(&app_)->history_request_count = 9;
    chat_of(&app_)->history_request = 4;
    chat_of(&app_)->history_exhausted = 1;
    chat_of(&app_)->vanish_request = 5;
    chat_of(&app_)->vanish_known = 1;
    chat_of(&app_)->pending_send = 1;
    snprintf(chat_of(&app_)->pending_send_text, sizeof chat_of(&app_)->pending_send_text, "queued");
    uint8_t other[16];
    memset(other, 0x22, sizeof other);
    chat_open(&app_, other, "other");
    EXPECT_EQ(chat_of(&app_)->reply_active, 0);
    EXPECT_EQ(chat_of(&app_)->edit_active, 0);
    EXPECT_TRUE(composer_is_empty(&chat_of(&app_)->chat_composer));
    EXPECT_EQ(chat_of(&app_)->chat_composer.focused, 1);
    EXPECT_EQ(emoji_picker_of(&app_)->picker.search.focused, 0);
    EXPECT_EQ(emoji_picker_of(&app_)->reaction_target.active, 0);
    EXPECT_STREQ(chat_of(&app_)->pending_link, "");
    EXPECT_EQ(chat_of(&app_)->chat_window_start, UINT64_MAX);
    EXPECT_EQ(chat_of(&app_)->history_request_time, 0.0);
    EXPECT_EQ(chat_of(&app_)->history_request_count, 0u);
    EXPECT_EQ(chat_of(&app_)->history_request, 0u);
    EXPECT_EQ(chat_of(&app_)->history_exhausted, 0);
    EXPECT_EQ(chat_of(&app_)->vanish_request, 0u);
    EXPECT_EQ(chat_of(&app_)->vanish_known, 0);
    EXPECT_EQ(chat_of(&app_)->pending_send, 1);
    EXPECT_STREQ(chat_of(&app_)->pending_send_text, "queued");
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
}

/* A paste that does not fit whole is cut on a character and the composer
 * says so until the next key: more than the clipboard read takes, more
 * than the composer still holds, and (not cut) one that fits; a selection
 * is replaced by the paste. */
TEST_F(ComposerLocal, APasteThatDoesNotFitSaysItWasCut) {
    open_local_chat();
    ASSERT_EQ(q_clipboard_available(), 1);
    /* The display serves what was put on the clipboard once the server
     * has made it the owner: wait until a read sees the text. */
    const auto set_clip = [](const std::string &text) {
        if (q_clipboard_set(0, text.c_str()) != 0) return false;
        for (int i = 0; i < 100; i++) {
            char *seen = q_clipboard_get(0);
            const bool same = seen && strlen(seen) == text.size();
            free(seen);
            if (same) return true;
            usleep(20000);
        }
        return false;
    };
    struct Case {
        const char *what;
        std::string before;
        bool select_all;
        std::string clip;
        int32_t len_after;
        int cut;
    };
    /* A long press's paste reaches the composer, though a field of the
     * sign-in card still has the toolkit's focus. */
    ASSERT_TRUE(set_clip("from a long press"));
    ASSERT_GE(q_gui_get_focus(app_.gui), 0);
    app_paste(&app_);
    EXPECT_STREQ(composer_str(&chat_of(&app_)->chat_composer), "from a long press");
    const std::string big(5000, 'a'), most(4000, 'b'), e_acute = "\xC3\xA9";
    const Case cases[] = {
        {"over the clipboard read", "", false, big, CLIP_READ_MAX, 1},
        {"over the composer's room", most, false, std::string(100, 'c'), COMPOSER_MAX, 1},
        {"a character that would be split", std::string(COMPOSER_MAX - 1, 'd'), false, e_acute, COMPOSER_MAX - 1, 1},
        {"one that fits", "hi ", false, "there\nyou", 12, 0},
        {"over a selection", most, true, std::string(100, 'c'), 100, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        composer_set_text(&chat_of(&app_)->chat_composer, c.before.c_str());
        if (c.select_all) key(ALLEGRO_KEY_A, 1, ALLEGRO_KEYMOD_CTRL);
        ASSERT_TRUE(set_clip(c.clip));
        chat_of(&app_)->chat_composer.focused = 1;
        key(ALLEGRO_KEY_V, 22, ALLEGRO_KEYMOD_CTRL);
        EXPECT_EQ(chat_of(&app_)->chat_composer.len, c.len_after);
        EXPECT_EQ(chat_of(&app_)->chat_composer.paste_cut, c.cut);
        app_frame(&app_);
    }
    /* The note stands just above the composer, over the list, and goes
     * with the next key. */
    composer_set_text(&chat_of(&app_)->chat_composer, "");
    ASSERT_TRUE(set_clip(big));
    key(ALLEGRO_KEY_V, 22, ALLEGRO_KEYMOD_CTRL);
    ASSERT_EQ(chat_of(&app_)->chat_composer.paste_cut, 1);
    /* It says what it kept of what was pasted. */
    EXPECT_EQ(chat_of(&app_)->chat_composer.paste_kept, (uint32_t)CLIP_READ_MAX);
    EXPECT_EQ(chat_of(&app_)->chat_composer.paste_total, 5000u);
    app_frame(&app_);
    const float *r = chat_of(&app_)->chat_composer_rect;
    EXPECT_TRUE(hitrects_contains(&chat_of(&app_)->overlay_rects, (int)(r[0] + 20), (int)(r[1] - 10)));
    key(ALLEGRO_KEY_LEFT);
    EXPECT_EQ(chat_of(&app_)->chat_composer.paste_cut, 0);
    app_frame(&app_);
    EXPECT_FALSE(hitrects_contains(&chat_of(&app_)->overlay_rects, (int)(r[0] + 20), (int)(r[1] - 10)));
}

/* "@" suggestions, step by step in member order: names that start with the
 * prefix in any ASCII case, never the user, at most five. */
TEST(ComposerPure, MentionOffers) {
    struct Member {
        uint8_t id;
        const char *name;
    } members[] = {{1, "an1"}, {2, "Anya"}, {3, "An2"}, {4, "Bob"},           {5, "AN3"},    {6, ""},
                   {7, "an4"}, {8, "an5"},  {9, "an6"}, {10, "Andr\xC3\xA9"}, {11, "an\xFF"}};
    const uint8_t own_id = 2;
    struct Case {
        const char *prefix;
        std::vector<std::string> want;
    } cases[] = {
        {"an", {"an1", "An2", "AN3", "an4", "an5"}},
        {"AN", {"an1", "An2", "AN3", "an4", "an5"}},
        {"", {"an1", "An2", "Bob", "AN3", "an4"}},
        {"an6", {"an6"}},
        {"andr", {"Andr\xC3\xA9"}},
        {"x", {}},
        {"anya", {}},
    };
    for (const Case &c : cases) {
        char names[CHAT_MENTIONS_MAX][65];
        int n = 0;
        for (const Member &m : members) {
            uint8_t user[16] = {m.id}, own[16] = {own_id};
            const user_id own_id_typed = user_id::from(own);
            chat_mention_offer(user_id::from(user), m.name, &own_id_typed, c.prefix, names, &n);
        }
        ASSERT_EQ(n, (int)c.want.size()) << c.prefix;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(names[i], c.want[(size_t)i]) << c.prefix;
    }
    /* Without an own id every name can be offered. */
    char names[CHAT_MENTIONS_MAX][65];
    int n = 0;
    uint8_t user[16] = {2};
    EXPECT_EQ(chat_mention_offer(user_id::from(user), "Anya", nullptr, "an", names, &n), 1);
    EXPECT_EQ(chat_mention_offer(user_id::from(user), nullptr, nullptr, "an", names, &n), 0);
}

/* The area's goldens without a server: wide with a typed text and the
 * ":sm" list, narrow with its button row, the edit bar and the reply
 * bar. */
TEST_F(ComposerLocal, Goldens) {
    open_local_chat();
    load_pack();
    type("Hello there, this is a draft");
    app_frame(&app_);
    golden("composer_wide");

    composer_clear(&chat_of(&app_)->chat_composer);
    type("Look :sm");
    app_frame(&app_);
    golden("composer_shortcodes");
    /* Tab takes the list's first entry, as a click on it would; with no
     * list open it changes nothing. */
    char first[CHAT_SHORTCODES_MAX][33];
    ASSERT_GT(chat_shortcode_candidates(&app_, "sm", first), 0);
    key(ALLEGRO_KEY_TAB, '\t');
    app_frame(&app_);
    const std::string completed = composer_str(&chat_of(&app_)->chat_composer);
    EXPECT_EQ(completed.rfind(std::string("Look :") + first[0] + ":", 0), 0u) << completed;
    key(ALLEGRO_KEY_TAB, '\t');
    app_frame(&app_);
    EXPECT_EQ(composer_str(&chat_of(&app_)->chat_composer), completed);
    composer_clear(&chat_of(&app_)->chat_composer);

    chat_of(&app_)->edit_active = 1;
    composer_set_text(&chat_of(&app_)->chat_composer, "The edited text");
    app_frame(&app_);
    golden("composer_edit_bar");
    /* Its "x" ends the edit and empties the composer. */
    const float s = app_.ui_scale, lh = (float)al_get_font_line_height(app_.fonts.font);
    const float R = (float)app_.display_w - 16 * s;
    chat_composer_geom g;
    chat_composer_geometry(&app_, (float)app_.display_w, (float)app_.display_h, s, lh, &g);
    const float cx = R - 11 * s, cy = g.info_y - 2 + 11 * s;
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, cx, cy, 0, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, cx, cy, 1, app_.display));
    send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, cx, cy, 1, app_.display));
    app_frame(&app_);
    EXPECT_EQ(chat_of(&app_)->edit_active, 0);
    EXPECT_TRUE(composer_is_empty(&chat_of(&app_)->chat_composer));

    static ms_msg_view msg;
    memset(&msg, 0, sizeof msg);
    msg.type = CONTENT_TEXT;
    snprintf(msg.text, sizeof msg.text, "Are we still on for **Friday**? :grin:");
    msg.text_len = strlen(msg.text);
    chat_set_reply(&app_, &msg, 1);
    app_frame(&app_);
    golden("composer_reply_bar");
}

/* The reply and edit lines take the accent, a fill colour: as text on the
 * window they read 4.5:1 or more in every theme of the table (on the dark
 * themes the accent alone read about 3:1). */
TEST_F(ComposerLocal, TheReplyAndEditLinesReadInEveryTheme) {
    open_local_chat();
    static ms_msg_view msg;
    memset(&msg, 0, sizeof msg);
    msg.type = CONTENT_TEXT;
    snprintf(msg.text, sizeof msg.text, "Are we still on for Friday?");
    msg.text_len = strlen(msg.text);
    const float s = app_.ui_scale, lh = (float)al_get_font_line_height(app_.fonts.font);
    const unsigned before = theme_get();
    for (int edit = 0; edit < 2; edit++)
        for (unsigned t = 0; t < THEME_COUNT; t++) {
            SCOPED_TRACE(std::string(theme_name(t)) + (edit ? " edit" : " reply"));
            theme_set(t);
            if (edit) {
                chat_of(&app_)->reply_active = 0;
                chat_of(&app_)->edit_active = 1;
            } else {
                chat_set_reply(&app_, &msg, 1);
            }
            app_frame(&app_);
            chat_composer_geom g;
            chat_composer_geometry(&app_, (float)app_.display_w, (float)app_.display_h, s, lh, &g);
            ALLEGRO_BITMAP *shot = capture();
            ASSERT_NE(shot, nullptr);
            const theme_rgb window = theme_color(theme_slot::window);
            double best = 1.0;
            for (int y = (int)g.info_y; y < (int)(g.info_y + lh); y++)
                for (int x = (int)(16 * s); x < (int)(16 * s + 120 * s); x++) {
                    const unsigned c = rgb_at(shot, x, y);
                    best = std::max(best, color_contrast_ratio(
                                              theme_rgb{(uint8_t)(c >> 16), (uint8_t)(c >> 8), (uint8_t)c}, window));
                }
            al_destroy_bitmap(shot);
            EXPECT_GE(best, 4.5);
        }
    chat_of(&app_)->edit_active = 0;
    theme_set(before);
}

TEST_F(ComposerLocal, NarrowGolden) {
    open_local_chat({"--winsize", "260x480"});
    type("Short");
    app_frame(&app_);
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_composer_rect[2], (float)app_.display_w - 32 * app_.ui_scale);
    golden("composer_narrow");
}

/* ---- against the test server ---- */

class ComposerTest : public SigninTest {
protected:
    void SetUp() override {
        SigninTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        engine_clock_override(nullptr, nullptr, nullptr);
        SigninTest::TearDown();
    }

    void sign_up(const char *name = "usera", std::vector<std::string> args = {}) {
        start_on_server(args);
        submit(name, kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
    }

    /* A headless client of user from its files under others_dir_ (made on
     * first use, or signed in again). */
    kestrune_client *client_of(const std::string &user, bool create) {
        kestrune_client *c = start_headless(user, create, "", kPassword);
        EXPECT_NE(c, nullptr);
        EXPECT_TRUE(c == nullptr || headless_signed_in(c)) << user;
        return c;
    }
    void stop(kestrune_client *c) {
        others_.erase(std::remove(others_.begin(), others_.end(), c), others_.end());
        kestrune_client_destroy(c);
    }

    kestrune_user_record record_of(kestrune_client *from, const char *name) {
        kestrune_user_record rec;
        memset(&rec, 0, sizeof rec);
        EXPECT_EQ(kestrune_client_lookup_user(from, name), 0);
        EXPECT_TRUE(srv_.wait_for([&] { return kestrune_client_take_lookup_result(from, &rec) == 1; }, 10000));
        return rec;
    }

    /* from makes a conversation of itself and the given users (a direct
     * one with one user), with id bytes from tag. */
    void make_conv(kestrune_client *from, const std::vector<kestrune_user_record> &users, uint8_t tag,
                   uint8_t out[16]) {
        std::vector<kestrune_member_entry> members(users.size());
        for (size_t i = 0; i < users.size(); i++)
            kestrune_cs_lookup_to_member(&members[i], &users[i]);
        uint8_t key[32];
        for (int i = 0; i < 16; i++)
            out[i] = (uint8_t)(tag + i);
        memset(key, tag, sizeof key);
        ASSERT_EQ(kestrune_client_create_group(from, out, key, members.data(), members.size()), 0);
        if (users.size() == 1) {
            ASSERT_EQ(kestrune_client_set_dm_peer(from, out, users[0].user_id.b, users[0].identity_key), 0);
        }
        ASSERT_TRUE(srv_.wait_for([&] { return kestrune_client_conv_kind(from, out) >= 0; }, 10000));
    }

    /* B and A in a direct chat that A has open. */
    void direct_chat() {
        b_ = client_of("userb", true);
        ASSERT_NE(b_, nullptr);
        make_conv(b_, {record_of(b_, "usera")}, 0x70, conv_);
        ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_kind(app_.client, conv_) >= 0; }, 30000));
        chat_open(&app_, conv_, "userb");
        app_frame(&app_);
    }

    void enter() { key(ALLEGRO_KEY_ENTER, 13); }
    void tick() {
        ALLEGRO_EVENT ev;
        memset(&ev, 0, sizeof ev);
        ev.type = ALLEGRO_EVENT_TIMER;
        send(ev);
        app_frame(&app_);
    }

    /* The texts c holds in conv, oldest first, with their types. */
    std::vector<std::pair<int, std::string>> texts(kestrune_client *c, const uint8_t conv[16]) {
        std::vector<std::pair<int, std::string>> out;
        const uint32_t n = kestrune_client_message_count(c, conv);
        for (uint32_t i = 0; i < n; i++) {
            static ms_msg_view v;
            if (kestrune_client_message_at(c, conv, i, &v) == 0)
                out.emplace_back(v.type, std::string(v.text, std::min<size_t>(v.text_len, MS_TEXT_MAX)));
        }
        return out;
    }
    bool holds(kestrune_client *c, const uint8_t conv[16], const std::string &needle, int type = -1) {
        for (const auto &t : texts(c, conv))
            if (t.second.find(needle) != std::string::npos && (type < 0 || t.first == type)) return true;
        return false;
    }
    /* Whatever the window sent by now has been handled at the server and
     * its answers taken in (frame_round_trip), and B, while there is one,
     * has read what the server relayed to it. */
    void settle() {
        ASSERT_TRUE(frame_round_trip());
        if (b_) {
            ASSERT_TRUE(round_trip(b_));
        }
    }

    kestrune_client *b_ = nullptr;
    uint8_t conv_[16];
};

/* Enter or the send button on an empty or blank composer posts nothing; a
 * text, a reply, and an edit (which wins over a reply target) reach B; a reply over its bound is
 * refused aloud and keeps everything; a verified peer's new identity opens
 * the contact screen and sends nothing. */
TEST_F(ComposerTest, SendingTable) {
    sign_up();
    direct_chat();
    ASSERT_EQ(kestrune_client_send_text(b_, conv_, "ping from b"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, conv_) == 1; }));
    static ms_msg_view from_b;
    ASSERT_EQ(kestrune_client_message_at(app_.client, conv_, 0, &from_b), 0);

    /* Empty, or blanks alone (a line feed typed with Shift+Enter), sent by
     * Enter or by the send button: nothing goes and the composer keeps
     * what was typed; blanks around a word go as typed. */
    chat_composer_geom g;
    chat_composer_geometry(&app_, (float)app_.display_w, (float)app_.display_h, app_.ui_scale,
                           screen_line_height(&app_), &g);
    ASSERT_FALSE(g.narrow);
    const struct {
        const char *typed;
        bool button;
    } blank[] = {{"", false}, {"   ", false}, {"\n\n", false}, {" \n  \n ", true}, {"\n", true}};
    for (const auto &c : blank) {
        composer_clear(&chat_of(&app_)->chat_composer);
        for (const char *p = c.typed; *p; p++)
            if (*p == '\n')
                key(ALLEGRO_KEY_ENTER, 13, ALLEGRO_KEYMOD_SHIFT);
            else
                type(std::string(1, *p));
        if (c.button)
            click_at((float)app_.display_w - 16 * app_.ui_scale - 20 * app_.ui_scale,
                     g.top + g.height - 20 * app_.ui_scale);
        else
            enter();
        settle();
        EXPECT_EQ(kestrune_client_message_count(app_.client, conv_), 1u) << "[" << c.typed << "]";
        EXPECT_EQ(std::string(composer_str(&chat_of(&app_)->chat_composer)), c.typed);
        EXPECT_STREQ(app_.status_text, "");
    }
    EXPECT_EQ(kestrune_client_message_count(b_, conv_), 1u);
    composer_clear(&chat_of(&app_)->chat_composer);
    type("  spaced ");
    enter();
    EXPECT_TRUE(composer_is_empty(&chat_of(&app_)->chat_composer));
    ASSERT_TRUE(pump_until([&] { return holds(b_, conv_, "  spaced ", CONTENT_TEXT); }));

    /* Text. */
    type("hello b");
    chat_of(&app_)->chat_scroll = 50;
    enter();
    EXPECT_TRUE(composer_is_empty(&chat_of(&app_)->chat_composer));
    EXPECT_FLOAT_EQ(chat_of(&app_)->chat_scroll, 0.0f);
    ASSERT_TRUE(pump_until([&] { return holds(b_, conv_, "hello b", CONTENT_TEXT); }));

    /* Reply. */
    chat_set_reply(&app_, &from_b, 0);
    EXPECT_STREQ(chat_of(&app_)->reply_author, "userb"); /* its member name */
    type("pong");
    enter();
    EXPECT_EQ(chat_of(&app_)->reply_active, 0);
    EXPECT_TRUE(composer_is_empty(&chat_of(&app_)->chat_composer));
    ASSERT_TRUE(pump_until([&] { return holds(b_, conv_, "pong", CONTENT_REPLY); }));

    /* Edit with a reply target as well: the edit goes. */
    static ms_msg_view own;
    bool found = false;
    for (uint32_t i = 0; i < kestrune_client_message_count(app_.client, conv_) && !found; i++)
        found = kestrune_client_message_at(app_.client, conv_, i, &own) == 0 &&
                std::string(own.text, own.text_len) == "hello b";
    ASSERT_TRUE(found);
    chat_of(&app_)->edit_active = 1;
    memcpy(chat_of(&app_)->edit_device_key, own.sender_device, 32);
    chat_of(&app_)->edit_msg_id = own.msg_id;
    chat_set_reply(&app_, &from_b, 0);
    composer_set_text(&chat_of(&app_)->chat_composer, "hello again b");
    const uint32_t b_count = kestrune_client_message_count(b_, conv_);
    enter();
    EXPECT_EQ(chat_of(&app_)->edit_active, 0);
    EXPECT_EQ(chat_of(&app_)->reply_active, 0);
    ASSERT_TRUE(pump_until([&] { return holds(b_, conv_, "hello again b"); }));
    settle();
    EXPECT_FALSE(holds(b_, conv_, "hello again b", CONTENT_REPLY));
    EXPECT_EQ(kestrune_client_message_count(b_, conv_), b_count);

    /* A reply of 4,072 bytes: refused aloud, composer and target kept. */
    chat_set_reply(&app_, &from_b, 0);
    const std::string big(4072, 'r');
    composer_set_text(&chat_of(&app_)->chat_composer, big.c_str());
    enter();
    EXPECT_STREQ(app_.status_text, CHAT_NOT_SENT);
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    expect_notice_fades(CHAT_NOT_SENT);
    EXPECT_EQ(std::string(composer_str(&chat_of(&app_)->chat_composer)), big);
    EXPECT_EQ(chat_of(&app_)->reply_active, 1);
    /* One byte less goes. */
    composer_set_text(&chat_of(&app_)->chat_composer, big.substr(1).c_str());
    enter();
    EXPECT_TRUE(composer_is_empty(&chat_of(&app_)->chat_composer));
    ASSERT_TRUE(pump_until([&] { return holds(b_, conv_, big.substr(1), CONTENT_REPLY); }));

    /* The verified peer's identity changes: the contact screen, nothing sent. */
    uint8_t peer[16], other_key[32];
    memcpy(peer, from_b.sender.b, 16);
    memset(other_key, 0x5a, sizeof other_key);
    ASSERT_EQ(kestrune_client_conv_set_verified(app_.client, conv_, 1), 0);
    ASSERT_EQ(kestrune_client_set_dm_peer(app_.client, conv_, peer, other_key), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_conv_identity_changed(app_.client, conv_) == 1; }));
    app_.screen = SCREEN_CHAT;
    const uint32_t before = kestrune_client_message_count(b_, conv_);
    type("not to go");
    enter();
    EXPECT_EQ(app_.screen, SCREEN_VERIFY);
    EXPECT_EQ(std::string(composer_str(&chat_of(&app_)->chat_composer)), "not to go");
    settle();
    EXPECT_EQ(kestrune_client_message_count(b_, conv_), before);
}

/* This device joins two conversations whose other devices are away, so
 * nobody hands it their keys: a text is queued (a second send only warns,
 * and the warning fades), dropped after 45 s; queued again it goes once
 * the peer is back, and the composer is emptied only when it still holds
 * that text. */
TEST_F(ComposerTest, QueuedWhileJoining) {
    kestrune_client *a1 = client_of("usera", true);
    kestrune_client *b = client_of("userb", true);
    kestrune_client *c = client_of("userc", true);
    ASSERT_TRUE(a1 && b && c);
    uint8_t with_b[16], with_c[16];
    make_conv(b, {record_of(b, "usera")}, 0x30, with_b);
    make_conv(c, {record_of(c, "usera")}, 0x50, with_c);
    ASSERT_TRUE(srv_.wait_for(
        [&] { return kestrune_client_conv_kind(a1, with_b) >= 0 && kestrune_client_conv_kind(a1, with_c) >= 0; },
        10000));
    stop(a1);
    stop(b);
    stop(c);

    /* The window signs in as a new device of usera. */
    start_on_server();
    submit("usera", kPassword, false);
    ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER, 30000)) << app_.screen;
    ASSERT_TRUE(pump_until([&] {
        return kestrune_client_conv_member_count(app_.client, with_b) == 2 &&
               kestrune_client_conv_member_count(app_.client, with_c) == 2;
    }));
    ASSERT_EQ(kestrune_client_conv_can_send(app_.client, with_b), 0);
    ASSERT_EQ(kestrune_client_conv_can_send(app_.client, with_c), 0);

    chat_open(&app_, with_c, "userc");
    app_frame(&app_);
    type("first try");
    enter();
    EXPECT_EQ(chat_of(&app_)->pending_send, 1);
    EXPECT_STREQ(chat_of(&app_)->pending_send_text, "first try");
    EXPECT_STREQ(app_.status_text, CHAT_SENDING_WHEN_JOINED);
    EXPECT_EQ(app_.status_kind, STATUS_WARNING);
    EXPECT_EQ(std::string(composer_str(&chat_of(&app_)->chat_composer)), "first try");
    type(" again");
    enter();
    EXPECT_STREQ(app_.status_text, CHAT_NOT_SENT_YET);
    /* Nothing else would clear it once the device has joined. */
    expect_notice_fades(CHAT_NOT_SENT_YET);
    EXPECT_STREQ(chat_of(&app_)->pending_send_text, "first try");
    EXPECT_EQ(std::string(composer_str(&chat_of(&app_)->chat_composer)), "first try again");
    /* 45 s on: dropped aloud, the composer kept. */
    q_gui_clock_pin(kTestNow + CHAT_PENDING_SECONDS - 0.5);
    tick();
    EXPECT_EQ(chat_of(&app_)->pending_send, 1);
    q_gui_clock_pin(kTestNow + CHAT_PENDING_SECONDS + 0.5);
    tick();
    EXPECT_EQ(chat_of(&app_)->pending_send, 0);
    EXPECT_STREQ(app_.status_text, CHAT_NOT_JOINED);
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    expect_notice_fades(CHAT_NOT_JOINED);
    EXPECT_EQ(std::string(composer_str(&chat_of(&app_)->chat_composer)), "first try again");

    /* Queued, then changed: C comes back, the text goes, the composer stays. */
    composer_set_text(&chat_of(&app_)->chat_composer, "to c");
    enter();
    ASSERT_EQ(chat_of(&app_)->pending_send, 1);
    type("!");
    c = client_of("userc", false);
    ASSERT_TRUE(pump_until(
        [&] {
            tick();
            return chat_of(&app_)->pending_send == 0;
        },
        30000));
    EXPECT_EQ(std::string(composer_str(&chat_of(&app_)->chat_composer)), "to c!");
    EXPECT_STREQ(app_.status_text, "");
    EXPECT_TRUE(srv_.wait_for([&] { return holds(c, with_c, "to c", CONTENT_TEXT); }, 15000));

    /* Queued and unchanged: B comes back, the text goes, the composer empties. */
    chat_open(&app_, with_b, "userb");
    app_frame(&app_);
    type("to b");
    enter();
    ASSERT_EQ(chat_of(&app_)->pending_send, 1);
    b = client_of("userb", false);
    ASSERT_TRUE(pump_until(
        [&] {
            tick();
            return chat_of(&app_)->pending_send == 0;
        },
        30000));
    EXPECT_TRUE(composer_is_empty(&chat_of(&app_)->chat_composer));
    EXPECT_TRUE(srv_.wait_for([&] { return holds(b, with_b, "to b", CONTENT_TEXT); }, 15000));
}

/* "--say" sends its text once through the composer, on the open chat. */
TEST_F(ComposerTest, SayAutomationSendsOnce) {
    sign_up();
    direct_chat();
    app_.opt.say = "said by the automation";
    ASSERT_TRUE(pump_until([&] { return holds(b_, conv_, "said by the automation", CONTENT_TEXT); }));
    EXPECT_EQ(app_.auto_say_done, 1);
    EXPECT_TRUE(composer_is_empty(&chat_of(&app_)->chat_composer));
    settle();
    EXPECT_EQ(kestrune_client_message_count(b_, conv_), 1u);
}

uint64_t g_wall_ms = 0;
uint64_t pinned_wall(void *) { return g_wall_ms; }

/* The info line: the edit bar before the reply bar before the peer's
 * typing, which shows for six seconds after the notice arrived (5,999 ms
 * yes, 6,000 ms no), then presence, last seen or status. Typing in the
 * composer tells B. A direct chat offers no "@" list. */
TEST_F(ComposerTest, InfoLineOrderAndTyping) {
    g_wall_ms = (uint64_t)kTestNow * 1000;
    engine_clock_override(nullptr, pinned_wall, nullptr);
    sign_up();
    direct_chat();

    type("x");
    EXPECT_TRUE(srv_.wait_for([&] { return kestrune_client_peer_typing(b_, conv_) == 1; }, 10000));
    composer_clear(&chat_of(&app_)->chat_composer);

    ASSERT_EQ(kestrune_client_send_typing(b_, conv_), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_peer_typing(app_.client, conv_) == 1; }));
    char line[128];
    unsigned slot = 0;
    chat_of(&app_)->edit_active = 1;
    chat_of(&app_)->reply_active = 1;
    snprintf(chat_of(&app_)->reply_author, sizeof chat_of(&app_)->reply_author, "userb");
    EXPECT_EQ(chat_info_line(&app_, line, sizeof line, &slot), CHAT_INFO_EDIT);
    EXPECT_STREQ(line, CHAT_EDITING_TEXT);
    chat_of(&app_)->edit_active = 0;
    EXPECT_EQ(chat_info_line(&app_, line, sizeof line, &slot), CHAT_INFO_REPLY);
    EXPECT_STREQ(line, "Replying to userb: ");
    chat_of(&app_)->reply_active = 0;
    EXPECT_EQ(chat_info_line(&app_, line, sizeof line, &slot), CHAT_INFO_TYPING);
    EXPECT_STREQ(line, "typing\xE2\x80\xA6");
    EXPECT_EQ(slot, (unsigned)theme_slot::text_muted);

    g_wall_ms += 5999;
    EXPECT_EQ(chat_info_line(&app_, nullptr, 0, nullptr), CHAT_INFO_TYPING);
    g_wall_ms += 1;
    const int after = chat_info_line(&app_, line, sizeof line, &slot);
    int want = CHAT_INFO_NONE;
    char name[65], about[129];
    if (kestrune_client_peer_presence(app_.client, conv_) != 0)
        want = CHAT_INFO_ONLINE;
    else if (kestrune_client_peer_last_seen(app_.client, conv_) != 0)
        want = CHAT_INFO_LAST_SEEN;
    else if (kestrune_client_conv_peer_profile(app_.client, conv_, name, sizeof name, about, sizeof about) == 1 &&
             about[0])
        want = CHAT_INFO_STATUS;
    EXPECT_EQ(after, want) << line;
    if (after == CHAT_INFO_ONLINE) {
        EXPECT_EQ(slot, (unsigned)theme_slot::success);
    }

    /* The text the peer was typing arrives: no "typing…" under it for the
     * rest of the six seconds (the clock stands still). */
    g_wall_ms += 1000;
    ASSERT_EQ(kestrune_client_send_typing(b_, conv_), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_peer_typing(app_.client, conv_) == 1; }));
    const uint32_t count = kestrune_client_message_count(app_.client, conv_);
    ASSERT_EQ(kestrune_client_send_text(b_, conv_, "done typing"), 0);
    ASSERT_TRUE(pump_until([&] { return kestrune_client_message_count(app_.client, conv_) > count; }));
    /* The text ends the typing as it is stored: with the clock standing
     * still only the text can end it. */
    EXPECT_EQ(kestrune_client_peer_typing(app_.client, conv_), 0);
    app_frame(&app_);
    EXPECT_NE(chat_info_line(&app_, nullptr, 0, nullptr), CHAT_INFO_TYPING);

    char names[CHAT_MENTIONS_MAX][65];
    EXPECT_EQ(chat_mention_candidates(&app_, conv_id::from(conv_), 0, "us", names), 0);
    EXPECT_EQ(chat_mention_candidates(&app_, conv_id::from(conv_), 1, "us", names), 1); /* B's name is known */
    type("@us");
    app_frame(&app_);
    EXPECT_EQ(chat_of(&app_)->overlay_rects.count, 0);
}

/* Our connection drops: the peer shown online is shown "last seen" from
 * then (in the chat and on the home list) until the server answers again,
 * after the reconnect, with who is online now. */
TEST_F(ComposerTest, PeerPresenceAcrossOurReconnect) {
    g_wall_ms = (uint64_t)kTestNow * 1000;
    engine_clock_override(nullptr, pinned_wall, nullptr);
    sign_up();
    direct_chat();
    auto connected = [&] {
        kestrune_client_status st;
        kestrune_client_get_status(app_.client, &st);
        return st.code == KC_STATUS_SIGNED_IN;
    };
    /* The home list's row, as the list reads it for its presence dot. */
    auto row_online = [&] {
        kestrune_home_row rows[8];
        uint32_t order[8], total = 0;
        const size_t n = kestrune_client_home_rows(app_.client, rows, order, 8, &total);
        int online = -1;
        for (size_t i = 0; i < n; i++)
            if (rows[i].conv.is(conv_)) online = rows[i].peer_presence;
        return online;
    };
    char line[128];
    /* B tells its presence again: the server passes it to A. */
    kestrune_client_set_share_presence(b_, 1);
    ASSERT_TRUE(pump_until([&] { return chat_info_line(&app_, nullptr, 0, nullptr) == CHAT_INFO_ONLINE; }));
    EXPECT_EQ(row_online(), 1);

    struct {
        bool b_stays;
        int info;
    } rows[] = {{true, CHAT_INFO_ONLINE}, {false, CHAT_INFO_LAST_SEEN}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.b_stays ? "B stays online" : "B left meanwhile");
        srv_.stop();
        ASSERT_TRUE(pump_until([&] { return !connected(); }));
        g_wall_ms += 120 * 1000;
        app_frame(&app_);
        EXPECT_EQ(chat_info_line(&app_, line, sizeof line, nullptr), CHAT_INFO_LAST_SEEN);
        EXPECT_STREQ(line, "last seen 2m ago");
        EXPECT_EQ(row_online(), 0);
        if (!r.b_stays) {
            stop(b_);
            b_ = nullptr;
        }
        const size_t told = srv_.received_count(WIRE_FRAME_SET_SHARE_PRESENCE);
        ASSERT_TRUE(srv_.restart());
        ASSERT_TRUE(pump_until(connected, 30000));
        if (r.b_stays) {
            ASSERT_TRUE(pump_until([&] { return chat_info_line(&app_, nullptr, 0, nullptr) == CHAT_INFO_ONLINE; }));
        } else {
            /* until the server's answers are in */
            ASSERT_TRUE(
                srv_.wait_for([&] { return srv_.received_count(WIRE_FRAME_SET_SHARE_PRESENCE) > told; }, 10000));
            settle();
        }
        EXPECT_EQ(chat_info_line(&app_, line, sizeof line, nullptr), r.info) << line;
        EXPECT_EQ(row_online(), r.info == CHAT_INFO_ONLINE ? 1 : 0);
    }
    EXPECT_STREQ(line, "last seen 2m ago");
}

}  // namespace
}  // namespace screenstest
