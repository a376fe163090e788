/*
 * Draws the contact screen and acts on its buttons in the same pass. A frame takes the cached
 * safety number, builds the window if it is missing, draws the header, then stacks the number, the
 * notification and block section and, for a chat of two, the session reset; each part takes the y
 * where it starts and returns the y below it. The state sits in one verify_state record, which
 * also carries the content's height into the next frame for scrolling. All buttons share
 * app->ui_mouse.clicked, and the one that takes a click clears it.
 */
#include "contact.h"

#include <allegro5/allegro_primitives.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "chat_actions.h"
#include "draw_kit.h"
#include "q_gui_text.h"
#include "q_log.h"
#include "q_utf8.h"
#include "screen_kit.h"
#include "theme.h"
#include "wire_kinds.h"

namespace {

constexpr char kCompare[] =
    "Compare these digits with your contact, in person or over another channel you trust. If they match, mark the "
    "contact verified.";
constexpr char kVerified[] = "\xE2\x9C\x93 Verified";
constexpr char kNotVerified[] = "Not verified — this contact could be impersonated.";
constexpr char kNoNumber[] =
    "No safety number yet — the peer's identity key isn't known. It appears once you start a chat with this contact "
    "by name.";
constexpr char kBlocked[] = "Blocked: their messages are dropped.";
constexpr char kNotBlocked[] = "Block to stop receiving their messages.";
constexpr char kResetDone[] = "Done: this device is opening new sessions with this contact's devices.";
constexpr char kResetExplain[] =
    "If messages stop getting through, this opens new encrypted sessions with this contact's devices. Nothing is "
    "deleted.";
constexpr char kNotifyExplain[] = "Muted: no count and no notification. These settings hold on this device only.";
// Indexed by NOTIFY_SETTING_*, so the order has to follow that enum.
constexpr const char *kSettingNames[] = {"Mute", "Notifications"};
// Indexed by NOTIFY_CHOICE_*; the same index also gives the button's place in the row, from left
// to right.
constexpr const char *kChoiceLabels[] = {"Default", "On", "Off"};

void set_rect(float out[4], float x, float y, float w, float h) {
    out[0] = x;
    out[1] = y;
    out[2] = w;
    out[3] = h;
}

// Worked out from the fonts and the display size at every call, so a resize takes effect without
// anything being kept or refreshed.
ui_frame_metrics metrics_of(const app_ctx *app) {
    return ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
}

void rule(const app_ctx *app, float y) {
    const ui_frame_metrics m = metrics_of(app);
    al_draw_line(m.margin, y, m.display_w - m.margin, y, theme_al_color(theme_slot::rule), 1);
}

// Returns the paragraph's height, not the y below it: callers add it to their own y.
float paragraph(const app_ctx *app, float x, float y, float width, unsigned slot, const char *text) {
    const theme_rgb c = theme_color(slot);
    return draw_wrapped_text(app->fonts.font, x, y, width, c.r, c.g, c.b, text);
}

/* A content button of a kind (UI_BUTTON_*) at (x, y), as wide as its
 * label and of the frame's one height: 1 when it took this frame's click
 * (the click is then used up). Its place is recorded for the tests' hit
 * tests. */
int content_button(app_ctx *app, float rect[4], float x, float y, const char *label, int kind) {
    const ui_frame_metrics m = metrics_of(app);
    const float w = ui_button_width(&m, label);
    // Recorded before the button is tested, so the place is known whether or not it was clicked.
    set_rect(rect, x, y, w, m.button_h);
    if (!ui_button_kind(m.font, x, y, w, m.button_h, label, &app->ui_mouse, kind)) return 0;
    // Left set, the same click could also press a button drawn later in this frame.
    app->ui_mouse.clicked = 0;
    return 1;
}

void verify_build(app_ctx *app) {
    const int win = screen_window_add(app, SCREEN_VERIFY, "verify");
    if (win < 0) return;
    verify_state *v = verify_of(app);
    if (ui_header_build(&v->header, app->gui, win, verify_back_cb, nullptr, 0, app) != 0)
        q_log(LOG_WARNING, "contact: the header could not be built");
    v->verify_back_button = v->header.back;
    v->verify_title_label = v->header.title;
    // The window's own rectangle is set only in verify_layout; place_header, which the frame calls
    // each time, moves just the header.
    verify_layout(app);
}

/* Sets the title and places the header; returns where its rule lies. */
float place_header(app_ctx *app) {
    const ui_frame_metrics m = metrics_of(app);
    /* The peer's name as it is now (it follows a rename), else the one the
     * chat was opened with. */
    char name[KC_PERSON_NAME_SIZE] = "";
    // A failed lookup may leave anything in name, so it is emptied and the choice below falls
    // through to the title the chat was opened with.
    if (app->client && app->conv_open && kestrune_client_conv_name(app->client, app->open_conv, name, sizeof name) < 0)
        name[0] = 0;
    const char *shown = name[0] ? name : app->open_conv_title[0] ? app->open_conv_title : "conversation";
    char title[VERIFY_TITLE_SIZE];
    // The cut made here counts bytes. "Contact — " takes 12 of the 127 available, so a name longer
    // than 115 bytes is shortened, perhaps in the middle of a character; the step below moves the
    // end back to a whole one.
    snprintf(title, sizeof title, "Contact — %s", shown);
    /* The conversation's title may have been cut anywhere by its source. */
    title[q_utf8_cut(title, strlen(title), sizeof title - 1)] = 0;
    if (app->gui && app->screen_window[SCREEN_VERIFY] >= 0)
        (void)ui_header_place(&verify_of(app)->header, app->gui, &m, title);
    // The header starts at y 0, so its height is also the y of its rule.
    return m.header_h;
}

/* The safety number, its panel and the verified mark with its button. */
float draw_number(app_ctx *app, float y, const char *number, int verified) {
    // Margins of 16 scaled pixels on both sides: at scale 1 and a display 400 wide, M is 16 and CW
    // 368, and the number inside its panel gets 336.
    const float s = app->ui_scale, lh = screen_line_height(app), M = 16 * s, CW = (float)app->display_w - 32 * s;
    y += paragraph(app, M, y + M, CW, theme_slot::text_muted, kCompare) + 2 * M;
    const float inner = CW - 32 * s;
    // Measured with the same font and width as text_wrap_draw uses below, otherwise the number
    // would not fit its panel. The 32 is the padding, 16 above and 16 below.
    const float ph = text_wrap_height(app->fonts.font, inner, number) + 32 * s;
    draw_panel(M, y, CW, ph);
    set_rect(verify_of(app)->verify_rects[VERIFY_RECT_NUMBER], M, y, CW, ph);
    const theme_rgb t = theme_color(theme_slot::text);
    text_wrap_draw(app->fonts.font, 2 * M, y + M, inner, t.r, t.g, t.b, number);
    y += ph + M;
    float by;
    // Only exactly 1 counts as verified; an error or an unknown state gets the warning.
    if (verified == 1) {
        const theme_rgb c = theme_color(theme_slot::success);
        draw_text_align(app->fonts.font, M, y, c.r, c.g, c.b, DRAW_ALIGN_LEFT, kVerified);
        by = y + lh + M;
        // Shares its rectangle with "Mark verified", as one of the two is drawn in a frame. The
        // client needs no test here: a number exists only when verify_safety_number had a client.
        // The new mark shows from the next frame, because verified was read before drawing.
        if (content_button(app, verify_of(app)->verify_rects[VERIFY_RECT_VERIFY], M, by, "Mark unverified",
                           UI_BUTTON_SECONDARY))
            (void)kestrune_client_conv_set_verified(app->client, app->open_conv.b, 0);
    } else {
        by = y + paragraph(app, M, y, CW, theme_slot::warning, kNotVerified) + M;
        if (content_button(app, verify_of(app)->verify_rects[VERIFY_RECT_VERIFY], M, by, "Mark verified",
                           UI_BUTTON_PRIMARY))
            (void)kestrune_client_conv_set_verified(app->client, app->open_conv.b, 1);
    }
    return by + metrics_of(app).button_h + M;
}

float draw_block(app_ctx *app, float y) {
    const float s = app->ui_scale, M = 16 * s, CW = (float)app->display_w - 32 * s;
    // Anything but 1, including the -1 without a client, is treated as not blocked and offers
    // "Block".
    const int blocked = app->client ? kestrune_client_is_blocked(app->client, app->open_conv.b) : -1;
    // Lies 8 scaled pixels up, in the middle of the 16 pixel gap the section above leaves at its
    // end.
    rule(app, y - 8 * s);
    y = draw_notify_settings(app, M, y, CW, metrics_of(app).button_h) + 8 * s;
    // One slot for both buttons, since either "Block" or "Unblock" is drawn.
    float *rect = verify_of(app)->verify_rects[VERIFY_RECT_BLOCK];
    if (blocked == 1) {
        if (content_button(app, rect, M, y, "Unblock", UI_BUTTON_PRIMARY))
            (void)kestrune_client_set_blocked(app->client, app->open_conv.b, 0);
    } else if (content_button(app, rect, M, y, "Block", UI_BUTTON_SECONDARY) && app->client) {
        (void)kestrune_client_set_blocked(app->client, app->open_conv.b, 1);
    }
    const float py = y + metrics_of(app).button_h + 8 * s;
    // Goes by the state read at the start, so after a click the button and this text change
    // together in the next frame.
    return py + paragraph(app, M, py, CW, theme_slot::text_muted, blocked == 1 ? kBlocked : kNotBlocked) + M;
}

float draw_reset(app_ctx *app, float y) {
    const float s = app->ui_scale, M = 16 * s, CW = (float)app->display_w - 32 * s;
    const double now = app_clock();
    // Read before the button, so an accepted click shows the "Done" text from the next frame on.
    const bool recent = verify_reset_recent(app, now) != 0;
    rule(app, y - 8 * s);
    // The order of the conditions matters: the reset is requested only after a click, and the time
    // is stored only when the client accepted it with 0. A refused reset leaves the explanation
    // standing. The caller has already made sure that there is a client.
    if (content_button(app, verify_of(app)->verify_rects[VERIFY_RECT_RESET], M, y, "Reset secure session",
                       UI_BUTTON_SECONDARY) &&
        kestrune_client_reset_dm(app->client, app->open_conv.b) == 0)
        verify_of(app)->verify_reset_time = now;
    const float ty = y + metrics_of(app).button_h + 8 * s;
    if (recent) return ty + paragraph(app, M, ty, CW, theme_slot::success, kResetDone);
    return ty + paragraph(app, M, ty, CW, theme_slot::text_muted, kResetExplain);
}

void verify_init(app_ctx *app) {
    verify_state *v = static_cast<verify_state *>(app->screen_state[SCREEN_VERIFY]);
    if (!v) return;
    // A zeroed record would name widget 0, so the ids are set to -1 to mean that there is none
    // yet. This reads the record directly and does nothing when there is none.
    v->verify_back_button = -1;
    v->verify_title_label = -1;
}

/* The record that stands in when the screen's record cannot be made. */
verify_state g_fallback = [] {
    // Everything starts at zero, including verify_number_valid, so the first use computes a
    // number. The record is shared by every app that falls back to it.
    verify_state v{};
    v.verify_back_button = v.verify_title_label = -1;
    return v;
}();

}  // namespace

