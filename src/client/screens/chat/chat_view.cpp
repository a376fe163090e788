#include "chat_view.h"

#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "attachments.h"
#include "chat_actions.h"
#include "chat_composer.h"
#include "chat_frame_internal.h"
#include "chat_select.h"
#include "composer.h"
#include "content_records.h"
#include "draw_kit.h"
#include "emoji_picker_screen.h"
#include "md_resolver.h"
#include "md_table_scroll.h"
#include "permissions.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "theme.h"

namespace {

/* Bytes of the title as the engine hands it out (63 and the terminator). */
constexpr size_t kTitleSize = KC_PERSON_NAME_SIZE;
/* The vanish button's label buffer. */
constexpr size_t kVanishSize = 40;
constexpr uint32_t kDaysPerYear = 365;
/* How far draw_text_pill's fill reaches beyond its text (pixels). */
constexpr float kToastPadX = 10.0f;
constexpr float kToastPadY = 3.0f;

float text_width(const ALLEGRO_FONT *font, const char *text) {
    return font && text ? (float)q_gui_text_width(font, text) : 0.0f;
}

/* The jump button's name (it shows an arrow). */
constexpr char kJumpTip[] = "Jump to the newest";

/* The two questions before a deletion. */
constexpr char kDeleteMessageTitle[] = "Delete this message?";
constexpr char kDeleteMessageExplanation[] = "Removes it for everyone (best-effort).";
constexpr char kDeleteConvTitle[] = "Delete this conversation?";
constexpr char kDeleteConvExplanation[] = "Clears it here only; the other person keeps theirs.";

void delete_message_answer(app_ctx *app, const uint8_t *data) {
    chat_delete_target t;
    memcpy(&t, data, sizeof t);
    if (app->client) (void)kestrune_client_delete_message(app->client, t.conv.b, t.sender.b, t.device, t.msg_id);
}

/* data: the conversation asked about, left for home once cleared. */
void delete_conv_answer(app_ctx *app, const uint8_t *data) {
    if (app->client) (void)kestrune_client_clear_conv_history(app->client, data);
    if (app->conv_open && !app->open_conv.is(data)) return;
    app->conv_open = 0;
    app->screen = SCREEN_ROSTER;
}

/* A header action of the frame's kind: 1 when it was clicked (used up). */
bool header_action(app_ctx *app, const ui_rect &r, const char *label, int kind) {
    if (!ui_button_kind(app->fonts.font, r.x, r.y, r.w, r.h, label, &app->ui_mouse, kind)) return false;
    app->ui_mouse.clicked = 0;
    return true;
}

/* The vanish timer of the open conversation: asked once per opening (and
 * again after a peer's change); its answer comes to chat_take. */
void vanish_poll(app_ctx *app, const chat_geom &g) {
    const kestrune_chat_header &head = g.head;
    if (!app->client) return;
    chat_state *st = chat_of(app);
    /* The peer changed the timer: its notice arrived; the timer is asked
     * again (which also applies it to this device's copy). */
    if (head.revision != st->vanish_revision) {
        st->vanish_revision = head.revision;
        const uint32_t count = head.message_count;
        ms_msg_view read;
        memset(&read, 0, sizeof read);
        /* the newest message as the frame's read copied it, else read now */
        const ms_msg_view *newest = count > 0 ? chat_frame_message(app, &g, count - 1) : nullptr;
        if (!newest && count > 0 && kestrune_client_message_at(app->client, app->open_conv.b, count - 1, &read) == 0)
            newest = &read;
        if (newest && newest->type == CONTENT_NOTICE && !(app->signed_in && app->own_user_id == newest->sender) &&
            newest->msg_id != st->vanish_notice_id) {
            st->vanish_notice_id = newest->msg_id;
            st->vanish_request = 0;
            st->vanish_known = 0;
        }
        secure_wipe(&read, sizeof read);
    }
    if (st->vanish_request == 0 && kestrune_client_request_vanish_timer(app->client, app->open_conv.b) == 0)
        st->vanish_request = kestrune_client_last_request(app->client);
}

/* A group's one action: "Manage" when the user may moderate, else
 * "Members". Removed from the group, the user only reads what it was,
 * whatever the account's role on the server: the chat is closed to them
 * and the group's key went on without them. */
const char *group_action_label(const app_ctx *app, const chat_geom &g) {
    if (app->client && g.head.removed) return CHAT_MEMBERS;
    const int role = app->client && g.head.own_role >= 0 ? g.head.own_role : 0;
    return perm_action_allowed(PERM_MODERATE, (uint8_t)role, app->own_role) ? CHAT_MANAGE : CHAT_MEMBERS;
}

/* The title: the engine's name for the conversation, else the one it was
 * opened with, else "Conversation". */
void frame_title(const app_ctx *app, const chat_geom &g, char out[kTitleSize]) {
    if (app->client && g.head.name_result == 0 && g.head.name[0])
        screen_copy_cut(out, kTitleSize, g.head.name);
    else
        screen_copy_cut(out, kTitleSize, app->open_conv_title[0] ? app->open_conv_title : CHAT_DEFAULT_TITLE);
}

/* What the title row shows besides the title: the badge (NULL in a
 * group). */
const char *frame_badge(const chat_geom &g) {
    return g.group ? nullptr : chat_badge_text(g.head.verified == 1, g.head.identity_changed > 0);
}

float avatar_side(const ui_frame_metrics &m) { return chat_avatar_side(&m); }

/* The header's layout for this frame: the title row as wide as its parts
 * need. */
void frame_header(app_ctx *app, const chat_geom &g, const ui_frame_metrics &m, chat_header_geom *out) {
    char title[kTitleSize];
    frame_title(app, g, title);
    float need = text_width(m.heading, title);
    if (g.avatar) need += avatar_side(m) + m.button_gap;
    if (const char *badge = frame_badge(g)) need += m.spacing + m.line_h + text_width(m.font, badge);
    chat_header_layout(&m, g.group, g.group ? group_action_label(app, g) : nullptr, need, out);
}

/* The header's actions. Returns true when the frame is to end (the group
 * information or the contact screen opened). */
bool header_actions(app_ctx *app, const chat_geom &g, const chat_header_geom &h) {
    if (g.group) {
        if (!header_action(app, h.actions[0], group_action_label(app, g), UI_BUTTON_SECONDARY)) return false;
        if (app->conv_open) screen_open(app, SCREEN_GROUPINFO);
        return true;
    }
    if (header_action(app, h.actions[CHAT_BUTTON_SAFETY], CHAT_SAFETY, UI_BUTTON_SECONDARY)) {
        app->screen = SCREEN_VERIFY;
        return true;
    }
    /* The conversation's deletion is destructive: a danger button, as its
     * confirmation is. */
    if (header_action(app, h.actions[CHAT_BUTTON_DELETE], CHAT_DELETE, UI_BUTTON_DANGER))
        app_ask(app, kDeleteConvTitle, kDeleteConvExplanation, nullptr, CHAT_DELETE, UI_BUTTON_DANGER, SCREEN_CHAT,
                delete_conv_answer, app->open_conv.b, sizeof app->open_conv.b);
    if (!app->client) return false;
    chat_state *st = chat_of(app);
    char label[kVanishSize];
    chat_vanish_label(st->vanish_known, st->vanish_days, label);
    const int kind = st->vanish_known && st->vanish_days != 0 ? UI_BUTTON_PRIMARY : UI_BUTTON_SECONDARY;
    /* The button opens the choice of durations; nothing changes until one
     * is picked (one notice for the one change). */
    if (header_action(app, h.actions[CHAT_BUTTON_VANISH], label, kind) && st->vanish_known)
        st->vanish_menu_open = !st->vanish_menu_open;
    return false;
}

/* The rectangle of choice i under the vanish button h: as wide as the
 * widest label, right-aligned to the button, one button height a row. */
ui_rect vanish_choice_rect(const app_ctx *app, const ui_frame_metrics &m, const chat_header_geom &h, int i) {
    const ui_rect &b = h.actions[CHAT_BUTTON_VANISH];
    float w = b.w;
    for (const char *label : chat_vanish_choice_labels)
        w = std::max(w, ui_button_width(&m, label) + 2 * m.line_h);
    const float right = std::min(b.x + b.w, (float)app->display_w - m.margin);
    return ui_rect{std::max(m.margin, right - w), b.y + b.h + m.button_gap + (float)i * m.button_h, w, m.button_h};
}

/* The open choice takes this frame's click before anything under it: a
 * duration other than the present one is set (and its one notice posted);
 * any click closes the list. */
void vanish_menu_input(app_ctx *app, const ui_frame_metrics &m, const chat_header_geom &h) {
    chat_state *st = chat_of(app);
    if (!st->vanish_menu_open || !app->ui_mouse.clicked) return;
    st->vanish_menu_open = 0;
    app->ui_mouse.clicked = 0;
    for (int i = 0; i < CHAT_VANISH_CHOICES; i++) {
        const ui_rect r = vanish_choice_rect(app, m, h, i);
        if (!point_in_rect(r.x, r.y, r.w, r.h, app->ui_mouse.x, app->ui_mouse.y)) continue;
        if (!st->vanish_known || chat_vanish_days[i] == st->vanish_days) return;
        (void)vanish_set(app, app->open_conv, chat_vanish_days[i]);
        st->vanish_request = 0;
        st->vanish_known = 0;
        return;
    }
}

/* The open choice over everything else, the present duration marked. */
void vanish_menu_draw(app_ctx *app, const ui_frame_metrics &m, const chat_header_geom &h) {
    chat_state *st = chat_of(app);
    if (!st->vanish_menu_open) return;
    const ui_rect top = vanish_choice_rect(app, m, h, 0);
    const float bottom = top.y + (float)CHAT_VANISH_CHOICES * top.h, s = m.scale;
    hitrects_add(&st->overlay_rects, top.x, top.y, top.w, bottom - top.y);
    al_draw_filled_rounded_rectangle(top.x - 1, top.y - 1, top.x + top.w + 1, bottom + 1, 6 * s, 6 * s,
                                     theme_al_color(theme_slot::rule));
    al_draw_filled_rounded_rectangle(top.x, top.y, top.x + top.w, bottom, 6 * s, 6 * s,
                                     theme_al_color(theme_slot::panel));
    const theme_rgb t = theme_color(theme_slot::text);
    /* The choice holds the keys while open: the arrows go from duration to
     * duration, Enter picks one, Escape closes it; the present one, which
     * changes nothing, has the focus. */
    ui_focus_layer_begin(&app->focus);
    int picked = -1;
    for (int i = 0; i < CHAT_VANISH_CHOICES; i++) {
        const ui_rect r = vanish_choice_rect(app, m, h, i);
        const bool current = st->vanish_known && chat_vanish_days[i] == st->vanish_days;
        const int keyed = ui_focus_control(chat_vanish_choice_labels[i], r.x, r.y, r.w, r.h, UI_STOP_BUTTON,
                                           current ? UI_STOP_DEFAULT : 0, UI_BUTTON_SECONDARY);
        if (keyed & UI_STOP_PRESSED) picked = i;
        if (current || (keyed & UI_STOP_FOCUSED) || point_in_rect(r.x, r.y, r.w, r.h, app->ui_mouse.x, app->ui_mouse.y))
            al_draw_filled_rounded_rectangle(r.x + 3 * s, r.y + 3 * s, r.x + r.w - 3 * s, r.y + r.h - 3 * s, 5 * s,
                                             5 * s,
                                             theme_al_color(current ? theme_slot::selection : theme_slot::hover));
        if (current)
            draw_text_align(m.font, r.x + r.w - 12 * s, r.y + (r.h - m.line_h) / 2, t.r, t.g, t.b, DRAW_ALIGN_RIGHT,
                            "\xE2\x9C\x93");
        draw_text_align(m.font, r.x + 12 * s, r.y + (r.h - m.line_h) / 2, t.r, t.g, t.b, DRAW_ALIGN_LEFT,
                        chat_vanish_choice_labels[i]);
    }
    ui_focus_layer_end(&app->focus);
    if (picked < 0) return;
    st->vanish_menu_open = 0;
    if (!st->vanish_known || chat_vanish_days[picked] == st->vanish_days) return;
    (void)vanish_set(app, app->open_conv, chat_vanish_days[picked]);
    st->vanish_request = 0;
    st->vanish_known = 0;
}

/* The title row: the avatar, the title in the heading font cut to its
 * room, and in a direct chat the peer's own name and the badge after it
 * (the badge's room kept first); then the rule under the header. */
void title_row(app_ctx *app, const chat_geom &g, const ui_frame_metrics &m, const chat_header_geom &h) {
    const ui_rect &row = h.title_row;
    const float right = row.x + row.w, lh = m.line_h;
    const float text_y = row.y + (row.h - lh) / 2;
    float x = row.x;
    /* The conversation's picture, once the avatar cache has it, stands
     * before the title in a circle a little taller than the text. */
    if (ALLEGRO_BITMAP *avatar = g.avatar) {
        const float d = avatar_side(m);
        draw_bitmap_rounded(avatar, 0, 0, (float)al_get_bitmap_width(avatar), (float)al_get_bitmap_height(avatar), x,
                            row.y + (row.h - d) / 2, d, d, d / 2);
        x += d + m.button_gap;
    }
    char title[kTitleSize];
    frame_title(app, g, title);
    const char *badge = frame_badge(g);
    /* The badge's word gives way first (its shield stays and says it),
     * then the title shortens; nothing is drawn over anything else. */
    const float least_title = text_width(m.heading, "W\xE2\x80\xA6");
    bool badge_word = badge != nullptr;
    float badge_w = badge ? text_width(m.font, badge) + m.spacing + lh : 0.0f;
    if (badge && right - badge_w - x < least_title) {
        badge_word = false;
        badge_w = m.spacing + lh;
    }
    const float room = right - badge_w - x;
    const theme_rgb t = theme_color(theme_slot::text);
    const float heading_h = m.heading ? (float)al_get_font_line_height(m.heading) : lh;
    float title_w = 0.0f;
    if (room > 0) {
        char shown[DRAW_SHORTEN_BUFFER];
        screen_copy_cut(shown, sizeof shown, title);
        text_shorten(m.heading, shown, sizeof shown, room, app->pack_emoji);
        title_w = std::min(text_width_emoji(m.heading, shown, app->pack_emoji), room);
        (void)text_shorten_draw(m.heading, x, row.y + (row.h - heading_h) / 2, room, t.r, t.g, t.b, shown,
                                app->pack_emoji, app->atlas_emoji);
    }
    if (badge && x + title_w + badge_w <= right + 0.5f) {
        const float bx = x + title_w + m.spacing;
        const theme_rgb c = theme_color(g.head.verified == 1 ? theme_slot::success : theme_slot::warning);
        draw_icon(ICON_SHIELD, bx, text_y, lh, lh, c.r, c.g, c.b);
        if (badge_word) draw_text_align(m.font, bx + lh, text_y, c.r, c.g, c.b, DRAW_ALIGN_LEFT, badge);
    }
    al_draw_line(m.margin, h.rule_y, m.display_w - m.margin, h.rule_y, theme_al_color(theme_slot::rule), 1);
}

/* The status line's text and colour: the connection banner in `warning`
 * while the connection is down, as on the home screen; else the status
 * line; NULL when there is neither. A status text stays until the next one
 * (an error of a minute ago) and must not hide that the program is
 * reconnecting; it shows again once the connection is back. */
const char *status_source(const app_ctx *app, unsigned *slot) {
    if (const char *banner = connection_banner(app)) {
        *slot = theme_slot::warning;
        return banner;
    }
    *slot = status_slot(app->status_kind);
    return app->status_text[0] ? app->status_text : nullptr;
}

/* The toast's pill (as draw_text_pill fills it) for the composer area a:
 * centred on the list, its bottom a little above the info line and the
 * list's bottom, so that the composer never covers it. */
ui_rect toast_rect(const app_ctx *app, const chat_composer_geom &a) {
    const float s = app->ui_scale, W = (float)app->display_w - 32 * s;
    const float w = text_width(app->fonts.font, chat_of(app)->toast_text) + 2 * kToastPadX;
    const float h = screen_line_height(app) + 2 * kToastPadY;
    const float bottom = std::min(a.list_bottom, a.info_y) - 4 * s;
    return ui_rect{16 * s + W / 2 - w / 2, bottom - h, w, h};
}

void draw_toast(app_ctx *app, const chat_geom &g, const chat_composer_geom &a) {
    if (!chat_toast_showing(app, g.now)) return;
    const ui_rect r = toast_rect(app, a);
    const theme_rgb t = theme_color(theme_slot::text);
    draw_text_pill(app->fonts.font, r.x + r.w / 2, r.y + kToastPadY, t.r, t.g, t.b, 1, chat_of(app)->toast_text);
}

/* The uploads that failed, as own bubbles at the list's end (the newest
 * lowest, above the jump button's place): the file's name and size, "Not
 * sent" and a Retry. */
void failed_upload_bubbles(app_ctx *app, const chat_geom &g) {
    chat_state *st = chat_of(app);
    const float s = g.s, pad = 8 * s, line = g.lh, h = 2 * line + 3 * pad;
    const float w = std::min(g.BW, 420 * s), x = g.R - w;
    float y = g.list_bottom - h - (CHAT_JUMP_SIDE + 8) * s;
    for (size_t i = st->failed_upload_count; i-- > 0 && y > g.list_top;) {
        const kestrune_failed_upload &f = st->failed_uploads[i];
        hitrects_add(&st->overlay_rects, x, y, w, h);
        al_draw_filled_rounded_rectangle(x, y, x + w, y + h, 8 * s, 8 * s, theme_al_color(theme_slot::accent));
        char size[32], title[KC_FAILED_UPLOAD_NAME_SIZE + 48];
        chat_size_text(f.size, 0, size, sizeof size);
        snprintf(title, sizeof title, "%s (%s)", f.kind == KC_TRANSFER_VOICE ? "Voice message" : f.name, size);
        const float button_w = text_width(app->fonts.font, "Retry") + 4 * pad;
        const theme_rgb on = theme_color(theme_slot::on_accent);
        (void)text_shorten_draw(app->fonts.font, x + pad, y + pad, w - button_w - 3 * pad, on.r, on.g, on.b, title,
                                nullptr, nullptr);
        draw_text_align(app->fonts.font, x + pad, y + 2 * pad + line, on.r, on.g, on.b, DRAW_ALIGN_LEFT,
                        "Not sent \xE2\x80\x94 the upload failed");
        if (header_action(app, ui_rect{x + w - button_w - pad, y + (h - line - pad) / 2, button_w, line + pad}, "Retry",
                          UI_BUTTON_SECONDARY))
            (void)chat_retry_upload(app, f.id);
        y -= h + pad;
    }
}

void jump_button(app_ctx *app, const chat_geom &g) {
    if (chat_of(app)->chat_scroll <= CHAT_JUMP_SCROLL) return;
    const float side = CHAT_JUMP_SIDE * g.s, x = g.R - side, y = g.list_bottom - side - 4;
    hitrects_add(&chat_of(app)->overlay_rects, x, y, side, side);
    if (ui_button_tip(app->fonts.font, x, y, side, side, "\xE2\x86\x93", kJumpTip, &app->ui_mouse, 1)) {
        app->ui_mouse.clicked = 0;
        chat_of(app)->chat_scroll = 0.0f;
    }
}

}  // namespace

