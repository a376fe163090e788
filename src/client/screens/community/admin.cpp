#include "admin.h"

#include <allegro5/allegro_primitives.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "conv_actions.h"
#include "draw_kit.h"
#include "kestrune_client_jobs.h"
#include "permissions.h"
#include "q_gui_text.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "theme.h"

const char *const admin_retention_labels[ADMIN_RETENTION_CHOICES] = {"Forever", "7d", "30d", "90d", "1y"};
const uint32_t admin_retention_days_of[ADMIN_RETENTION_CHOICES] = {0, 7, 30, 90, 365};

namespace {

/* What the "+" menu calls it: "Server accounts…". */
constexpr char kTitle[] = "Server accounts";
constexpr char kNote[] = "Applies to the server copy; devices may keep messages longer.";
/* The note wraps into one or two lines; on a window too narrow for two,
 * the second ends with "…" (the block above the tabs must leave the
 * narrowest window room for them). */
constexpr int kNoteLinesMax = 2;
constexpr char kLoading[] = "Loading…";
constexpr char kInfinity[] = "∞";

/* Role buttons of the Users tab, in their order. */
constexpr const char *kRoleLabels[3] = {"Member", "Mod", "Admin"};
constexpr uint8_t kRoleOf[3] = {ROLE_MEMBER, ROLE_MODERATOR, ROLE_ADMIN};

/* Each tab's row buttons, left to right: "Scope…" only on a moderator's
 * row, its place kept on the others. */
constexpr const char *kUserRow[4] = {"Scope…", kRoleLabels[0], kRoleLabels[1], kRoleLabels[2]};
constexpr const char *kPendingRow[2] = {"Approve", "Reject"};
constexpr int kRowButtonsMax = 4;

/* The least room a row's text keeps on its line beside buttons: a short
 * name and its role word. Buttons that would leave it less go under it. */
constexpr float kTextRoomLeast = 120.0f;

/* Text buffers, NUL included. */
constexpr size_t kPendingLineSize = 56;
constexpr size_t kUserLineSize = 80;
constexpr size_t kRetentionLineSize = 80;
constexpr size_t kScopeTitleSize = 64;
constexpr size_t kConvLabelSize = 69;
constexpr size_t kConvNameSize = 256;

int window_of(const app_ctx *app) { return app->screen_window[SCREEN_ADMIN]; }

float text_w(const app_ctx *app, const char *text) {
    return app->fonts.font ? (float)q_gui_text_width(app->fonts.font, text) : 0.0f;
}

/* The frame's metrics for the display. */
ui_frame_metrics metrics_of(const app_ctx *app) {
    return ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
}

/* The header of the frame from the record's ids: "< Back", the title and
 * "Refresh" at the right. */
ui_header header_of(const app_ctx *app) {
    ui_header h{};
    h.window = app->screen_window[SCREEN_ADMIN];
    h.back = admin_of(app)->admin_back_button;
    h.title = admin_of(app)->admin_title_label;
    for (int &id : h.actions)
        id = -1;
    h.actions[0] = admin_of(app)->admin_refresh_button;
    h.action_count = 1;
    return h;
}

/* The note wrapped at w, whole words to a line: lines into out (NULL: none)
 * and their number (at least 1). */
int note_lines(const app_ctx *app, float w, ui_line *out) {
    const int n = ui_wrap_lines(app->fonts.font, w, kNote, out, kNoteLinesMax);
    if (n > kNoteLinesMax && out) out[kNoteLinesMax - 1].end = strlen(kNote); /* the rest, fitted with "…" */
    return std::max(1, std::min(kNoteLinesMax, n));
}

/* A button's width in a row, never wider than the panel's inside. */
float row_button_w(const ui_frame_metrics &m, const char *label, float inside) {
    return std::min(ui_button_width(&m, label), inside);
}

/* The lines under the text a row's buttons take (0: all beside the text),
 * and into line_of each button's line (0 the text's). The lines fill from
 * the last button, so that the last ones stand at the right on every row
 * as they do beside the text, and an earlier one missing leaves the others
 * in place; the first line's buttons stay on the text's line when they
 * leave the text its room. */
int row_lines(const ui_frame_metrics &m, const char *const *labels, int count, int line_of[kRowButtonsMax]) {
    const float inside = m.display_w - 2 * m.margin - 2 * m.button_gap, least = kTextRoomLeast * m.scale;
    float total = 0;
    for (int k = 0; k < count; k++) {
        total += row_button_w(m, labels[k], inside) + (k ? m.button_gap : 0);
        line_of[k] = 0;
    }
    if (total + m.button_gap + least <= inside) return 0;
    int from_bottom[kRowButtonsMax] = {};
    int lines = 1;
    float used = 0;
    for (int k = count - 1; k >= 0; k--) {
        const float w = row_button_w(m, labels[k], inside);
        if (used > 0 && used + m.button_gap + w > inside) {
            lines++;
            used = 0;
        }
        used += (used > 0 ? m.button_gap : 0) + w;
        from_bottom[k] = lines;
    }
    /* used: the first line's width */
    const int joined = lines > 1 && used + m.button_gap + least <= inside ? 1 : 0;
    for (int k = 0; k < count; k++)
        line_of[k] = lines - from_bottom[k] + 1 - joined;
    return lines - joined;
}

/* The panel height of a row with these buttons: a button's height and a
 * button gap above and below it, and a line more for each of the buttons'
 * lines under the text. */
float row_panel_h(const ui_frame_metrics &m, const char *const *labels, int count) {
    int line_of[kRowButtonsMax];
    const int lines = row_lines(m, labels, count, line_of);
    return m.button_h + 2 * m.button_gap + (float)lines * (m.button_h + m.button_gap);
}

/* The room of a row's text: up to the first button on its line, or the
 * panel's inside when the buttons stand under it. */
float row_text_room(const app_ctx *app, float top, const char *const *labels, int count, int first, float text_x) {
    const ui_frame_metrics m = metrics_of(app);
    const ui_rect b = admin_row_button_rect(app, top, labels, count, first);
    if (b.y < top + m.button_gap + m.button_h) return b.x - m.button_gap - text_x;
    return m.display_w - m.margin - m.button_gap - text_x;
}

/* The y of a row's text: centred on the first button line's height. */
float row_text_y(const app_ctx *app, float top, float lh) {
    const ui_frame_metrics m = metrics_of(app);
    return top + m.button_gap + (m.button_h - lh) / 2;
}

void admin_build(app_ctx *app) {
    const int win = screen_window_add(app, SCREEN_ADMIN, "admin");
    if (win < 0) return;
    Q_GUI_CTX *gui = app->gui;
    const ui_header_action refresh = {"Refresh", UI_BUTTON_SECONDARY, admin_refresh_cb};
    ui_header h;
    (void)ui_header_build(&h, gui, win, admin_back_cb, &refresh, 1, app);
    admin_of(app)->admin_back_button = h.back;
    admin_of(app)->admin_title_label = h.title;
    admin_of(app)->admin_refresh_button = h.actions[0];
    admin_of(app)->admin_pending_tab =
        q_gui_add_button(gui, win, "Pending", 0, 0, 10, 10, 1, admin_pending_tab_cb, app);
    admin_of(app)->admin_users_tab = q_gui_add_button(gui, win, "Users", 0, 0, 10, 10, 1, admin_users_tab_cb, app);
    admin_layout(app);
}

/* The default-retention block under the header, for server administrators. */
void draw_retention(app_ctx *app, float x0, float w, float h0, float lh) {
    const ui_frame_metrics fm = metrics_of(app);
    kestrune_client *c = app->client;
    /* Asked once a visit (and after a change); the answer comes to
     * admin_take. */
    if (!admin_of(app)->admin_retention_request) {
        const uint64_t id = kestrune_client_request_vanish_timer(c, nullptr) == 0 ? kestrune_client_last_request(c) : 0;
        admin_of(app)->admin_retention_request = id ? id : ADMIN_REQUEST_REFUSED;
    }
    /* The whole line, or its short form where the window is too narrow
     * for it ("keep forev" was cut mid-word). */
    char line[kRetentionLineSize];
    for (const char *head : {"Default retention: ", "Retention: "}) {
        const bool long_form = head[0] == 'D';
        if (!admin_of(app)->admin_retention_known)
            snprintf(line, sizeof line, "%s%s", head, kLoading);
        else if (admin_of(app)->admin_retention_days == 0)
            snprintf(line, sizeof line, "%s%s", head, long_form ? "keep forever" : "forever");
        else
            snprintf(line, sizeof line, "%s%u days", head, (unsigned)admin_of(app)->admin_retention_days);
        if (text_w(app, line) <= w) break;
    }
    const theme_rgb muted = theme_color(theme_slot::text_muted);
    draw_text_fit(app->fonts.font, x0, h0, w, muted.r, muted.g, muted.b, line);

    for (int i = 0; i < ADMIN_RETENTION_CHOICES; i++) {
        const ui_rect r = admin_retention_button_rect(app, i);
        const char *label = admin_retention_labels[i];
        if (i == 0 && r.w < ui_button_width(&fm, label)) label = kInfinity;
        const int chosen =
            admin_of(app)->admin_retention_known && admin_of(app)->admin_retention_days == admin_retention_days_of[i];
        /* A choice of a segmented row: the chosen one filled. */
        if (ui_button(app->fonts.font, r.x, r.y, r.w, r.h, label, &app->ui_mouse, chosen)) {
            app->ui_mouse.clicked = 0;
            (void)kestrune_client_set_vanish_timer(c, nullptr, admin_retention_days_of[i]);
            admin_of(app)->admin_retention_request = 0;
            admin_of(app)->admin_retention_known = 0;
        }
    }
    /* The note by whole words, on one or two lines. */
    const float ny = h0 + lh + fm.label_gap + fm.button_h + fm.label_gap;
    ui_line lines[kNoteLinesMax];
    const int n = note_lines(app, w, lines);
    for (int i = 0; i < n; i++) {
        char part[sizeof kNote];
        screen_copy_cut(part, sizeof part, kNote + lines[i].start, lines[i].end - lines[i].start);
        draw_text_fit(app->fonts.font, x0, ny + (float)i * lh, w, muted.r, muted.g, muted.b, part);
    }
}

/* The user's conversations the scope dialog offers: those of the home list
 * (not cleared, not left), at most ADMIN_SCOPE_ROWS. */
int scope_rows(app_ctx *app, conv_id *ids) {
    return (int)std::min<uint32_t>(kestrune_client_convs(app->client, KC_CONVS_LISTED, ids, ADMIN_SCOPE_ROWS),
                                   ADMIN_SCOPE_ROWS);
}

int scope_index(const app_ctx *app, const conv_id &conv) {
    const uint64_t n = std::min<uint64_t>(admin_of(app)->admin_scope_count, ADMIN_SCOPE_MAX);
    for (uint64_t i = 0; i < n; i++)
        if (conv.is(admin_of(app)->admin_scope_convs[i])) return (int)i;
    return -1;
}

void scope_title(const app_ctx *app, char (&title)[kScopeTitleSize]) {
    snprintf(title, sizeof title, "Moderation scope: %s", admin_of(app)->admin_scope_name);
}

/* The dialog goes: the list's scroll is the list's again. */
void scope_close(app_ctx *app) {
    admin_of(app)->admin_scope_open = 0;
    app->list_scroll = admin_of(app)->admin_scope_list_scroll;
}

/* The dialog over the dimmed screen, on the frame's card and column. */
void draw_scope_dialog(app_ctx *app) {
    const ui_frame_metrics m = metrics_of(app);
    al_draw_filled_rectangle(0, 0, m.display_w, m.display_h, al_map_rgba(0, 0, 0, 150));

    conv_id ids[ADMIN_SCOPE_ROWS];
    const int n = app->client ? scope_rows(app, ids) : 0;
    char title[kScopeTitleSize];
    scope_title(app, title);
    admin_scope_layout l;
    admin_scope_layout_of(app, title, n, &l);
    const float radius = 8.0f * m.scale;
    al_draw_filled_rounded_rectangle(l.card.x, l.card.y, l.card.x + l.card.w, l.card.y + l.card.h, radius, radius,
                                     theme_al_color(theme_slot::panel));
    al_draw_rounded_rectangle(l.card.x, l.card.y, l.card.x + l.card.w, l.card.y + l.card.h, radius, radius,
                              theme_al_color(theme_slot::rule), 1.0f);
    /* A column that scrolls inside the card: drawn within it, and only
     * what shows of it takes a click. */
    app->list_scroll_max = l.scroll_max;
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    al_set_clipping_rectangle((int)l.card.x, (int)l.card.y + 1, (int)l.card.w, (int)l.card.h - 2);
    if (!point_in_rect(l.card.x, l.card.y, l.card.w, l.card.h, app->ui_mouse.x, app->ui_mouse.y))
        app->ui_mouse.clicked = 0;
    struct restore {
        int x, y, w, h;
        ~restore() { al_set_clipping_rectangle(x, y, w, h); }
    } restore_clip{cx, cy, cw, ch};
    (void)ui_frame_draw_text(&m, l.title, theme_slot::text, title);

    const bool global = admin_of(app)->admin_scope_global != 0;
    const ui_rect &t = l.toggle;
    if (ui_button(m.font, t.x, t.y, t.w, t.h, global ? "✓ Global (everywhere)" : "Global (everywhere)", &app->ui_mouse,
                  global)) {
        app->ui_mouse.clicked = 0;
        admin_of(app)->admin_scope_global = !global;
    }

    for (int i = 0; i < l.row_count; i++) {
        char name[kConvNameSize];
        if (kestrune_client_conv_name(app->client, ids[i], name, sizeof name) < 0 || !name[0])
            snprintf(name, sizeof name, "%02x%02x", ids[i].b[0], ids[i].b[1]);
        const bool chosen = scope_index(app, ids[i]) >= 0;
        char label[kConvLabelSize];
        label[0] = chosen ? '+' : '-';
        label[1] = ' ';
        screen_copy_cut(label + 2, sizeof label - 2, name);
        const ui_rect &r = l.rows[i];
        if (ui_button(m.font, r.x, r.y, r.w, r.h, label, &app->ui_mouse, chosen && !global)) {
            app->ui_mouse.clicked = 0;
            (void)admin_scope_toggle(app, ids[i]);
        }
    }

    if (ui_button_kind(m.font, l.cancel.x, l.cancel.y, l.cancel.w, l.cancel.h, "Cancel", &app->ui_mouse,
                       UI_BUTTON_SECONDARY)) {
        app->ui_mouse.clicked = 0;
        scope_close(app);
    }
    if (ui_button_kind(m.font, l.apply.x, l.apply.y, l.apply.w, l.apply.h, "Apply", &app->ui_mouse,
                       UI_BUTTON_PRIMARY)) {
        app->ui_mouse.clicked = 0;
        const size_t count = global ? 0 : (size_t)std::min<uint64_t>(admin_of(app)->admin_scope_count, ADMIN_SCOPE_MAX);
        if (app->client &&
            kestrune_client_set_moderation_scope(app->client, admin_of(app)->admin_scope_account.b, global ? 1 : 0,
                                                 count ? admin_of(app)->admin_scope_convs : nullptr, count) == 0) {
            /* The server's answer says whether it took: the dialog's
             * closing alone does not. */
            admin_of(app)->admin_scope_request = kestrune_client_last_request(app->client);
            status_set(app, STATUS_INFO, "Saving the moderation scope\xE2\x80\xA6");
        } else {
            status_not_connected(app, 1);
        }
        scope_close(app);
    }
}

/* A muted line of the list area (loading, empty, not connected). */
void draw_list_note(app_ctx *app, float top, const char *text) {
    const ui_frame_metrics m = metrics_of(app);
    ui_column c;
    ui_column_begin(&c, &m, top);
    (void)ui_column_draw_text(&c, theme_slot::text_muted, text);
}

/* A tab's list scrolls in the band from its top to the display's bottom.
 * Rows scrolled up pass under the tabs and the retention block, so a click
 * outside the band is withheld from them while they draw. */
struct list_band {
    scroll_view view;
    int saved_click;
    bool withheld;
};

void list_band_begin(app_ctx *app, list_band *b, float top) {
    const float bottom = (float)app->display_h;
    b->saved_click = app->ui_mouse.clicked;
    b->withheld = (float)app->ui_mouse.y < top || (float)app->ui_mouse.y > bottom;
    if (b->withheld) app->ui_mouse.clicked = 0;
    scroll_view_begin(&b->view, top, bottom, app->list_scroll);
}

void list_band_end(app_ctx *app, list_band *b) {
    app->list_scroll_max = scroll_view_end(&b->view);
    if (b->withheld) app->ui_mouse.clicked = b->saved_click;
}

/* Admins in the held list. */
int admins_listed(const kestrune_account_entry *list, int n) {
    int admins = 0;
    for (int i = 0; i < n; i++)
        admins += list[i].role == ROLE_ADMIN;
    return admins;
}

/* A role button of the Users tab: refused here when it would leave the
 * server without an admin, else sent, its answer awaited. */
void change_role(app_ctx *app, const kestrune_account_entry &a, uint8_t role, const kestrune_account_entry *list,
                 int n) {
    if (a.role == ROLE_ADMIN && role != ROLE_ADMIN && admins_listed(list, n) <= 1) {
        status_notice(app, STATUS_ERROR, admin_role_refused_text(KC_ROLE_REFUSED_LAST_ADMIN));
        return;
    }
    if (kestrune_client_set_account_role(app->client, a.user_id.b, role) == 0) {
        admin_of(app)->admin_role_request = kestrune_client_last_request(app->client);
        status_set(app, STATUS_INFO, nullptr);
    } else {
        status_not_connected(app, 1);
    }
}

/* The list the last ask brought, or NULL (*n -1) while it has not come. */
const kestrune_account_entry *held_list(const app_ctx *app, int *n) {
    const admin_state *a = admin_of(app);
    *n = a ? std::min(a->admin_list_count, ADMIN_LIST_MAX) : -1;
    return *n < 0 ? nullptr : a->admin_list;
}

}  // namespace