verify_state *verify_of(const app_ctx *app) {
    if (!app) return nullptr;
    // The record may be made by this call, which is why the const of app is cast away.
    void *rec = app_screen_state(const_cast<app_ctx *>(app), SCREEN_VERIFY, sizeof(verify_state));
    return rec ? static_cast<verify_state *>(rec) : &g_fallback;
}

// Takes words greedily: end moves past each word as long as the line up to it still fits. For "aa
// bb cc" with room for "aa bb", end goes to 2, then 5, and "cc" is refused, so the result is 5;
// the caller skips the space and starts the next line at 6.
size_t draw_wrapped_line_end(const ALLEGRO_FONT *font, const char *text, size_t pos, float width) {
    if (!text) return 0;
    const size_t len = strlen(text);
    if (pos >= len) return len;
    char line[WRAPPED_LINE_MAX + 1];
    size_t end = pos;
    // Words accepted so far. The first one is taken without looking at the width, so a line with a
    // word always moves forward and the caller's loop ends.
    int words = 0;
    for (;;) {
        size_t start = end;
        while (start < len && text[start] == ' ')
            start++;
        // Only spaces are left: end stays behind the last word, or at pos when there was none,
        // which tells the caller to stop.
        if (start >= len) break;
        size_t word_end = start;
        while (word_end < len && text[word_end] != ' ')
            word_end++;
        // Counted from the line's start, not the word's, because the whole line has to fit the
        // buffer. When words were already accepted, the line simply ends before this one.
        if (word_end - pos > WRAPPED_LINE_MAX) {
            /* One unbroken run longer than the buffer: cut on a character,
             * never inside one. */
            if (words == 0) end = pos + std::max<size_t>(1, q_utf8_cut(text + pos, len - pos, WRAPPED_LINE_MAX));
            break;
        }
        // The line is measured whole from pos, so the spaces between its words count towards the
        // width.
        memcpy(line, text + pos, word_end - pos);
        line[word_end - pos] = 0;
        if (words > 0 && font && (float)q_gui_text_width(font, line) > width) break;
        end = word_end;
        words++;
    }
    return end;
}