ui_frame_metrics chat_frame_metrics(const app_ctx *app) {
    if (!app) return ui_frame_metrics_of(nullptr, 0, 0);
    return ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
}

float chat_avatar_side(const ui_frame_metrics *m) {
    if (!m) return 0;
    return (m->heading ? (float)al_get_font_line_height(m->heading) : m->line_h) + 4 * m->scale;
}

/* The second line of the notice: how many envelopes did not open here. */
static void chat_unreadable_text(uint32_t n, char *out, size_t size) {
    snprintf(out, size,
             n == 1 ? "%u message could not be read on this device." : "%u messages could not be read on this device.",
             (unsigned)n);
}

namespace {
void geom_fill(app_ctx *app, chat_geom *g, bool with_rows);
}  // namespace

void chat_header_of(app_ctx *app, chat_header_geom *out) {
    if (!app || !out) return;
    chat_geom g;
    geom_fill(app, &g, false);
    const ui_frame_metrics m = chat_frame_metrics(app);
    frame_header(app, g, m, out);
    secure_wipe(&g.head, sizeof g.head);
}

void chat_header_layout(const ui_frame_metrics *m, int group, const char *group_label, float title_w,
                        chat_header_geom *out) {
    if (!out) return;
    *out = chat_header_geom{};
    if (!m) return;
    ui_header_layout l;
    ui_header_compute(m, 1, nullptr, nullptr, 0, &l);
    out->back = l.back;
    const float h = m->button_h, right = m->display_w - m->margin;
    const float left = l.back.x + l.back.w + m->spacing;
    float w[3] = {0, 0, 0};
    if (group) {
        out->action_count = 1;
        w[0] = ui_button_width(m, group_label ? group_label : CHAT_MEMBERS);
    } else {
        out->action_count = 3;
        w[CHAT_BUTTON_SAFETY] = ui_button_width(m, CHAT_SAFETY);
        w[CHAT_BUTTON_DELETE] = ui_button_width(m, CHAT_DELETE);
        w[CHAT_BUTTON_VANISH] = ui_button_width(m, CHAT_VANISH_MEASURE);
    }
    const float gaps = (float)(out->action_count - 1) * m->button_gap;
    float total = gaps;
    for (float x : w)
        total += x;
    /* Every button keeps its one size and its whole label: beside "< Back"
     * when they fit there, else on a row of their own under it; only when
     * even that row is too narrow are they narrowed together. */
    out->actions_below = total > right - left;
    const float y = out->actions_below ? m->header_top + h + m->button_gap : m->header_top;
    const float room = right - m->margin;
    if (total > room) {
        const float k = total > gaps ? std::max(0.0f, room - gaps) / (total - gaps) : 0.0f;
        for (float &x : w)
            x *= k;
    }
    float x = right;
    for (int i = 0; i < out->action_count; i++) {
        x -= w[i];
        out->actions[i] = ui_rect{x, y, w[i], h};
        x -= m->button_gap;
    }
    float below = y + h;
    if (out->actions_below) {
        /* The title has the first row beside "< Back" to itself. */
        out->title_row = ui_rect{left, m->header_top, right - left, h};
    } else {
        /* Between "< Back" and the actions when it fits there, else a row
         * of its own under the buttons. */
        const float beside = out->actions[out->action_count - 1].x - m->spacing - left;
        if (title_w <= beside) {
            out->title_row = ui_rect{left, y, beside, h};
        } else {
            const float line = m->heading ? (float)al_get_font_line_height(m->heading) : m->line_h;
            out->two_rows = 1;
            out->title_row = ui_rect{m->margin, y + h + m->button_gap, right - m->margin, line + 4 * m->scale};
            below = out->title_row.y + out->title_row.h;
        }
    }
    out->rule_y = floorf(below + m->header_top) + 0.5f;
    out->bottom = floorf(below + m->header_top) + m->margin;
}

