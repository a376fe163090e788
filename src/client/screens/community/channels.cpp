/*
 * Draws the channel directory and the form that creates a channel. channels_ask drops the held
 * list and notes its request number, channels_take stores the matching answer, and channels_frame
 * has channels_rows rebuild the rows from that list, the joined conversations and the joins noted
 * in the record. A row's button leads to chat_open or channels_join. The form keeps its name and
 * its public or private choice in a record of its own, and newchannel_submit copies the typed text
 * there before newchannel_create runs. Each window is built by the first frame that finds none, so
 * the layout functions must cope with a missing one.
 */
#include "channels.h"

#include <allegro5/allegro_primitives.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "conv_actions.h"
#include "draw_kit.h"
#include "form.h"
#include "instance_list.h"
#include "permissions.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "text_rules.h"
#include "theme.h"

namespace {

constexpr char kTitle[] = "Channels";
constexpr char kRefresh[] = "Refresh";
constexpr char kNewLong[] = "New channel";
constexpr char kNewShort[] = "New";
constexpr char kNewChannelTitle[] = "New channel";
/* perm_can_manage's action for creating a channel in an instance: admins
 * of the instance or of the server only. */
constexpr int kManageCreateChannel = 0;
/* The shown name of a row: a conversation name with its NUL. */
constexpr size_t kNameSize = 64;
constexpr size_t kCountSize = 32;

// A negative value means the window is not built: channels_frame then tries to build it and
// channels_layout places nothing.
int channels_window(const app_ctx *app) { return app->screen_window[SCREEN_CHANNELS]; }
int newchannel_window(const app_ctx *app) { return app->screen_window[SCREEN_NEWCHANNEL]; }

/* Whether the channel conv is one of the instance's (its list held raw,
 * as the instance directory stores it). */
bool instance_has_channel(const instance_descriptor *inst, const uint8_t conv[ID_LEN]) {
    // Keeps the loop within 0..INSTANCE_CHANNEL_MAX whatever count the descriptor holds; a
    // negative count reads as no channels.
    const int n = std::clamp(inst->channel_count, 0, INSTANCE_CHANNEL_MAX);
    for (int i = 0; i < n; i++)
        if (memcmp(conv, inst->channel_id[i], ID_LEN) == 0) return true;
    return false;
}

/* The directory's header from the record's ids: "< Back", the title, and
 * the actions from the right: "Refresh", then "New channel" (hidden from a
 * user without the right). */
ui_header channels_header(const app_ctx *app, const channels_state *c) {
    ui_header h{};
    h.window = channels_window(app);
    h.back = c->channels_back_button;
    h.title = c->channels_title_label;
    // Zero initialisation would leave 0 in the slots without a button; -1 is this file's mark for
    // a widget that does not exist.
    for (int &id : h.actions)
        id = -1;
    h.actions[0] = c->channels_refresh_button;
    h.actions[1] = c->channels_new_button;
    h.action_count = 2;
    return h;
}

void channels_build(app_ctx *app) {
    channels_state *c = channels_of(app);
    if (!c) return;
    const int win = screen_window_add(app, SCREEN_CHANNELS, "channels");
    if (win < 0) return;
    const ui_header_action actions[] = {
        {kRefresh, UI_BUTTON_SECONDARY, channels_refresh_cb},
        {kNewLong, UI_BUTTON_PRIMARY, channels_new_cb},
    };
    ui_header h;
    (void)ui_header_build(&h, app->gui, win, channels_back_cb, actions, 2, app);
    // The ids must be in the record before channels_layout runs below, since it reads them from
    // there. The action slots follow the order of the array above: 0 is "Refresh", 1 is "New
    // channel".
    c->channels_back_button = h.back;
    c->channels_title_label = h.title;
    c->channels_refresh_button = h.actions[0];
    c->channels_new_button = h.actions[1];
    channels_layout(app);
}

/* The name a row shows: a joined channel's own display name, else the
 * directory's name, else "Channel" and the first two id bytes. */
void row_name(app_ctx *app, const channel_dir_row *row, char out[kNameSize]) {
    // Emptied first, so that the out[0] test below reads a set byte even if the call writes
    // nothing.
    out[0] = 0;
    if (row->state == CHANNEL_DIR_JOINED && app->client &&
        kestrune_client_conv_display_name(app->client, row->id.b, out, kNameSize) == 0 && out[0]) {
        /* The store's name may have been cut by its source: end it on a
         * character. */
        out[q_utf8_cut(out, strnlen(out, kNameSize - 1), kNameSize - 1)] = 0;
        return;
    }
    if (row->name[0]) {
        screen_copy_cut(out, kNameSize, row->name, strnlen(row->name, sizeof row->name));
        return;
    }
    // Id bytes 0x0a and 0xff give "Channel 0aff"; the zero padding keeps both bytes at two digits.
    snprintf(out, kNameSize, "Channel %02x%02x", row->id.b[0], row->id.b[1]);
}

/* A row's panel: one button gap of padding around the name and count
 * lines and the frame's button, across the column. */
struct row_geometry {
    ui_frame_metrics m;
    float x, w, panel_h, item_h, pad;
};

row_geometry geometry_of(const app_ctx *app) {
    row_geometry g;
    g.m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    g.x = g.m.margin;
    g.w = g.m.display_w - 2 * g.m.margin;
    g.pad = g.m.button_gap;
    // The taller of the two text lines and the button sets the height. With a line of 20, a button
    // of 36 and a gap of 8, the panel is 40 + 16 = 56 and the item 64, its last 8 being the space
    // before the next panel. Drawing, scroll range and channels_row_button_rect all rely on this
    // one item height.
    g.panel_h = std::max(2 * g.m.line_h, g.m.button_h) + 2 * g.pad;
    g.item_h = g.panel_h + g.pad;
    return g;
}

/* The button's rectangle of the row whose panel starts at top. */
ui_rect button_rect(const row_geometry &g, float top, const char *label) {
    const float bw = ui_button_width(&g.m, label);
    // Right-aligned inside the panel's padding and centred in its height, so a wider label moves
    // only the left edge.
    return ui_rect{g.x + g.w - g.pad - bw, top + (g.panel_h - g.m.button_h) / 2, bw, g.m.button_h};
}

/* One row's panel at top; true when its button acted (the frame then
 * ends, since the screen may have changed). */
bool draw_row(app_ctx *app, const channel_dir_row *row, float top) {
    const row_geometry g = geometry_of(app);
    draw_panel(g.x, top, g.w, g.panel_h);
    char name[kNameSize];
    row_name(app, row, name);
    const theme_rgb t = theme_color(theme_slot::text), m = theme_color(theme_slot::text_muted);
    const char *label = row->state == CHANNEL_DIR_JOINED      ? "Open"
                        : row->state == CHANNEL_DIR_REQUESTED ? "Requested"
                                                              : "Join";
    // Computed for "Requested" too, although no button is drawn there: its left edge limits the
    // name's width in each of the three states.
    const ui_rect b = button_rect(g, top, label);
    const float text_x = g.x + g.pad + UI_FRAME_LABEL_PAD, text_y = top + (g.panel_h - 2 * g.m.line_h) / 2;
    draw_text_fit(app->fonts.font, text_x, text_y, b.x - g.pad - text_x, t.r, t.g, t.b, name);
    char count[kCountSize];
    channels_count_text(row->member_count, count, sizeof count);
    draw_text_align(app->fonts.font, text_x, text_y + g.m.line_h, m.r, m.g, m.b, DRAW_ALIGN_LEFT, count);

    if (row->state == CHANNEL_DIR_JOINED) {
        if (!ui_button_kind(app->fonts.font, b.x, b.y, b.w, b.h, label, &app->ui_mouse, UI_BUTTON_PRIMARY))
            return false;
        // The click is used up before the action, so that nothing later in the frame can take it a
        // second time.
        app->ui_mouse.clicked = 0;
        (void)chat_open(app, row->id.b, name);
        return true;
    }
    if (row->state == CHANNEL_DIR_REQUESTED) {
        // Plain muted text instead of a button, so a second request cannot be sent from this row.
        // It ends where a button's right edge would be.
        const float text_w = (float)q_gui_text_width(app->fonts.font, label);
        draw_text_align(app->fonts.font, b.x + b.w - text_w, b.y + (b.h - g.m.line_h) / 2, m.r, m.g, m.b,
                        DRAW_ALIGN_LEFT, label);
        return false;
    }
    if (!ui_button_kind(app->fonts.font, b.x, b.y, b.w, b.h, label, &app->ui_mouse, UI_BUTTON_SECONDARY)) return false;
    app->ui_mouse.clicked = 0;
    (void)channels_join(app, row->id);
    // True whatever channels_join returned: the click is spent either way, and the rows were
    // computed before the request.
    return true;
}

/* The rows from top down to the display's bottom; a click outside that
 * band belongs to the header, never to a row scrolled beneath it. */
void draw_rows(app_ctx *app, const channel_dir_row *rows, size_t count, float top) {
    const float bottom = (float)app->display_h, item_h = geometry_of(app).item_h;
    const int saved_click = app->ui_mouse.clicked;
    const bool withheld = (float)app->ui_mouse.y < top || (float)app->ui_mouse.y > bottom;
    if (withheld) app->ui_mouse.clicked = 0;
    scroll_view view;
    scroll_view_begin(&view, top, bottom, app->list_scroll);
    for (size_t i = 0; i < count; i++) {
        float y = 0;
        if (!scroll_view_item(&view, item_h, &y)) continue;
        // The rows array still shows the state before the action, so the remaining rows wait for
        // the next frame, which builds them anew.
        if (draw_row(app, &rows[i], y)) break;
    }
    (void)scroll_view_end(&view);
    /* From the count, not from what was placed: an action ends the list
     * early. */
    app->list_scroll_max = std::max(0.0f, (float)count * item_h - (bottom - top));
    // Only a withheld click is put back for others. One that a row has taken must stay cleared.
    if (withheld) app->ui_mouse.clicked = saved_click;
}

}  // namespace

