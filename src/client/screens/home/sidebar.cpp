#include "sidebar.h"

#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <qrcodegen/qrcodegen.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "draw_kit.h"
#include "idlist.h"
#include "image_probe.h"
#include "instance_records.h"
#include "instmanage.h"
#include "invite_link.h"
#include "joininst.h"
#include "kestrune_client_jobs.h"
#include "list_view.h"
#include "q_gui_text.h"
#include "roster.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "signin_start.h"
#include "text_rules.h"
#include "theme.h"

namespace {

/* The one table of instances of the one window: kept for the run, so that
 * nothing is allocated per refresh and nothing needs freeing at exit. */
instance_descriptor g_instances[INSTANCES_MAX];

constexpr size_t kTileLabelSize = 12;
constexpr size_t kNameShown = INSTANCE_NAME_MAX + 1;
constexpr size_t kIconPathSize = 600;
constexpr uint8_t kMutedOverlayAlpha = 110;
constexpr char kMutedSuffix[] = " (muted — right-click)";

bool id_is_zero(const uint8_t id[16], size_t n) {
    for (size_t i = 0; i < n; i++)
        if (id[i]) return false;
    return true;
}

void drop_rows(app_ctx *app) {
    app->category_rows_valid = 0;
    app->category_rows_count = 0;
}

void destroy_icons(app_ctx *app) {
    for (int i = 0; i < app->instance_icon_count && i < INSTANCES_MAX; i++) {
        if (app->instance_icons[i].bitmap) al_destroy_bitmap(app->instance_icons[i].bitmap);
        app->instance_icons[i].bitmap = nullptr;
    }
    app->instance_icon_count = 0;
}

ALLEGRO_BITMAP *icon_of(const app_ctx *app, const uint8_t id[16]) {
    for (int i = 0; i < app->instance_icon_count && i < INSTANCES_MAX; i++)
        if (memcmp(app->instance_icons[i].instance, id, 16) == 0) return app->instance_icons[i].bitmap;
    return nullptr;
}

/* The icons again when the client wrote new pictures or the list moved.
 * Pictures come from the server: they pass the image probe first. */
void load_icons(app_ctx *app) {
    if (!app->client) return;
    const uint32_t generation = kestrune_client_instance_avatar_generation(app->client);
    if (!app->instance_icons_stale && generation == app->instance_icons_generation) return;
    app->instance_icons_stale = 0;
    app->instance_icons_generation = generation;
    destroy_icons(app);
    for (uint64_t i = 0; i < app->instance_count && app->instance_icon_count < INSTANCES_MAX; i++) {
        const instance_descriptor &d = app->instances[i];
        if (!d.has_image) continue;
        char path[kIconPathSize];
        if (kestrune_client_instance_avatar_path(app->client, d.id, path, sizeof path) != 0) continue;
        int err = 0;
        ALLEGRO_BITMAP *bitmap = image_load_file(path, SIDEBAR_ICON_FILE_MAX, 0, &err);
        if (!bitmap) continue;
        instance_icon &icon = app->instance_icons[app->instance_icon_count++];
        memcpy(icon.instance, d.id, sizeof icon.instance);
        icon.bitmap = bitmap;
    }
}

/* A name from the server made fit to draw (no controls, valid UTF-8). */
void shown_name(const instance_descriptor &d, char out[kNameShown]) {
    descriptor_text_display(d.name, out, kNameShown);
}

}  // namespace

void instances_refresh(app_ctx *app) {
    if (!app || !app->client) return;
    const uint32_t generation = kestrune_client_directory_generation(app->client);
    if (app->instances && generation == app->instances_generation) return;
    if (!app->instances) {
        memset(g_instances, 0, sizeof g_instances);
        app->instances = g_instances;
    }
    app->instances_generation = generation;
    const size_t available = std::min<size_t>(INSTANCES_MAX, kestrune_client_directory_count(app->client));
    app->instance_count = 0;
    for (size_t i = 0; i < available; i++) {
        if (kestrune_client_directory_get(app->client, i, &app->instances[i]) != 0) break;
        app->instance_count = i + 1;
    }
    if (app->instance_selected >= 0) {
        int found = -1;
        for (uint64_t i = 0; i < app->instance_count; i++)
            if (memcmp(app->instances[i].id, app->instance_selected_id, 16) == 0) {
                found = (int)i;
                break;
            }
        app->instance_selected = found;
        if (found < 0) app->category_collapsed = 0;
    }
    app->instance_icons_stale = 1;
    drop_rows(app);
}

