#include "home_screen.h"

#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "attachments.h"
#include "chat_actions.h"
#include "content_records.h"
#include "conv_actions.h"
#include "draw_kit.h"
#include "instance_records.h"
#include "instmanage.h"
#include "kestrune_client_jobs.h"
#include "list_view.h"
#include "md_layout.h"
#include "md_resolver.h"
#include "message_records.h"
#include "permissions.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "screen_kit.h"
#include "search.h"
#include "secure_bytes.h"
#include "sidebar.h"
#include "text_rules.h"
#include "theme.h"

namespace {

constexpr char kTitle[] = "Kestrune";
constexpr char kNewChat[] = "New chat";
constexpr char kEmptyList[] = "No conversations yet. Start one above.";
/* Each item names what it opens: joining an instance is offered to
 * everyone, whether or not one is joined yet; the last is the server's
 * account console (its pending approvals and every account), not a
 * group's join requests, and only for those who may approve accounts. */
constexpr const char *kMenuItems[] = {"New group…", "Browse channels…", "Join an instance…", "Server accounts…"};
constexpr int kMenuApprovals = 3;
/* The plus button's name and tooltip (it shows only its icon). */
constexpr char kPlusName[] = "New group, channel or instance";
/* The conversation list and the instance's channel list in the keyboard's
 * order. */
constexpr char kHomeListName[] = "Conversations";
constexpr char kChannelListName[] = "Channels";
constexpr char kProfileTip[] = "Profile";
constexpr size_t kNameSize = KC_PERSON_NAME_SIZE;
constexpr uint32_t kPillMax = 99;
/* The least room (times s) between a row's unread pill and its profile
 * button, the gap of the header's icon buttons. */
constexpr float kPillGap = 8.0f;
constexpr char kNoChannels[] = "No joined channels here yet.";
constexpr char kBrowse[] = "Browse channels…";
constexpr char kInvite[] = "Invite…";
constexpr char kManage[] = "Manage…";
constexpr char kLeave[] = "Leave instance…";
constexpr char kConfirm[] = "Confirm";
constexpr char kCancel[] = "Cancel";
constexpr char kCreatingInvite[] = "Creating an invite…";
constexpr char kInviteTitle[] = "Invite link — share it or scan the code";
constexpr char kInviteNote[] = "Anyone with this link can join. It is shown once.";
constexpr char kCopy[] = "Copy";
constexpr char kClose[] = "Close";
/* A category header's line ("▾ name"), NUL included. */
constexpr size_t kHeaderSize = 56;
/* Descriptor flags: only admins and moderators invite; nobody leaves. */
constexpr uint8_t kFlagInviteStaffOnly = 0x01;
constexpr uint8_t kFlagCannotLeave = 0x02;
constexpr uint8_t kDimAlpha = 160;
/* The management action that stands for the instance as a whole. */
constexpr int kManageInstance = 1;

float text_width(const ALLEGRO_FONT *font, const char *text) {
    return font ? (float)q_gui_text_width(font, text) : 0.0f;
}

void ask_hand(app_ctx *app) {
    if (app->ui_mouse.cursor == CURSOR_DEFAULT) app->ui_mouse.cursor = CURSOR_HAND;
}

bool hovered(const app_ctx *app, float x, float y, float w, float h) {
    return point_in_rect(x, y, w, h, app->ui_mouse.x, app->ui_mouse.y);
}

void new_chat_cb(int id, void *user) {
    (void)id;
    roster_new_chat(static_cast<app_ctx *>(user));
}

void settings_cb(int id, void *user) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user);
    if (!app) return;
    app->status_text[0] = 0;
    screen_open(app, SCREEN_SETTINGS);
}

void search_cb(int id, void *user) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user);
    if (!app) return;
    search_open(app);
}

/* The icon asks first, as Escape on home does. */
void signout_cb(int id, void *user) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user);
    if (!app) return;
    roster_of(app)->roster_menu_open = 0;
    app->back_ask = BACK_ASK_SIGN_OUT;
    app->redraw = 1;
}

/* The header's icon actions, rightmost first: sign out, settings, search. */
constexpr ui_header_action kHeaderActions[] = {
    {nullptr, UI_BUTTON_SECONDARY, signout_cb},
    {nullptr, UI_BUTTON_SECONDARY, settings_cb},
    {nullptr, UI_BUTTON_SECONDARY, search_cb},
};

ui_frame_metrics metrics_of(const app_ctx *app) {
    return ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
}

void roster_build(app_ctx *app) {
    roster_state *rs = roster_of(app);
    const int win = screen_window_add(app, SCREEN_ROSTER, "roster");
    if (win < 0) return;
    ui_header &h = rs->roster_header;
    (void)ui_header_build(&h, app->gui, win, nullptr, kHeaderActions, 3, app);
    rs->roster_title_label = h.title;
    rs->roster_signout_button = h.actions[0];
    rs->roster_settings_button = h.actions[1];
    rs->roster_search_button = h.actions[2];
    /* The icons' names, as their tooltips say them. */
    q_gui_widget_set_name(app->gui, rs->roster_signout_button, "Sign out");
    q_gui_widget_set_name(app->gui, rs->roster_settings_button, "Settings");
    q_gui_widget_set_name(app->gui, rs->roster_search_button, "Search");
    rs->roster_account_label = q_gui_add_label(app->gui, win, "", 0, 0, 10, 10, 0);
    screen_widget_style(app, rs->roster_account_label, UI_STYLE_MUTED);
    rs->roster_name_field = q_gui_add_textarea(app->gui, win, 0, 0, 10, 10, 0, ROSTER_NAME_FIELD_MAX, nullptr, app);
    screen_widget_style(app, rs->roster_name_field, UI_STYLE_INPUT);
    q_gui_textarea_set_placeholder(app->gui, rs->roster_name_field, ROSTER_NEW_CHAT_HINT);
    rs->roster_new_chat_button = q_gui_add_button(app->gui, win, kNewChat, 0, 0, 10, 10, 0, new_chat_cb, app);
    screen_widget_style(app, rs->roster_new_chat_button, UI_STYLE_PRIMARY);
    rs->roster_status_label = q_gui_add_label(app->gui, win, "", 0, 0, 10, 10, 0);
    screen_widget_style(app, rs->roster_status_label, UI_STYLE_MUTED);
    roster_layout(app);
}

void refresh_status_label(app_ctx *app) {
    roster_state *rs = roster_of(app);
    const char *banner = connection_banner(app);
    const unsigned slot = banner ? (unsigned)theme_slot::warning : status_slot(app->status_kind);
    Q_GUI_THEME theme;
    ui_widget_style(UI_STYLE_MUTED, &theme);
    theme.text_normal = theme.text_hover = theme.text_active = theme_al_color(slot);
    q_gui_widget_set_theme(app->gui, rs->roster_status_label, &theme);
    /* Every line of it shows; the list starts below its last. */
    const float h = screen_status_label(app, rs->roster_status_label, banner ? banner : app->status_text);
    const Q_GUI_WIDGET *w = q_gui_get_widget(app->gui, rs->roster_status_label);
    if (w) rs->roster_list_top = w->y + h + 6;
}