ui_rect channels_row_button_rect(const app_ctx *app, size_t i, const char *label) {
    if (!app) return ui_rect{0, 0, 0, 0};
    const row_geometry g = geometry_of(app);
    const channels_state *c = channels_of(app);
    // Repeats the position draw_rows gives a row, from the list top the last channels_frame
    // stored. With a top of 100, items of 64 and a scroll of 30, row 2 starts at 100 + 128 - 30 =
    // 198. The label must be the one the row shows, since the button's width and left edge follow
    // from it.
    const float top = (c ? c->channels_list_top : 0) + (float)i * g.item_h - std::max(0.0f, app->list_scroll);
    return button_rect(g, top, label);
}

int channels_may_create(const app_ctx *app) {
    if (!app) return 0;
    const instance_descriptor *inst = current_instance(app);
    if (inst) return perm_can_manage(kManageCreateChannel, inst->role, app->own_role);
    // Without a current instance there is no instance role to pass, so a fixed member role is
    // given and own_role is the only input that varies.
    return perm_action_allowed(PERM_CREATE_CHANNEL, ROLE_MEMBER, app->own_role);
}

void channels_title(const app_ctx *app, char out[CHANNELS_TITLE_SIZE]) {
    if (!out) return;
    // A NULL app is treated like having no instance and gets the plain title.
    const instance_descriptor *inst = app ? current_instance(app) : nullptr;
    if (!inst) {
        snprintf(out, CHANNELS_TITLE_SIZE, "%s", kTitle);
        return;
    }
    /* the instance's name is the server's: cleaned as every descriptor
     * text is before it is shown */
    char name[sizeof inst->name];
    descriptor_text_display(inst->name, name, sizeof name);
    snprintf(out, CHANNELS_TITLE_SIZE, "%s — %s", kTitle, name);
    /* snprintf cuts at a byte: a long name must not end in half a
     * character. */
    out[q_utf8_cut(out, strlen(out), CHANNELS_TITLE_SIZE - 1)] = 0;
}