ui_rect admin_retention_button_rect(const app_ctx *app, int i) {
    if (!app || i < 0 || i >= ADMIN_RETENTION_CHOICES) return ui_rect{0, 0, 0, 0};
    const ui_frame_metrics m = metrics_of(app);
    const float w = m.display_w - 2 * m.margin, gaps = (ADMIN_RETENTION_CHOICES - 1) * m.button_gap;
    /* As wide as the widest label, narrower when five do not fit. */
    float bw = 0;
    for (const char *label : admin_retention_labels)
        bw = std::max(bw, ui_button_width(&m, label));
    bw = std::min(bw, (w - gaps) / ADMIN_RETENTION_CHOICES);
    const float y = m.header_h + m.margin + screen_line_height(app) + m.label_gap;
    return ui_rect{m.margin + (float)i * (bw + m.button_gap), y, bw, m.button_h};
}

float admin_header_metrics(const app_ctx *app, float *x0, float *header_bottom, float *tabs_y, float *rule_y,
                           float *list_top) {
    if (!app) return 0;
    const ui_frame_metrics m = metrics_of(app);
    const float lh = screen_line_height(app), w = m.display_w - 2 * m.margin;
    const float h0 = m.header_h + m.margin;
    /* The retention heading, its choices, the note (one or two lines), then
     * the tabs, the rule, the status line when there is one and the list,
     * one spacing apart. */
    const float ty =
        h0 + lh + m.label_gap + m.button_h + m.label_gap + (float)note_lines(app, w, nullptr) * lh + m.spacing;
    const float ry = ty + m.button_h + m.spacing;
    float status = 0;
    if (app->status_text[0])
        status = (float)ui_wrap_lines(m.font, w, app->status_text, nullptr, 0) * m.line_h + m.spacing;
    if (x0) *x0 = m.margin;
    if (header_bottom) *header_bottom = h0;
    if (tabs_y) *tabs_y = ty;
    if (rule_y) *rule_y = ry;
    if (list_top) *list_top = ry + m.spacing + status;
    const admin_state *a = admin_of(app);
    if (a && a->admin_tab == ADMIN_TAB_USERS) return row_panel_h(m, kUserRow, 4);
    return row_panel_h(m, kPendingRow, 2);
}