const char *chat_badge_text(int verified, int identity_changed) {
    if (verified) return CHAT_BADGE_VERIFIED;
    return identity_changed ? CHAT_BADGE_CHANGED : CHAT_BADGE_UNVERIFIED;
}

int chat_status_split(const ALLEGRO_FONT *font, const char *text, float width, ui_line *out, int max) {
    if (!text || !text[0] || !out || max < 1 || !font) return 0;
    const int need = ui_wrap_lines(font, width, text, out, max);
    if (need <= max) return need;
    out[max - 1].end = strlen(text);
    return max;
}

int chat_toast_showing(const app_ctx *app, double now) {
    if (!app || !chat_of(app)->toast_text[0]) return 0;
    const double duration = chat_of(app)->toast_duration > 0 ? chat_of(app)->toast_duration : CHAT_TOAST_SECONDS;
    return now - chat_of(app)->toast_time < duration ? 1 : 0;
}

int chat_toast_rect(const app_ctx *app, ui_rect *out) {
    if (!app || !out || !chat_toast_showing(app, app->frame_time)) return 0;
    const float s = app->ui_scale;
    chat_composer_geom area;
    chat_composer_geometry(app, (float)app->display_w, (float)app->display_h, s, screen_line_height(app), &area);
    *out = toast_rect(app, area);
    return 1;
}

