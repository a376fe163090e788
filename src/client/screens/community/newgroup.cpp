#include "newgroup.h"

#include <allegro5/allegro_primitives.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "conv_actions.h"
#include "draw_kit.h"
#include "q_gui_text.h"
#include "screen_frame.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "theme.h"

namespace {

constexpr char kTitle[] = "New group";
constexpr char kEmpty[] = "No members yet — add someone above.";
constexpr size_t kCountSize = 48;

int window_of(const app_ctx *app) { return app->screen_window[SCREEN_NEWGROUP]; }

bool can_create(const app_ctx *app) {
    return newgroup_of(app)->newgroup_member_count > 0 && !newgroup_of(app)->newgroup_lookup_busy;
}

/* The header's bottom: the title one line high at 16 s, the button 40 s
 * high at 10 s. */
float header_bottom(const app_ctx *app) {
    const float s = app->ui_scale;
    return layout_bottom(16 * s, screen_line_height(app), 40 * s, s, 16 * s);
}

void newgroup_build(app_ctx *app) {
    const int win = screen_window_add(app, SCREEN_NEWGROUP, "newgroup");
    if (win < 0) return;
    Q_GUI_CTX *gui = app->gui;
    newgroup_of(app)->newgroup_title_label = q_gui_add_label(gui, win, kTitle, 0, 0, 10, 10, 0);
    screen_widget_style(app, newgroup_of(app)->newgroup_title_label, UI_STYLE_TITLE);
    newgroup_of(app)->newgroup_back_button = q_gui_add_button(gui, win, "Back", 0, 0, 10, 10, 1, newgroup_back_cb, app);
    screen_widget_style(app, newgroup_of(app)->newgroup_back_button, UI_STYLE_SECONDARY);
    newgroup_of(app)->newgroup_name_label = q_gui_add_label(gui, win, "Group name", 0, 0, 10, 10, 0);
    screen_widget_style(app, newgroup_of(app)->newgroup_name_label, UI_STYLE_MUTED);
    /* As long as a conversation's title can be: a longer name would be cut
     * again, unseen, when the group is made. */
    newgroup_of(app)->newgroup_name_area = q_gui_add_textarea(gui, win, 0, 0, 10, 10, 0, CONV_NAME_MAX, nullptr, app);
    screen_widget_style(app, newgroup_of(app)->newgroup_name_area, UI_STYLE_INPUT);
    newgroup_of(app)->newgroup_members_label = q_gui_add_label(gui, win, "Add members", 0, 0, 10, 10, 0);
    screen_widget_style(app, newgroup_of(app)->newgroup_members_label, UI_STYLE_MUTED);
    newgroup_of(app)->newgroup_user_area =
        q_gui_add_textarea(gui, win, 0, 0, 10, 10, 0, NEWGROUP_FIELD_MAX, nullptr, app);
    screen_widget_style(app, newgroup_of(app)->newgroup_user_area, UI_STYLE_INPUT);
    newgroup_of(app)->newgroup_add_button = q_gui_add_button(gui, win, "Add", 0, 0, 10, 10, 1, newgroup_add_cb, app);
    screen_widget_style(app, newgroup_of(app)->newgroup_add_button, UI_STYLE_PRIMARY);
    newgroup_of(app)->newgroup_create_button =
        q_gui_add_button(gui, win, "Create group", 0, 0, 10, 10, 1, newgroup_create_cb, app);
    screen_widget_style(app, newgroup_of(app)->newgroup_create_button, UI_STYLE_SECONDARY);
    newgroup_layout(app);
}

/* The member list between top and bottom; a click outside the list's band
 * belongs to nothing in it. */
void draw_members(app_ctx *app, float top, float bottom) {
    const float s = app->ui_scale, lh = screen_line_height(app), v = 16 * s, W = (float)app->display_w;
    const float bw = 90 * s, bx = W - 16 * s - bw;
    const int saved_click = app->ui_mouse.clicked;
    const bool withheld = (float)app->ui_mouse.y < top || (float)app->ui_mouse.y > bottom;
    if (withheld) app->ui_mouse.clicked = 0;
    scroll_view view;
    scroll_view_begin(&view, top, bottom, app->list_scroll);
    const theme_rgb t = theme_color(theme_slot::text);
    for (int i = 0; i < newgroup_of(app)->newgroup_member_count; i++) {
        float y = 0;
        if (!scroll_view_item(&view, lh + 20, &y)) continue;
        draw_text_fit(app->fonts.font, v + 8, y + 4, bx - v - 16, t.r, t.g, t.b,
                      newgroup_of(app)->newgroup_member_names[i]);
        if (ui_button(app->fonts.font, bx, y, bw, lh + 16, "Remove", &app->ui_mouse, 0)) {
            app->ui_mouse.clicked = 0;
            newgroup_remove(app, i);
            break;
        }
    }
    (void)scroll_view_end(&view);
    /* Measured from the count, not from what was placed: a removal ends the
     * list early. */
    const float total = (float)newgroup_of(app)->newgroup_member_count * (lh + 20);
    app->list_scroll_max = std::max(0.0f, total - (bottom - top));
    if (withheld) app->ui_mouse.clicked = saved_click;
}

void newgroup_init(app_ctx *app) {
    newgroup_state *ng = newgroup_of(app);
    if (!ng) return;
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
    if (!app || index < 0 || index >= newgroup_of(app)->newgroup_member_count ||
        newgroup_of(app)->newgroup_member_count > APP_NEWGROUP_MAX)
        return;
    const int last = newgroup_of(app)->newgroup_member_count - 1;
    for (int i = index; i < last; i++) {
        newgroup_of(app)->newgroup_members[i] = newgroup_of(app)->newgroup_members[i + 1];
        memcpy(newgroup_of(app)->newgroup_member_names[i], newgroup_of(app)->newgroup_member_names[i + 1],
               sizeof newgroup_of(app)->newgroup_member_names[i]);
    }
    secure_wipe(&newgroup_of(app)->newgroup_members[last], sizeof newgroup_of(app)->newgroup_members[last]);
    memset(newgroup_of(app)->newgroup_member_names[last], 0, sizeof newgroup_of(app)->newgroup_member_names[last]);
    newgroup_of(app)->newgroup_member_count = last;
}

void newgroup_add_member(app_ctx *app) {
    if (!app) return;
    const bool built = app->gui && window_of(app) >= 0;
    if (built)
        text_line_set(&newgroup_of(app)->newgroup_user_line,
                      q_gui_textarea_get_text(app->gui, newgroup_of(app)->newgroup_user_area));
    newgroup_add(app);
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
        status_set(app, STATUS_ERROR, "Add at least one member first.");
        return;
    }
    if (!can_create(app)) {
        status_set(app, STATUS_INFO, "Still looking up the member you added…");
        return;
    }
    if (app->gui && window_of(app) >= 0)
        text_line_set(&newgroup_of(app)->newgroup_name_line,
                      q_gui_textarea_get_text(app->gui, newgroup_of(app)->newgroup_name_area));
    newgroup_create(app);
}