/* A pill centred on (x, y) with the count (at most "99"). */
void draw_count_badge(app_ctx *app, float x, float y, int count) {
    char text[16];
    snprintf(text, sizeof text, "%d", std::min(count, (int)kPillMax));
    const float lh = screen_line_height(app), h = 0.9f * lh;
    const float w = std::max(h, text_width(app->fonts.font, text) + 0.54f * lh);
    al_draw_filled_rounded_rectangle(x - w / 2, y - h / 2, x + w / 2, y + h / 2, h / 2, h / 2,
                                     theme_al_color(theme_slot::badge));
    const theme_rgb c = theme_color(theme_slot::on_accent);
    draw_text_align(app->fonts.font, x, y - lh / 2, c.r, c.g, c.b, DRAW_ALIGN_CENTRE, text);
}

int menu_items(const app_ctx *app) {
    return perm_action_allowed(PERM_APPROVE_ACCOUNTS, 0, app->own_role) ? kMenuApprovals + 1 : kMenuApprovals;
}

/* What menu item i opens. */
void menu_run(app_ctx *app, int i) {
    roster_of(app)->roster_menu_open = 0;
    if (i == 0)
        newgroup_open(app);
    else if (i == 1)
        channels_open(app);
    else if (i == 2)
        screen_open(app, SCREEN_JOININST);
    else
        admin_open(app);
}

/* The plus button and its menu: a click while the menu is open closes it
 * and is used up, running the item it lies on. */
void plus_menu_input(app_ctx *app) {
    roster_state *rs = roster_of(app);
    const float s = app->ui_scale, *r = rs->roster_plus_rect;
    if (hovered(app, r[0], r[1], r[2], r[3])) ask_hand(app);
    if (!app->ui_mouse.clicked) return;
    if (!rs->roster_menu_open) {
        if (hovered(app, r[0], r[1], r[2], r[3])) {
            rs->roster_menu_open = 1;
            app->ui_mouse.clicked = 0;
        }
        return;
    }
    rs->roster_menu_open = 0;
    app->ui_mouse.clicked = 0;
    const float mx = r[0] + r[2] - 240.0f * s, top = r[1] + r[3] + 4.0f * s;
    for (int i = 0; i < menu_items(app); i++) {
        if (!hovered(app, mx, top + (float)i * 40.0f * s, 240.0f * s, 40.0f * s)) continue;
        menu_run(app, i);
        return;
    }
}

/* The plus button and its menu as drawn, with their stops in the
 * keyboard's order: Enter or Space on the button opens the menu (its first
 * item then has the focus), the arrows go from item to item and Enter runs
 * one. */
void draw_plus_and_menu(app_ctx *app) {
    roster_state *rs = roster_of(app);
    const float s = app->ui_scale, *r = rs->roster_plus_rect;
    if (ui_focus_control(kPlusName, r[0], r[1], r[2], r[3], UI_STOP_BUTTON, UI_STOP_ICON, UI_BUTTON_SECONDARY) &
        UI_STOP_PRESSED)
        rs->roster_menu_open = !rs->roster_menu_open;
    const bool hot = hovered(app, r[0], r[1], r[2], r[3]) || rs->roster_menu_open;
    al_draw_filled_rounded_rectangle(r[0], r[1], r[0] + r[2], r[1] + r[3], 6 * s, 6 * s,
                                     theme_al_color(hot ? theme_slot::hover : theme_slot::button));
    const theme_rgb t = theme_color(theme_slot::text);
    draw_icon(ICON_PLUS, r[0], r[1], r[2], r[3], t.r, t.g, t.b);
    if (rs->pending_approvals > 0) draw_count_badge(app, r[0] + r[2] - 4 * s, r[1] + 4 * s, rs->pending_approvals);
    if (!rs->roster_menu_open) return;
    const int n = menu_items(app);
    const float mx = r[0] + r[2] - 240 * s, my = r[1] + r[3] + 4 * s, mw = 240 * s, mh = 40 * s * (float)n;
    al_draw_filled_rounded_rectangle(mx - 1, my - 1, mx + mw + 1, my + mh + 1, 6 * s, 6 * s,
                                     theme_al_color(theme_slot::rule));
    al_draw_filled_rounded_rectangle(mx, my, mx + mw, my + mh, 6 * s, 6 * s, theme_al_color(theme_slot::panel));
    const float lh = screen_line_height(app);
    ui_focus_layer_begin(&app->focus);
    int pressed = -1;
    for (int i = 0; i < n; i++) {
        const float iy = my + (float)i * 40 * s;
        const int keyed = ui_focus_control(kMenuItems[i], mx, iy, mw, 40 * s, UI_STOP_BUTTON,
                                           i == 0 ? UI_STOP_DEFAULT : 0, UI_BUTTON_SECONDARY);
        if (keyed & UI_STOP_PRESSED) pressed = i;
        if (hovered(app, mx, iy, mw, 40 * s) || (keyed & UI_STOP_FOCUSED))
            al_draw_filled_rounded_rectangle(mx + 3 * s, iy + 3 * s, mx + mw - 3 * s, iy + 40 * s - 3 * s, 5 * s, 5 * s,
                                             theme_al_color(theme_slot::hover));
        draw_text_align(app->fonts.font, mx + 14 * s, iy + (40 * s - lh) / 2, t.r, t.g, t.b, DRAW_ALIGN_LEFT,
                        kMenuItems[i]);
        if (i == kMenuApprovals && rs->pending_approvals > 0)
            draw_count_badge(app, mx + mw - 24 * s, iy + 20 * s, rs->pending_approvals);
    }
    ui_focus_layer_end(&app->focus);
    if (pressed >= 0) menu_run(app, pressed);
}

/* The header's icons, each saying what it does in a tooltip under it
 * while the pointer is on it. */
void draw_header_icons(app_ctx *app) {
    roster_state *rs = roster_of(app);
    const int buttons[] = {rs->roster_search_button, rs->roster_settings_button, rs->roster_signout_button};
    const int icons[] = {ICON_SEARCH, ICON_SETTINGS, ICON_SIGN_OUT};
    const char *const tips[] = {"Search", "Settings", "Sign out"};
    const theme_rgb t = theme_color(theme_slot::text);
    for (int i = 0; i < 3; i++) {
        float x, y, w, h;
        if (buttons[i] < 0 || !q_gui_widget_screen_rect(app->gui, buttons[i], &x, &y, &w, &h)) continue;
        draw_icon(icons[i], x, y, w, h, t.r, t.g, t.b);
        /* Pointed at, or reached by Tab. */
        const bool tabbed = app->tab_focus_plus1 == buttons[i] + 1 && q_gui_get_focus(app->gui) == buttons[i];
        if ((!hovered(app, x, y, w, h) && !tabbed) || rs->roster_menu_open || app->back_ask != BACK_ASK_NONE) continue;
        screen_copy_cut(rs->tooltip_text, sizeof rs->tooltip_text, tips[i]);
        rs->tooltip_pos[0] = x + w / 2 - (app->fonts.font ? (float)q_gui_text_width(app->fonts.font, tips[i]) : 0) / 2;
        rs->tooltip_pos[1] = y + h + 8;
        rs->tooltip_pending = 1;
    }
}

/* The second line of a row: join requests, the last message, or the
 * conversation's state. */