float sidebar_width(const app_ctx *app) {
    if (!app || app->instance_count == 0) return 0.0f;
    return 52.0f * app->ui_scale;
}

int sidebar_contains(const app_ctx *app, int x, int y) {
    const float w = sidebar_width(app);
    if (w <= 0) return 0;
    const float left = 2 * app->ui_scale;
    return (float)x >= left && (float)x < left + w && (float)y >= app->roster_list_top;
}

const instance_descriptor *current_instance(const app_ctx *app) {
    if (!app || !app->instances || app->instance_selected < 0 ||
        (uint64_t)app->instance_selected >= app->instance_count)
        return nullptr;
    return &app->instances[app->instance_selected];
}

size_t instance_categories(app_ctx *app, const channel_row **rows) {
    if (!app) return 0;
    if (rows) *rows = app->category_rows_cache;
    const instance_descriptor *d = current_instance(app);
    if (!d || id_is_zero(d->id, 8)) return 0;
    if (!app->category_rows_valid) {
        app->category_rows_count = category_rows(d, app->category_rows_cache, CATEGORY_ROWS_MAX);
        app->category_rows_valid = 1;
    }
    return app->category_rows_count;
}

void instance_select(app_ctx *app, int index) {
    if (!app || index < -1 || index == app->instance_selected) return;
    if (index >= 0 && (uint64_t)index >= app->instance_count) return;
    app->instance_selected = index;
    if (index >= 0) memcpy(app->instance_selected_id, app->instances[index].id, 16);
    app->category_collapsed = 0;
    drop_rows(app);
}

void sidebar_count_text(uint32_t count, char out[8]) { roster_count_text(count, out); }

int sidebar_is_muted(const app_ctx *app, const uint8_t instance[16]) {
    if (!app || !instance) return 0;
    for (int i = 0; i < app->muted_count && i < APP_MUTED_MAX; i++)
        if (memcmp(app->muted_instances[i], instance, 16) == 0) return 1;
    return 0;
}

int sidebar_toggle_mute(app_ctx *app, const uint8_t instance[16]) {
    if (!app || !instance) return -1;
    int at = -1;
    for (int i = 0; i < app->muted_count && i < APP_MUTED_MAX; i++)
        if (memcmp(app->muted_instances[i], instance, 16) == 0) at = i;
    if (at >= 0) {
        memmove(app->muted_instances[at], app->muted_instances[at + 1], (size_t)(app->muted_count - at - 1) * 16);
        app->muted_count--;
    } else if (app->muted_count < APP_MUTED_MAX) {
        memcpy(app->muted_instances[app->muted_count++], instance, 16);
    }
    if (!app->account_dir[0]) return 0;
    char path[APP_ACCOUNT_DIR_SIZE + 16];
    const int n = snprintf(path, sizeof path, "%s/instmute", app->account_dir);
    if (n < 0 || (size_t)n >= sizeof path) return -1;
    return idlist_write(path, app->muted_instances, (size_t)app->muted_count) == 0 ? 0 : -1;
}

int sidebar_tile(app_ctx *app, float x, float y, float size, int selected, const char *label, int hover_id) {
    if (!app) return 0;
    const bool hot = point_in_rect(x, y, size, size, app->ui_mouse.x, app->ui_mouse.y);
    if (hot) {
        if (app->ui_mouse.cursor == CURSOR_DEFAULT) app->ui_mouse.cursor = CURSOR_HAND;
        app->sidebar_hover = hover_id;
    }
    theme_rgb ink;
    if (selected) {
        al_draw_filled_rounded_rectangle(x, y, x + size, y + size, size / 4, size / 4,
                                         theme_al_color(theme_slot::accent));
        ink = theme_color(theme_slot::on_accent);
    } else {
        const float r = size / 2.2f;
        al_draw_filled_rounded_rectangle(x, y, x + size, y + size, r, r,
                                         theme_al_color(hot ? theme_slot::hover : theme_slot::button));
        ink = theme_color(theme_slot::text);
    }
    if (label && label[0])
        draw_text_align(app->fonts.font, x + size / 2, y + (size - screen_line_height(app)) / 2, ink.r, ink.g, ink.b,
                        DRAW_ALIGN_CENTRE, label);
    if (!hot || !app->ui_mouse.clicked) return 0;
    if (app->long_press_done) {
        app->long_press_done = 0;
        app->ui_mouse.clicked = 0;
        return 0;
    }
    return 1;
}

