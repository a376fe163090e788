/*
 * Sizes, draws and runs the strip under the message list, with state kept in chat_of(app) from one
 * frame to the next. chat_composer_geometry comes first and works from the bottom edge upwards;
 * chat_composer_draw then takes its result and paints, and its buttons report clicks in the same
 * call that draws them. Drawing also leaves behind chat_composer_rect, overlay_rects and
 * completion_open, which chat_composer_press and chat_completion_open read later. chat_send either
 * hands the text to the client at once or parks it in the single pending_send slot, which
 * chat_retry_pending_send empties. The edit and reply flags steer both the info line and the kind
 * of send.
 */
#include "chat_composer.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "attachments.h"
#include "chat_view.h"
#include "composer.h"
#include "composer_tokens.h"
#include "draw_kit.h"
#include "emoji_atlas.h"
#include "emoji_picker_screen.h"
#include "gestures.h"
#include "kestrune_client.h"
#include "kestrune_client_api.h"
#include "link_preview.h"
#include "md_layout.h"
#include "md_resolver.h"
#include "pack_manifest.h"
#include "pack_store.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "rich_text.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "text_rules.h"
#include "theme.h"
#include "voice.h"
#include "wire_kinds.h"

namespace {

/* The layout: buttons beside the composer while it keeps this much room
 * (times s), else a row of their own below it. */
constexpr float kBesideMin = 120.0f;
// Height reserved under the composer in the narrow layout. The buttons start 6 s below the
// composer, inside this row.
constexpr float kExtraRow = 46.0f;
// Space between the composer's right edge and the first button when they share a row.
constexpr float kGap = 16.0f;
// The composer's least height, given to both composer_height and composer_draw; the two calls must
// agree or the drawn box differs from the measured one.
constexpr float kMinH = 40.0f;
/* A suggestion entry (times s) and the bars' close button. */
constexpr float kEntryW = 220.0f;
constexpr float kEntryH = 40.0f;
constexpr float kCloseSide = 22.0f;
/* The info line's texts. */
constexpr size_t kReplyPrefixMax = 80;
constexpr size_t kLastSeenSize = 48;
// Room for 128 bytes and the terminator; a reply prefix of at most 80 bytes fits as well.
constexpr size_t kStatusSize = 129;
constexpr size_t kNameSize = 65;
constexpr const char *kGrin = ":grin:";
constexpr const char *kClose = "\xC3\x97";

// Five text lines plus 16 pixels that do not grow with the scale: a line height of 20 gives 116.
// Measuring and drawing both use it, so the composer stops growing at the same height in each.
float max_height(float lh) { return 5 * lh + 16; }

// Folds only A to Z, so bytes of multi-byte characters must match exactly. An empty prefix matches
// every name, and a name that ends before the prefix does not match: "An" fails for "ann", while
// "Anna" passes.
bool ascii_prefix_ci(const char *name, const char *prefix) {
    for (size_t i = 0; prefix[i]; i++) {
        unsigned char a = (unsigned char)name[i], b = (unsigned char)prefix[i];
        if (!a) return false;
        if (a >= 'A' && a <= 'Z') a = (unsigned char)(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = (unsigned char)(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Drops only the flags. The ids, author and preview stay in place, and the code here reads them
// only while their flag is set.
void clear_targets(app_ctx *app) {
    chat_of(app)->reply_active = 0;
    chat_of(app)->edit_active = 0;
}

/* The typed prefix after a token's marker, cut to max bytes. */
void token_prefix(const composer *c, size_t start, size_t length, size_t max, char *out) {
    const char *text = composer_str(c);
    // Limits the copy to max bytes, so out must hold max + 1. A token of 70 bytes with a max of 64
    // is matched by its first 64 bytes.
    const size_t have = std::min(length, max);
    screen_copy_cut(out, max + 1, text + start + 1, have);
}

/* The "@" list of a group; a click completes the name. */
void mention_list(app_ctx *app, float x, float first_y, int group) {
    composer *c = &chat_of(app)->chat_composer;
    size_t start = 0, length = 0;
    // The token is looked up from the cursor on each frame, so moving the caret out of it closes
    // the list without any stored state.
    if (!group || !composer_find_mention(composer_str(c), (size_t)c->cursor, &start, &length)) return;
    char prefix[CHAT_MENTION_PREFIX_MAX + 1];
    token_prefix(c, start, length, CHAT_MENTION_PREFIX_MAX, prefix);
    char names[CHAT_MENTIONS_MAX][65];
    const int n = chat_mention_candidates(app, app->open_conv, group, prefix, names);
    const float s = app->ui_scale, w = kEntryW * s, h = kEntryH * s;
    // Set only when there is something to complete; chat_composer_draw clears it before the two
    // lists run, so it describes the latest frame.
    if (n > 0) chat_of(app)->completion_open = 1;
    for (int i = 0; i < n; i++) {
        // Entries stack upwards, the first one nearest the composer. With s = 1 and first_y = 476
        // they start at 476, 436, 396 and so on.
        const float y = first_y - (float)i * h;
        // Each entry claims its area, so chat_composer_press does not also move the caret for a
        // press that lands on the list.
        hitrects_add(&chat_of(app)->overlay_rects, x, y, w, h);
        // complete_first stands in for a click on the first entry, which lets the keyboard
        // complete through the same path as the pointer.
        const bool chosen = i == 0 && chat_of(app)->complete_first;
        if (ui_button(app->fonts.font, x, y, w, h, names[i], &app->ui_mouse, 0) || chosen) {
            // Both triggers are used up before the text changes. Otherwise a later entry, or a
            // button drawn after the list, could act on the same click, and start and length no
            // longer describe the edited text.
            app->ui_mouse.clicked = 0;
            chat_of(app)->complete_first = 0;
            composer_complete_mention(c, (int)start, (int)length, names[i]);
        }
    }
}

/* The ":" list; a click completes the shortcode and makes it recent. */
void shortcode_list(app_ctx *app, float x, float first_y) {
    composer *c = &chat_of(app)->chat_composer;
    size_t start = 0, length = 0;
    if (!composer_find_shortcode(composer_str(c), (size_t)c->cursor, &start, &length)) return;
    char prefix[CHAT_SHORTCODE_PREFIX_MAX + 1];
    token_prefix(c, start, length, CHAT_SHORTCODE_PREFIX_MAX, prefix);
    char names[CHAT_SHORTCODES_MAX][33];
    const int n = chat_shortcode_candidates(app, prefix, names);
    const float s = app->ui_scale, lh = screen_line_height(app);
    const float w = kEntryW * s, h = kEntryH * s;
    if (n > 0) chat_of(app)->completion_open = 1;
    for (int i = 0; i < n; i++) {
        const float y = first_y - (float)i * h;
        // Two colons, at most 32 name bytes and the terminator make 35 bytes, so the longest label
        // fits uncut.
        char label[36];
        snprintf(label, sizeof label, ":%.32s:", names[i]);
        hitrects_add(&chat_of(app)->overlay_rects, x, y, w, h);
        const int clicked = ui_button(app->fonts.font, x, y, w, h, label, &app->ui_mouse, 0) ||
                            (i == 0 && chat_of(app)->complete_first);
        // The emoji is centred in a square of the entry's height at the right end. With s = 1 and
        // a line height of 20 it is drawn at x + 190, 10 pixels below the entry's top.
        emoji_draw_code(app->atlas_emoji, app->pack_emoji, names[i], x + w - kEntryH * s + (kEntryH * s - lh) / 2,
                        y + (h - lh) / 2, lh);
        if (clicked) {
            app->ui_mouse.clicked = 0;
            chat_of(app)->complete_first = 0;
            composer_complete_emoji(c, (int)start, (int)length, names[i]);
            emoji_recent_push(app, names[i]);
        }
    }
}

/* The close button of the edit and reply bars: true when clicked. */
bool bar_close(app_ctx *app, float R, float y) {
    const float side = kCloseSide * app->ui_scale;
    // Right-aligned to R. Only the click is consumed here; the caller decides which state the
    // closed bar takes with it.
    if (!ui_button_tip(app->fonts.font, R - side, y, side, side, kClose, CHAT_TIP_CLOSE_BAR, &app->ui_mouse, 0))
        return false;
    app->ui_mouse.clicked = 0;
    return true;
}

/* The recording's level: a bar from 210 s to the right edge, filled in
 * proportion to the last fragment's peak. */
void recording_meter(app_ctx *app, float R, float y) {
    const float s = app->ui_scale, lh = screen_line_height(app);
    // R is the right margin, 4 s of which stay free. At s = 1 on an 800 pixel display R is 784 and
    // left is 226, so the bar is 554 pixels long.
    const float left = 16 * s + 210 * s, room = R - 4 * s - left;
    // In a narrow window the meter is left out and the recording text stands alone.
    if (room <= 24) return;
    const float top = y + 3 * s, bottom = y + lh - 3 * s, half = (bottom - top) / 2;
    // A line height of 6 s or less leaves nothing between the insets, and the corner radius would
    // be zero or negative.
    if (half <= 0) return;
    al_draw_filled_rounded_rectangle(left, top, left + room, bottom, half, half, theme_al_color(theme_slot::panel));
    // Capped at the full bar, so a level above 1 cannot run past the right edge.
    const float fill = std::min(1.0f, voice_of(app)->voice_level) * room;
    if (fill > 0.5f) {
        // The radius may not exceed half the filled width, or the corners would overlap. A fill of
        // 6 pixels in a bar with half = 7 uses a radius of 3.
        const float r = std::min(fill / 2, half);
        al_draw_filled_rounded_rectangle(left, top, left + fill, bottom, r, r, theme_al_color(theme_slot::success));
    }
}

/* The line above the composer: the recording with its meter, the edit or
 * reply bar (each with its close button), else the peer's typing, presence
 * or status. */
void info_line(app_ctx *app, const kestrune_chat_header *head, float W, float R, float y) {
    const float s = app->ui_scale;
    char text[kStatusSize];
    unsigned slot = theme_slot::text_muted;
    const int kind = chat_info_line_of(app, head, text, sizeof text, &slot);
    if (kind == CHAT_INFO_NONE) return;
    /* The accent the reply and edit bars take is a fill colour: as text
     * on the window it is moved until it reads. */
    const theme_rgb c = theme_readable(theme_color(slot), theme_color(theme_slot::window), THEME_TEXT_MIN_CONTRAST);
    // Text starts at 16 s, so this width ends it at R - 28 s, 6 s before the close button. Lines
    // without a button get the whole of W.
    const float room = W - kCloseSide * s - 6 * s;
    if (kind == CHAT_INFO_RECORDING) {
        draw_text_fit(app->fonts.font, 16 * s, y, W, c.r, c.g, c.b, text);
        recording_meter(app, R, y);
    } else if (kind == CHAT_INFO_REPLY) {
        // The preview may carry markup, so this bar goes through the markdown line drawer with the
        // plain prefix in front, while the other kinds are fitted as plain text.
        md_ctx md;
        memset(&md, 0, sizeof md);
        md_ctx_init(&md, app, md_state_get(app));
        md_draw_line(&md, 16 * s, y, room, c.r, c.g, c.b, text, chat_of(app)->reply_preview,
                     chat_of(app)->reply_preview_markup, app->pack_emoji, app->atlas_emoji);
        if (bar_close(app, R, y)) chat_of(app)->reply_active = 0;
    } else if (kind == CHAT_INFO_EDIT) {
        draw_text_fit(app->fonts.font, 16 * s, y, room, c.r, c.g, c.b, text);
        if (bar_close(app, R, y)) {
            // Closing an edit empties the composer too, because its text belonged to the edit.
            // Closing a reply only drops the target, and what was typed remains as an ordinary
            // message.
            chat_of(app)->edit_active = 0;
            composer_clear(&chat_of(app)->chat_composer);
        }
    } else {
        draw_text_fit(app->fonts.font, 16 * s, y, W, c.r, c.g, c.b, text);
    }
    // The buffer may hold a person's name or status text, so it does not stay on the stack.
    secure_wipe(text, sizeof text);
}

/* The emoji button's face: the ":grin:" emoji when the pack and its atlas
 * have it, else ":)". */
bool grin_available(const app_ctx *app) {
    if (!app->pack_emoji || !app->atlas_emoji) return false;
    const size_t n = strlen(kGrin);
    const pack_entry *entry = nullptr;
    // The resolver must consume the whole six-byte code; any other result means the pack cannot
    // show it and the text face is used.
    return text_resolve_shortcode(app->pack_emoji, kGrin, 0, n, &entry) == n;
}

/* The four buttons at the places the geometry gives them. */
void buttons(app_ctx *app, const chat_composer_geom &g) {
    const ALLEGRO_FONT *font = app->fonts.font;
    const float lh = screen_line_height(app);
    float x[CHAT_COMPOSER_BUTTONS], w[CHAT_COMPOSER_BUTTONS];
    for (int i = 0; i < CHAT_COMPOSER_BUTTONS; i++) {
        x[i] = g.buttons[i].x;
        w[i] = g.buttons[i].w;
    }
    // The geometry puts all four buttons in one row with one size, so the first one's top and
    // height serve for the rest.
    const float y = g.buttons[0].y, h = g.buttons[0].h;
    const int picker_open = emoji_picker_is_open(app);
    /* Emoji. */
    const bool grin = grin_available(app);
    // With the emoji at hand the label is empty and the picture is painted over the face
    // afterwards; with a label as well, the two would overlap.
    const int emoji_clicked =
        ui_button_tip(font, x[0], y, w[0], h, grin ? "" : ":)", CHAT_TIP_EMOJI, &app->ui_mouse, picker_open);
    if (grin) {
        const theme_rgb t = theme_color(picker_open ? theme_slot::on_accent : theme_slot::text);
        text_wrap_draw_emoji(font, x[0] + (w[0] - lh) / 2, y + (h - lh) / 2, lh, t.r, t.g, t.b, kGrin, app->pack_emoji,
                             app->atlas_emoji);
    }
    // The picker was already drawn earlier in this frame, so a toggle here shows from the next
    // frame on.
    if (emoji_clicked) {
        app->ui_mouse.clicked = 0;
        emoji_picker_toggle(app);
    }
    /* Voice: the stop icon on the active face while recording. */
    const int recording = voice_of(app)->voice_recording != 0;
    // The state is read once before the button, so tooltip, face and icon agree even in the frame
    // whose click starts or stops the recording.
    const int voice_clicked = ui_button_tip(font, x[1], y, w[1], h, "", recording ? CHAT_TIP_STOP : CHAT_TIP_RECORD,
                                            &app->ui_mouse, recording);
    const theme_rgb text = theme_color(theme_slot::text);
    const theme_rgb voice_face = recording ? theme_color(theme_slot::on_accent) : text;
    draw_icon(recording ? ICON_STOP : ICON_MIC, x[1], y, w[1], h, voice_face.r, voice_face.g, voice_face.b);
    if (voice_clicked) {
        app->ui_mouse.clicked = 0;
        voice_record_toggle(app);
    }
    /* Attach. */
    const int attach_clicked = ui_button_tip(font, x[2], y, w[2], h, "", CHAT_TIP_ATTACH, &app->ui_mouse, 0);
    draw_icon(ICON_ATTACH, x[2], y, w[2], h, text.r, text.g, text.b);
    if (attach_clicked) {
        app->ui_mouse.clicked = 0;
        chat_attach_file(app);
    }
    /* Send. */
    const int send_clicked = ui_button_tip(font, x[3], y, w[3], h, "", CHAT_TIP_SEND, &app->ui_mouse, 1);
    const theme_rgb on = theme_color(theme_slot::on_accent);
    draw_icon(ICON_SEND, x[3], y, w[3], h, on.r, on.g, on.b);
    if (send_clicked) {
        app->ui_mouse.clicked = 0;
        chat_send(app);
    }
}

}  // namespace

// The steps depend on each other: the layout decides the width, the width decides how the text
// wraps and so the height, and the height decides the top. The info line, the list's bottom and
// the buttons are then placed from the top.
void chat_composer_geometry(const app_ctx *app, float display_w, float display_h, float s, float lh,
                            chat_composer_geom *out) {
    if (!out) return;
    memset(out, 0, sizeof *out);
    // 16 s of margin on either side; R is the right edge of the usable width. An 800 pixel display
    // at s = 1 gives W = 768 and R = 784.
    const float W = display_w - 32 * s, R = W + 16 * s;
    /* The four buttons are the frame's icon buttons: one size, one gap. */
    const float side = UI_FRAME_BUTTON_H * s, gap = UI_FRAME_BUTTON_GAP * s;
    const float block = CHAT_COMPOSER_BUTTONS * side + (CHAT_COMPOSER_BUTTONS - 1) * gap;
    const float beside = W - block - kGap * s;
    // Exactly the minimum still counts as wide. With s = 1 and a button block of 184, W = 320
    // leaves 120 and stays beside, while W = 319 goes narrow.
    out->narrow = beside < kBesideMin * s;
    out->width = out->narrow ? W : beside;
    out->extra_row = out->narrow ? kExtraRow * s : 0.0f;
    const ALLEGRO_FONT *font = app ? app->fonts.font : nullptr;
    out->height =
        app ? composer_height(&chat_of(app)->chat_composer, font, out->width, kMinH * s, max_height(lh)) : kMinH * s;
    // The bottom margin is fixed, so a growing text pushes the top up. On a 600 pixel display at s
    // = 1 with a height of 40 the top is 544, or 498 in the narrow layout.
    out->top = display_h - 16 * s - out->height - out->extra_row;
    /* The line over the composer (reply, edit, typing) with its close
     * button clears the composer's border and the list ends above it: the
     * line touched the border, which cut the reply's descenders. */
    const float band = std::max(lh, kCloseSide * s) + 2;
    // Continuing with a top of 544 and a line height of 20: the band is max(20, 22) + 2 = 24, so
    // info_y is 516. The list then ends at min(528, 514) = 514, just above the info line.
    out->info_y = std::floor(out->top - band - 4 * s); /* whole pixels: a bubble's edge stays crisp */
    out->list_bottom = std::floor(std::min(out->top - 16 * s, out->info_y - 2 * s));
    /* Beside the composer, level with its last line; or a row of their own
     * under it. Right-aligned either way, "send" rightmost. */
    const float y = out->narrow ? out->top + out->height + 6 * s : out->top + out->height - side;
    // Counting from R - block, the fourth button starts at R - side, so its right edge lies on the
    // margin.
    for (int i = 0; i < CHAT_COMPOSER_BUTTONS; i++)
        out->buttons[i] = ui_rect{R - block + (float)i * (side + gap), y, side, side};
}

// The order is part of the behaviour. Lists and picker come before the composer and the buttons,
// so they get the first chance at a click; focus is settled before the composer is drawn; the
// buttons come last, since sending changes the text and may switch the screen.
void chat_composer_draw(app_ctx *app, const chat_composer_geom *geom, float list_top, int group,
                        const kestrune_chat_header *head) {
    if (!app || !geom || !app->fonts.font) return;
    const chat_composer_geom &g = *geom;
    const float s = app->ui_scale, lh = screen_line_height(app);
    const float W = (float)app->display_w - 32 * s, R = W + 16 * s;

    // The stored rectangle is zeroed, so a press where the composer stood no longer reaches it.
    // The return also skips its focus stop and the buttons.
    if (head && head->removed) {
        /* Closed, and why: what was said stays to be read above. */
        memset(chat_of(app)->chat_composer_rect, 0, sizeof chat_of(app)->chat_composer_rect);
        // The picker is not drawn on this path, so an open one would stay open unseen.
        if (emoji_picker_is_open(app)) emoji_picker_toggle(app);
        const theme_rgb m = theme_color(theme_slot::text_muted);
        (void)text_wrap_draw(app->fonts.font, 16 * s, g.top + 4 * s, W, m.r, m.g, m.b, CHAT_REMOVED_TEXT);
        return;
    }
    info_line(app, head, W, R, g.info_y);

    /* The suggestion lists and the picker stand over the list. */
    chat_of(app)->completion_open = 0;
    // The first entry's lower edge touches the top of the info line, and both lists start from the
    // same place.
    mention_list(app, 16 * s, g.info_y - kEntryH * s, group);
    if (app->pack_emoji) shortcode_list(app, 16 * s, g.info_y - kEntryH * s);
    chat_of(app)->complete_first = 0; /* a Tab with no list open completes nothing later */
    if (emoji_picker_is_open(app)) {
        // The picker gets its own height or the room between the list's top and the info line,
        // whichever is less. With info_y = 516, list_top = 100 and s = 1 the limit is 412; a
        // picker of 300 is placed at 212.
        const float h = std::min(emoji_picker_height(app), g.info_y - 4 * s - list_top);
        const float top = std::max(list_top, g.info_y - h - 4 * s);
        if (h > 0) {
            hitrects_add(&chat_of(app)->overlay_rects, 16 * s, top, 0.72f * W, h);
            emoji_picker_draw(app, 16 * s, top, 0.72f * W, h);
        } else {
            /* No room over the list: a picker nobody sees took what was
             * typed into its hidden search. */
            emoji_picker_close(app);
            status_notice(app, STATUS_INFO, CHAT_PICKER_NO_ROOM_TEXT);
        }
    }

    // Kept for chat_composer_press, which runs outside the drawing and has no geometry of its own.
    chat_of(app)->chat_composer_rect[0] = 16 * s;
    chat_of(app)->chat_composer_rect[1] = g.top;
    chat_of(app)->chat_composer_rect[2] = g.width;
    chat_of(app)->chat_composer_rect[3] = g.height;
    /* The composer is the screen's field: it has the focus unless the keys
     * or the pointer took it elsewhere. */
    ui_focus *focus = ui_focus_current();
    (void)ui_focus_stop(focus, CHAT_COMPOSER_NAME, 16 * s, g.top, g.width, g.height, UI_STOP_FIELD, UI_STOP_DEFAULT,
                        -1);
    {
        // The focus code works on a local copy, which is written back before composer_draw and the
        // paste note below read it.
        int flag = chat_of(app)->chat_composer.focused;
        ui_focus_bind(focus, ui_focus_key_of(CHAT_COMPOSER_NAME, 0), &flag, &chat_of(app)->composer_focus_seen);
        chat_of(app)->chat_composer.focused = flag;
    }
    // Width, least height and greatest height repeat those of chat_composer_geometry; other values
    // here would wrap the text differently from what was measured.
    composer_draw(&chat_of(app)->chat_composer, app->fonts.font, 16 * s, g.top, g.width, kMinH * s, max_height(lh),
                  app->frame_time, CHAT_COMPOSER_PLACEHOLDER);
    /* A cut paste says so just above the composer, as a one-line field
     * does just under itself. */
    if (chat_of(app)->chat_composer.paste_cut && chat_of(app)->chat_composer.focused) {
        char note[TEXT_LINE_CUT_NOTE_SIZE];
        const theme_rgb t = theme_color(theme_slot::text);
        text_paste_note(chat_of(app)->chat_composer.paste_kept, chat_of(app)->chat_composer.paste_total, note,
                        sizeof note);
        const float r = ui_radius(), nh = lh + 8 * s;
        // As wide as the note with its padding, but no wider than the composer; draw_text_fit gets
        // the remaining width for a longer note.
        const float nw = std::min(g.width, (float)q_gui_text_width(app->fonts.font, note) + 2 * TEXT_LINE_PAD_X);
        // The note sits 2 s above the composer and covers the info line, which was drawn earlier.
        // Its rectangle joins the overlays, so presses on it are not the composer's.
        const float ny = g.top - nh - 2 * s;
        hitrects_add(&chat_of(app)->overlay_rects, 16 * s, ny, nw, nh);
        al_draw_filled_rounded_rectangle(16 * s, ny, 16 * s + nw, ny + nh, r, r, theme_al_color(theme_slot::input));
        al_draw_rounded_rectangle(16 * s, ny, 16 * s + nw, ny + nh, r, r,
                                  theme_al_color(theme_slot::input_border_focus), 1.0f);
        draw_text_fit(app->fonts.font, 16 * s + TEXT_LINE_PAD_X, ny + 4 * s, nw - 2 * TEXT_LINE_PAD_X, t.r, t.g, t.b,
                      note);
    }
    buttons(app, g);
}

// The checks run from cheap to final: something to send, still a member, the peer's identity
// unchanged, then whether this device can send. Only the last one leads to the queue.
void chat_send(app_ctx *app) {
    /* Blanks alone are no message: nothing goes, as for an empty composer. */
    if (!app || !app->client || !app->conv_open || composer_is_blank(&chat_of(app)->chat_composer)) return;
    if (kestrune_client_conv_removed(app->client, app->open_conv) == 1) return; /* the composer says why */
    // Tested before the send check, so a text for a changed identity is neither sent nor queued.
    // It stays in the composer.
    if (kestrune_client_conv_identity_changed(app->client, app->open_conv.b)) {
        app->screen = SCREEN_VERIFY;
        return;
    }
    const char *text = composer_str(&chat_of(app)->chat_composer);
    if (kestrune_client_conv_can_send(app->client, app->open_conv.b)) {
        int rc;
        bool plain = false;
        // An edit wins when both targets are set, which can happen because chat_set_reply leaves
        // an edit running. A successful send then clears both.
        if (chat_of(app)->edit_active) {
            rc = kestrune_client_edit_message(app->client, app->open_conv.b, chat_of(app)->edit_device_key,
                                              chat_of(app)->edit_msg_id, text);
        } else if (chat_of(app)->reply_active) {
            rc = kestrune_client_send_reply(app->client, app->open_conv.b, chat_of(app)->reply_sender.b,
                                            chat_of(app)->reply_msg_id, text);
        } else {
            rc = kestrune_client_send_text(app->client, app->open_conv.b, text);
            // Only a new plain text asks for a link preview; edits and replies do not.
            plain = true;
        }
        chat_of(app)->chat_scroll = 0;
        if (rc != 0) {
            /* Silence would leave Enter looking dead (a reply over its
             * bound, a full queue): say so and keep everything. */
            status_notice(app, STATUS_ERROR, CHAT_NOT_SENT);
            return;
        }
        /* The whole text goes to the link preview: a link across any cut
         * would be previewed as another address. */
        if (plain) link_preview_start(app, app->open_conv.b, text);
        // Cleared only after the send and the preview have used text, which comes from this
        // composer.
        composer_clear(&chat_of(app)->chat_composer);
        clear_targets(app);
        return;
    }
    kestrune_client_clear_dm_notice(app->client);
    /* A notice: with no queued text (an edit or a reply) nothing clears it
     * once the device has joined. */
    if (chat_of(app)->edit_active || chat_of(app)->reply_active || chat_of(app)->pending_send) {
        // An edit or a reply is not queued, since the slot holds only a conversation and a text. A
        // text already waiting is not replaced either; the composer keeps the new one.
        status_notice(app, STATUS_WARNING, CHAT_NOT_SENT_YET);
        return;
    }
    chat_of(app)->pending_send = 1;
    // The conversation is stored with the text, because another chat may be open by the time it
    // goes out.
    chat_of(app)->pending_send_conv = app->open_conv;
    // The composer is not emptied here. The user still sees the text, and chat_retry_pending_send
    // clears it after the send if it is unchanged.
    screen_copy_cut(chat_of(app)->pending_send_text, sizeof chat_of(app)->pending_send_text, text);
    chat_of(app)->pending_send_deadline = app_clock() + CHAT_PENDING_SECONDS;
    status_set(app, STATUS_WARNING, CHAT_SENDING_WHEN_JOINED);
}

void chat_retry_pending_send(app_ctx *app) {
    if (!app || !chat_of(app)->pending_send) return;
    // Without a client the queued text is dropped and wiped with no notice.
    if (!app->client) {
        chat_of(app)->pending_send = 0;
        secure_wipe(chat_of(app)->pending_send_text, sizeof chat_of(app)->pending_send_text);
        return;
    }
    if (kestrune_client_conv_can_send(app->client, chat_of(app)->pending_send_conv.b)) {
        // The slot is released before the attempt, so a refused text is reported once and not
        // tried again on every tick.
        chat_of(app)->pending_send = 0;
        const int rc =
            kestrune_client_send_text(app->client, chat_of(app)->pending_send_conv.b, chat_of(app)->pending_send_text);
        if (rc != 0) {
            status_notice(app, STATUS_ERROR, CHAT_NOT_SENT);
        } else {
            const bool here =
                app->screen == SCREEN_CHAT && app->conv_open && chat_of(app)->pending_send_conv == app->open_conv;
            // Only an untouched text is cleared. If "hi" was queued and the composer now reads "hi
            // there", the longer text stays.
            if (here && strcmp(composer_str(&chat_of(app)->chat_composer), chat_of(app)->pending_send_text) == 0)
                composer_clear(&chat_of(app)->chat_composer);
            // Takes away the waiting message but leaves a status of another kind that has replaced
            // it.
            if (app->status_kind == STATUS_WARNING) status_set(app, STATUS_INFO, nullptr);
            if (here) {
                link_preview_start(app, chat_of(app)->pending_send_conv.b, chat_of(app)->pending_send_text);
                chat_of(app)->chat_scroll = 0;
            }
        }
        secure_wipe(chat_of(app)->pending_send_text, sizeof chat_of(app)->pending_send_text);
        return;
    }
    // Looked at only when sending is still impossible, so a join noticed on a late tick still
    // sends. A text queued at clock 100 is given up on the first tick after 145.
    if (app_clock() > chat_of(app)->pending_send_deadline) {
        chat_of(app)->pending_send = 0;
        secure_wipe(chat_of(app)->pending_send_text, sizeof chat_of(app)->pending_send_text);
        status_notice(app, STATUS_ERROR, CHAT_NOT_JOINED);
    }
}

void chat_restore_draft(app_ctx *app) {
    if (!app || !app->client || !app->conv_open) return;
    int open = 0;
    int32_t scroll = 0;
    conv_id conv;
    // Static because of its size, which is one reason the function belongs to a single thread. It
    // would outlive the call, hence the wipe at the end.
    static char draft[KC_TEXT_MAX + 1];
    // The order matters: conv is compared only after the load has succeeded and filled it. An
    // empty draft leaves the composer as it is.
    if (kestrune_client_load_session(app->client, &open, conv.b, &scroll, draft, sizeof draft) == 0 && open &&
        conv == app->open_conv && draft[0])
        composer_set_text(&chat_of(app)->chat_composer, draft);
    secure_wipe(draft, sizeof draft);
}

void chat_set_reply(app_ctx *app, const ms_msg_view *msg, int own) {
    if (!app || !msg) return;
    chat_of(app)->reply_active = 1;
    chat_of(app)->reply_msg_id = msg->msg_id;
    chat_of(app)->reply_sender = msg->sender;
    char name[kNameSize] = "";
    if (own) {
        snprintf(chat_of(app)->reply_author, sizeof chat_of(app)->reply_author, "You");
    } else {
        chat_quote_author(app, msg->conv_id, msg->sender, name, sizeof name);
        screen_copy_cut(chat_of(app)->reply_author, sizeof chat_of(app)->reply_author, name,
                        strnlen(name, sizeof name - 1));
    }
    char preview[CHAT_PREVIEW_SIZE];
    int markup = 0;
    message_preview_text(msg, preview, &markup);
    // Leaves a byte for the terminator. A preview with markup is shortened by message_preview, and
    // a plain one by the ordinary cut.
    const size_t limit = sizeof chat_of(app)->reply_preview - 1;
    if (markup)
        message_preview(preview, strlen(preview), limit, chat_of(app)->reply_preview);
    else
        screen_copy_cut(chat_of(app)->reply_preview, sizeof chat_of(app)->reply_preview, preview);
    chat_of(app)->reply_preview_markup = markup;
    secure_wipe(preview, sizeof preview);
    // Focus moves as a pair: if the picker's search kept its flag, two fields would claim the
    // keyboard.
    chat_of(app)->chat_composer.focused = 1;
    emoji_picker_of(app)->picker.search.focused = 0;
}

namespace {

/* The peer's part of the info line: typing, presence, last seen or the
 * peer's status text. */
int peer_line(const kestrune_chat_header &h, char *out, size_t out_size, unsigned *slot) {
    // The first match wins: typing hides presence, presence hides last seen, and that hides the
    // status text. Only the online line changes the colour slot; the others keep the caller's
    // default.
    if (h.peer_typing) {
        /* In a direct chat it is the peer; in a group it says who. */
        const bool group = h.kind == CONV_GROUP || h.kind == CONV_CHANNEL || h.member_count > 2;
        // The longest suffix, " is typing" with its three-byte ellipsis, takes 13 bytes and the
        // terminator one, so the extra 16 leave a full name uncut.
        char line[KC_PERSON_NAME_SIZE + 16];
        if (!group)
            snprintf(line, sizeof line, "typing\xE2\x80\xA6");
        else if (h.typing_name[0])
            snprintf(line, sizeof line, "%s is typing\xE2\x80\xA6", h.typing_name);
        else
            snprintf(line, sizeof line, "Someone is typing\xE2\x80\xA6");
        screen_copy_cut(out, out_size, line);
        return CHAT_INFO_TYPING;
    }
    if (h.peer_presence != 0) {
        *slot = theme_slot::success;
        snprintf(out, out_size, "online");
        return CHAT_INFO_ONLINE;
    }
    char seen[kLastSeenSize];
    const uint64_t then = h.peer_last_seen;
    // A time of zero means none is known. The wall clock is divided down from milliseconds to
    // seconds before it is compared with the peer's time.
    if (then && format_last_seen((int64_t)then, (int64_t)(kestrune_client_wall_ms() / 1000), seen, sizeof seen)) {
        screen_copy_cut(out, out_size, seen);
        return CHAT_INFO_LAST_SEEN;
    }
    // The text comes from the peer, so it is shown only when it is valid UTF-8; otherwise the line
    // stays empty.
    if (h.peer_profile_result == 1 && h.peer_about[0] && q_utf8_valid(h.peer_about, strlen(h.peer_about))) {
        screen_copy_cut(out, out_size, h.peer_about);
        return CHAT_INFO_STATUS;
    }
    return CHAT_INFO_NONE;
}

}  // namespace

int chat_info_line(app_ctx *app, char *out, size_t out_size, unsigned *slot) {
    return chat_info_line_of(app, nullptr, out, out_size, slot);
}

int chat_info_line_of(app_ctx *app, const kestrune_chat_header *head, char *out, size_t out_size, unsigned *slot) {
    // A missing out is pointed at this buffer, and a missing slot at a dummy, so the branches
    // below can write without testing either.
    char scratch[kStatusSize];
    if (!out || out_size == 0) {
        out = scratch;
        out_size = sizeof scratch;
    }
    out[0] = 0;
    unsigned dummy;
    if (!slot) slot = &dummy;
    *slot = theme_slot::text_muted;
    if (!app) return CHAT_INFO_NONE;
    // Recording comes first, then edit, then reply, the same precedence of edit over reply as in
    // chat_send. These three need no client. The numbers of the kinds do not follow this order.
    if (voice_of(app)->voice_recording) {
        *slot = theme_slot::error;
        const double since = app_clock() - voice_of(app)->voice_record_start;
        // A clock that reads earlier than the start counts as zero instead of turning into a huge
        // unsigned value. After 75.4 seconds the line shows 1:15.
        const unsigned elapsed = since > 0 ? (unsigned)since : 0u;
        snprintf(out, out_size, "\xE2\x97\x8F Recording  %u:%02u", elapsed / 60, elapsed % 60);
        return CHAT_INFO_RECORDING;
    }
    if (chat_of(app)->edit_active) {
        *slot = theme_slot::accent;
        snprintf(out, out_size, "%s", CHAT_EDITING_TEXT);
        return CHAT_INFO_EDIT;
    }
    if (chat_of(app)->reply_active) {
        *slot = theme_slot::accent;
        char prefix[kReplyPrefixMax + 1];
        snprintf(prefix, sizeof prefix, "Replying to %s: ", chat_of(app)->reply_author);
        // A 64-byte author gives 12 + 64 + 2 = 78 bytes, which is inside the limit of 80.
        screen_copy_cut(out, out_size, prefix, q_utf8_cut(prefix, strlen(prefix), kReplyPrefixMax));
        return CHAT_INFO_REPLY;
    }
    if (!app->client) return CHAT_INFO_NONE;
    kestrune_chat_header own;
    if (!head) {
        if (kestrune_client_chat_header(app->client, app->open_conv, &own) != 0) return CHAT_INFO_NONE;
        head = &own;
    }
    const int kind = peer_line(*head, out, out_size, slot);
    // Wipes only the header read here; one passed in still belongs to the caller.
    if (head == &own) secure_wipe(&own, sizeof own);
    return kind;
}

void chat_composer_reset(app_ctx *app) {
    if (!app) return;
    // The queued text is left alone, so it can still go to its own conversation after another chat
    // is opened.
    clear_targets(app);
    composer_clear(&chat_of(app)->chat_composer);
}

int chat_mention_candidates(app_ctx *app, const conv_id &conv, int group, const char *prefix,
                            char names[CHAT_MENTIONS_MAX][65]) {
    if (!app || !app->client || !group || !names) return 0;
    if (!prefix) prefix = "";
    int n = 0;
    const uint32_t count = kestrune_client_conv_member_count(app->client, conv.b);
    // Stops at the end of the members or as soon as the list is full, so later members are not
    // asked for their names.
    for (uint32_t i = 0; i < count && n < CHAT_MENTIONS_MAX; i++) {
        user_id user;
        uint8_t identity[32], key[32], role = 0;
        const int rc = kestrune_client_conv_member(app->client, conv.b, i, user.b, identity, key, &role);
        // The call hands out a key that this walk does not need. It is wiped before the result is
        // checked, so a failed call leaves nothing behind either.
        secure_wipe(key, sizeof key);
        if (rc != 0) continue;
        char name[65] = "";
        if (kestrune_client_member_name(app->client, conv.b, user.b, name, sizeof name) != 1) continue;
        const user_id own = app->own_user_id;
        // While signed out nobody counts as the user, so no member is left out on that ground.
        chat_mention_offer(user, name, app->signed_in ? &own : nullptr, prefix, names, &n);
    }
    return n;
}

int chat_mention_offer(const user_id &user, const char *name, const user_id *own, const char *prefix,
                       char names[CHAT_MENTIONS_MAX][65], int *count) {
    if (!name || !names || !count || *count < 0 || *count >= CHAT_MENTIONS_MAX) return 0;
    if (!prefix) prefix = "";
    // Looking one byte past the limit tells a name of 64 bytes from a longer one. The longer one
    // is refused, not cut, since a shortened name would complete to something else.
    const size_t len = strnlen(name, 65);
    if (len == 0 || len > 64 || (own && *own == user)) return 0;
    if (!q_utf8_valid(name, len) || !ascii_prefix_ci(name, prefix)) return 0;
    // len is at most 64 here, so the copy with its terminator fills no more than the 65 bytes of
    // an entry.
    memcpy(names[*count], name, len + 1);
    (*count)++;
    return 1;
}

int chat_shortcode_candidates(const app_ctx *app, const char *prefix, char names[CHAT_SHORTCODES_MAX][33]) {
    if (!app || !names) return 0;
    const pack_manifest *m = pack_parsed(app->pack_emoji);
    if (!m) return 0;
    if (!prefix) prefix = "";
    const size_t plen = strlen(prefix);
    int n = 0;
    const size_t count = pack_manifest_entry_count(m);
    for (size_t i = 0; i < count && n < CHAT_SHORTCODES_MAX; i++) {
        const pack_entry *e = pack_manifest_entry(m, i);
        // Case counts here, unlike for names: "gr" finds "grin" and "Gr" does not. An empty prefix
        // offers the first visible entries.
        if (!e || e->hidden || strncmp(e->name, prefix, plen) != 0) continue;
        screen_copy_cut(names[n++], 33, e->name, strnlen(e->name, sizeof e->name));
    }
    return n;
}

int chat_completion_open(const app_ctx *app) { return app && chat_of(app)->completion_open ? 1 : 0; }

int chat_composer_press(app_ctx *app, int x, int y, int extend) {
    chat_state *st = chat_of(app);
    if (!st || app->screen != SCREEN_CHAT || app->back_ask != BACK_ASK_NONE) return 0;
    const float *r = st->chat_composer_rect;
    // An overlay lying over the composer keeps its press, judged by the rectangles the drawing
    // recorded.
    if (!point_in_rect(r[0], r[1], r[2], r[3], x, y) || hitrects_contains(&st->overlay_rects, x, y)) return 0;
    chat_of(app)->chat_composer.focused = 1;
    emoji_picker_of(app)->picker.search.focused = 0;
    composer_mouse_down(&chat_of(app)->chat_composer, (float)x, (float)y, extend ? 1 : 0);
    st->composer_selecting = 1;
    return 1;
}

void chat_composer_paste(app_ctx *app) {
    if (app) composer_paste(&chat_of(app)->chat_composer);
}