void draw_second_line(app_ctx *app, const kestrune_home_row *row, float x, float w, float a, float tx, float y2) {
    const float s = app->ui_scale, lh = screen_line_height(app);
    const uint16_t requests = row->join_requests;
    if (requests > 0) {
        char text[64];
        snprintf(text, sizeof text, "%u join request%s to review", (unsigned)requests, requests == 1 ? "" : "s");
        const theme_rgb c = theme_color(theme_slot::warning);
        draw_text_fit(app->fonts.font, tx, y2, (w - a - 12) - 64 * s - 26, c.r, c.g, c.b, text);
        return;
    }
    if (row->message_count > 0) {
        if (row->last_result != 0) return;
        char preview[PREVIEW_SIZE];
        int markup = 0;
        roster_preview(&row->last, preview, &markup);
        md_ctx md;
        memset(&md, 0, sizeof md);
        md_ctx_init(&md, app, nullptr);
        int cx, cy, cw, ch;
        al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
        const float right = x + w - 64 * s;
        /* Within the list's band and the preview's own box. */
        const int top = std::max(cy, (int)y2), bottom = std::min(cy + ch, (int)(y2 + lh + 2));
        if (bottom > top && right > tx) {
            al_set_clipping_rectangle((int)tx, top, (int)(right - tx), bottom - top);
            const theme_rgb c = theme_color(theme_slot::text_muted);
            md_draw_line(&md, tx, y2, (w - a - 12) - 74 * s - 28, c.r, c.g, c.b, "", preview, markup, app->pack_emoji,
                         app->atlas_emoji);
            al_set_clipping_rectangle(cx, cy, cw, ch);
        }
        secure_wipe(preview, sizeof preview);
        return;
    }
    if (row->locked == 1) {
        const theme_rgb c = theme_color(theme_slot::warning);
        draw_text_align(app->fonts.font, tx, y2, c.r, c.g, c.b, DRAW_ALIGN_LEFT,
                        "Locked — waiting for a member to come online");
    } else {
        const theme_rgb c = theme_color(theme_slot::text_muted);
        draw_text_align(app->fonts.font, tx, y2, c.r, c.g, c.b, DRAW_ALIGN_LEFT, "No messages yet");
    }
}

/* Half the width of the row's unread pill; 0 when it shows none. */
float unread_pill_half_width(app_ctx *app, const kestrune_home_row *row) {
    const unread_entry *e = unread_cache_find(app, row->conv.b);
    if (!e || e->count == 0) return 0;
    char text[8];
    roster_count_text(e->count, text);
    return std::max(10 * app->ui_scale, text_width(app->fonts.font, text) / 2 + 6 * app->ui_scale);
}

void draw_unread_mark(app_ctx *app, const kestrune_home_row *row, float cx, float cy, int muted) {
    const float s = app->ui_scale, lh = screen_line_height(app);
    const unread_entry *e = unread_cache_find(app, row->conv.b);
    if (e && e->count > 0) {
        char text[8];
        roster_count_text(e->count, text);
        const float hw = unread_pill_half_width(app, row), hh = 10 * s;
        al_draw_filled_rounded_rectangle(cx - hw, cy - hh, cx + hw, cy + hh, hh, hh,
                                         theme_al_color(e->mention ? theme_slot::badge : theme_slot::accent));
        const theme_rgb c = theme_color(theme_slot::on_accent);
        draw_text_align(app->fonts.font, cx, cy - lh / 2, c.r, c.g, c.b, DRAW_ALIGN_CENTRE, text);
    } else if (e && e->group) {
        al_draw_filled_circle(cx, cy, 6 * s, theme_al_color(e->mention ? theme_slot::badge : theme_slot::accent));
    } else if (!e && muted && row->muted_unread > 0) {
        al_draw_filled_circle(cx, cy, 6 * s, theme_al_color(theme_slot::text_muted));
    }
}

/* Whether the row has a profile button (a direct chat of two), and its side. */
bool has_profile_button(const app_ctx *app, const kestrune_home_row *row) {
    return app->signed_in && row->member_count == 2 && row->kind == CONV_DIRECT;
}
float profile_button_side(const app_ctx *app) { return screen_line_height(app) + 12; }

/* The profile button of a direct chat of two: 1 when it took the click. */
int profile_button(app_ctx *app, const kestrune_home_row *row, float x, float y, float w, float h) {
    if (!has_profile_button(app, row)) return 0;
    const uint8_t *conv = row->conv.b;
    const float side = profile_button_side(app);
    ui_pointer p = app->ui_mouse;
    /* A row cut by the list's edge: its hidden part takes no click. */
    float band_top = 0, band_bottom = 0;
    scroll_view_clip(&band_top, &band_bottom);
    const bool in_band = (float)p.y >= band_top && (float)p.y <= band_bottom;
    if (!in_band) p.clicked = 0;
    const int clicked =
        ui_button_tip(app->fonts.font, x + w - side - 8, y + (h - side) / 2, side, side, "i", kProfileTip, &p, 0);
    if (in_band) {
        app->ui_mouse.clicked = p.clicked;
        app->ui_mouse.cursor = p.cursor;
    }
    if (!clicked) return 0;
    app->ui_mouse.clicked = 0;
    user_id user;
    key32 ik, key;
    uint8_t role = 0;
    bool ok =
        kestrune_client_conv_member(app->client, conv, 0, user.b, ik.b, key.b, &role) == 0 && user != app->own_user_id;
    if (!ok)
        ok = kestrune_client_conv_member(app->client, conv, 1, user.b, ik.b, key.b, &role) == 0 &&
             user != app->own_user_id;
    secure_wipe(key.b, sizeof key.b);
    if (ok) profile_open(app, user.b, conv);
    return 1;
}

/* Whether the pointer is inside x, y, w, h and within the list's band
 * (a row cut by the band's edge takes no click in its hidden part). */
bool hovered_in_band(const app_ctx *app, float x, float y, float w, float h) {
    float band_top = 0, band_bottom = 0;
    scroll_view_clip(&band_top, &band_bottom);
    return hovered(app, x, y, w, h) && app->ui_mouse.y >= band_top && app->ui_mouse.y <= band_bottom;
}

/* The frame's row of a conversation the list shows (the client has it and
 * its history was not cleared away), or NULL. */
const kestrune_home_row *listed(const roster_state *rs, const conv_id &conv) {
    for (size_t i = 0; i < rs->home_count; i++)
        if (conv == rs->home_rows[i].conv) return &rs->home_rows[i];
    return nullptr;
}

/* The decrypted texts (and avatar descriptors) of the frame's rows,
 * wiped once drawn; no rows are held afterwards. */
void home_rows_wipe(app_ctx *app) {
    roster_state *rs = roster_of(app);
    for (size_t i = 0; i < rs->home_count; i++) {
        kestrune_home_row &r = rs->home_rows[i];
        secure_wipe(r.last.text, (size_t)std::min<uint64_t>(r.last.text_len, MS_TEXT_MAX) + 1);
        secure_wipe(&r.avatar, sizeof r.avatar);
    }
    rs->home_count = 0;
}

/* The list's one read of the client for this frame: every listed
 * conversation's row. A list that outgrew the room is read once more after
 * the room grew (the first frame, and a burst of new conversations). */