size_t channels_rows(app_ctx *app, channel_dir_row *rows, size_t capacity) {
    const channels_state *c = app ? channels_of(app) : nullptr;
    if (!c || !rows || !app->client || !c->channels_list_held) return 0;
    capacity = std::min(capacity, (size_t)CHANNELS_ROWS_MAX);

    /* A channel the user left keeps its history here, hidden: not joined,
     * so that it can be joined again. */
    conv_id joined[CHANNELS_ROWS_MAX];
    // Limited again to the array's size, so channel_dir_rows stays inside joined even if the call
    // reports more ids than it was given room for.
    const size_t joined_count = std::min<size_t>(
        kestrune_client_convs(app->client, KC_CONVS_JOINED, joined, CHANNELS_ROWS_MAX), CHANNELS_ROWS_MAX);

    const kestrune_channel_entry *entries = c->channels_list;
    const size_t entry_count = std::min<size_t>(c->channels_list_count, CHANNELS_ROWS_MAX);
    const instance_descriptor *inst = current_instance(app);
    channel_dir_in in[CHANNELS_ROWS_MAX];
    size_t in_count = 0;
    for (size_t i = 0; i < entry_count; i++) {
        // Inside an instance only its own channels are listed. in_count advances for kept entries
        // alone, so in has no gaps: 5 entries of which 2 belong to the instance leave in[0] and
        // in[1] filled. Without an instance the whole list passes.
        if (inst && !instance_has_channel(inst, entries[i].conv.b)) continue;
        channel_dir_in *d = &in[in_count++];
        d->id = entries[i].conv;
        d->member_count = entries[i].member_count;
        /* The server's name may fill its field: kept whole characters. */
        screen_copy_cut(d->name, sizeof d->name, entries[i].title, strnlen(entries[i].title, sizeof entries[i].title));
    }
    // The lower bound matters for the cast below: a negative count turned into size_t would become
    // a huge length.
    const int requested = std::clamp(channels_of(app)->channels_requested_count, 0, APP_CHANNELS_REQUESTED_MAX);
    return channel_dir_rows(in, in_count, joined, joined_count, channels_of(app)->channels_requested, (size_t)requested,
                            rows, capacity);
}