void chat_ask_delete_message(app_ctx *app, const chat_delete_target *target) {
    if (!app || !target) return;
    static_assert(sizeof *target <= APP_QUESTION_DATA_SIZE, "the question keeps a copy of the target");
    app_ask(app, kDeleteMessageTitle, kDeleteMessageExplanation, nullptr, CHAT_DELETE, UI_BUTTON_DANGER, SCREEN_CHAT,
            delete_message_answer, target, sizeof *target);
}

void chat_shield_begin(app_ctx *app, float list_top, float list_bottom, chat_shield *saved) {
    if (!app || !saved) return;
    saved->pointer = app->ui_mouse;
    saved->hidden = 0;
    ui_pointer &m = app->ui_mouse;
    if (hitrects_contains(&chat_of(app)->overlay_rects, m.x, m.y) || chat_of(app)->action_menu_open) {
        m.x = m.y = APP_NOWHERE;
        m.clicked = m.context_click = 0;
        saved->hidden = 1;
    } else if ((float)m.y < list_top || (float)m.y > list_bottom) {
        m.clicked = m.context_click = 0;
        saved->hidden = 1;
    }
    /* Every overlay drawn in this frame adds its rectangle again. */
    hitrects_clear(&chat_of(app)->overlay_rects);
}

void chat_shield_end(app_ctx *app, const chat_shield *saved) {
    if (!app || !saved || !saved->hidden) return;
    /* Only what was hidden comes back: a click the list used stays used. */
    ui_pointer &m = app->ui_mouse;
    m.x = saved->pointer.x;
    m.y = saved->pointer.y;
    m.clicked = saved->pointer.clicked;
    m.context_click = saved->pointer.context_click;
}