void home_rows_read(app_ctx *app) {
    roster_state *rs = roster_of(app);
    rs->home_rows_whole = -1;
    for (int pass = 0;; pass++) {
        uint32_t total = 0;
        rs->home_count =
            kestrune_client_home_rows(app->client, rs->home_rows, rs->home_order, rs->home_capacity, &total);
        if (total <= rs->home_capacity) rs->home_rows_whole = (int64_t)rs->home_count;
        if (total <= rs->home_capacity || pass > 0) return;
        /* Room for a few more, so that the next new conversations need no
         * second read; what realloc frees holds no text. */
        home_rows_wipe(app);
        const size_t room = (size_t)total + 16;
        void *rows = realloc(rs->home_rows, room * sizeof(kestrune_home_row));
        if (rows) rs->home_rows = static_cast<kestrune_home_row *>(rows);
        void *order = rows ? realloc(rs->home_order, room * sizeof(uint32_t)) : nullptr;
        if (order) rs->home_order = static_cast<uint32_t *>(order);
        if (!rows || !order) return; /* out of memory: nothing drawn this frame */
        rs->home_capacity = room;
    }
}

void open_row(app_ctx *app, const conv_id &conv) {
    app->ui_mouse.clicked = 0;
    char name[kNameSize] = "";
    (void)kestrune_client_conv_display_name(app->client, conv.b, name, sizeof name);
    chat_open(app, conv.b, name);
}

/* Home: every conversation, less those of an instance while the sidebar
 * shows the instances. */
void draw_home_list(app_ctx *app, float x, float w) {
    roster_state *rs = roster_of(app);
    const float s = app->ui_scale, lh = screen_line_height(app);
    const float top = rs->roster_list_top, bottom = (float)app->display_h, rh = 2 * lh + 16;
    if (rs->home_count == 0) {
        const theme_rgb c = theme_color(theme_slot::text_muted);
        text_wrap_draw(app->fonts.font, x, top + 16 * s, w, c.r, c.g, c.b, kEmptyList);
        app->list_scroll_max = 0.0f;
        return;
    }
    const bool sidebar = sidebar_width(app) > 0;
    scroll_view view;
    scroll_view_begin(&view, top, bottom, app->list_scroll);
    /* One stop: the arrows choose a row, Enter opens it. */
    const uint32_t list = ui_focus_list(&app->focus, kHomeListName, x, top, w, bottom - top, 0);
    conv_id open;
    bool open_clicked = false;
    int index = 0;
    for (size_t i = 0; i < rs->home_count; i++) {
        const kestrune_home_row *row = &rs->home_rows[rs->home_order[i]];
        if (sidebar && instance_of_conv(app->instances, (size_t)app->instance_count, row->conv.b) >= 0) continue;
        float y = 0;
        const bool seen = scroll_view_item(&view, rh + 4, &y);
        const int keyed = ui_focus_row(&app->focus, list, index++, x, y, w, rh);
        if (!seen) continue;
        if (keyed & UI_ROW_SELECTED)
            al_draw_filled_rounded_rectangle(x, y, x + w, y + rh, 6 * s, 6 * s, theme_al_color(theme_slot::hover));
        if ((roster_draw_row(app, row, x, y, w, rh) || (keyed & UI_STOP_PRESSED)) && !open_clicked) {
            open = row->conv;
            open_clicked = true;
        }
    }
    app->list_scroll_max = scroll_view_end(&view);
    app->list_scroll = std::clamp(app->list_scroll + ui_focus_list_end(&app->focus, list, index), 0.0f,
                                  std::max(0.0f, app->list_scroll_max));
    if (open_clicked) open_row(app, open);
}

/* The selected instance's channels under their category headers, "Browse
 * channels…", and below them the footer. Returns the footer's top. */
float draw_instance_list(app_ctx *app, const instance_descriptor *inst, float x, float w) {
    roster_state *rs = roster_of(app);
    const float s = app->ui_scale, lh = screen_line_height(app);
    const float top = rs->roster_list_top, bottom = (float)app->display_h, rh = 2 * lh + 16;
    const channel_row *rows = nullptr;
    const size_t n = instance_categories(app, &rows);
    scroll_view view;
    scroll_view_begin(&view, top, bottom, app->list_scroll);
    /* One stop: the arrows go over the category headers and the channels,
     * Enter folds a category or opens a channel. */
    const uint32_t list = ui_focus_list(&app->focus, kChannelListName, x, top, w, bottom - top, 0);
    int index = 0;
    conv_id open;
    bool open_clicked = false, any = false;
    for (size_t i = 0; i < n; i++) {
        const channel_row &row = rows[i];
        const bool collapsed =
            row.category != CATEGORY_NONE && ((rs->category_collapsed >> (row.category % SIDEBAR_COLLAPSE_BITS)) & 1u);
        float y = 0;
        if (row.kind == CHANNEL_ROW_HEADER) {
            const bool seen = scroll_view_item(&view, lh + 8, &y);
            const int keyed = ui_focus_row(&app->focus, list, index++, x, y, w, lh + 8);
            if (keyed & UI_STOP_PRESSED) rs->category_collapsed ^= 1u << (row.category % SIDEBAR_COLLAPSE_BITS);
            if (!seen) continue;
            if (keyed & UI_ROW_SELECTED)
                al_draw_filled_rounded_rectangle(x, y, x + w, y + lh + 8, 6 * s, 6 * s,
                                                 theme_al_color(theme_slot::hover));
            char name[INSTANCE_CATEGORY_NAME_MAX + 1] = "";
            if (row.category < INSTANCE_CATEGORY_MAX)
                descriptor_text_display(inst->category_name[row.category], name, sizeof name);
            char line[kHeaderSize];
            snprintf(line, sizeof line, "%s %s", collapsed ? "▸" : "▾", name);
            line[q_utf8_cut(line, strlen(line), sizeof line - 1)] = 0;
            const theme_rgb c = theme_color(theme_slot::text_muted);
            draw_text_align(app->fonts.font, x, y + 4, c.r, c.g, c.b, DRAW_ALIGN_LEFT, line);
            if (hovered_in_band(app, x, y, w, lh + 8)) {
                ask_hand(app);
                if (app->ui_mouse.clicked) {
                    rs->category_collapsed ^= 1u << (row.category % SIDEBAR_COLLAPSE_BITS);
                    app->ui_mouse.clicked = 0;
                }
            }
            continue;
        }
        if (collapsed || row.channel >= (uint64_t)INSTANCE_CHANNEL_MAX) continue;
        const kestrune_home_row *channel = listed(rs, conv_id::from(inst->channel_id[row.channel]));
        if (!channel) continue;
        any = true;
        const bool seen = scroll_view_item(&view, rh + 4, &y);
        const int keyed = ui_focus_row(&app->focus, list, index++, x, y, w, rh);
        if (!seen) continue;
        if (keyed & UI_ROW_SELECTED)
            al_draw_filled_rounded_rectangle(x, y, x + w, y + rh, 6 * s, 6 * s, theme_al_color(theme_slot::hover));
        if ((roster_draw_row(app, channel, x, y, w, rh) || (keyed & UI_STOP_PRESSED)) && !open_clicked) {
            open = channel->conv;
            open_clicked = true;
        }
    }
    const float follow = ui_focus_list_end(&app->focus, list, index);
    float y = 0;
    if (!any && scroll_view_item(&view, 32 * s + lh, &y)) {
        const theme_rgb c = theme_color(theme_slot::text_muted);
        draw_text_align(app->fonts.font, x, y + 16 * s, c.r, c.g, c.b, DRAW_ALIGN_LEFT, kNoChannels);
    }
    const bool browse_seen = scroll_view_item(&view, 32 * s + 40 * s, &y);
    const float footer_top = y + 72 * s;
    if (browse_seen) {
        ui_pointer p = app->ui_mouse;
        if (!hovered_in_band(app, x, y + 16 * s, 200 * s, 40 * s)) p.clicked = 0;
        if (ui_button(app->fonts.font, x, y + 16 * s, 200 * s, 40 * s, kBrowse, &p, 0)) {
            app->ui_mouse.clicked = 0;
            channels_open(app);
        }
        app->ui_mouse.cursor = p.cursor;
    }
    app->list_scroll_max = scroll_view_end(&view);
    app->list_scroll = std::clamp(app->list_scroll + follow, 0.0f, std::max(0.0f, app->list_scroll_max));
    if (open_clicked && app->screen == SCREEN_ROSTER) open_row(app, open);
    return footer_top;
}