const char *admin_role_refused_text(int reason) {
    switch (reason) {
        case KC_ROLE_REFUSED_NOT_ALLOWED:
            return "Only a server admin can change roles.";
        case KC_ROLE_REFUSED_LAST_ADMIN:
            return "The server needs an admin: make another account admin first.";
        default:
            return nullptr;
    }
}

float admin_row_top(const app_ctx *app, int i) {
    if (!app) return 0;
    const ui_frame_metrics m = metrics_of(app);
    float top = 0;
    const float ph = admin_header_metrics(app, nullptr, nullptr, nullptr, nullptr, &top);
    return top + (float)i * (ph + m.button_gap) - std::max(0.0f, app->list_scroll);
}

void admin_scope_layout_of(const app_ctx *app, const char *title, int rows, admin_scope_layout *out) {
    if (!app || !title || !out) return;
    *out = admin_scope_layout{};
    rows = std::clamp(rows, 0, ADMIN_SCOPE_ROWS);
    const ui_frame_metrics m = metrics_of(app);
    const float card_w = std::min(m.display_w - 2 * m.margin, 460 * m.scale);
    const float card_x = (m.display_w - card_w) / 2;
    /* The card's height from the same column it is laid out with: the
     * rows the display has no room for are dropped. */
    const float row_step = m.button_h + m.button_gap;
    auto lay = [&](float top, int k) {
        ui_column c;
        ui_column_begin(&c, &m, top);
        c.x = card_x + m.margin;
        c.w = card_w - 2 * m.margin;
        out->title = ui_column_text(&c, title, nullptr);
        out->toggle = ui_column_take(&c, m.button_h);
        if (k > 0) {
            const ui_rect list = ui_column_list(&c, (float)k * row_step - m.button_gap);
            for (int i = 0; i < k; i++)
                out->rows[i] = ui_rect{list.x, list.y + (float)i * row_step, list.w, m.button_h};
        }
        out->row_count = k;
        const char *const labels[2] = {"Apply", "Cancel"};
        ui_rect b[2];
        (void)ui_column_buttons(&c, labels, 2, 0, b);
        out->apply = b[0];
        out->cancel = b[1];
        return c.y - m.spacing - top;
    };
    /* Every row stands; a card taller than the display is cut to it and
     * its column scrolls (a choice left out could not be made). */
    const float full_h = lay(0, rows) + 2 * m.margin;
    const float card_h = std::max(1.0f, std::min(full_h, m.display_h - 2 * m.margin));
    out->scroll_max = std::max(0.0f, full_h - card_h);
    const float scroll = std::clamp(admin_of(app)->admin_scope_scroll, 0.0f, out->scroll_max);
    const float card_y = std::max(m.margin, (m.display_h - card_h) / 2);
    (void)lay(card_y + m.margin - scroll, rows);
    out->card = ui_rect{card_x, card_y, card_w, card_h};
}