float draw_wrapped_text(const ALLEGRO_FONT *font, float x, float y, float width, int r, int g, int b,
                        const char *text) {
    if (!font || !text || !text[0]) return 0.0f;
    const ALLEGRO_COLOR colour = al_map_rgb((unsigned char)r, (unsigned char)g, (unsigned char)b);
    const float lh = (float)al_get_font_line_height(font);
    const size_t len = strlen(text);
    char line[WRAPPED_LINE_MAX + 1];
    size_t pos = 0;
    int lines = 0;
    while (pos < len) {
        // Spaces at a break are dropped, but those at the very start of the text are kept and
        // indent the first line.
        if (lines > 0)
            while (pos < len && text[pos] == ' ')
                pos++;
        const size_t end = draw_wrapped_line_end(font, text, pos, width);
        if (end <= pos) break; /* only spaces were left */
        // At most WRAPPED_LINE_MAX, as draw_wrapped_line_end accepts no longer line; the buffer
        // has one byte more for the terminator.
        const size_t n = end - pos;
        memcpy(line, text + pos, n);
        line[n] = 0;
        q_gui_draw_text(font, colour, x, y + (float)lines * lh, 0, line);
        lines++;
        pos = end;
    }
    return (float)lines * lh;
}

void notify_settings_line(app_ctx *app, int setting, char *out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (!app || !app->client || (setting != NOTIFY_SETTING_MUTE && setting != NOTIFY_SETTING_NOTIFICATIONS)) return;
    const int kind = kestrune_client_conv_kind(app->client, app->open_conv.b);
    // Also the text for the default when the conversation's kind is unknown (negative).
    const char *fallback = "off";
    if (kind >= 0) fallback = kestrune_client_notify_default(app->client, setting, kind) == 1 ? "on" : "off";
    // Needed for both settings: while muted, the notification line says so whatever its own value
    // is.
    const bool muted = kestrune_client_conv_notify_effective(app->client, app->open_conv.b, NOTIFY_SETTING_MUTE) == 1;
    const char *value;
    if (setting == NOTIFY_SETTING_MUTE)
        value = muted ? "on" : "off";
    else if (muted)
        value = "none while muted";
    else
        value = kestrune_client_conv_notify_effective(app->client, app->open_conv.b, NOTIFY_SETTING_NOTIFICATIONS) == 1
                    ? "on"
                    : "off";
    // Never writes more than NOTIFY_LINE_SIZE bytes, even into a larger buffer. A full line reads
    // "Notifications: none while muted  (default: on)".
    snprintf(out, std::min<size_t>(size, NOTIFY_LINE_SIZE), "%s: %s  (default: %s)", kSettingNames[setting], value,
             fallback);
}