/* The footer's actions of the selected instance, flowing onto new rows. */
void draw_instance_footer(app_ctx *app, const instance_descriptor *inst, float left, float right, float top) {
    roster_state *rs = roster_of(app);
    const float s = app->ui_scale, bh = 40 * s;
    float cx = left, cy = top;
    const int actions = roster_footer_actions(inst, app->own_role);
    auto button = [&](const char *label, int accent) {
        return roster_action_button(app, &cx, &cy, left, right, bh, label, accent);
    };
    if ((actions & ROSTER_FOOTER_INVITE) && button(kInvite, 0)) {
        app->ui_mouse.clicked = 0;
        (void)sidebar_invite_create(app);
    }
    if ((actions & ROSTER_FOOTER_MANAGE) && button(kManage, 0)) {
        app->ui_mouse.clicked = 0;
        instmanage_of(app)->instmanage_refresh = 1;
        app->status_text[0] = 0;
        app->screen = SCREEN_INSTMANAGE;
        return;
    }
    if (actions & ROSTER_FOOTER_LEAVE) {
        if (!rs->leave_confirm) {
            if (button(kLeave, 0)) {
                app->ui_mouse.clicked = 0;
                rs->leave_confirm = 1;
            }
        } else {
            /* The confirmation holds the keys until answered; Cancel, which
             * loses nothing, has the focus. */
            ui_focus_layer_begin(&app->focus);
            const bool confirmed = button(kConfirm, 1);
            const bool cancelled = button(kCancel, 0);
            ui_focus_mark_default(&app->focus, 1);
            ui_focus_layer_end(&app->focus);
            if (confirmed) {
                app->ui_mouse.clicked = 0;
                (void)sidebar_leave(app, inst->id);
            } else if (cancelled) {
                app->ui_mouse.clicked = 0;
                rs->leave_confirm = 0;
            }
        }
    }
    if (rs->invite_state == INVITE_STATE_CREATING) {
        const theme_rgb c = theme_color(theme_slot::text_muted);
        draw_text_align(app->fonts.font, left, cy + 56 * s, c.r, c.g, c.b, DRAW_ALIGN_LEFT, kCreatingInvite);
    }
}

/* The invite card over the dimmed screen, on the frame's card and column:
 * the link as a QR code and as text, "Copy" and "Close" (which wipes the
 * link). */
void draw_invite_modal(app_ctx *app) {
    roster_state *rs = roster_of(app);
    const ui_frame_metrics m = metrics_of(app);
    al_draw_filled_rectangle(0, 0, m.display_w, m.display_h, al_map_rgba(0, 0, 0, kDimAlpha));
    roster_invite_layout l;
    roster_invite_layout_of(app, &l);
    draw_panel(l.card.x, l.card.y, l.card.w, l.card.h);
    (void)ui_frame_draw_text(&m, l.title, theme_slot::text, kInviteTitle);
    (void)ui_frame_draw_text(&m, l.note, theme_slot::text_muted, kInviteNote);
    (void)draw_qr_code(rs->invite_link, l.qr.x, l.qr.y, l.qr.w);
    const theme_rgb muted = theme_color(theme_slot::text_muted);
    draw_text_fit(m.font, l.link.x, l.link.y, l.link.w, muted.r, muted.g, muted.b, rs->invite_link);
    /* The card holds the keys while it shows; Copy, which loses nothing
     * (Close forgets the link), has the focus. */
    ui_focus_layer_begin(&app->focus);
    if (ui_button_kind(m.font, l.copy.x, l.copy.y, l.copy.w, l.copy.h, kCopy, &app->ui_mouse, UI_BUTTON_PRIMARY)) {
        app->ui_mouse.clicked = 0;
        clipboard_set(app, rs->invite_link);
    }
    ui_focus_mark_default(&app->focus, 0);
    const bool closed =
        ui_button_kind(m.font, l.close.x, l.close.y, l.close.w, l.close.h, kClose, &app->ui_mouse, UI_BUTTON_SECONDARY);
    ui_focus_layer_end(&app->focus);
    if (closed) {
        app->ui_mouse.clicked = 0;
        rs->invite_state = INVITE_STATE_NONE;
        secure_wipe(rs->invite_link, sizeof rs->invite_link);
    }
}

/* The list area: the sidebar, then Home's conversations or the selected
 * instance's channels with its footer. */
void draw_list(app_ctx *app) {
    const float s = app->ui_scale, W = (float)app->display_w;
    instances_refresh(app);
    const float sw = sidebar_width(app);
    if (sw > 0) sidebar_draw(app, 2 * s, roster_of(app)->roster_list_top, (float)app->display_h);
    if (app->screen != SCREEN_ROSTER) return;
    const float x = 16 * s + sw, w = W - 32 * s - sw;
    home_rows_read(app);
    const instance_descriptor *inst = current_instance(app);
    if (!inst) {
        draw_home_list(app, x, w);
    } else {
        const float footer_top = draw_instance_list(app, inst, x, w);
        if (app->screen == SCREEN_ROSTER) draw_instance_footer(app, inst, x, x + w, footer_top);
    }
    home_rows_wipe(app);
}

}  // namespace

void roster_invite_layout_of(const app_ctx *app, roster_invite_layout *out) {
    if (!app || !out) return;
    *out = roster_invite_layout{};
    const ui_frame_metrics m = metrics_of(app);
    const float card_w = std::min(m.display_w - 2 * m.margin, 420 * m.scale);
    const float card_x = floorf((m.display_w - card_w) / 2);
    /* The card's height from the same column it is laid out with. */
    auto lay = [&](float top) {
        ui_column c;
        ui_column_begin(&c, &m, top);
        c.x = card_x + m.margin;
        c.w = card_w - 2 * m.margin;
        out->title = ui_column_text(&c, kInviteTitle, nullptr);
        out->note = ui_column_text(&c, kInviteNote, nullptr);
        const float q = std::min(c.w, 220 * m.scale);
        const ui_rect band = ui_column_take(&c, q);
        out->qr = ui_rect{floorf(band.x + (band.w - q) / 2), band.y, q, q};
        out->link = ui_column_take(&c, m.line_h);
        const char *const labels[2] = {kCopy, kClose};
        ui_rect b[2];
        (void)ui_column_buttons(&c, labels, 2, 0, b);
        out->copy = b[0];
        out->close = b[1];
        return c.y - m.spacing - top;
    };
    const float card_h = lay(0) + 2 * m.margin;
    const float card_y = std::max(m.margin, floorf((m.display_h - card_h) / 2));
    (void)lay(card_y + m.margin);
    out->card = ui_rect{card_x, card_y, card_w, card_h};
}

