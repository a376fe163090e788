/*
 * Collects a group's name and members in a toolkit form and draws the member list by hand below
 * it. Typed text is copied from the widgets into the record's text lines before newgroup_add or
 * newgroup_create runs, and the user line is copied back after an add. Members and their names sit
 * in parallel arrays under one count, so a removal shifts both. In a frame the layout must run
 * before the list is drawn, because it records where the form ends and the list's position follows
 * from that.
 */
#include "newgroup.h"

#include <allegro5/allegro_primitives.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "conv_actions.h"
#include "draw_kit.h"
#include "form.h"
#include "q_gui_text.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "theme.h"

namespace {

constexpr char kTitle[] = "New group";
constexpr char kEmpty[] = "No members yet — add someone above.";
// Room for "Members (" (9 bytes), a 64-bit count of up to 20 digits, ")" and the NUL: 31 bytes at
// most.
constexpr size_t kCountSize = 48;

int window_of(const app_ctx *app) { return app->screen_window[SCREEN_NEWGROUP]; }

// Decides both the look of "Create group" and whether a press goes through. A lookup still under
// way blocks it, as the group would be made without the member being added.
bool can_create(const app_ctx *app) {
    return newgroup_of(app)->newgroup_member_count > 0 && !newgroup_of(app)->newgroup_lookup_request;
}

void newgroup_build(app_ctx *app) {
    newgroup_state *ng = newgroup_of(app);
    if (!ng) return;
    /* A display too short for the form scrolls it. */
    const int win = form_window_new(app, "newgroup");
    if (win < 0) return;
    Q_GUI_CTX *gui = app->gui;
    ui_header h;
    (void)ui_header_build(&h, gui, win, newgroup_back_cb, nullptr, 0, app);
    ng->newgroup_back_button = h.back;
    ng->newgroup_title_label = h.title;
    ng->newgroup_name_label = ui_frame_add_text(gui, win, "Group name", UI_STYLE_MUTED);
    /* As long as a conversation's title can be: a longer name would be cut
     * again, unseen, when the group is made. */
    ng->newgroup_name_area = q_gui_add_textarea(gui, win, 0, 0, 10, 10, 0, CONV_NAME_MAX, nullptr, app);
    screen_widget_style(app, ng->newgroup_name_area, UI_STYLE_INPUT);
    ng->newgroup_members_label = ui_frame_add_text(gui, win, "Add members", UI_STYLE_MUTED);
    ng->newgroup_user_area = q_gui_add_textarea(gui, win, 0, 0, 10, 10, 0, NEWGROUP_FIELD_MAX, nullptr, app);
    screen_widget_style(app, ng->newgroup_user_area, UI_STYLE_INPUT);
    ng->newgroup_add_button = ui_frame_add_button(gui, win, "Add", UI_BUTTON_PRIMARY, newgroup_add_cb, app);
    ng->newgroup_create_button =
        ui_frame_add_button(gui, win, "Create group", UI_BUTTON_SECONDARY, newgroup_create_cb, app);
    newgroup_layout(app);
}

/* The member list between top and bottom; a click outside the list's band
 * belongs to nothing in it. */
void draw_members(app_ctx *app, newgroup_state *ng, float top, float bottom) {
    // With a width of 800 and a scale of 1 the button is 90 wide and starts at 694. The name
    // starts at 24 and may take 694 - 16 - 16 = 662, so it ends 8 before the button.
    const float s = app->ui_scale, lh = screen_line_height(app), v = 16 * s, W = (float)app->display_w;
    const float bw = 90 * s, bx = W - 16 * s - bw;
    const int saved_click = app->ui_mouse.clicked;
    // A row can be partly scrolled out of the band, and its button would then react to a click
    // meant for the form above. The click is hidden while the rows are drawn and put back
    // afterwards.
    const bool withheld = (float)app->ui_mouse.y < top || (float)app->ui_mouse.y > bottom;
    if (withheld) app->ui_mouse.clicked = 0;
    scroll_view view;
    scroll_view_begin(&view, top, bottom, app->list_scroll);
    const theme_rgb t = theme_color(theme_slot::text);
    for (int i = 0; i < ng->newgroup_member_count; i++) {
        float y = 0;
        // A row the view does not show is skipped, yet the loop goes on so that the view counts
        // its height.
        if (!scroll_view_item(&view, lh + 20, &y)) continue;
        draw_text_fit(app->fonts.font, v + 8, y + 4, bx - v - 16, t.r, t.g, t.b, ng->newgroup_member_names[i]);
        /* Taking a user off the list before the group exists loses nothing
         * that "Add" cannot bring back: no danger button. */
        if (ui_button_kind(app->fonts.font, bx, y, bw, lh + 16, "Remove", &app->ui_mouse, UI_BUTTON_SECONDARY)) {
            // The click is used up, so nothing drawn later in this frame acts on it. The loop must
            // then stop: the next member has moved to index i and the count has shrunk.
            app->ui_mouse.clicked = 0;
            newgroup_remove(app, i);
            break;
        }
    }
    (void)scroll_view_end(&view);
    /* Measured from the count, not from what was placed: a removal ends the
     * list early. */
    const float total = (float)ng->newgroup_member_count * (lh + 20);
    // Ten members at a line height of 20 take 10 * 40 = 400; in a band of 300 the list can scroll
    // by 100. A list that fits gives 0.
    app->list_scroll_max = std::max(0.0f, total - (bottom - top));
    // Restored only when it was hidden here; otherwise a click used by "Remove" would come back to
    // life.
    if (withheld) app->ui_mouse.clicked = saved_click;
}

void newgroup_init(app_ctx *app) {
    newgroup_state *ng = newgroup_of(app);
    if (!ng) return;
    // Marks the widgets as not built; a zeroed record would hold 0, which does not mean "none"
    // here.
    ng->newgroup_title_label = ng->newgroup_back_button = ng->newgroup_name_label = ng->newgroup_name_area = -1;
    ng->newgroup_members_label = ng->newgroup_user_area = ng->newgroup_add_button = ng->newgroup_create_button = -1;
}

/* The looked-up records name the users' devices and keys: wiped as a
 * removal wipes them. */
void newgroup_release(app_ctx *app) {
    newgroup_state *ng = newgroup_of(app);
    if (ng) secure_wipe(ng->newgroup_members, sizeof ng->newgroup_members);
}

}  // namespace