void channels_count_text(uint32_t count, char *out, size_t size) {
    if (!out || size == 0) return;
    // 1 gives "1 member"; 0 and 2 give "0 members" and "2 members".
    snprintf(out, size, "%u member%s", (unsigned)count, count == 1 ? "" : "s");
}

void channels_ask(app_ctx *app) {
    channels_state *c = app && app->client ? channels_of(app) : nullptr;
    if (!c) return;
    // The old list is dropped before the request goes out, so channels_frame shows the loading
    // text and not outdated rows while the answer is awaited.
    c->channels_list_held = 0;
    c->channels_list_count = 0;
    // The number is read directly after the request that produced it, since a later request would
    // replace it. A refused call stores 0, which channels_loading reads as nothing awaited.
    c->channels_request =
        kestrune_client_request_channel_list(app->client) == 0 ? kestrune_client_last_request(app->client) : 0;
}

int channels_take(app_ctx *app, kc_event *ev) {
    channels_state *c = app && ev ? channels_of(app) : nullptr;
    if (!c || ev->kind != KC_EVENT_CHANNEL_LIST) return 0;
    // A numbered answer is taken only if it belongs to the latest ask: after asks 7 and 8 the
    // record holds 8, so answer 7 is declined. An event numbered 0 is tied to no ask and is
    // accepted. Returning 0 leaves the event unreleased for the caller.
    if (ev->request != 0 && ev->request != c->channels_request) return 0;
    const kestrune_channel_entry *list = static_cast<const kestrune_channel_entry *>(ev->data);
    // A failed answer changes neither the rows nor the held flag, but it still ends the wait and
    // is consumed below.
    if (ev->result == 0) {
        // Missing data counts as an empty list, and a longer list is cut to what the record can
        // hold. An empty list still sets the held flag, which is how the frame tells "no channels"
        // from "still loading".
        const size_t n = list ? std::min<size_t>(ev->count, CHANNELS_ROWS_MAX) : 0;
        if (n) memcpy(c->channels_list, list, n * sizeof *list);
        c->channels_list_count = n;
        c->channels_list_held = 1;
    }
    /* Answered: the directory waits for nothing more. */
    c->channels_request = 0;
    // Released only after the copy above, because list points into the event's data. The caller
    // must not use the event once 1 is returned.
    kc_event_release(ev);
    return 1;
}