int roster_footer_actions(const instance_descriptor *inst, uint8_t own_role) {
    if (!inst) return 0;
    const bool staff = role_moderates(inst->role) || own_role == ROLE_ADMIN;
    int actions = 0;
    if (!(inst->flags & kFlagInviteStaffOnly) || staff) actions |= ROSTER_FOOTER_INVITE;
    if (perm_can_manage(kManageInstance, inst->role, own_role)) actions |= ROSTER_FOOTER_MANAGE;
    if (!(inst->flags & kFlagCannotLeave)) actions |= ROSTER_FOOTER_LEAVE;
    return actions;
}

int roster_action_button(app_ctx *app, float *x, float *y, float left, float right, float height, const char *label,
                         int accent) {
    if (!app || !x || !y || !label) return 0;
    const float s = app->ui_scale;
    const float w = std::min(text_width(app->fonts.font, label) + 28 * s, right - left);
    if (*x > left && *x + w > right) {
        *x = left;
        *y += height + 8 * s;
    }
    const float bx = *x, by = *y;
    *x += w + 8 * s;
    if (by + height > (float)app->display_h) return 0;
    return ui_button(app->fonts.font, bx, by, w, height, label, &app->ui_mouse, accent);
}

void roster_count_text(uint32_t count, char out[8]) {
    if (!out) return;
    if (count > kPillMax)
        memcpy(out, "99+", 4);
    else
        snprintf(out, 8, "%u", (unsigned)count);
}

void roster_preview(const ms_msg_view *msg, char out[PREVIEW_SIZE], int *markup) {
    if (markup) *markup = 0;
    if (!out) return;
    out[0] = 0;
    if (!msg) return;
    size_t len = (size_t)std::min<uint64_t>(msg->text_len, MS_TEXT_MAX);
    const char *text = msg->text;
    auto put = [&](const char *t, size_t n) {
        n = q_utf8_cut(t, n, PREVIEW_SIZE - 1);
        memcpy(out, t, n);
        out[n] = 0;
    };
    switch (msg->type) {
        case CONTENT_TEXT:
            put(text, strnlen(text, len));
            if (markup) *markup = message_has_markup(CONTENT_TEXT, out, strlen(out));
            break;
        case CONTENT_FILE: {
            media_desc desc;
            memset(&desc, 0, sizeof desc);
            if (kestrune_content_file((const uint8_t *)text, len, &desc) != 0) {
                put("[attachment]", strlen("[attachment]"));
            } else {
                const char *kind = "[file]";
                if (strncmp(desc.mime_type, "image/", 6) == 0)
                    kind = "[image]";
                else if (strncmp(desc.mime_type, "video/", 6) == 0)
                    kind = "[video]";
                char line[PREVIEW_SIZE];
                snprintf(line, sizeof line, "%s %.120s", kind, desc.file_name);
                put(line, strlen(line));
                secure_wipe(line, sizeof line);
            }
            secure_wipe(&desc, sizeof desc);
            break;
        }
        case CONTENT_DELETE:
            put("message deleted", strlen("message deleted"));
            break;
        case CONTENT_REPLY:
            if (len > PREVIEW_REPLY_HEAD) {
                const char *rest = text + PREVIEW_REPLY_HEAD;
                put(rest, strnlen(rest, len - PREVIEW_REPLY_HEAD));
                if (markup) *markup = message_has_markup(CONTENT_REPLY, out, strlen(out));
            }
            break;
        case CONTENT_VOICE:
            put("[voice]", strlen("[voice]"));
            break;
        case CONTENT_LINK:
            put("[link]", strlen("[link]"));
            break;
        default:
            put(text, strnlen(text, len));
            break;
    }
    /* A stored text may be cut anywhere by its sender: never draw a broken
     * character. */
    if (!q_utf8_valid(out, strlen(out))) out[0] = 0;
}

void roster_row_name(app_ctx *app, const conv_id &conv, char *out, size_t size) {
    if (!app || !out || size == 0) return;
    if (!app->client || kestrune_client_conv_name(app->client, conv, out, size) < 0) out[0] = 0;
    if (!out[0]) snprintf(out, size, "Conversation %02x%02x", conv.b[0], conv.b[1]);
}

namespace {

/* roster_row_name from the row's copy. */
void row_name(const kestrune_home_row *row, char *out, size_t size) {
    out[0] = 0;
    if (row->name_result >= 0) snprintf(out, size, "%.*s", (int)sizeof row->name, row->name);
    if (!out[0]) snprintf(out, size, "Conversation %02x%02x", row->conv.b[0], row->conv.b[1]);
}

}  // namespace

int roster_draw_row(app_ctx *app, const kestrune_home_row *row, float x, float y, float w, float h) {
    if (!app || !row || !app->client) return 0;
    const uint8_t *conv = row->conv.b;
    const float s = app->ui_scale, lh = screen_line_height(app);
    const float a = h - 12, tx = x + a + 24, ly = y + 8;
    float band_top = 0, band_bottom = 0;
    scroll_view_clip(&band_top, &band_bottom);
    const bool inside = hovered(app, x, y, w, h) && app->ui_mouse.y >= band_top && app->ui_mouse.y <= band_bottom;
    if (inside) {
        al_draw_filled_rounded_rectangle(x, y, x + w, y + h, 6 * s, 6 * s, theme_al_color(theme_slot::button));
        ask_hand(app);
    }
    char name[kNameSize] = "";
    row_name(row, name, sizeof name);

    if (ALLEGRO_BITMAP *avatar = avatar_get_read(app, row->conv, row->avatar_result, &row->avatar)) {
        draw_bitmap_rounded(avatar, 0, 0, (float)al_get_bitmap_width(avatar), (float)al_get_bitmap_height(avatar),
                            x + 8, y + 6, a, a, a / 2);
    } else {
        al_draw_filled_circle(x + 8 + a / 2, y + 6 + a / 2, a / 2, theme_al_color(theme_slot::accent));
        char initials[INITIALS_SIZE];
        initials_from_name(name, initials, sizeof initials);
        const theme_rgb on = theme_color(theme_slot::on_accent);
        draw_text_align(app->fonts.font, x + 8 + a / 2, y + 6 + a / 2 - lh / 2, on.r, on.g, on.b, DRAW_ALIGN_CENTRE,
                        initials);
    }

    float name_x = tx;
    if (row->peer_presence != 0) {
        al_draw_filled_circle(tx + 4, ly + 0.4f * lh, 4, theme_al_color(theme_slot::success));
        name_x = tx + 14;
    }
    const unread_entry *entry = unread_cache_find(app, conv);
    const ALLEGRO_FONT *font = entry && app->fonts.font_bold ? app->fonts.font_bold : app->fonts.font;
    const theme_rgb t = theme_color(theme_slot::text);
    const int muted = row->notify == 1;
    /* The name ends with "…" where it would reach the unread mark (or the
     * word beside it), as the line under it does. */
    const char *tag = row->blocked == 1 ? "blocked" : (muted ? "muted" : nullptr);
    const float tag_w = tag ? text_width(app->fonts.font, tag) + 10 : 0.0f;
    const float name_room = (x + w - 64 * s - 14) - name_x - tag_w;
    if (name_room > 0)
        text_shorten(font, name, sizeof name, name_room, app->pack_emoji);
    else
        name[0] = 0;
    const float name_w = draw_text_span_emoji(font, name, 0, strlen(name), name_x, ly, al_map_rgb(t.r, t.g, t.b),
                                              app->pack_emoji, app->atlas_emoji, lh);
    const float after = name_x + name_w + 10;
    if (row->blocked == 1) {
        const theme_rgb c = theme_color(theme_slot::warning);
        draw_text_align(app->fonts.font, after, ly, c.r, c.g, c.b, DRAW_ALIGN_LEFT, "blocked");
    } else if (muted) {
        const theme_rgb c = theme_color(theme_slot::text_muted);
        draw_text_align(app->fonts.font, after, ly, c.r, c.g, c.b, DRAW_ALIGN_LEFT, "muted");
    }
    /* A wide pill ("99+") keeps clear of the profile button: it moves left,
     * and the second line gives way by as much. */
    float mark_x = x + w - 64 * s;
    const float pill = has_profile_button(app, row) ? unread_pill_half_width(app, row) : 0.0f;
    if (pill > 0) mark_x = std::min(mark_x, x + w - profile_button_side(app) - 8 - kPillGap * s - pill);
    draw_second_line(app, row, x, w - (x + w - 64 * s - mark_x), a, tx, ly + lh);
    draw_unread_mark(app, row, mark_x, y + h / 2, muted);
    const int took = profile_button(app, row, x, y, w, h);
    al_draw_line(tx, y + h + 2, x + w, y + h + 2, theme_al_color(theme_slot::rule), 1);
    return inside && !took && app->ui_mouse.clicked;
}