void newgroup_back_cb(int id, void *user_data) {
    (void)id;
    app_ctx *app = static_cast<app_ctx *>(user_data);
    if (app) app->screen = SCREEN_ROSTER;
}

void newgroup_layout(app_ctx *app) {
    if (!app || !app->gui || window_of(app) < 0) return;
    Q_GUI_CTX *gui = app->gui;
    const float s = app->ui_scale, lh = screen_line_height(app), v = 16 * s;
    const float W = (float)app->display_w, H = (float)app->display_h, u = W - 32 * s;
    q_gui_window_set_rect(gui, window_of(app), 0, 0, W, H);
    const float title_w = app->fonts.font ? (float)q_gui_text_width(app->fonts.font, kTitle) : 0.0f;
    q_gui_widget_set_rect(gui, newgroup_of(app)->newgroup_title_label, v, v, title_w + 16, lh);
    q_gui_widget_set_rect(gui, newgroup_of(app)->newgroup_back_button, W - 16 * s - 80 * s, 10 * s, 80 * s, 40 * s);
    float r = header_bottom(app) + 16 * s;
    q_gui_widget_set_rect(gui, newgroup_of(app)->newgroup_name_label, v, r, u, lh);
    q_gui_widget_set_rect(gui, newgroup_of(app)->newgroup_name_area, v, r + lh + 4, u, 40 * s);
    r += lh + 4 + 16 * s + 40 * s;
    q_gui_widget_set_rect(gui, newgroup_of(app)->newgroup_members_label, v, r, u, lh);
    q_gui_widget_set_rect(gui, newgroup_of(app)->newgroup_user_area, v, r + lh + 4, u - 90 * s - 16 * s, 40 * s);
    q_gui_widget_set_rect(gui, newgroup_of(app)->newgroup_add_button, v + u - 90 * s, r + lh + 4, 90 * s, 40 * s);
    q_gui_widget_set_rect(gui, newgroup_of(app)->newgroup_create_button, v, H - 16 * s - 42 * s, u, 42 * s);
}