void sidebar_draw_badge(app_ctx *app, float x, float y, float size, uint32_t count, int mention, int dot) {
    if (!app) return;
    const float s = app->ui_scale, r = 9 * s;
    const float cx = x + size - 0.6f * r, cy = y + size - 0.6f * r;
    const ALLEGRO_COLOR colour = theme_al_color(mention ? theme_slot::badge : theme_slot::accent);
    const ALLEGRO_COLOR ring = theme_al_color(theme_slot::window);
    if (count > 0) {
        char text[8];
        sidebar_count_text(count, text);
        const float tw = app->fonts.font ? (float)q_gui_text_width(app->fonts.font, text) : 0.0f;
        const float w = std::max(r, tw / 2 + 4 * s);
        al_draw_filled_rounded_rectangle(cx - w - 2 * s, cy - r - 2 * s, cx + w + 2 * s, cy + r + 2 * s, r + 2 * s,
                                         r + 2 * s, ring);
        al_draw_filled_rounded_rectangle(cx - w, cy - r, cx + w, cy + r, r, r, colour);
        const theme_rgb on = theme_color(theme_slot::on_accent);
        draw_text_align(app->fonts.font, cx, cy - screen_line_height(app) / 2, on.r, on.g, on.b, DRAW_ALIGN_CENTRE,
                        text);
    } else if (dot) {
        al_draw_filled_circle(cx, cy, 0.6f * r + 2 * s, ring);
        al_draw_filled_circle(cx, cy, 0.6f * r, colour);
    }
}

void sidebar_draw(app_ctx *app, float x, float top, float bottom) {
    if (!app || !app->instances || app->instance_count == 0) return;
    const float s = app->ui_scale, t = 40 * s, tx = x + 6 * s, lh = screen_line_height(app);
    load_icons(app);
    const int previous = app->sidebar_hover;
    app->sidebar_hover = SIDEBAR_HOVER_NONE;
    if (!app->ui_mouse.down && !app->ui_mouse.clicked) app->long_press_done = 0;

    const size_t n = (size_t)app->instance_count;
    uint32_t counts[INSTANCES_MAX + 1];
    uint8_t mentions[INSTANCES_MAX + 1], dots[INSTANCES_MAX + 1];
    instance_badges(app->unread_cache, (size_t)std::clamp(app->unread_count, 0, UNREAD_CACHE_MAX), app->instances, n,
                    app->muted_instances, (size_t)std::clamp(app->muted_count, 0, APP_MUTED_MAX), counts, mentions,
                    dots);

    float hover_y = 0;
    const float home_y = top + 4 * s;
    if (sidebar_tile(app, tx, home_y, t, app->instance_selected < 0, "@", SIDEBAR_HOVER_HOME)) {
        if (app->instance_selected >= 0) instance_select(app, -1);
        app->ui_mouse.clicked = 0;
    }
    if (app->sidebar_hover == SIDEBAR_HOVER_HOME) hover_y = home_y;
    sidebar_draw_badge(app, tx, home_y, t, counts[0], mentions[0], dots[0]);
    al_draw_line(tx, top + 52 * s, tx + t, top + 52 * s, theme_al_color(theme_slot::rule), 1);

    bool all_drawn = true;
    size_t i = 0;
    for (; i < n; i++) {
        const float y = top + 60 * s + (float)i * 48 * s;
        if (y + t > bottom) {
            all_drawn = false;
            break;
        }
        const instance_descriptor &d = app->instances[i];
        char name[kNameShown], initials[kTileLabelSize];
        shown_name(d, name);
        initials_from_name(name, initials, sizeof initials);
        ALLEGRO_BITMAP *icon = icon_of(app, d.id);
        const bool selected = app->instance_selected == (int)i;
        const int clicked = sidebar_tile(app, tx, y, t, selected, icon ? "" : initials, (int)i);
        if (icon) {
            draw_bitmap_rounded(icon, 0, 0, (float)al_get_bitmap_width(icon), (float)al_get_bitmap_height(icon), tx, y,
                                t, t, selected ? t / 4 : t / 2.2f);
            if (selected)
                al_draw_rounded_rectangle(tx - 2, y - 2, tx + t + 2, y + t + 2, t / 4, t / 4,
                                          theme_al_color(theme_slot::accent), 2);
        }
        if (clicked) {
            if (!selected) instance_select(app, (int)i);
            app->ui_mouse.clicked = 0;
        }
        const bool muted = sidebar_is_muted(app, d.id);
        if (muted)
            al_draw_filled_rounded_rectangle(tx, y, tx + t, y + t, t / 2.2f, t / 2.2f,
                                             al_map_rgba(0, 0, 0, kMutedOverlayAlpha));
        sidebar_draw_badge(app, tx, y, t, counts[i + 1], mentions[i + 1], dots[i + 1]);
        if (app->sidebar_hover == (int)i) {
            hover_y = y;
            if (app->ui_mouse.context_click) {
                (void)sidebar_toggle_mute(app, d.id); /* a failed write keeps the list changed */
                app->ui_mouse.context_click = 0;
            }
        }
    }
    const float join_y = top + 60 * s + (float)n * 48 * s;
    if (all_drawn && join_y + t <= bottom) {
        if (sidebar_tile(app, tx, join_y, t, 0, "+", SIDEBAR_HOVER_JOIN)) {
            joininst_of(app)->joininst_reset = 1;
            app->status_text[0] = 0;
            app->screen = SCREEN_JOININST;
            app->ui_mouse.clicked = 0;
        }
        if (app->sidebar_hover == SIDEBAR_HOVER_JOIN) hover_y = join_y;
    }

    if (app->sidebar_hover == SIDEBAR_HOVER_NONE) return;
    if (app->sidebar_hover != previous) app->tooltip_since = app->frame_time;
    if (app->frame_time - app->tooltip_since <= SIDEBAR_TOOLTIP_DELAY) return;
    char text[TOOLTIP_TEXT_SIZE];
    if (app->sidebar_hover == SIDEBAR_HOVER_JOIN) {
        screen_copy_cut(text, sizeof text, "Join an instance…");
    } else if (app->sidebar_hover == SIDEBAR_HOVER_HOME) {
        screen_copy_cut(text, sizeof text, "Home");
    } else {
        const instance_descriptor &d = app->instances[app->sidebar_hover];
        char name[kNameShown], line[kNameShown + sizeof kMutedSuffix];
        shown_name(d, name);
        snprintf(line, sizeof line, "%s%s", name, sidebar_is_muted(app, d.id) ? kMutedSuffix : "");
        screen_copy_cut(text, sizeof text, line);
    }
    memcpy(app->tooltip_text, text, sizeof text);
    app->tooltip_pos[0] = x + 52 * s + 4 * s;
    app->tooltip_pos[1] = hover_y + (t - lh) / 2;
    app->tooltip_pending = 1;
}