void poll_join_requests(app_ctx *app) {
    roster_state *rs = roster_of(app);
    if (!app) return;
    if (!app->client || !perm_action_allowed(PERM_APPROVE_ACCOUNTS, 0, app->own_role)) {
        rs->pending_approvals = -1;
        return;
    }
    const double t = app_clock();
    /* Away means another screen was drawn since, not a calm window's long
     * gap between frames (which would ask the server at every one). */
    if (app->frame_count != rs->approvals_last_frame + 1 && app->frame_count != rs->approvals_last_frame) {
        rs->approvals_request = 0;
        rs->approvals_next_poll = 0;
    }
    rs->approvals_last_frame = app->frame_count;
    if (rs->approvals_request) return; /* its answer comes to roster_approvals_take */
    if (t >= rs->approvals_next_poll && app->last_status_code == KC_STATUS_SIGNED_IN) {
        if (kestrune_client_request_pending_accounts(app->client) == 0)
            rs->approvals_request = kestrune_client_last_request(app->client);
        rs->approvals_next_poll = t + APPROVALS_POLL_SECONDS;
    }
    app_frame_at(app, rs->approvals_next_poll); /* polled on time while the window is calm */
}

int roster_approvals_take(app_ctx *app, kc_event *ev) {
    roster_state *rs = app && ev ? roster_of(app) : nullptr;
    if (!rs || ev->kind != KC_EVENT_ACCOUNTS || ev->request == 0 || ev->request != rs->approvals_request) return 0;
    if (ev->result == 0) rs->pending_approvals = (int)std::min<size_t>(ev->count, APPROVALS_MAX);
    rs->approvals_request = 0;
    kc_event_release(ev);
    return 1;
}

void roster_layout(app_ctx *app) {
    roster_state *rs = roster_of(app);
    if (!app || !app->gui || app->screen_window[SCREEN_ROSTER] < 0) return;
    const float s = app->ui_scale, lh = screen_line_height(app);
    const float W = (float)app->display_w, H = (float)app->display_h, m = W - 32 * s;
    q_gui_window_set_rect_axes(app->gui, app->screen_window[SCREEN_ROSTER], 0, 0, W, H, 0, 0);
    /* The frame's header; the account name follows the title, muted, in
     * the room the title leaves. */
    const ui_frame_metrics fm = metrics_of(app);
    const float ny = ui_header_place(&rs->roster_header, app->gui, &fm, kTitle);
    ui_header_layout l;
    ui_header_compute(&fm, 0, kTitle, kHeaderActions, 3, &l);
    const float title_w = text_width(fm.heading, l.title_text) + 2 * UI_FRAME_LABEL_PAD;
    q_gui_widget_set_rect(app->gui, rs->roster_title_label, l.title.x, l.title.y, title_w, l.title.h);
    const float ax = l.title.x + title_w - 2 * UI_FRAME_LABEL_PAD + fm.spacing;
    const float aw = std::min(220 * s, l.title.x + l.title.w - ax);
    q_gui_widget_set_rect(app->gui, rs->roster_account_label, ax, l.title.y, std::max(aw, 40.0f), l.title.h);
    q_gui_widget_set_visible(app->gui, rs->roster_account_label, aw > 40);
    rs->roster_rule_y = l.rule_y;
    float bw = 120 * s;
    const float label_w = text_width(app->fonts.font, kNewChat) + 24 * s;
    if (label_w < 120 * s && m < 420 * s) bw = label_w;
    q_gui_widget_set_rect(app->gui, rs->roster_name_field, 16 * s, ny, m - bw - 56 * s, 40 * s);
    q_gui_widget_set_rect(app->gui, rs->roster_new_chat_button, 16 * s + m - 48 * s - bw, ny, bw, 40 * s);
    rs->roster_plus_rect[0] = 16 * s + m - 40 * s;
    rs->roster_plus_rect[1] = ny;
    rs->roster_plus_rect[2] = 40 * s;
    rs->roster_plus_rect[3] = 40 * s;
    q_gui_widget_set_rect(app->gui, rs->roster_status_label, 16 * s, ny + 56 * s, m, lh);
    rs->roster_list_top = ny + 56 * s + lh + 6;
}

const char *roster_menu_item(const app_ctx *app, int i) {
    return app && i >= 0 && i < menu_items(app) ? kMenuItems[i] : nullptr;
}

void roster_new_chat(app_ctx *app) {
    roster_state *rs = roster_of(app);
    if (!app || !app->gui || rs->roster_name_field < 0 || app->screen_window[SCREEN_ROSTER] < 0) return;
    text_line_set(&rs->new_chat_line, q_gui_textarea_get_text(app->gui, rs->roster_name_field));
    new_chat_lookup(app);
    q_gui_textarea_set_text(app->gui, rs->roster_name_field, text_line_str(&rs->new_chat_line));
}

void roster_frame(app_ctx *app) {
    roster_state *rs = roster_of(app);
    if (!app || !app->gui) return;
    if (app->screen_window[SCREEN_ROSTER] < 0) roster_build(app);
    if (app->screen_window[SCREEN_ROSTER] < 0) return;
    q_gui_label_set_text(app->gui, rs->roster_account_label, text_line_str(&app->login_user));
    refresh_status_label(app);
    q_gui_draw(app->gui);
    poll_join_requests(app);
    /* The invite card covers the screen: nothing beneath it takes the
     * pointer while it shows. */
    const bool modal = rs->invite_state == INVITE_STATE_SHOWN;
    const ui_pointer pointer = app->ui_mouse;
    if (modal) {
        app->ui_mouse.x = app->ui_mouse.y = -1;
        app->ui_mouse.clicked = app->ui_mouse.context_click = 0;
    }
    plus_menu_input(app);
    const ui_frame_metrics fm = metrics_of(app);
    ui_header_draw_rule(app->gui, app->screen_window[SCREEN_ROSTER], &fm);
    if (app->client) draw_list(app);
    if (app->screen != SCREEN_ROSTER) return;
    draw_header_icons(app);
    draw_plus_and_menu(app);
    if (modal) {
        app->ui_mouse.x = pointer.x;
        app->ui_mouse.y = pointer.y;
        app->ui_mouse.clicked = pointer.clicked;
        app->ui_mouse.context_click = pointer.context_click;
        rs->tooltip_pending = 0;
        if (rs->invite_state == INVITE_STATE_SHOWN) draw_invite_modal(app);
    }
    draw_toast(app);
}