void admin_ask_list(app_ctx *app) {
    admin_state *a = admin_of(app);
    if (!a || !app->client) return;
    const int posted = a->admin_tab == ADMIN_TAB_USERS ? kestrune_client_request_accounts(app->client)
                                                       : kestrune_client_request_pending_accounts(app->client);
    if (posted != 0) return;
    a->admin_list_request = kestrune_client_last_request(app->client);
    a->admin_list_count = -1;
}

void admin_layout(app_ctx *app) {
    if (!app || !app->gui || window_of(app) < 0) return;
    Q_GUI_CTX *gui = app->gui;
    const float W = (float)app->display_w, H = (float)app->display_h;
    q_gui_window_set_rect(gui, window_of(app), 0, 0, W, H);
    float tabs_y = 0;
    const ui_frame_metrics m = metrics_of(app);
    const ui_header h = header_of(app);
    (void)ui_header_place(&h, gui, &m, kTitle);
    (void)admin_header_metrics(app, nullptr, nullptr, &tabs_y, nullptr, nullptr);
    ui_column c;
    ui_column_begin(&c, &m, tabs_y);
    const int tabs[] = {admin_of(app)->admin_pending_tab, admin_of(app)->admin_users_tab};
    ui_column_place_buttons(&c, gui, tabs, 2, 0);
}