void chat_frame(app_ctx *app) {
    if (!app) return;
    chat_geom g;
    chat_geom_fill(app, &g);
    /* The peer's status and names read for this frame go with it; the
     * rows read with them stay for the next frame (chat_frame_read). */
    struct wipe_head {
        kestrune_chat_header *head;
        ~wipe_head() { secure_wipe(head, sizeof *head); }
    } wipe{&g.head};
    const float s = g.s;
    /* The header's part of what is still to come; the list adds its
     * pictures as it draws them. */
    chat_of(app)->shown_due =
        avatar_due_read(app, app->open_conv, g.frame_read != 0 ? g.head.avatar_result : -1, &g.head.avatar) +
        (app->client && !g.group && !chat_of(app)->vanish_known ? 1 : 0);

    if (chat_of(app)->chat_window < 0) chat_build(app);
    if (app->gui) q_gui_draw(app->gui);

    const ui_frame_metrics m = chat_frame_metrics(app);
    chat_header_geom header;
    frame_header(app, g, m, &header);
    if (!g.group) vanish_poll(app, g);
    if (header_actions(app, g, header)) return;
    if (!g.group) vanish_menu_input(app, m, header);
    title_row(app, g, m, header);

    unsigned status_slot = theme_slot::text_muted;
    const char *status = status_source(app, &status_slot);
    ui_line status_lines[CHAT_STATUS_LINES_MAX];
    const int lines =
        chat_status_split(app->fonts.font, status, g.W - CHAT_STATUS_INSET, status_lines, CHAT_STATUS_LINES_MAX);
    g.list_top = lines > 0 ? g.header_bottom + 6 * s + (float)lines * (8 + g.lh) - 2 : g.header_bottom;
    chat_composer_geom area;
    chat_composer_geometry(app, (float)app->display_w, (float)app->display_h, s, g.lh, &area);
    g.list_bottom = area.list_bottom;
    /* History this device could not read is told where it would be: above
     * the messages it has, or in place of the empty chat's line. */
    const uint32_t unreadable = app->client ? g.head.unreadable : 0;
    const bool empty = !app->client || (g.head.message_count == 0 && g.head.waiting_texts == 0);
    char unreadable_text[96];
    chat_unreadable_text(unreadable, unreadable_text, sizeof unreadable_text);
    const float notice_top = g.list_top;
    if (unreadable && !empty) g.list_top += 2 * g.lh + 12 * s;
    chat_of(app)->chat_list_top = g.list_top;
    chat_of(app)->chat_list_bottom = g.list_bottom;

    md_app_state *md = md_state_get(app);
    if (md) md->tables.frame_count = 0;
    const float list_h = std::max(g.lh, g.list_bottom - g.list_top);
    chat_shield shield;
    chat_select_list_begin(app);
    chat_shield_begin(app, g.list_top, g.list_bottom, &shield);
    al_set_clipping_rectangle((int)(16 * s), (int)g.list_top, (int)g.W, (int)list_h);
    /* Without a client there is nothing to list (and no range to hold the
     * scroll to). */
    if (app->client) chat_list_draw(app, &g);
    al_reset_clipping_rectangle();
    chat_shield_end(app, &shield);

    chat_of(app)->chat_restore_button = ui_rect{};
    chat_of(app)->chat_unreadable_shown = unreadable;
    const theme_rgb muted = theme_color(theme_slot::text_muted);
    if (unreadable && !empty) {
        draw_text_align(app->fonts.font, 16 * s, notice_top + 4 * s, muted.r, muted.g, muted.b, DRAW_ALIGN_LEFT,
                        CHAT_RESTORE_HINT_TEXT);
        draw_text_align(app->fonts.font, 16 * s, notice_top + 4 * s + g.lh, muted.r, muted.g, muted.b, DRAW_ALIGN_LEFT,
                        unreadable_text);
    }
    if (empty) {
        /* A chat whose history did not open here is not one without
         * history: it says what it lacks, and only it does (a new
         * conversation has nothing to restore). */
        draw_text_align(app->fonts.font, 16 * s, g.list_top + 16 * s, muted.r, muted.g, muted.b, DRAW_ALIGN_LEFT,
                        unreadable ? CHAT_RESTORE_HINT_TEXT : CHAT_EMPTY_TEXT);
        if (unreadable) {
            ui_column col;
            ui_column_begin(&col, &m, g.list_top + 16 * s + g.lh + m.spacing);
            (void)ui_column_draw_text(&col, theme_slot::text_muted, unreadable_text);
        }
        /* The history is not lost while a backup holds it: the backups
         * screen restores it. */
        if (unreadable) {
            ui_column col;
            ui_column_begin(&col, &m, g.list_top + 16 * s + 2 * (g.lh + m.spacing));
            const char *labels[] = {CHAT_RESTORE_BUTTON_TEXT};
            ui_rect rect;
            ui_column probe = col;
            (void)ui_column_buttons(&probe, labels, 1, 0, &rect);
            chat_of(app)->chat_restore_button = rect;
            if (ui_column_draw_buttons(&col, labels, nullptr, 1, 0, &app->ui_mouse) == 0)
                screen_open(app, SCREEN_BACKUP);
        }
    }
    chat_select_list_end(app);

    if (md) {
        al_set_clipping_rectangle((int)(16 * s), (int)g.list_top, (int)g.W, (int)list_h);
        md_table_scroll_draw(&md->tables, g.list_top, g.list_bottom);
        al_reset_clipping_rectangle();
    }
    chat_draw_selection_ui(app, 16 * s, g.W, g.list_top, g.list_bottom);
    chat_action_menu(app, 16 * s, g.W, g.list_top, g.list_bottom);

    failed_upload_bubbles(app, g);
    jump_button(app, g);

    const theme_rgb c = theme_color(status_slot);
    for (int i = 0; i < lines; i++) {
        char line[STATUS_TEXT_SIZE];
        screen_copy_cut(line, sizeof line, status + status_lines[i].start, status_lines[i].end - status_lines[i].start);
        draw_text_pill(app->fonts.font, 16 * s + g.W / 2, g.header_bottom + 3 + (float)i * (8 + g.lh), c.r, c.g, c.b, 1,
                       line);
    }

    chat_composer_draw(app, &area, g.list_top, g.group, app->client ? &g.head : nullptr);
    /* Over everything but an open menu: a toast under the composer's
     * buttons (a short window leaves the list no room) went unread. */
    draw_toast(app, g, area);
    if (!g.group) vanish_menu_draw(app, m, header);
}