void draw_toast(app_ctx *app) {
    if (!app || !app->tooltip_pending) return;
    app->tooltip_pending = 0;
    const float lh = screen_line_height(app);
    const float tw = app->fonts.font ? (float)q_gui_text_width(app->fonts.font, app->tooltip_text) : 0.0f;
    float x = app->tooltip_pos[0];
    const float y = app->tooltip_pos[1];
    if (x + tw + 16 > (float)app->display_w) x = (float)app->display_w - tw - 16;
    al_draw_filled_rounded_rectangle(x, y - 4, x + tw + 16, y + lh + 4, 6, 6, theme_al_color(theme_slot::panel));
    al_draw_rounded_rectangle(x, y - 4, x + tw + 16, y + lh + 4, 6, 6, theme_al_color(theme_slot::rule), 1);
    const theme_rgb c = theme_color(theme_slot::text);
    draw_text_align(app->fonts.font, x + 8, y, c.r, c.g, c.b, DRAW_ALIGN_LEFT, app->tooltip_text);
}

int draw_qr_code(const char *text, float x, float y, float side) {
    if (!text || !text[0]) return 0;
    static uint8_t qr[qrcodegen_BUFFER_LEN_FOR_VERSION(10)], temp[qrcodegen_BUFFER_LEN_FOR_VERSION(10)];
    if (!qrcodegen_encodeText(text, temp, qr, qrcodegen_Ecc_MEDIUM, 1, 10, qrcodegen_Mask_AUTO, true)) return 0;
    const int n = qrcodegen_getSize(qr);
    /* Whole pixels a module: a scanner reads a screenshot of it. */
    const float m = floorf(side / (float)(n + 8));
    if (m < 1) return 0;
    const float x0 = floorf(x), y0 = floorf(y);
    const float code = m * (float)(n + 8), ox = x0 + floorf((side - code) / 2), oy = y0 + floorf((side - code) / 2);
    al_draw_filled_rounded_rectangle(x0, y0, x0 + floorf(side), y0 + floorf(side), 2 * m, 2 * m,
                                     al_map_rgb(255, 255, 255));
    const ALLEGRO_COLOR black = al_map_rgb(0, 0, 0);
    for (int row = 0; row < n; row++)
        for (int col = 0; col < n; col++)
            if (qrcodegen_getModule(qr, col, row)) {
                const float mx = ox + 4 * m + (float)col * m, my = oy + 4 * m + (float)row * m;
                al_draw_filled_rectangle(mx, my, mx + m, my + m, black);
            }
    return 1;
}