ui_rect admin_row_button_rect(const app_ctx *app, float top, const char *const *labels, int count, int i) {
    if (!app || !labels || i < 0 || i >= count) return ui_rect{0, 0, 0, 0};
    if (count > kRowButtonsMax) return ui_rect{0, 0, 0, 0};
    const ui_frame_metrics m = metrics_of(app);
    /* The buttons stand one gap inside the panel, as far from its right
     * edge, each line closing up to the right. */
    const float pad = m.button_gap, right = m.display_w - m.margin - pad, inside = right - m.margin - pad;
    int line_of[kRowButtonsMax];
    (void)row_lines(m, labels, count, line_of);
    float x = right;
    for (int k = count - 1; k >= i; k--) {
        if (k < count - 1 && line_of[k] != line_of[k + 1]) x = right;
        const float w = row_button_w(m, labels[k], inside);
        x -= w;
        if (k == i) return ui_rect{x, top + pad + (float)line_of[k] * (m.button_h + m.button_gap), w, m.button_h};
        x -= m.button_gap;
    }
    return ui_rect{0, 0, 0, 0};
}

void admin_draw_pending(app_ctx *app, float x, float width, float y, float lh) {
    if (!app || !app->client) return;
    const ui_frame_metrics m = metrics_of(app);
    const float ph = admin_header_metrics(app, nullptr, nullptr, nullptr, nullptr, nullptr);
    int n = 0;
    const kestrune_account_entry *list = held_list(app, &n);
    if (n <= 0) {
        app->list_scroll_max = 0.0f;
        draw_list_note(app, y, n < 0 ? kLoading : "No accounts awaiting approval.");
        return;
    }
    const theme_rgb t = theme_color(theme_slot::text);
    const float text_x = x + m.button_gap + UI_FRAME_LABEL_PAD;
    /* A decision is sent once the list is drawn: the rows after it still
     * count towards the scroll range. */
    int decided = -1, decision = 0;
    list_band band;
    list_band_begin(app, &band, y);
    for (int i = 0; i < n; i++) {
        float top = 0;
        if (!scroll_view_item(&band.view, ph + m.button_gap, &top)) continue;
        const kestrune_account_entry &a = list[i];
        draw_panel(x, top, width, ph);
        char line[kPendingLineSize];
        char name[sizeof a.name];
        screen_copy_cut(name, sizeof name, a.name, strnlen(a.name, sizeof a.name));
        snprintf(line, sizeof line, "%s  (%02x%02x)", name, a.user_id.b[0], a.user_id.b[1]);
        const char *const *labels = kPendingRow;
        const ui_rect approve = admin_row_button_rect(app, top, labels, 2, 0);
        const ui_rect reject = admin_row_button_rect(app, top, labels, 2, 1);
        draw_text_fit(app->fonts.font, text_x, row_text_y(app, top, lh), row_text_room(app, top, labels, 2, 0, text_x),
                      t.r, t.g, t.b, line);
        int chosen = 0;
        if (ui_button_kind(app->fonts.font, approve.x, approve.y, approve.w, approve.h, labels[0], &app->ui_mouse,
                           UI_BUTTON_PRIMARY))
            chosen = ADMIN_APPROVE;
        else if (ui_button_kind(app->fonts.font, reject.x, reject.y, reject.w, reject.h, labels[1], &app->ui_mouse,
                                UI_BUTTON_DANGER))
            chosen = ADMIN_REJECT;
        if (chosen && decided < 0) {
            app->ui_mouse.clicked = 0;
            decided = i;
            decision = chosen;
        }
    }
    list_band_end(app, &band);
    if (decided >= 0) {
        (void)kestrune_client_approve_account(app->client, list[decided].user_id.b, (uint8_t)decision);
        admin_ask_list(app); /* the held list waits for the new one */
    }
}