namespace {

/* chat_geom_fill; with_rows: the frame's whole read (chat_frame_read),
 * else the header alone. */
void geom_fill(app_ctx *app, chat_geom *g, bool with_rows) {
    memset(g, 0, sizeof *g);
    g->s = app->ui_scale;
    g->lh = screen_line_height(app);
    g->W = (float)app->display_w - 32 * g->s;
    g->R = g->W + 16 * g->s;
    g->BW = 0.66f * g->W;
    g->TW = g->BW - 20;
    g->now = app->frame_time;
    /* Everything the frame reads of the conversation, in one hold of the
     * client's lock. */
    int read = -1;
    if (app->client && with_rows) {
        chat_frame_read(app, g);
        read = g->frame_read != 0 ? 0 : -1;
    } else if (app->client) {
        read = kestrune_client_chat_header(app->client, app->open_conv, &g->head);
    }
    if (read == 0) {
        /* A channel is never a direct chat, whatever its name or size. */
        g->group = (g->head.has_group_title == 1 && g->head.group_title[0]) || g->head.member_count > 2 ||
                   g->head.kind == CONV_CHANNEL;
        if (g->head.profile_result == 0) screen_copy_cut(g->own_name, sizeof g->own_name, g->head.own_name);
        if (!q_utf8_valid(g->own_name, strlen(g->own_name))) g->own_name[0] = 0;
    }
    /* its descriptor came with the header: no lock of its own */
    g->avatar = avatar_get_read(app, app->open_conv, read == 0 ? g->head.avatar_result : -1, &g->head.avatar);
    const ui_frame_metrics m = chat_frame_metrics(app);
    chat_header_geom header;
    frame_header(app, *g, m, &header);
    g->header_bottom = header.bottom;
}

}  // namespace

void chat_geom_fill(app_ctx *app, chat_geom *g) {
    if (!app || !g) return;
    geom_fill(app, g, true);
}

void chat_failed_uploads_seen(app_ctx *app, const kestrune_failed_upload *list, size_t count) {
    if (!app) return;
    chat_state *st = chat_of(app);
    st->failed_upload_count = list ? std::min(count, (size_t)KC_FAILED_UPLOADS_MAX) : 0;
    for (size_t i = 0; i < st->failed_upload_count; i++)
        st->failed_uploads[i] = list[i];
}