int channels_join(app_ctx *app, const conv_id &conv) {
    if (!app || !app->client) return -1;
    if (kestrune_client_join_channel(app->client, conv.b) != 0) {
        /* Nothing was asked: the row keeps "Join". */
        status_not_connected(app, 0);
        return -1;
    }
    // The bounds keep the search and the append below inside the array whatever count the record
    // holds.
    const int held = std::clamp(channels_of(app)->channels_requested_count, 0, APP_CHANNELS_REQUESTED_MAX);
    conv_id *requested = channels_of(app)->channels_requested;
    bool asked = false;
    for (int i = 0; i < held; i++)
        asked = asked || conv == requested[i];
    // An id already noted is not stored twice. When the array is full the join has still been
    // sent, only the row is not marked "Requested". With 3 held, the new id goes to index 3 and
    // the count becomes 4.
    if (held < APP_CHANNELS_REQUESTED_MAX && !asked) {
        requested[held] = conv;
        channels_of(app)->channels_requested_count = held + 1;
    }
    return 0;
}

// Run by every channels_frame, so the label, the button's visibility and the title follow a change
// of size, role or instance without a rebuild. Returns the header's height, also when there is no
// window to place.
float channels_layout(app_ctx *app) {
    channels_state *c = channels_of(app);
    if (!c) return 0.0f;
    const float W = (float)app->display_w, H = (float)app->display_h;
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, W, H);
    if (!app->gui || channels_window(app) < 0) return m.header_h;
    const bool may = channels_may_create(app) != 0;
    /* "New" when the long label leaves the title no room. */
    const float buttons = ui_button_width(&m, UI_BACK_LABEL) + ui_button_width(&m, kRefresh) +
                          ui_button_width(&m, kNewLong) + 3 * m.spacing;
    // The sum already includes the long label; the title is to keep at least the width of a "New"
    // button beyond it. With 400 between the margins, buttons of 340 and a "New" of 70, 410
    // exceeds 400 and the short label is used. A user without the right keeps the long label,
    // which stays hidden.
    const char *new_label = may && W - 2 * m.margin < buttons + ui_button_width(&m, kNewShort) ? kNewShort : kNewLong;
    Q_GUI_CTX *gui = app->gui;
    q_gui_window_set_rect(gui, channels_window(app), 0, 0, W, H);
    q_gui_button_set_label(gui, c->channels_new_button, new_label);
    if (Q_GUI_WIDGET *w = q_gui_get_widget(gui, c->channels_new_button)) {
        /* A button the user may not use is neither drawn nor clickable. */
        w->visible = may ? 1 : 0;
        w->enabled = may ? 1 : 0;
    }
    char title[CHANNELS_TITLE_SIZE];
    channels_title(app, title);
    const ui_header h = channels_header(app, c);
    (void)ui_header_place(&h, gui, &m, title);
    return m.header_h;
}

// The module table's layout entry returns nothing, so this wrapper drops the height.
void channels_relayout(app_ctx *app) { (void)channels_layout(app); }