void admin_draw_users(app_ctx *app, float x, float width, float y, float lh) {
    if (!app || !app->client) return;
    const ui_frame_metrics m = metrics_of(app);
    const float s = app->ui_scale, ph = admin_header_metrics(app, nullptr, nullptr, nullptr, nullptr, nullptr);
    int n = 0;
    const kestrune_account_entry *list = held_list(app, &n);
    if (n <= 0) {
        app->list_scroll_max = 0.0f;
        draw_list_note(app, y, n < 0 ? kLoading : "No accounts.");
        return;
    }
    const theme_rgb t = theme_color(theme_slot::text);
    const char *const *labels = kUserRow;
    const float text_x = x + m.button_gap + UI_FRAME_LABEL_PAD;
    /* A role change is sent once the list is drawn: the rows after it
     * still count towards the scroll range. */
    int changed = -1, role = 0;
    list_band band;
    list_band_begin(app, &band, y);
    for (int i = 0; i < n; i++) {
        float top = 0;
        if (!scroll_view_item(&band.view, ph + m.button_gap, &top)) continue;
        const kestrune_account_entry &a = list[i];
        draw_panel(x, top, width, ph);
        for (int r = 0; r < 3; r++) {
            const bool current = a.role == kRoleOf[r];
            const ui_rect b = admin_row_button_rect(app, top, labels, 4, 1 + r);
            /* A choice of a segmented row: the current role filled. */
            if (!ui_button(app->fonts.font, b.x, b.y, b.w, b.h, kRoleLabels[r], &app->ui_mouse, current)) continue;
            app->ui_mouse.clicked = 0;
            if (!current && changed < 0) { /* already this role: nothing to send */
                changed = i;
                role = kRoleOf[r];
            }
            break;
        }
        const float room = row_text_room(app, top, labels, 4, a.role == ROLE_MODERATOR ? 0 : 1, text_x);
        if (a.role == ROLE_MODERATOR) {
            const ui_rect b = admin_row_button_rect(app, top, labels, 4, 0);
            if (ui_button_kind(app->fonts.font, b.x, b.y, b.w, b.h, labels[0], &app->ui_mouse, UI_BUTTON_SECONDARY)) {
                app->ui_mouse.clicked = 0;
                admin_scope_begin(app, a.user_id, a.name);
            }
        }
        char name[sizeof a.name];
        screen_copy_cut(name, sizeof name, a.name, strnlen(a.name, sizeof a.name));
        const char *word = a.role == ROLE_ADMIN ? "Admin" : a.role == ROLE_MODERATOR ? "Moderator" : "Member";
        char line[kUserLineSize];
        if (room > 80 * s + text_w(app, name))
            snprintf(line, sizeof line, "%s — %s", name, word);
        else
            snprintf(line, sizeof line, "%s", name);
        draw_text_fit(app->fonts.font, text_x, row_text_y(app, top, lh), room, t.r, t.g, t.b, line);
    }
    list_band_end(app, &band);
    if (changed >= 0) {
        change_role(app, list[changed], (uint8_t)role, list, n);
        admin_ask_list(app);
    }
}

void admin_scope_begin(app_ctx *app, const user_id &user, const char *name) {
    if (!app || !name) return;
    if (!admin_of(app)->admin_scope_open) {
        /* The wheel scrolls the dialog's column now; the list's place is
         * kept for when it closes. */
        admin_of(app)->admin_scope_list_scroll = app->list_scroll;
        app->list_scroll = 0.0f;
    }
    admin_of(app)->admin_scope_scroll = 0.0f;
    admin_of(app)->admin_scope_open = 1;
    admin_of(app)->admin_scope_account = user;
    screen_copy_cut(admin_of(app)->admin_scope_name, sizeof admin_of(app)->admin_scope_name, name,
                    strnlen(name, sizeof admin_of(app)->admin_scope_name));
    admin_of(app)->admin_scope_global = 1;
    memset(admin_of(app)->admin_scope_convs, 0, sizeof admin_of(app)->admin_scope_convs);
    admin_of(app)->admin_scope_count = 0;
}