int chat_retry_upload(app_ctx *app, uint64_t id) {
    if (!app || !app->client) return 0;
    if (media_transfer_busy(app) || kestrune_client_retry_upload(app->client, id) != 0) {
        chat_toast(app, "Busy - try again shortly", 2.0);
        return 0;
    }
    media_transfer_posted(app, MEDIA_FOR_SEND);
    chat_state *st = chat_of(app);
    /* gone from the list until it fails again */
    size_t kept = 0;
    for (size_t i = 0; i < st->failed_upload_count; i++)
        if (st->failed_uploads[i].id != id) st->failed_uploads[kept++] = st->failed_uploads[i];
    st->failed_upload_count = kept;
    status_set(app, STATUS_INFO, "Sending the file again…");
    return 1;
}

void chat_toast(app_ctx *app, const char *text, double duration) {
    if (!app || !text) return;
    screen_copy_cut(chat_of(app)->toast_text, sizeof chat_of(app)->toast_text, text);
    chat_of(app)->toast_time = app_clock();
    chat_of(app)->toast_duration = duration;
}

void chat_vanish_label(int known, uint32_t days, char out[40]) {
    if (!out) return;
    if (!known)
        snprintf(out, kVanishSize, "Vanish: \xE2\x80\xA6");
    else if (days == 0)
        snprintf(out, kVanishSize, "Vanish: off");
    else if (days % kDaysPerYear == 0)
        snprintf(out, kVanishSize, "Vanish: %uy", (unsigned)(days / kDaysPerYear));
    else
        snprintf(out, kVanishSize, "Vanish: %ud", (unsigned)days);
}

const uint32_t chat_vanish_days[CHAT_VANISH_CHOICES] = {0, 7, 30, 90, 365};
const char *const chat_vanish_choice_labels[CHAT_VANISH_CHOICES] = {"Off", "7 days", "30 days", "90 days", "1 year"};

int chat_vanish_choice_rect(app_ctx *app, int i, ui_rect *out) {
    if (!app || !out || i < 0 || i >= CHAT_VANISH_CHOICES || !chat_of(app)->vanish_menu_open) return 0;
    chat_header_geom h;
    chat_header_of(app, &h);
    *out = vanish_choice_rect(app, chat_frame_metrics(app), h, i);
    return 1;
}

chat_state *chat_of(app_ctx *app) { return (chat_state *)app_screen_state(app, SCREEN_CHAT, sizeof(chat_state)); }

/* Making the record on first use changes nothing a reader sees. */
const chat_state *chat_of(const app_ctx *app) { return chat_of(const_cast<app_ctx *>(app)); }

void chat_view_reset(app_ctx *app, const conv_id &) {
    chat_state *c = chat_of(app);
    if (!c) return;
    c->read_marker_time = 0.0;
    c->read_count_seen = 0;
    c->chat_scroll = 0.0f;
    c->chat_window_start = UINT64_MAX;
    c->chat_target_pending = 0;
    c->chat_mark_until = 0;
    c->history_request = 0;
    c->history_request_time = 0;
    c->history_request_count = 0;
    c->history_exhausted = 0;
    c->vanish_request = 0;
    c->vanish_known = 0;
    c->vanish_menu_open = 0;
    c->vanish_revision = 0;
    c->vanish_notice_id = 0;
    c->pending_link[0] = 0;
    c->pending_link_time = 0;
    c->shown_due = -1;
    /* The composer draws the emoji of whatever packs the window holds. */
    composer_set_emoji(&c->chat_composer, &app->pack_emoji, &app->atlas_emoji);
}

int chat_take(app_ctx *app, kc_event *ev) {
    if (chat_history_take(app, ev)) {
        kc_event_release(ev);
        return 1;
    }
    chat_state *c = chat_of(app);
    if (!c || !ev || ev->kind != KC_EVENT_VANISH_TIMER || ev->request == 0 || ev->request != c->vanish_request)
        return 0;
    /* An answer about another conversation (or the account's default) is
     * not the open chat's: the chat was left since it asked. */
    const kc_event_vanish *v = (const kc_event_vanish *)ev->data;
    if (ev->result == 0 && v && ev->count >= 1 && v->conv_present && app->conv_open && app->open_conv.is(ev->subject)) {
        c->vanish_known = 1;
        c->vanish_days = v->value;
    }
    kc_event_release(ev);
    return 1;
}

void chat_show_message(app_ctx *app, const user_id &sender, uint64_t msg_id) {
    chat_state *c = chat_of(app);
    if (!c) return;
    c->chat_target_pending = 1;
    c->chat_target_sender = sender;
    c->chat_target_msg_id = msg_id;
}