float draw_notify_settings(app_ctx *app, float x, float y, float width, float button_h) {
    if (!app) return y;
    // Cleared before the client is tested, so that without a client no places of an earlier frame
    // remain.
    memset(verify_of(app)->notify_rects, 0, sizeof verify_of(app)->notify_rects);
    if (!app->client) return y;
    const float s = app->ui_scale, lh = screen_line_height(app);
    // Three buttons and two gaps of 6 fill a narrow width exactly: at scale 1 and width 300 each
    // gets 96, and 3 x 96 + 12 is 300. Wider panels stop at 110.
    const float bw = std::min(110 * s, (width - 12 * s) / 3);
    const theme_rgb muted = theme_color(theme_slot::text_muted);
    for (int setting = NOTIFY_SETTING_MUTE; setting <= NOTIFY_SETTING_NOTIFICATIONS; setting++) {
        // The stored choice, which may be "Default", marks the button; the line above the buttons
        // tells the value in effect. Read before the clicks, so the mark moves in the next frame.
        const int choice = kestrune_client_conv_get_notify(app->client, app->open_conv.b, setting);
        char line[NOTIFY_LINE_SIZE];
        notify_settings_line(app, setting, line, sizeof line);
        draw_text_align(app->fonts.font, x, y, muted.r, muted.g, muted.b, DRAW_ALIGN_LEFT, line);
        const float by = y + lh + 4;
        for (int i = NOTIFY_CHOICE_DEFAULT; i <= NOTIFY_CHOICE_OFF; i++) {
            const float bx = x + (float)i * (bw + 6 * s);
            /* A choice of a segmented row, not an action: the chosen one
             * filled, as before the frame. */
            float *rect = verify_of(app)->notify_rects[setting][i];
            set_rect(rect, bx, by, bw, button_h);
            if (!ui_button(app->fonts.font, bx, by, bw, button_h, kChoiceLabels[i], &app->ui_mouse, choice == i))
                continue;
            app->ui_mouse.clicked = 0;
            (void)kestrune_client_conv_set_notify(app->client, app->open_conv.b, setting, i);
            // Muting changes what is counted, so the unread figures have to be worked out again.
            unread_mark_dirty(app);
        }
        y = by + button_h + 6 * s;
    }
    return y + paragraph(app, x, y, width, theme_slot::text_muted, kNotifyExplain);
}