int admin_scope_toggle(app_ctx *app, const conv_id &conv) {
    if (!app || admin_of(app)->admin_scope_global) return 0;
    if (admin_of(app)->admin_scope_count > ADMIN_SCOPE_MAX) admin_of(app)->admin_scope_count = ADMIN_SCOPE_MAX;
    const int at = scope_index(app, conv);
    if (at >= 0) {
        const uint64_t last = admin_of(app)->admin_scope_count - 1;
        if ((uint64_t)at != last)
            memcpy(admin_of(app)->admin_scope_convs[at], admin_of(app)->admin_scope_convs[last], 16);
        memset(admin_of(app)->admin_scope_convs[last], 0, 16);
        admin_of(app)->admin_scope_count = last;
        return 1;
    }
    if (admin_of(app)->admin_scope_count >= ADMIN_SCOPE_MAX) return 0;
    conv.to(admin_of(app)->admin_scope_convs[admin_of(app)->admin_scope_count]);
    admin_of(app)->admin_scope_count++;
    return 1;
}

void admin_back_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (!app || admin_of(app)->admin_scope_open) return;
    app->screen = SCREEN_ROSTER;
}

void admin_refresh_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (!app || admin_of(app)->admin_scope_open) return;
    admin_ask_list(app);
}

namespace {

/* Another tab's list starts at its top: the offset into the old one means
 * nothing there. */
void open_tab(app_ctx *app, int tab) {
    if (!app || admin_of(app)->admin_scope_open || admin_of(app)->admin_tab == tab) return;
    admin_of(app)->admin_tab = tab;
    app->list_scroll = 0.0f;
    app->list_scroll_max = 0.0f;
    admin_ask_list(app);
}

}  // namespace

void admin_pending_tab_cb(int id, void *user_data) {
    (void)id;
    open_tab(static_cast<app_ctx *>(user_data), ADMIN_TAB_PENDING);
}

void admin_users_tab_cb(int id, void *user_data) {
    (void)id;
    open_tab(static_cast<app_ctx *>(user_data), ADMIN_TAB_USERS);
}

void admin_frame(app_ctx *app) {
    if (!app) return;
    /* The dialog's dimmed surroundings take no click. */
    const ui_mouse_rec saved = app->ui_mouse;
    const bool dialog = admin_of(app)->admin_scope_open != 0;
    if (dialog) {
        app->ui_mouse.clicked = 0;
        app->ui_mouse.context_click = 0;
        app->ui_mouse.x = app->ui_mouse.y = -1; /* nor a hover */
    }
    if (app->gui && window_of(app) < 0) admin_build(app);
    if (app->gui && window_of(app) >= 0) {
        const bool users = admin_of(app)->admin_tab == ADMIN_TAB_USERS;
        screen_widget_style(app, admin_of(app)->admin_pending_tab, users ? UI_STYLE_SECONDARY : UI_STYLE_PRIMARY);
        screen_widget_style(app, admin_of(app)->admin_users_tab, users ? UI_STYLE_PRIMARY : UI_STYLE_SECONDARY);
        q_gui_draw(app->gui);
        const ui_frame_metrics m = metrics_of(app);
        ui_header_draw_rule(app->gui, window_of(app), &m);
    }
    const ui_frame_metrics fm = metrics_of(app);
    const float lh = screen_line_height(app), w = fm.display_w - 2 * fm.margin;
    float x0 = 0, h0 = 0, rule_y = 0, list_top = 0;
    (void)admin_header_metrics(app, &x0, &h0, nullptr, &rule_y, &list_top);
    if (app->client && perm_action_allowed(PERM_APPROVE_ACCOUNTS, 0, app->own_role)) draw_retention(app, x0, w, h0, lh);
    al_draw_line(x0, rule_y, x0 + w, rule_y, theme_al_color(theme_slot::rule), 1);
    if (app->status_text[0]) (void)ui_status_draw(&fm, x0, rule_y + fm.spacing, w, app->status_kind, app->status_text);
    if (!app->client) {
        app->list_scroll_max = 0.0f;
        draw_list_note(app, list_top, "Not connected.");
        if (dialog) app->ui_mouse = saved;
        return;
    }
    /* Under the dialog the list stands where it was left; the window's
     * scroll is the dialog's meanwhile. */
    const float dialog_scroll = app->list_scroll;
    if (dialog) app->list_scroll = admin_of(app)->admin_scope_list_scroll;
    if (admin_of(app)->admin_tab == ADMIN_TAB_USERS)
        admin_draw_users(app, x0, w, list_top, lh);
    else
        admin_draw_pending(app, x0, w, list_top, lh);
    if (dialog) {
        app->list_scroll = dialog_scroll;
        admin_of(app)->admin_scope_scroll = dialog_scroll;
        app->ui_mouse = saved;
        draw_scope_dialog(app);
    }
}