void channels_frame(app_ctx *app) {
    if (!app) return;
    if (app->gui && channels_window(app) < 0) channels_build(app);
    (void)channels_layout(app);
    const ui_frame_metrics fm = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    if (app->gui && channels_window(app) >= 0) {
        q_gui_draw(app->gui);
        ui_header_draw_rule(app->gui, channels_window(app), &fm);
    }
    ui_column col;
    // Each text drawn through the column moves col.y down, so the status, the notice and the list
    // stack in the order of the calls below.
    ui_column_begin(&col, &fm, fm.header_h + fm.margin);
    /* Wrapped, never cut: the list starts below its last line. */
    if (app->status_text[0]) (void)ui_column_draw_status(&col, app->status_kind, app->status_text);
    /* Where "New channel" would stand for an administrator, the reason it
     * does not for everyone else. */
    if (app->client && !channels_may_create(app))
        (void)ui_column_draw_text(&col, theme_slot::text_muted, CHANNELS_ADMINS_ONLY_TEXT);
    // Stored each frame because the wrapped lines above change the list's start;
    // channels_row_button_rect reads it from here.
    if (channels_state *c = channels_of(app)) c->channels_list_top = col.y;
    if (!app->client || !channels_of(app) || !channels_of(app)->channels_list_held) {
        (void)ui_column_draw_text(&col, theme_slot::text_muted, CHANNELS_LOADING_TEXT);
        // With no rows on show the range is reset, or the previous list's range would remain in
        // force.
        app->list_scroll_max = 0.0f;
        return;
    }
    channel_dir_row rows[CHANNELS_ROWS_MAX];
    // Rebuilt every frame from the client's joined conversations, so a row turns from "Requested"
    // to "Open" once the client counts the channel as joined, without a new list from the server.
    const size_t count = channels_rows(app, rows, CHANNELS_ROWS_MAX);
    if (count == 0) {
        (void)ui_column_draw_text(&col, theme_slot::text_muted, CHANNELS_EMPTY_TEXT);
        app->list_scroll_max = 0.0f;
        return;
    }
    draw_rows(app, rows, count, col.y);
}

void channels_back_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (app) app->screen = SCREEN_ROSTER;
}

void channels_refresh_cb(int id, void *user_data) {
    (void)id;
    // A NULL user_data is harmless here, since channels_ask tests for it.
    channels_ask(static_cast<app_ctx *>(user_data));
}

void channels_new_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    /* The button is hidden from a user without the right; a click that
     * still reaches here does nothing. */
    if (app && channels_may_create(app)) newchannel_open(app);
}

void newchannel_build(app_ctx *app) {
    newchannel_state *n = newchannel_of(app);
    if (!n || !app->gui) return;
    /* A display too short for the form scrolls it. */
    const int win = form_window_new(app, "newchannel");
    if (win < 0) return;
    Q_GUI_CTX *gui = app->gui;
    ui_header h;
    (void)ui_header_build(&h, gui, win, newchannel_cancel_cb, nullptr, 0, app);
    n->newchannel_cancel_button = h.back;
    n->newchannel_title_label = h.title;
    n->newchannel_name_label = ui_frame_add_text(gui, win, "Name", UI_STYLE_MUTED);
    // The position and size are provisional; newchannel_layout places the field at the end of this
    // function. The widget is given NEWCHANNEL_NAME_MAX as its text limit.
    n->newchannel_name_area = q_gui_add_textarea(gui, win, 0, 0, 10, 10, 0, NEWCHANNEL_NAME_MAX, nullptr, app);
    screen_widget_style(app, n->newchannel_name_area, UI_STYLE_INPUT);
    n->newchannel_visibility_label = ui_frame_add_text(gui, win, "Visibility", UI_STYLE_MUTED);
    n->newchannel_public_button =
        ui_frame_add_button(gui, win, "Public", UI_BUTTON_SECONDARY, newchannel_public_cb, app);
    // Drawn as the chosen one to begin with; newchannel_frame restyles both choices from the
    // record before each draw.
    n->newchannel_private_button =
        ui_frame_add_button(gui, win, "Private", UI_BUTTON_PRIMARY, newchannel_private_cb, app);
    n->newchannel_hint_label = ui_frame_add_text(gui, win, "", UI_STYLE_MUTED);
    n->newchannel_create_button =
        ui_frame_add_button(gui, win, "Create channel", UI_BUTTON_PRIMARY, newchannel_create_cb, app);
    n->newchannel_status_label = ui_frame_add_text(gui, win, "", UI_STYLE_MUTED);
    newchannel_layout(app);
}