int verify_safety_number(app_ctx *app, char *out, size_t size) {
    // Emptied before the checks, so each early return leaves an empty string wherever there is
    // room for one.
    if (out && size > 0) out[0] = 0;
    if (!app || !out || size < VERIFY_NUMBER_SIZE || !app->client) return VERIFY_NUMBER_NONE;
    /* A channel is a group whatever its size: it has no pair number. */
    const bool group = kestrune_client_conv_member_count(app->client, app->open_conv.b) > 2 ||
                       kestrune_client_conv_kind(app->client, app->open_conv.b) == CONV_CHANNEL;
    const int rc = group ? kestrune_client_group_safety_number(app->client, app->open_conv.b, out, size)
                         : kestrune_client_dm_safety_number(app->client, app->open_conv.b, out, size);
    if (rc != 0) {
        // The failed call may have written part of a number.
        out[0] = 0;
        return VERIFY_NUMBER_NONE;
    }
    return group ? VERIFY_NUMBER_GROUP : VERIFY_NUMBER_PAIR;
}

int verify_number_cached(app_ctx *app) {
    if (!app) return VERIFY_NUMBER_NONE;
    // Reduced to 0 or 1, so that a change between two other status codes does not cost a new
    // computation.
    const int signed_in = app->last_status_code == KC_STATUS_SIGNED_IN ? 1 : 0;
    const uint32_t revision = app->client ? kestrune_client_conv_revision(app->client, app->open_conv.b) : 0;
    // The frame test accepts the same frame or the next: a number last used in frame 100 still
    // holds in 101, but is computed again in 102.
    const bool fresh = verify_of(app)->verify_number_valid && verify_of(app)->verify_number_client == app->client &&
                       verify_of(app)->verify_number_conv == app->open_conv &&
                       verify_of(app)->verify_number_revision == revision &&
                       verify_of(app)->verify_number_signed_in == signed_in &&
                       (app->frame_count == verify_of(app)->verify_number_frame ||
                        app->frame_count == verify_of(app)->verify_number_frame + 1);
    if (!fresh) {
        verify_of(app)->verify_number_kind =
            verify_safety_number(app, verify_of(app)->verify_number, sizeof verify_of(app)->verify_number);
        verify_of(app)->verify_number_client = app->client;
        verify_of(app)->verify_number_conv = app->open_conv;
        verify_of(app)->verify_number_revision = revision;
        verify_of(app)->verify_number_signed_in = signed_in;
        // Set for a result of NONE too, so a missing number is not asked for again in every frame,
        // only when one of the stored values changes or a frame was skipped.
        verify_of(app)->verify_number_valid = 1;
    }
    // Moved on at every call, also when the number was still good; without it the number would
    // expire after one frame.
    verify_of(app)->verify_number_frame = app->frame_count;
    return verify_of(app)->verify_number_kind;
}

int verify_reset_recent(const app_ctx *app, double now) {
    if (!app || verify_of(app)->verify_reset_time <= 0.0) return 0;
    const double since = now - verify_of(app)->verify_reset_time;
    // A reset at 10.0 shows from 10.0 until just before 16.0. A now earlier than the reset gives a
    // negative difference and shows nothing.
    return since >= 0.0 && since < VERIFY_RESET_DONE_SECONDS ? 1 : 0;
}