const char *instance_result_text(int request, int code, int *kind) {
    int k = STATUS_ERROR;
    const char *text = nullptr;
    switch (code) {
        case INSTANCE_RESULT_DONE:
            if (request == INSTANCE_REQUEST_JOIN)
                text = "Joined — it appears in the bar.";
            else if (request == INSTANCE_REQUEST_LEAVE)
                text = "Left the instance.";
            else if (request == INSTANCE_REQUEST_MANAGE)
                text = "Done.";
            if (text) k = STATUS_SUCCESS;
            break;
        case INSTANCE_RESULT_UNKNOWN_INVITE:
            text = "Unknown invite.";
            break;
        case INSTANCE_RESULT_NOT_ALLOWED:
            text = "Not allowed.";
            break;
        case INSTANCE_RESULT_EXPIRED:
            text = "That invite has expired.";
            break;
        case INSTANCE_RESULT_USED_UP:
            text = "That invite has no uses left.";
            break;
        case INSTANCE_RESULT_NO_ROOM:
            text = "No room left.";
            break;
        default:
            if (request == INSTANCE_REQUEST_JOIN)
                text = "Join failed.";
            else if (request == INSTANCE_REQUEST_INVITE)
                text = "Could not create the invite.";
            else if (request == INSTANCE_REQUEST_LEAVE)
                text = "Could not leave.";
            else
                text = "Not allowed.";
            break;
    }
    if (kind) *kind = k;
    return text;
}

void instance_requests_poll(app_ctx *app) {
    if (!app || !app->client) return;
    int request;
    if (joininst_of(app)->joininst_busy)
        request = INSTANCE_REQUEST_JOIN;
    else if (app->invite_state == INVITE_STATE_CREATING)
        request = INSTANCE_REQUEST_INVITE;
    else if (app->leave_pending)
        request = INSTANCE_REQUEST_LEAVE;
    else if (instmanage_of(app)->instmanage_busy)
        request = INSTANCE_REQUEST_MANAGE;
    else
        return;
    uint8_t code = 0, instance[16], token[16];
    int instance_present = 0, token_present = 0;
    if (kestrune_client_take_instance_result(app->client, &code, &instance_present, instance, &token_present, token) !=
        1)
        return;
    int kind = STATUS_ERROR;
    const char *text = instance_result_text(request, code, &kind);
    switch (request) {
        case INSTANCE_REQUEST_JOIN:
            joininst_of(app)->joininst_busy = 0;
            if (code == INSTANCE_RESULT_DONE) app->screen = SCREEN_ROSTER;
            break;
        case INSTANCE_REQUEST_INVITE:
            app->invite_state = INVITE_STATE_NONE;
            if (code == INSTANCE_RESULT_DONE) {
                text = "Could not create the invite.";
                if (token_present) {
                    char host[SIGNIN_HOST_SIZE], port[SIGNIN_PORT_SIZE];
                    split_host_port(text_line_str(&app->login_server), host, port);
                    if (invite_link_format(host, port, token, app->invite_link, sizeof app->invite_link) == 0) {
                        app->invite_state = INVITE_STATE_SHOWN;
                        text = nullptr;
                    }
                }
            }
            break;
        case INSTANCE_REQUEST_LEAVE:
            app->leave_pending = 0;
            break;
        default:
            instmanage_of(app)->instmanage_busy = 0;
            if (code == INSTANCE_RESULT_DONE) instmanage_of(app)->instmanage_refresh = 1;
            break;
    }
    secure_wipe(token, sizeof token);
    if (text) status_set(app, kind, text);
    instances_refresh(app);
}

void sidebar_reset(app_ctx *app) {
    if (!app) return;
    app->instance_count = 0;
    app->instances_generation = 0;
    if (app->instances) memset(app->instances, 0, sizeof(instance_descriptor) * INSTANCES_MAX);
    app->instance_selected = 0;
    memset(app->instance_selected_id, 0, sizeof app->instance_selected_id);
    app->category_collapsed = 0;
    drop_rows(app);
    destroy_icons(app);
    app->instance_icons_stale = 1;
    app->sidebar_hover = SIDEBAR_HOVER_NONE;
    app->tooltip_pending = 0;
    app->invite_state = INVITE_STATE_NONE;
    secure_wipe(app->invite_link, sizeof app->invite_link);
    app->leave_confirm = app->leave_pending = 0;
    joininst_of(app)->joininst_busy = instmanage_of(app)->instmanage_busy = 0;
}