// The column hands out places from top to bottom, so the order of the calls below is the order on
// the display. A hint or status text that wraps onto more lines moves only what is placed after
// it.
void newchannel_layout(app_ctx *app) {
    const newchannel_state *n = newchannel_of(app);
    if (!n || !app->gui || newchannel_window(app) < 0) return;
    Q_GUI_CTX *gui = app->gui;
    const float W = (float)app->display_w, H = (float)app->display_h;
    window_fill_display(gui, newchannel_window(app), W, H, 0, 0);
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, W, H);
    ui_header h{};
    h.window = newchannel_window(app);
    h.back = n->newchannel_cancel_button;
    h.title = n->newchannel_title_label;
    for (int &id : h.actions)
        id = -1;
    ui_column c;
    ui_column_begin(&c, &m, ui_header_place(&h, gui, &m, kNewChannelTitle));
    ui_column_place_field(&c, gui, n->newchannel_name_label, n->newchannel_name_area, 0);
    (void)ui_column_place_text(&c, gui, n->newchannel_visibility_label, "Visibility");
    const int choices[] = {n->newchannel_public_button, n->newchannel_private_button};
    ui_column_place_buttons(&c, gui, choices, 2, 0);
    // Only the value 1 means public; any other is shown as private, and newchannel_frame uses the
    // same test for the button styles.
    const bool pub = n->newchannel_public == 1;
    (void)ui_column_place_text(&c, gui, n->newchannel_hint_label,
                               pub ? NEWCHANNEL_HINT_PUBLIC : NEWCHANNEL_HINT_PRIVATE);
    ui_column_place_buttons(&c, gui, &n->newchannel_create_button, 1, 0);
    (void)ui_column_place_status(&c, gui, n->newchannel_status_label, app->status_kind, app->status_text);
}

void newchannel_frame(app_ctx *app) {
    newchannel_state *n = newchannel_of(app);
    if (!n || !app->gui) return;
    if (newchannel_window(app) < 0) newchannel_build(app);
    const int win = newchannel_window(app);
    if (win < 0) return;
    // A one-time copy from the record into the text field, made after the build because the field
    // must exist. If the flag were not cleared, every frame would overwrite what the user is
    // typing. newchannel_submit copies the other way.
    if (n->newchannel_prefill) {
        q_gui_textarea_set_text(app->gui, n->newchannel_name_area, text_line_str(&n->newchannel_name_line));
        q_gui_set_focus(app->gui, n->newchannel_name_area);
        n->newchannel_prefill = 0;
    }
    const bool pub = n->newchannel_public == 1;
    // The chosen visibility gets the primary style and the other the secondary one, so exactly one
    // of the two stands out.
    ui_frame_style_button(app->gui, n->newchannel_public_button, pub ? UI_BUTTON_PRIMARY : UI_BUTTON_SECONDARY);
    ui_frame_style_button(app->gui, n->newchannel_private_button, pub ? UI_BUTTON_SECONDARY : UI_BUTTON_PRIMARY);
    /* The hint and the status line change between frames: placed again
     * with them. */
    newchannel_layout(app);
    q_gui_draw(app->gui);
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    ui_header_draw_rule(app->gui, win, &m);
}

void newchannel_cancel_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (app) app->screen = SCREEN_CHANNELS;
}