namespace {

/* Typing notices go out at most this often (seconds). */
constexpr double kTypingInterval = 3.0;

/* Back in the chat: the innermost open thing closes first. */
void back_chat(app_ctx *app) {
    chat_state *c = chat_of(app);
    if (!c) return;
    if (c->edit_active) {
        c->edit_active = 0;
        composer_clear(&chat_of(app)->chat_composer);
    } else if (c->reply_active) {
        c->reply_active = 0;
    } else {
        app->conv_open = 0;
        app->screen = SCREEN_ROSTER;
    }
}

/* Escape closes the picker, the action menu, the vanish choice or the
 * selection, the
 * innermost first, and stops there; else it goes on to back_chat. */
int escape_chat(app_ctx *app) {
    chat_state *c = chat_of(app);
    if (!c) return 0;
    if (emoji_picker_is_open(app)) {
        emoji_picker_close(app);
    } else if (c->action_menu_open) {
        c->action_menu_open = 0;
    } else if (c->vanish_menu_open) {
        c->vanish_menu_open = 0;
    } else if (c->sel_active) {
        chat_selection_end(app);
    } else {
        return 0;
    }
    return 1;
}

/* PageUp and PageDown scroll the history by most of a view, Ctrl+Home to
 * its start (older messages load as the top comes near) and Ctrl+End back
 * to the newest; true when the key was one of them. Home and End without
 * Ctrl stay the composer's. */
bool scroll_key(chat_state *c, const ALLEGRO_KEYBOARD_EVENT &k) {
    const bool ctrl = k.modifiers & ALLEGRO_KEYMOD_CTRL;
    const float page = std::max(CHAT_WHEEL_STEP, 0.9f * (c->chat_list_bottom - c->chat_list_top));
    const float top = std::max(0.0f, c->chat_scroll_max);
    switch (k.keycode) {
        case ALLEGRO_KEY_PGUP:
            c->chat_scroll = std::min(top, c->chat_scroll + page);
            return true;
        case ALLEGRO_KEY_PGDN:
            c->chat_scroll = std::max(0.0f, c->chat_scroll - page);
            return true;
        case ALLEGRO_KEY_HOME:
            if (!ctrl) return false;
            c->chat_scroll = top;
            return true;
        case ALLEGRO_KEY_END:
            if (!ctrl) return false;
            c->chat_scroll = 0.0f;
            return true;
        default:
            return false;
    }
}

/* A key on the chat screen: the picker's search while it holds the focus
 * (Enter takes the first emoji it shows), else the composer (Enter sends,
 * Shift+Enter breaks the line), also with the picker open once an emoji went
 * into the composer or the composer was clicked, as its caret then shows; an
 * edit tells the peer that the user types, at most every kTypingInterval. */
int key_chat(app_ctx *app, const ALLEGRO_KEYBOARD_EVENT *k) {
    chat_state *st = chat_of(app);
    if (!st || !k) return 0;
    if (app->back_ask != BACK_ASK_NONE) return 1;
    if (emoji_picker_is_open(app) && emoji_picker_of(app)->picker.search.focused) {
        if (k->keycode == ALLEGRO_KEY_ENTER || k->keycode == ALLEGRO_KEY_PAD_ENTER)
            (void)emoji_picker_enter(app);
        else
            text_line_key(&emoji_picker_of(app)->picker.search, k->keycode, k->unichar, k->modifiers);
        return 1;
    }
    /* The copy key copies the chat's selection before the composer's. */
    if ((k->modifiers & ALLEGRO_KEYMOD_CTRL) && k->keycode == ALLEGRO_KEY_C && chat_copy_shortcut(app)) return 1;
    if (scroll_key(st, *k)) return 1;
    /* Ctrl+R: the newest upload that failed goes again */
    if ((k->modifiers & ALLEGRO_KEYMOD_CTRL) && k->keycode == ALLEGRO_KEY_R && st->failed_upload_count > 0) {
        (void)chat_retry_upload(app, st->failed_uploads[st->failed_upload_count - 1].id);
        return 1;
    }
    if (k->keycode == ALLEGRO_KEY_TAB && !(k->modifiers & (ALLEGRO_KEYMOD_CTRL | ALLEGRO_KEYMOD_SHIFT))) {
        st->complete_first = 1;
        return 1;
    }
    /* Removed from the group: no composer to type into. */
    if (app->client && app->conv_open && kestrune_client_conv_removed(app->client, app->open_conv) == 1) return 1;
    composer *c = &chat_of(app)->chat_composer;
    c->focused = 1;
    const int32_t len_before = c->len;
    char before[COMPOSER_SIZE];
    memcpy(before, c->text, sizeof before);
    if (composer_key(c, k->keycode, k->unichar, k->modifiers) == COMPOSER_KEY_SEND) {
        secure_wipe(before, sizeof before);
        chat_send(app);
        return 1;
    }
    const bool edited = c->len != len_before || memcmp(before, c->text, sizeof before) != 0;
    secure_wipe(before, sizeof before);
    if (edited && app->client && app->conv_open && !composer_is_empty(c) &&
        app->frame_time - st->typing_sent_time > kTypingInterval) {
        st->typing_sent_time = app->frame_time;
        (void)kestrune_client_send_typing(app->client, app->open_conv.b);
    }
    return 1;
}

/* The open chat at its newest end is read: a read marker at most every
 * CHAT_READ_MARKER_SECONDS, and with read receipts on, the conversation
 * marked read whenever its count of messages changed. */
void poll_chat(app_ctx *app) {
    if (!app->client || app->screen != SCREEN_CHAT || !app->conv_open || app->halted) return;
    chat_state *c = chat_of(app);
    if (!c || c->chat_scroll >= 1.0f || app->frame_time < c->read_marker_time) return;
    if (kestrune_client_send_read_marker(app->client, app->open_conv.b) > 0) unread_mark_dirty(app);
    c->read_marker_time = app->frame_time + CHAT_READ_MARKER_SECONDS;
    if (kestrune_client_get_send_receipts(app->client) <= 0) return;
    const uint32_t count = kestrune_client_message_count(app->client, app->open_conv.b);
    if (count == c->read_count_seen) return;
    (void)kestrune_client_mark_read(app->client, app->open_conv.b);
    c->read_count_seen = count;
}

/* A capture waits while the opened conversation's history page is on its
 * way or the last frame showed something still to come. */
int chat_loading(app_ctx *app) {
    if (!app->conv_open) return 0;
    const chat_state *c = chat_of(app);
    return c && (c->history_request != 0 || c->shown_due != 0);
}

void init_chat(app_ctx *app) {
    chat_state *c = (chat_state *)app->screen_state[SCREEN_CHAT];
    c->chat_window = -1;
    c->chat_back_button = -1;
    c->chat_window_start = UINT64_MAX;
    c->shown_due = -1;
}

/* What the record holds of a message's text is wiped with it. */
void release_chat(app_ctx *app) {
    chat_state *c = (chat_state *)app->screen_state[SCREEN_CHAT];
    if (c) secure_wipe(c, sizeof *c);
}

}  // namespace

const screen_module chat_module = {
    .screen = SCREEN_CHAT,
    .goto_name = nullptr,
    .window_name = "chat",
    .window_owner = SCREEN_CHAT,
    .is_form = 0,
    .open = nullptr,
    .frame = chat_frame,
    .layout = chat_layout,
    .enter = nullptr,
    .back = back_chat,
    .escape = escape_chat,
    .key = key_chat,
    .poll = poll_chat,
    .take = chat_take,
    .init = init_chat,
    .release = release_chat,
    .loading = chat_loading,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