namespace {

void back_admin(app_ctx *app) {
    admin_state *a = admin_of(app);
    if (a && a->admin_scope_open) {
        scope_close(app);
        return;
    }
    if (app) app->screen = SCREEN_ROSTER;
}

/* --goto modscope, once the list came: the dialog of its first moderator,
 * as that row's button opens it; a list without one says so. */
void scope_first_moderator(app_ctx *app) {
    admin_state *a = admin_of(app);
    a->admin_scope_wanted = 0;
    if (app->screen != SCREEN_ADMIN) return; /* left before the list came */
    const int n = std::min(a->admin_list_count, ADMIN_LIST_MAX);
    for (int i = 0; i < n; i++)
        if (a->admin_list[i].role == ROLE_MODERATOR) {
            char name[sizeof a->admin_list[i].name + 1];
            screen_copy_cut(name, sizeof name, a->admin_list[i].name, strnlen(a->admin_list[i].name, sizeof name - 1));
            admin_scope_begin(app, a->admin_list[i].user_id, name);
            return;
        }
    status_notice(app, STATUS_ERROR, "No account is a moderator: a moderation scope needs one.");
}

void admin_init(app_ctx *app) {
    admin_state *a = admin_of(app);
    if (!a) return;
    a->admin_title_label = a->admin_back_button = a->admin_refresh_button = -1;
    a->admin_pending_tab = a->admin_users_tab = -1;
    a->admin_list_count = -1;
}

}  // namespace

/* The list's answer: the event of the screen's last ask only. An answer
 * that did not come (not sent) leaves "Loading…": Refresh asks again. */
int admin_take(app_ctx *app, kc_event *ev) {
    admin_state *a = admin_of(app);
    if (!a || !ev || !ev->request) return 0;
    if (ev->kind == KC_EVENT_ACCOUNTS && a->admin_role_request && ev->request == a->admin_role_request) {
        /* The role change's own answer: a refusal says why here. */
        a->admin_role_request = 0;
        if (const char *why = admin_role_refused_text(ev->result)) status_notice(app, STATUS_ERROR, why);
        kc_event_release(ev);
        return 1;
    }
    if (ev->kind == KC_EVENT_ACCOUNTS && a->admin_scope_request && ev->request == a->admin_scope_request) {
        a->admin_scope_request = 0;
        if (ev->result == 0)
            status_notice(app, STATUS_SUCCESS, "Moderation scope saved.");
        else if (ev->result == KC_RESULT_NOT_SENT)
            status_not_connected(app, 1);
        else
            status_notice(app, STATUS_ERROR, "The server did not take the moderation scope.");
        kc_event_release(ev);
        return 1;
    }
    if (ev->kind == KC_EVENT_ACCOUNTS && ev->request == a->admin_list_request) {
        a->admin_list_request = 0;
        if (ev->result != KC_RESULT_NOT_SENT) {
            const size_t n = std::min<size_t>(ev->count, ADMIN_LIST_MAX);
            if (n) memcpy(a->admin_list, ev->data, n * sizeof a->admin_list[0]);
            a->admin_list_count = (int)n;
            /* The server's word on this account's own role, as the list
             * has it: a role the user gave up stops offering what it
             * allowed. */
            for (size_t i = 0; i < n && app->signed_in && ev->subject[0] == 0; i++)
                if (app->own_user_id == a->admin_list[i].user_id) app->own_role = a->admin_list[i].role;
            if (a->admin_scope_wanted) scope_first_moderator(app);
        }
        kc_event_release(ev);
        return 1;
    }
    /* The default retention's answer: the event of the request this screen
     * made, naming no conversation. */
    if (ev->kind != KC_EVENT_VANISH_TIMER || ev->request != a->admin_retention_request) return 0;
    const kc_event_vanish *v = static_cast<const kc_event_vanish *>(ev->data);
    if (ev->result == 0 && v && ev->count >= 1 && !v->conv_present) {
        a->admin_retention_known = 1;
        a->admin_retention_days = v->value;
    }
    kc_event_release(ev);
    return 1;
}

static int admin_loading(app_ctx *app) {
    const admin_state *a = admin_of(app);
    if (!a) return 0;
    const bool retention = !a->admin_retention_known && a->admin_retention_request != ADMIN_REQUEST_REFUSED;
    return retention || a->admin_list_request != 0;
}

int admin_goto_known(const char *name) {
    return name && (strcmp(name, "admin-users") == 0 || strcmp(name, "modscope") == 0) ? 1 : 0;
}

int admin_goto(app_ctx *app, const char *name) {
    if (!app || !admin_goto_known(name)) return 0;
    admin_open(app);
    admin_of(app)->admin_tab = ADMIN_TAB_USERS;
    admin_ask_list(app);
    admin_of(app)->admin_scope_wanted = strcmp(name, "modscope") == 0;
    return 1;
}

admin_state *admin_of(app_ctx *app) {
    return static_cast<admin_state *>(app_screen_state(app, SCREEN_ADMIN, sizeof(admin_state)));
}

const admin_state *admin_of(const app_ctx *app) { return admin_of(const_cast<app_ctx *>(app)); }

const screen_module admin_module = {
    .screen = SCREEN_ADMIN,
    .goto_name = "admin",
    .window_name = "admin",
    .window_owner = SCREEN_ADMIN,
    .is_form = 0,
    .open = admin_open,
    .frame = admin_frame,
    .layout = admin_layout,
    .enter = nullptr,
    .back = back_admin,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = admin_take,
    .init = admin_init,
    .release = nullptr,
    .loading = admin_loading,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