void newchannel_public_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    // Only the record changes here; the next newchannel_frame shows the choice in the button
    // styles and the hint.
    if (app) newchannel_of(app)->newchannel_public = 1;
}

void newchannel_private_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (app) newchannel_of(app)->newchannel_public = 0;
}

void newchannel_create_cb(int id, void *user_data) {
    (void)id;
    newchannel_submit(static_cast<app_ctx *>(user_data));
}

void newchannel_submit(app_ctx *app) {
    // The text field's id is usable only once the window is built, so a submit before that does
    // nothing.
    if (!app || !app->gui || newchannel_window(app) < 0) return;
    // newchannel_create receives nothing but the app, so the typed name has to be in the record
    // before the call.
    text_line_set(&newchannel_of(app)->newchannel_name_line,
                  q_gui_textarea_get_text(app->gui, newchannel_of(app)->newchannel_name_area));
    newchannel_create(app);
}

namespace {

void back_channels(app_ctx *app) { app->screen = SCREEN_CHANNELS; }

void channels_init(app_ctx *app) {
    channels_state *c = channels_of(app);
    if (!c) return;
    // No widget exists yet; channels_build replaces these with the real ids.
    c->channels_title_label = c->channels_back_button = c->channels_refresh_button = c->channels_new_button = -1;
}

void newchannel_init(app_ctx *app) {
    newchannel_state *n = newchannel_of(app);
    if (!n) return;
    n->newchannel_title_label = n->newchannel_cancel_button = n->newchannel_name_label = -1;
    n->newchannel_name_area = n->newchannel_visibility_label = n->newchannel_public_button = -1;
    n->newchannel_private_button = n->newchannel_hint_label = n->newchannel_create_button = -1;
    n->newchannel_status_label = -1;
}

}  // namespace

// The record is kept per screen by app_screen_state, which is told its size here. The result can
// be NULL, so a caller that may run without a record has to test it.
channels_state *channels_of(app_ctx *app) {
    return static_cast<channels_state *>(app_screen_state(app, SCREEN_CHANNELS, sizeof(channels_state)));
}

// The cast lets both overloads share one lookup; the caller still gets a pointer to const.
const channels_state *channels_of(const app_ctx *app) { return channels_of(const_cast<app_ctx *>(app)); }

newchannel_state *newchannel_of(app_ctx *app) {
    return static_cast<newchannel_state *>(app_screen_state(app, SCREEN_NEWCHANNEL, sizeof(newchannel_state)));
}

const newchannel_state *newchannel_of(const app_ctx *app) { return newchannel_of(const_cast<app_ctx *>(app)); }

namespace {

/* The directory waits for the list it asked for. */
int channels_loading(app_ctx *app) { return channels_of(app)->channels_request != 0; }

}  // namespace

// take and loading meet in one field: channels_take clears channels_request, and from then on
// channels_loading answers 0.
const screen_module channels_module = {
    .screen = SCREEN_CHANNELS,
    .goto_name = "channels",
    .window_name = "channels",
    .window_owner = SCREEN_CHANNELS,
    .is_form = 0,
    .open = channels_open,
    .frame = channels_frame,
    .layout = channels_relayout,
    .enter = nullptr,
    .back = screen_back_home,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = channels_take,
    .init = channels_init,
    .release = nullptr,
    .loading = channels_loading,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};

// The enter entry and the "Create channel" button both end in newchannel_submit, and back leads to
// the same screen as the header's cancel button, so a change to one path has to keep the other in
// step.
const screen_module newchannel_module = {
    .screen = SCREEN_NEWCHANNEL,
    .goto_name = "newchannel",
    .window_name = "newchannel",
    .window_owner = SCREEN_NEWCHANNEL,
    .is_form = 1,
    .open = newchannel_open,
    .frame = newchannel_frame,
    .layout = newchannel_layout,
    .enter = newchannel_submit,
    .back = back_channels,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = newchannel_init,
    .release = nullptr,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