roster_state *roster_of(app_ctx *app) {
    if (!app) return nullptr;
    /* Out of memory: a zeroed stand-in, so that no caller dereferences
     * NULL (the screen then shows nothing of its own). */
    static roster_state stand_in;
    void *s = app_screen_state(app, SCREEN_ROSTER, sizeof(roster_state));
    return s ? static_cast<roster_state *>(s) : &stand_in;
}

const roster_state *roster_of(const app_ctx *app) {
    /* The record is made on first use: reading it is no change the caller
     * sees. */
    return roster_of(const_cast<app_ctx *>(app));
}

const unread_entry *unread_cache_find(const app_ctx *app, const uint8_t conv[16]) {
    if (!app || !conv) return nullptr;
    const roster_state *r = roster_of(app);
    for (int i = 0; i < r->unread_count && i < UNREAD_CACHE_MAX; i++)
        if (r->unread_cache[i].conv.is(conv)) return &r->unread_cache[i];
    return nullptr;
}

void unread_cache_refresh(app_ctx *app) {
    if (!app || !app->client) return;
    unread_cache_refresh_at(app, kestrune_client_message_generation(app->client),
                            kestrune_client_read_mark_generation(app->client));
}

void unread_cache_refresh_at(app_ctx *app, uint32_t generation, uint32_t read_generation) {
    if (!app || !app->client) return;
    roster_state *r = roster_of(app);
    kestrune_client *c = app->client;
    /* A read mark moved on another device changes the counts but no stored
     * message: its own counter, so that the badges follow it at once. */
    if (!app->unread_dirty && generation == r->unread_msg_generation && read_generation == r->unread_read_generation &&
        app->frame_time - r->unread_refresh_time < UNREAD_REFRESH_SECONDS)
        return;
    r->unread_msg_generation = generation;
    r->unread_read_generation = read_generation;
    r->unread_refresh_time = app->frame_time;
    app->unread_dirty = 0;
    /* One hold of the client's mutex for every conversation. */
    kestrune_unread_entry list[UNREAD_CACHE_MAX];
    const size_t n = kestrune_client_unread_list(c, list, UNREAD_CACHE_MAX);
    for (size_t i = 0; i < n; i++) {
        unread_entry *e = &r->unread_cache[i];
        e->conv = list[i].conv;
        e->mention = list[i].mention ? 1 : 0;
        e->group = list[i].kind == CONV_GROUP ? 1 : 0;
        e->count = e->group ? 0 : list[i].count;
    }
    r->unread_count = (int)n;
}

void roster_sign_out(app_ctx *app) {
    if (!app) return;
    roster_state *r = roster_of(app);
    r->roster_menu_open = 0;
    r->unread_count = 0;
    app->unread_dirty = 1;
    r->home_rows_whole = -1;
}

int64_t roster_rows_drawn(const app_ctx *app) { return app ? roster_of(app)->home_rows_whole : -1; }

namespace {

void roster_init(app_ctx *app) {
    roster_state *r = static_cast<roster_state *>(app->screen_state[SCREEN_ROSTER]);
    r->roster_header = ui_header{-1, -1, -1, {-1, -1, -1}, 0};
    r->roster_title_label = r->roster_account_label = -1;
    r->roster_search_button = r->roster_settings_button = r->roster_signout_button = -1;
    r->roster_name_field = r->roster_new_chat_button = r->roster_status_label = -1;
    r->home_rows_whole = -1;
}

/* Whatever screen is shown: a direct-chat start's look-up, the approval
 * poll's list and the instance requests' answers (the join screen's among
 * them). */
int roster_take(app_ctx *app, kc_event *ev) {
    return chat_start_take(app, ev) || roster_approvals_take(app, ev) || instance_result_take(app, ev);
}

/* Whatever screen is shown: a direct-chat start's time-out or held answer, the
 * answers to the instance requests (join, invite, leave, management) and
 * the link openers that ended. */
void roster_poll(app_ctx *app) {
    chat_start_poll(app);
    link_children_poll(app);
}

/* At shutdown: the instance state and the list's row buffers (their texts
 * were wiped after each frame). */
void roster_release(app_ctx *app) {
    sidebar_reset(app);
    roster_state *rs = roster_of(app);
    home_rows_wipe(app);
    free(rs->home_rows);
    free(rs->home_order);
    rs->home_rows = nullptr;
    rs->home_order = nullptr;
    rs->home_capacity = 0;
}

void back_roster(app_ctx *app) {
    roster_state *rs = roster_of(app);
    if (rs->roster_menu_open) {
        rs->roster_menu_open = 0;
        return;
    }
    if (rs->leave_confirm) { /* "Leave" asked for its confirmation */
        rs->leave_confirm = 0;
        return;
    }
    app->back_ask = BACK_ASK_SIGN_OUT;
}

/* Escape on home closes what is open (the menu, the leave confirmation,
 * the invite card) and goes no further: signing out is the sign-out
 * button's, never a key's. */
int escape_roster(app_ctx *app) {
    roster_state *rs = roster_of(app);
    if (rs->roster_menu_open) {
        rs->roster_menu_open = 0;
    } else if (rs->invite_state == INVITE_STATE_SHOWN) {
        rs->invite_state = INVITE_STATE_NONE;
        secure_wipe(rs->invite_link, sizeof rs->invite_link);
    } else if (rs->leave_confirm) {
        rs->leave_confirm = 0;
    }
    return 1;
}

/* Home shows what the server sends after a sign-in besides the
 * conversations: the instances in the sidebar, with their pictures. */
int roster_loading(app_ctx *app) {
    if (!app->client || !app->signed_in) return 0;
    return kestrune_client_directory_generation(app->client) == 0 ||
           kestrune_client_instance_images_waiting(app->client);
}

}  // namespace

const screen_module roster_module = {
    .screen = SCREEN_ROSTER,
    .goto_name = nullptr,
    .window_name = "roster",
    .window_owner = SCREEN_ROSTER,
    .is_form = 0,
    .open = nullptr,
    .frame = roster_frame,
    .layout = roster_layout,
    .enter = roster_new_chat,
    .back = back_roster,
    .escape = escape_roster,
    .key = nullptr,
    .poll = roster_poll,
    .take = roster_take,
    .init = roster_init,
    .release = roster_release,
    .loading = roster_loading,
    .lookup_pending = chat_start_waiting,
    .lookup_forget = chat_start_forget,
    .sign_out = nullptr,
    .conv_opened = instance_select_conv,
    .open_about = nullptr,
};

void new_chat_lookup(app_ctx *app) {
    roster_state *rs = roster_of(app);
    if (!app || !app->client || app->screen != SCREEN_ROSTER) return;
    char name[APP_USERNAME_SIZE];
    typed_user_name(text_line_str(&rs->new_chat_line), name);
    if (!name[0]) {
        status_set(app, STATUS_ERROR, "Enter a username to chat with.");
        return;
    }
    if (chat_start_named(app, name) == 0) text_line_set(&rs->new_chat_line, "");
}

void new_chat_start(app_ctx *app, const char *name) {
    if (!app) return;
    text_line_set(&roster_of(app)->new_chat_line, name ? name : "");
    new_chat_lookup(app);
}