void verify_back_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (!app) return;
    app->screen = app->conv_open ? SCREEN_CHAT : SCREEN_ROSTER;
}

void verify_layout(app_ctx *app) {
    if (!app || !app->gui || app->screen_window[SCREEN_VERIFY] < 0) return;
    q_gui_window_set_rect(app->gui, app->screen_window[SCREEN_VERIFY], 0, 0, (float)app->display_w,
                          (float)app->display_h);
    (void)place_header(app);
}

void verify_frame(app_ctx *app) {
    if (!app) return;
    const float s = app->ui_scale, M = 16 * s, H = (float)app->display_h;
    const int kind = verify_number_cached(app);
    const char *number = verify_of(app)->verify_number;
    // Asked of the client again because a kind of NONE does not tell a group from a pair, and a
    // group without a number must not be offered the session reset.
    const bool group = kind == VERIFY_NUMBER_GROUP ||
                       (app->client && (kestrune_client_conv_member_count(app->client, app->open_conv.b) > 2 ||
                                        kestrune_client_conv_kind(app->client, app->open_conv.b) == CONV_CHANNEL));
    const int verified = app->client ? kestrune_client_conv_is_verified(app->client, app->open_conv.b) : -1;

    if (app->gui && app->screen_window[SCREEN_VERIFY] < 0) verify_build(app);
    const float top = place_header(app);
    if (app->gui) q_gui_draw(app->gui);
    const ui_frame_metrics m = metrics_of(app);
    if (app->gui && app->screen_window[SCREEN_VERIFY] >= 0)
        ui_header_draw_rule(app->gui, app->screen_window[SCREEN_VERIFY], &m);
    else
        rule(app, top);
    // Parts not drawn in this frame keep a height of 0, so no place of an earlier frame is taken
    // for a button.
    memset(verify_of(app)->verify_rects, 0, sizeof verify_of(app)->verify_rects);

    scroll_view view;
    scroll_view_begin(&view, top, H, app->list_scroll);
    // The height is known only after drawing, so the last frame's is used; before there is one,
    // the view's own height stands in.
    const float content_h =
        verify_of(app)->verify_content_height > 1.0f ? verify_of(app)->verify_content_height : H - top;
    float item_y = top;
    (void)scroll_view_item(&view, content_h, &item_y);
    /* The content's buttons pass under the header when scrolled: a click
     * outside the view is not theirs. */
    const int saved_click = app->ui_mouse.clicked;
    const bool withheld = (float)app->ui_mouse.y < top || (float)app->ui_mouse.y > H;
    if (withheld) app->ui_mouse.clicked = 0;

    // Both start and y contain the scroll offset, so their difference below is the content's
    // height at any scroll position.
    const float start = item_y + 8 * s;
    float y = start;
    if (kind != VERIFY_NUMBER_NONE) {
        y = draw_number(app, y, number, verified);
    } else {
        y += paragraph(app, M, y + M, (float)app->display_w - 32 * s, theme_slot::text_muted, kNoNumber) + 2 * M;
    }
    y = draw_block(app, y);
    // A channel can have two members as well, which is why the group test comes before the count.
    if (!group && app->client && kestrune_client_conv_member_count(app->client, app->open_conv.b) == 2)
        y = draw_reset(app, y);

    // Given back for whoever reads the mouse after the content. A click that was not withheld is
    // not restored, as a button may have used it up.
    if (withheld) app->ui_mouse.clicked = saved_click;
    // The 32 covers the 8 pixels above start and leaves 24 below the last text.
    verify_of(app)->verify_content_height = y - start + 32 * s;
    app->list_scroll_max = scroll_view_end(&view);
}

// The shell reaches the screen through frame, layout, init and back; the hooks left null have no
// work here. The back entry is separate from verify_back_cb, which belongs to the header's button.
const screen_module verify_module = {
    .screen = SCREEN_VERIFY,
    .goto_name = nullptr,
    .window_name = "verify",
    .window_owner = SCREEN_VERIFY,
    .is_form = 0,
    .open = nullptr,
    .frame = verify_frame,
    .layout = verify_layout,
    .enter = nullptr,
    .back = screen_back_to_chat_or_home,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = verify_init,
    .release = nullptr,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