void newgroup_frame(app_ctx *app) {
    if (!app) return;
    const float s = app->ui_scale, lh = screen_line_height(app), v = 16 * s;
    const float W = (float)app->display_w, H = (float)app->display_h;
    if (app->gui && window_of(app) < 0) newgroup_build(app);
    if (app->gui && window_of(app) >= 0) {
        if (newgroup_of(app)->newgroup_prefill) {
            q_gui_textarea_set_text(app->gui, newgroup_of(app)->newgroup_name_area,
                                    text_line_str(&newgroup_of(app)->newgroup_name_line));
            q_gui_textarea_set_text(app->gui, newgroup_of(app)->newgroup_user_area,
                                    text_line_str(&newgroup_of(app)->newgroup_user_line));
            q_gui_set_focus(app->gui, newgroup_of(app)->newgroup_name_area);
            newgroup_of(app)->newgroup_prefill = 0;
        }
        screen_widget_style(app, newgroup_of(app)->newgroup_create_button,
                            can_create(app) ? UI_STYLE_PRIMARY : UI_STYLE_SECONDARY);
        q_gui_draw(app->gui);
    }
    const float header = header_bottom(app);
    al_draw_line(v, header, W - 16 * s, header, theme_al_color(theme_slot::rule), 1);

    float y = header + 16 * s + lh + 4 + 40 * s + 16 * s + lh + 4 + 40 * s + 16 * s;
    if (app->status_text[0]) {
        /* Wrapped, never cut: what follows starts below its last line. */
        const ui_frame_metrics fm = ui_frame_metrics_of(&app->fonts, W, (float)app->display_h);
        const int kind = app->status_kind == STATUS_ERROR ? UI_STATUS_ERROR : UI_STATUS_INFO;
        y += ui_status_draw(&fm, v, y, W - 32 * s, kind, app->status_text) + 6;
    }
    char count[kCountSize];
    snprintf(count, sizeof count, "Members (%zu)", (size_t)newgroup_of(app)->newgroup_member_count);
    const theme_rgb t = theme_color(theme_slot::text);
    draw_text_align(app->fonts.font, v, y, t.r, t.g, t.b, DRAW_ALIGN_LEFT, count);
    const float top = y + lh + 6, bottom = H - 42 * s - 32 * s;
    if (newgroup_of(app)->newgroup_member_count <= 0) {
        const theme_rgb m = theme_color(theme_slot::text_muted);
        draw_text_align(app->fonts.font, v + 8, top, m.r, m.g, m.b, DRAW_ALIGN_LEFT, kEmpty);
        app->list_scroll_max = 0.0f;
        return;
    }
    draw_members(app, top, bottom);
}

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
    .take = nullptr,
    .init = newgroup_init,
    .release = newgroup_release,
};