newgroup_state *newgroup_of(app_ctx *app) {
    return static_cast<newgroup_state *>(app_screen_state(app, SCREEN_NEWGROUP, sizeof(newgroup_state)));
}

const newgroup_state *newgroup_of(const app_ctx *app) { return newgroup_of(const_cast<app_ctx *>(app)); }

void newgroup_remove(app_ctx *app, int index) {
    // Besides the index, the count itself is checked against the arrays' limit, because the shift
    // below reads up to the last counted entry.
    if (!app || index < 0 || index >= newgroup_of(app)->newgroup_member_count ||
        newgroup_of(app)->newgroup_member_count > APP_NEWGROUP_MAX)
        return;
    // Closes the gap and keeps the order: removing index 1 of 4 moves entries 2 and 3 to 1 and 2,
    // clears slot 3 and leaves a count of 3. Both arrays move together, so a name stays with its
    // record.
    const int last = newgroup_of(app)->newgroup_member_count - 1;
    for (int i = index; i < last; i++) {
        newgroup_of(app)->newgroup_members[i] = newgroup_of(app)->newgroup_members[i + 1];
        memcpy(newgroup_of(app)->newgroup_member_names[i], newgroup_of(app)->newgroup_member_names[i + 1],
               sizeof newgroup_of(app)->newgroup_member_names[i]);
    }
    // After the shift this slot still holds a second copy of the last member, or the removed
    // member itself when that was the last one.
    secure_wipe(&newgroup_of(app)->newgroup_members[last], sizeof newgroup_of(app)->newgroup_members[last]);
    memset(newgroup_of(app)->newgroup_member_names[last], 0, sizeof newgroup_of(app)->newgroup_member_names[last]);
    newgroup_of(app)->newgroup_member_count = last;
}

void newgroup_add_member(app_ctx *app) {
    if (!app) return;
    // Without a window the user line already in the record is used as it stands, so an add works
    // without the toolkit.
    const bool built = app->gui && window_of(app) >= 0;
    if (built)
        text_line_set(&newgroup_of(app)->newgroup_user_line,
                      q_gui_textarea_get_text(app->gui, newgroup_of(app)->newgroup_user_area));
    newgroup_add(app);
    // Shows whatever newgroup_add left in the line, so the field and the record agree again.
    if (built)
        q_gui_textarea_set_text(app->gui, newgroup_of(app)->newgroup_user_area,
                                text_line_str(&newgroup_of(app)->newgroup_user_line));
}

void newgroup_add_cb(int id, void *user_data) {
    (void)id;
    newgroup_add_member(static_cast<app_ctx *>(user_data));
}

void newgroup_create_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (!app) return;
    /* The button looks secondary then; a press still says why nothing
     * happens. */
    if (newgroup_of(app)->newgroup_member_count <= 0) {
        status_notice(app, STATUS_ERROR, "Add at least one member first.");
        return;
    }
    // The empty list was dealt with above, so only a lookup under way can fail this test.
    if (!can_create(app)) {
        status_notice(app, STATUS_INFO, "Still looking up the member you added…");
        return;
    }
    // The name typed so far lives only in the widget; it has to reach the record before
    // newgroup_create runs.
    if (app->gui && window_of(app) >= 0)
        text_line_set(&newgroup_of(app)->newgroup_name_line,
                      q_gui_textarea_get_text(app->gui, newgroup_of(app)->newgroup_name_area));
    newgroup_create(app);
}

void newgroup_back_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    // Only the screen changes: the members and the typed texts are left as they are.
    if (app) app->screen = SCREEN_ROSTER;
}

void newgroup_layout(app_ctx *app) {
    newgroup_state *ng = newgroup_of(app);
    if (!ng || !app->gui || window_of(app) < 0) return;
    Q_GUI_CTX *gui = app->gui;
    const float W = (float)app->display_w, H = (float)app->display_h;
    q_gui_window_set_rect(gui, window_of(app), 0, 0, W, H);
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, W, H);
    ui_header h{};
    h.window = window_of(app);
    h.back = ng->newgroup_back_button;
    h.title = ng->newgroup_title_label;
    for (int &id : h.actions)
        id = -1;
    ui_column c;
    ui_column_begin(&c, &m, ui_header_place(&h, gui, &m, kTitle));
    ui_column_place_field(&c, gui, ng->newgroup_name_label, ng->newgroup_name_area, 0);
    /* The user's field with "Add" on its right, on one line. */
    ui_rect label{};
    // Reserves one field's place in the column and returns its rectangle, which the text area and
    // the button then share. With a row of 400, a button of 60 and a gap of 8, the area gets 332
    // and the button starts at 340. On a very narrow display the area's width stops at 0 instead
    // of going negative.
    const ui_rect row = ui_column_field(&c, 0, &label);
    const float add_w = ui_button_width(&m, "Add");
    q_gui_widget_set_rect(gui, ng->newgroup_members_label, label.x, label.y, label.w, label.h);
    q_gui_widget_set_rect(gui, ng->newgroup_user_area, row.x, row.y, std::max(0.0f, row.w - add_w - m.button_gap),
                          row.h);
    q_gui_widget_set_rect(gui, ng->newgroup_add_button, row.x + row.w - add_w, row.y, add_w, row.h);
    ui_column_place_buttons(&c, gui, &ng->newgroup_create_button, 1, 0);
    // Where the form ends before scrolling; the frame starts its own drawing from here.
    ng->newgroup_form_bottom = c.y;
}

void newgroup_frame(app_ctx *app) {
    newgroup_state *ng = newgroup_of(app);
    if (!ng) return;
    const float W = (float)app->display_w, H = (float)app->display_h;
    const ui_frame_metrics fm = ui_frame_metrics_of(&app->fonts, W, H);
    if (app->gui && window_of(app) < 0) newgroup_build(app);
    if (app->gui && window_of(app) >= 0) {
        // Copied once and the marker cleared: doing it in every frame would overwrite what the
        // user is typing and pull the focus back to the name.
        if (ng->newgroup_prefill) {
            q_gui_textarea_set_text(app->gui, ng->newgroup_name_area, text_line_str(&ng->newgroup_name_line));
            q_gui_textarea_set_text(app->gui, ng->newgroup_user_area, text_line_str(&ng->newgroup_user_line));
            q_gui_set_focus(app->gui, ng->newgroup_name_area);
            ng->newgroup_prefill = 0;
        }
        // Set anew each frame, since a removal, an add or a finished lookup can change the answer
        // at any time.
        ui_frame_style_button(app->gui, ng->newgroup_create_button,
                              can_create(app) ? UI_BUTTON_PRIMARY : UI_BUTTON_SECONDARY);
        newgroup_layout(app);
        q_gui_draw(app->gui);
        ui_header_draw_rule(app->gui, window_of(app), &fm);
    }
    /* What is drawn here goes on below the form, and up with it when the
     * form scrolls. */
    ui_column c;
    ui_column_begin(&c, &fm, ng->newgroup_form_bottom - window_scroll_y(app->gui, window_of(app)));
    /* Wrapped, never cut: what follows starts below its last line. */
    if (app->status_text[0]) (void)ui_column_draw_status(&c, app->status_kind, app->status_text);
    char count[kCountSize];
    snprintf(count, sizeof count, "Members (%zu)", (size_t)ng->newgroup_member_count);
    (void)ui_column_draw_text(&c, theme_slot::text, count);
    // Taken after the status and the count are drawn, so a status that wraps onto more lines
    // pushes the list down and shortens its band.
    const float top = c.y, bottom = H - fm.margin;
    ng->newgroup_list_top = top;
    if (ng->newgroup_member_count <= 0) {
        const theme_rgb m = theme_color(theme_slot::text_muted);
        draw_text_align(app->fonts.font, c.x + 8, top, m.r, m.g, m.b, DRAW_ALIGN_LEFT, kEmpty);
        // draw_members is not reached for an empty list, so the scroll range left by the last
        // removed member has to be cleared here.
        app->list_scroll_max = 0.0f;
        return;
    }
    draw_members(app, ng, top, bottom);
}

// Enter adds the typed user and does not create the group; creating takes a press of the button.
// The lookup hooks belong to the member search that an add starts, and release wipes the records
// it brought.
const screen_module newgroup_module = {
    .screen = SCREEN_NEWGROUP,
    .goto_name = "newgroup",
    .window_name = "newgroup",
    .window_owner = SCREEN_NEWGROUP,
    .is_form = 0,
    .open = newgroup_open,
    .frame = newgroup_frame,
    .layout = newgroup_layout,
    .enter = newgroup_add_member,
    .back = screen_back_home,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = newgroup_lookup_take,
    .init = newgroup_init,
    .release = newgroup_release,
    .loading = nullptr,
    .lookup_pending = newgroup_lookup_pending,
    .lookup_forget = newgroup_lookup_forget,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};
