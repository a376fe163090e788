/*
 * Keeps a local copy of the client's instance list and draws it as a vertical bar of tiles with
 * icons or initials, unread badges and mute marks. instances_refresh renews the copy when the
 * client's directory generation moves and marks the icons and category rows stale; sidebar_draw
 * reloads the icons, draws the tiles and turns clicks into instance_select. Hover text waits in
 * the roster record until draw_toast draws it, so draw_toast belongs after sidebar_draw in a
 * frame. Invite and leave requests store their request id there too, and instance_result_take
 * matches answers by it. sidebar_reset forgets the account's list, selection and pending requests.
 */
#include "sidebar.h"

#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <qrcodegen/qrcodegen.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "draw_kit.h"
#include "home_screen.h"
#include "idlist.h"
#include "image_probe.h"
#include "instance_records.h"
#include "instmanage.h"
#include "invite_link.h"
#include "joininst.h"
#include "kestrune_client_jobs.h"
#include "list_view.h"
#include "q_gui_text.h"
#include "screen_kit.h"
#include "secure_bytes.h"
#include "server_address.h"
#include "text_rules.h"
#include "theme.h"

namespace {

/* The one table of instances of the one window: kept for the run, so that
 * nothing is allocated per refresh and nothing needs freeing at exit. */
instance_descriptor g_instances[INSTANCES_MAX];

constexpr size_t kTileLabelSize = 12;
// One byte more than the longest name, for the terminating zero.
constexpr size_t kNameShown = INSTANCE_NAME_MAX + 1;
constexpr size_t kIconPathSize = 600;
// Alpha out of 255: black at about 43 percent over a muted tile, so its icon or initials still
// show through.
constexpr uint8_t kMutedOverlayAlpha = 110;
// sizeof of this array counts its UTF-8 bytes and the final zero, which sizes the tooltip line in
// sidebar_draw.
constexpr char kMutedSuffix[] = " (muted — right-click)";
/* The Home tile's and the join tile's names (their tooltips). */
constexpr char kHomeName[] = "Home";
// Also the name sidebar_tile gives the keyboard stop, so that focus and tooltip say the same.
constexpr char kJoinName[] = "Join an instance…";

// Makes instance_categories build its rows again on its next call. Needed whenever the selection
// or the instance list changes, since the cache holds the rows of one instance and does not record
// which.
void drop_rows(app_ctx *app) {
    roster_state *rs = roster_of(app);
    rs->category_rows_valid = 0;
    rs->category_rows_count = 0;
}

// The roster record owns the bitmaps. Each pointer is cleared and the count set to 0, so a second
// call destroys nothing twice; pointers that icon_of returned earlier are dead afterwards.
void destroy_icons(app_ctx *app) {
    roster_state *rs = roster_of(app);
    for (int i = 0; i < rs->instance_icon_count && i < INSTANCES_MAX; i++) {
        if (rs->instance_icons[i].bitmap) al_destroy_bitmap(rs->instance_icons[i].bitmap);
        rs->instance_icons[i].bitmap = nullptr;
    }
    rs->instance_icon_count = 0;
}

// Looks up by id, not by index: the icon list skips instances without a usable picture, so its
// positions differ from those of app->instances. Null means that the tile shows initials.
ALLEGRO_BITMAP *icon_of(const app_ctx *app, const instance_id &id) {
    const roster_state *rs = roster_of(app);
    for (int i = 0; i < rs->instance_icon_count && i < INSTANCES_MAX; i++)
        if (rs->instance_icons[i].instance == id) return rs->instance_icons[i].bitmap;
    return nullptr;
}

/* The icons again when the client wrote new pictures or the list moved.
 * Pictures come from the server: they pass the image probe first. */
void load_icons(app_ctx *app) {
    roster_state *rs = roster_of(app);
    if (!app->client) return;
    const uint32_t generation = kestrune_client_instance_avatar_generation(app->client);
    // Two separate reasons to reload: the flag, set when the list was copied again or reset, and
    // the generation, which tells of new picture files under an unchanged list.
    if (!rs->instance_icons_stale && generation == rs->instance_icons_generation) return;
    // Both marks are settled before loading, so a picture that fails to load is not tried again
    // every frame; it waits for the next new generation or list.
    rs->instance_icons_stale = 0;
    rs->instance_icons_generation = generation;
    destroy_icons(app);
    for (uint64_t i = 0; i < app->instance_count && rs->instance_icon_count < INSTANCES_MAX; i++) {
        const instance_descriptor &d = app->instances[i];
        if (!d.has_image) continue;
        char path[kIconPathSize];
        // An instance whose path or picture cannot be had is passed over without taking a slot, so
        // the filled slots stay contiguous from 0 to instance_icon_count.
        if (kestrune_client_instance_avatar_path(app->client, d.id.b, path, sizeof path) != 0) continue;
        int err = 0;
        ALLEGRO_BITMAP *bitmap = image_load_file(path, SIDEBAR_ICON_FILE_MAX, 0, &err);
        if (!bitmap) continue;
        instance_icon &icon = rs->instance_icons[rs->instance_icon_count++];
        icon.instance = d.id;
        icon.bitmap = bitmap;
    }
}

/* A name from the server made fit to draw (no controls, valid UTF-8). */
void shown_name(const instance_descriptor &d, char out[kNameShown]) {
    descriptor_text_display(d.name, out, kNameShown);
}

}  // namespace

// Cheap to call often: while the client's directory generation equals the stored one it returns at
// once. Otherwise it copies up to INSTANCES_MAX descriptors, finds the selected instance again and
// marks what was derived from the old list as stale.
void instances_refresh(app_ctx *app) {
    roster_state *rs = roster_of(app);
    if (!app || !app->client) return;
    const uint32_t generation = kestrune_client_directory_generation(app->client);
    if (app->instances && generation == app->instances_generation) return;
    // The first call attaches the static table. Later calls reuse it, so app->instances keeps its
    // address, but the entries under it change with each copy.
    if (!app->instances) {
        memset(g_instances, 0, sizeof g_instances);
        app->instances = g_instances;
    }
    app->instances_generation = generation;
    const size_t available = std::min<size_t>(INSTANCES_MAX, kestrune_client_directory_count(app->client));
    app->instance_count = 0;
    for (size_t i = 0; i < available; i++) {
        // The count grows after each successful copy, so when one fails the list ends at the last
        // good entry and no half-filled one is counted.
        if (kestrune_client_directory_get(app->client, i, &app->instances[i]) != 0) break;
        app->instance_count = i + 1;
    }
    // The selection follows the id, because an index means another instance once the list moves.
    // With B selected at index 1 of A, B, C, a new list B, C gives index 0. If the id is gone, the
    // selection falls to -1, which is Home. A negative selection has no id to look for and stays.
    if (app->instance_selected >= 0) {
        int found = -1;
        for (uint64_t i = 0; i < app->instance_count; i++)
            if (app->instance_selected_id == app->instances[i].id) {
                found = (int)i;
                break;
            }
        app->instance_selected = found;
        if (found < 0) rs->category_collapsed = 0;
    }
    rs->instance_icons_stale = 1;
    drop_rows(app);
}

// 52 units before scaling: a 40 unit tile with 6 on either side, as sidebar_draw places it.
// Without instances the bar takes no width at all, and sidebar_draw draws nothing either.
float sidebar_width(const app_ctx *app) {
    if (!app || app->instance_count == 0) return 0.0f;
    return 52.0f * app->ui_scale;
}

// The bar starts 2 units from the window's left edge, so at scale 1 it holds x from 2 up to but
// not including 54. There is no lower bound on y: anything at or below the top of the list counts.
int sidebar_contains(const app_ctx *app, int x, int y) {
    const float w = sidebar_width(app);
    if (w <= 0) return 0;
    const float left = 2 * app->ui_scale;
    return (float)x >= left && (float)x < left + w && (float)y >= roster_of(app)->roster_list_top;
}

// Sets *rows to the cache even when there is no current instance and the result is 0. The rows
// belong to the roster record and are overwritten when they are next rebuilt, so callers should
// not hold them across a selection change or a refresh.
size_t instance_categories(app_ctx *app, const channel_row **rows) {
    roster_state *rs = roster_of(app);
    if (!app) return 0;
    if (rows) *rows = rs->category_rows_cache;
    const instance_descriptor *d = current_instance(app);
    // A descriptor with an all-zero id counts as no instance; sidebar_reset leaves the selection
    // on such an entry until the next refresh.
    if (!d || d->id.zero()) return 0;
    if (!rs->category_rows_valid) {
        rs->category_rows_count = category_rows(d, rs->category_rows_cache, CATEGORY_ROWS_MAX);
        rs->category_rows_valid = 1;
    }
    return rs->category_rows_count;
}

// The index found for the conversation goes through instance_select, whose range check drops an
// index outside the list.
void instance_select_conv(app_ctx *app, const conv_id &conv) {
    if (!app) return;
    instance_select(app, (int)instance_of_conv(app->instances, (size_t)app->instance_count, conv.b));
}

// -1 selects Home, 0 and up an entry of the current list; other values are ignored. Selecting what
// is already selected returns early and so keeps the collapsed categories, while a real change
// opens them all and drops the cached rows.
void instance_select(app_ctx *app, int index) {
    roster_state *rs = roster_of(app);
    if (!app || index < -1 || index == app->instance_selected) return;
    if (index >= 0 && (uint64_t)index >= app->instance_count) return;
    app->instance_selected = index;
    // Kept beside the index for instances_refresh, which finds the instance by it after the list
    // moves. For Home the old id stays, unread while the index is negative.
    if (index >= 0) app->instance_selected_id = app->instances[index].id;
    rs->category_collapsed = 0;
    drop_rows(app);
}

void sidebar_count_text(uint32_t count, char out[8]) { roster_count_text(count, out); }

int sidebar_is_muted(const app_ctx *app, const instance_id &instance) {
    const roster_state *rs = roster_of(app);
    if (!app) return 0;
    for (int i = 0; i < rs->muted_count && i < APP_MUTED_MAX; i++)
        if (instance.is(rs->muted_instances[i])) return 1;
    return 0;
}

// Changes the list in memory first and then writes the whole list to the account's directory. -1
// means that the file was not written, though the change in memory stands; 0 also covers the case
// without an account directory, where the mute lasts in memory alone. With APP_MUTED_MAX ids held,
// a further one is not added.
int sidebar_toggle_mute(app_ctx *app, const instance_id &instance) {
    roster_state *rs = roster_of(app);
    if (!app) return -1;
    int at = -1;
    for (int i = 0; i < rs->muted_count && i < APP_MUTED_MAX; i++)
        if (instance.is(rs->muted_instances[i])) at = i;
    if (at >= 0) {
        // Closes the gap by moving the later 16-byte ids down one place, keeping their order. With
        // 5 ids and at = 1, 3 ids or 48 bytes move; for the last id the length is 0.
        memmove(rs->muted_instances[at], rs->muted_instances[at + 1], (size_t)(rs->muted_count - at - 1) * 16);
        rs->muted_count--;
    } else if (rs->muted_count < APP_MUTED_MAX) {
        instance.to(rs->muted_instances[rs->muted_count++]);
    }
    if (!app->account_dir[0]) return 0;
    char path[APP_ACCOUNT_DIR_SIZE + 16];
    const int n = snprintf(path, sizeof path, "%s/instmute", app->account_dir);
    // snprintf returns the length it wanted, so a value of at least the buffer size means a cut
    // path, which would name another file.
    if (n < 0 || (size_t)n >= sizeof path) return -1;
    return idlist_write(path, rs->muted_instances, (size_t)rs->muted_count) == 0 ? 0 : -1;
}

// Draws one tile and returns 1 when it is activated by keyboard or click. hover_id is both the
// value stored as the hovered tile and the source of the name: one of the two SIDEBAR_HOVER
// constants, or an index into app->instances. A click is left in app->ui_mouse for the caller to
// clear, except one that ends a long press.
int sidebar_tile(app_ctx *app, float x, float y, float size, int selected, const char *label, int hover_id) {
    if (!app) return 0;
    /* A stop in the keyboard's order, named as its tooltip names it. */
    char name[kNameShown + TOOLTIP_TEXT_SIZE];
    if (hover_id == SIDEBAR_HOVER_JOIN)
        screen_copy_cut(name, sizeof name, kJoinName);
    else if (hover_id == SIDEBAR_HOVER_HOME || hover_id < 0 || (uint64_t)hover_id >= app->instance_count ||
             !app->instances)
        screen_copy_cut(name, sizeof name, kHomeName);
    else
        shown_name(app->instances[hover_id], name);
    if (ui_focus_control(name, x, y, size, size, UI_STOP_BUTTON, UI_STOP_ICON,
                         selected ? UI_BUTTON_PRIMARY : UI_BUTTON_SECONDARY) &
        UI_STOP_PRESSED)
        return 1;
    const bool hot = point_in_rect(x, y, size, size, app->ui_mouse.x, app->ui_mouse.y);
    if (hot) {
        // Changed only from the default, so a cursor that another widget already chose in this
        // frame stays.
        if (app->ui_mouse.cursor == CURSOR_DEFAULT) app->ui_mouse.cursor = CURSOR_HAND;
        roster_of(app)->sidebar_hover = hover_id;
    }
    theme_rgb ink;
    if (selected) {
        al_draw_filled_rounded_rectangle(x, y, x + size, y + size, size / 4, size / 4,
                                         theme_al_color(theme_slot::accent));
        ink = theme_color(theme_slot::on_accent);
    } else {
        // At size 40 the radius is about 18, nearly a circle, against 10 for the selected tile.
        // sidebar_draw uses the same two radii for icons, so that a picture covers its tile
        // exactly.
        const float r = size / 2.2f;
        al_draw_filled_rounded_rectangle(x, y, x + size, y + size, r, r,
                                         theme_al_color(hot ? theme_slot::hover : theme_slot::button));
        ink = theme_color(theme_slot::text);
    }
    if (label && label[0])
        draw_text_align(app->fonts.font, x + size / 2, y + (size - screen_line_height(app)) / 2, ink.r, ink.g, ink.b,
                        DRAW_ALIGN_CENTRE, label);
    if (!hot || !app->ui_mouse.clicked) return 0;
    // Releasing after a long press also arrives as a click. It is swallowed here along with its
    // mark, so that holding a tile does not select it too.
    if (app->long_press_done) {
        app->long_press_done = 0;
        app->ui_mouse.clicked = 0;
        return 0;
    }
    return 1;
}

// Draws at the tile's lower right corner, after the tile so that it lies on top. A count above 0
// wins over the dot, and mention changes nothing but the colour; with neither count nor dot
// nothing is drawn.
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
        // Half the pill's width. At scale 1, text 20 wide gives 14, a pill of 28, while a single
        // narrow digit falls back to the radius 9 and makes a circle.
        const float w = std::max(r, tw / 2 + 4 * s);
        // The ring goes first, 2 units larger in the window's colour, and shows as a gap between
        // badge and tile.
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

// Needs instances_refresh to have run, and draws nothing for an empty list. Each frame it works
// out the hovered tile afresh, comparing it with the previous frame's to time the tooltip.
void sidebar_draw(app_ctx *app, float x, float top, float bottom) {
    roster_state *rs = roster_of(app);
    if (!app || !app->instances || app->instance_count == 0) return;
    const float s = app->ui_scale, t = 40 * s, tx = x + 6 * s, lh = screen_line_height(app);
    load_icons(app);
    const int previous = rs->sidebar_hover;
    rs->sidebar_hover = SIDEBAR_HOVER_NONE;
    // The long-press mark must outlive the release, whose click sidebar_tile swallows; it is
    // dropped once the button is neither down nor just clicked.
    if (!app->ui_mouse.down && !app->ui_mouse.clicked) app->long_press_done = 0;

    const size_t n = (size_t)app->instance_count;
    uint32_t counts[INSTANCES_MAX + 1];
    uint8_t mentions[INSTANCES_MAX + 1], dots[INSTANCES_MAX + 1];
    // Slot 0 of the three results is for Home and slot i + 1 for instance i, hence the arrays one
    // longer than the list. The clamps keep a negative count from becoming a huge size_t.
    instance_badges(rs->unread_cache, (size_t)std::clamp(rs->unread_count, 0, UNREAD_CACHE_MAX), app->instances, n,
                    rs->muted_instances, (size_t)std::clamp(rs->muted_count, 0, APP_MUTED_MAX), counts, mentions, dots);

    float hover_y = 0;
    const float home_y = top + 4 * s;
    if (sidebar_tile(app, tx, home_y, t, app->instance_selected < 0, "@", SIDEBAR_HOVER_HOME)) {
        if (app->instance_selected >= 0) instance_select(app, -1);
        // Clears the click so that nothing handled later in the frame acts on it as well.
        app->ui_mouse.clicked = 0;
    }
    if (rs->sidebar_hover == SIDEBAR_HOVER_HOME) hover_y = home_y;
    sidebar_draw_badge(app, tx, home_y, t, counts[0], mentions[0], dots[0]);
    al_draw_line(tx, top + 52 * s, tx + t, top + 52 * s, theme_al_color(theme_slot::rule), 1);

    bool all_drawn = true;
    size_t i = 0;
    for (; i < n; i++) {
        // Tiles stand 48 units apart below the rule. At scale 1, instance 2 spans top + 156 to top
        // + 196.
        const float y = top + 60 * s + (float)i * 48 * s;
        // A tile that would cross the bottom edge is left out whole and ends the loop; the join
        // tile after it is then left out too.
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
        // With an icon the label is empty, since the picture is drawn over the tile right after.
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
        // The shade comes after the icon but before the badge, so a muted instance's badge keeps
        // its full colour.
        if (muted)
            al_draw_filled_rounded_rectangle(tx, y, tx + t, y + t, t / 2.2f, t / 2.2f,
                                             al_map_rgba(0, 0, 0, kMutedOverlayAlpha));
        sidebar_draw_badge(app, tx, y, t, counts[i + 1], mentions[i + 1], dots[i + 1]);
        if (rs->sidebar_hover == (int)i) {
            hover_y = y;
            // A right click on the hovered tile switches its mute. The shade and badge above were
            // already drawn from the old state, so they follow in the next frame.
            if (app->ui_mouse.context_click) {
                (void)sidebar_toggle_mute(app, d.id); /* a failed write keeps the list changed */
                app->ui_mouse.context_click = 0;
            }
        }
    }
    const float join_y = top + 60 * s + (float)n * 48 * s;
    if (all_drawn && join_y + t <= bottom) {
        if (sidebar_tile(app, tx, join_y, t, 0, "+", SIDEBAR_HOVER_JOIN)) {
            // Asks the join screen to start afresh, and the status line is emptied so that no
            // message from this screen is carried over.
            joininst_of(app)->joininst_reset = 1;
            app->status_text[0] = 0;
            app->screen = SCREEN_JOININST;
            app->ui_mouse.clicked = 0;
        }
        if (rs->sidebar_hover == SIDEBAR_HOVER_JOIN) hover_y = join_y;
    }

    if (rs->sidebar_hover == SIDEBAR_HOVER_NONE) return;
    // Moving to another tile restarts the delay. Leaving the bar stores SIDEBAR_HOVER_NONE, so
    // coming back to the same tile restarts it as well.
    if (rs->sidebar_hover != previous) rs->tooltip_since = app->frame_time;
    if (app->frame_time - rs->tooltip_since <= SIDEBAR_TOOLTIP_DELAY) return;
    char text[TOOLTIP_TEXT_SIZE];
    if (rs->sidebar_hover == SIDEBAR_HOVER_JOIN) {
        screen_copy_cut(text, sizeof text, kJoinName);
    } else if (rs->sidebar_hover == SIDEBAR_HOVER_HOME) {
        screen_copy_cut(text, sizeof text, kHomeName);
    } else {
        const instance_descriptor &d = app->instances[rs->sidebar_hover];
        char name[kNameShown], line[kNameShown + sizeof kMutedSuffix];
        shown_name(d, name);
        snprintf(line, sizeof line, "%s%s", name, sidebar_is_muted(app, d.id) ? kMutedSuffix : "");
        screen_copy_cut(text, sizeof text, line);
    }
    memcpy(rs->tooltip_text, text, sizeof text);
    // Places the text 4 units right of the bar, with one text line centred on the hovered tile's
    // height.
    rs->tooltip_pos[0] = x + 52 * s + 4 * s;
    rs->tooltip_pos[1] = hover_y + (t - lh) / 2;
    rs->tooltip_pending = 1;
}

// Draws the text that sidebar_draw left and clears the pending mark, so the tooltip vanishes
// unless sidebar_draw asks for it again in the next frame.
void draw_toast(app_ctx *app) {
    roster_state *rs = roster_of(app);
    if (!app || !rs->tooltip_pending) return;
    rs->tooltip_pending = 0;
    const float lh = screen_line_height(app);
    const float tw = app->fonts.font ? (float)q_gui_text_width(app->fonts.font, rs->tooltip_text) : 0.0f;
    float x = rs->tooltip_pos[0];
    const float y = rs->tooltip_pos[1];
    // Pushes the box left when it would pass the right edge. On a display 400 wide, text of 200 at
    // x = 300 would end at 516, so x becomes 184 and the box ends at 400.
    if (x + tw + 16 > (float)app->display_w) x = (float)app->display_w - tw - 16;
    al_draw_filled_rounded_rectangle(x, y - 4, x + tw + 16, y + lh + 4, 6, 6, theme_al_color(theme_slot::panel));
    al_draw_rounded_rectangle(x, y - 4, x + tw + 16, y + lh + 4, 6, 6, theme_al_color(theme_slot::rule), 1);
    const theme_rgb c = theme_color(theme_slot::text);
    draw_text_align(app->fonts.font, x + 8, y, c.r, c.g, c.b, DRAW_ALIGN_LEFT, rs->tooltip_text);
}

// Returns 1 when drawn. 0 means empty text, text too long for a version 10 code at medium
// correction, or a side too small for one pixel per module. The static buffers are shared between
// calls, so calls must not overlap.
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

// Returns a fixed string, or null for a created invite, whose outcome depends on the link and is
// settled by instance_result_take. kind may be null; it is success only where a finished request
// has a text, and an error otherwise, also with the null text.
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
        // Takes unknown codes and the -1 that instance_result_take passes when no answer came, so
        // the wording depends on the request.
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

namespace {

/* Which awaited instance request an answer is for, by its request id
 * (an answer to a forgotten one, or to another screen's, is nobody's
 * here). -1: none. */
int request_of(app_ctx *app, const kc_event *ev) {
    // Join and manage are matched by id alone, with 0 for none awaited. This relies on
    // instance_result_take turning away events whose request is 0, which would otherwise match an
    // idle screen.
    if (ev->request == joininst_of(app)->joininst_request) return INSTANCE_REQUEST_JOIN;
    if (ev->request == instmanage_of(app)->instmanage_request) return INSTANCE_REQUEST_MANAGE;
    const roster_state *rs = roster_of(app);
    if (rs->invite_state == INVITE_STATE_CREATING && ev->request == rs->invite_request) return INSTANCE_REQUEST_INVITE;
    if (rs->leave_pending && ev->request == rs->leave_request) return INSTANCE_REQUEST_LEAVE;
    return -1;
}

}  // namespace

// Returns 1 when the event was an answer awaited here, and it is then released; on 0 it is
// untouched and still the caller's. The awaited request is cleared whatever the outcome, so that a
// failure allows another try.
int instance_result_take(app_ctx *app, kc_event *ev) {
    if (!app || !ev || ev->kind != KC_EVENT_INSTANCE_RESULT || !ev->request) return 0;
    const int request = request_of(app, ev);
    if (request < 0) return 0;
    roster_state *rs = roster_of(app);
    const kc_event_instance *answer = static_cast<const kc_event_instance *>(ev->data);
    /* An answer that never came carries no server code (its result is not
     * one): the request's own failure. */
    const int code = answer && ev->count >= 1 ? answer->status : -1;
    int kind = STATUS_ERROR;
    const char *text = instance_result_text(request, code, &kind);
    switch (request) {
        case INSTANCE_REQUEST_JOIN:
            joininst_of(app)->joininst_request = 0;
            // A successful join returns to the roster, while a failed one leaves the user on the
            // current screen with the error.
            if (code == INSTANCE_RESULT_DONE) app->screen = SCREEN_ROSTER;
            break;
        case INSTANCE_REQUEST_INVITE:
            rs->invite_state = INVITE_STATE_NONE;
            rs->invite_request = 0;
            if (code == INSTANCE_RESULT_DONE) {
                // Assumes failure until a link exists: a successful code without an invite, or
                // with one that cannot be formatted, still reports this text, and kind is already
                // STATUS_ERROR. Once the link is made, text becomes null and the status line is
                // left alone.
                text = "Could not create the invite.";
                if (answer && ev->count >= 1 && answer->invite_present) {
                    char host[SIGNIN_HOST_SIZE], port[SIGNIN_PORT_SIZE];
                    split_host_port(text_line_str(&app->login_server), host, port);
                    if (invite_link_format(host, port, answer->invite_id, rs->invite_link, sizeof rs->invite_link) ==
                        0) {
                        rs->invite_state = INVITE_STATE_SHOWN;
                        text = nullptr;
                    }
                }
            }
            break;
        case INSTANCE_REQUEST_LEAVE:
            rs->leave_pending = 0;
            rs->leave_request = 0;
            break;
        default:
            instmanage_of(app)->instmanage_request = 0;
            if (code == INSTANCE_RESULT_DONE) instmanage_of(app)->instmanage_refresh = 1;
            break;
    }
    // Everything needed from the answer has been copied by now: code is a plain number, text a
    // fixed string, and the link sits in the roster record. answer must not be read after this.
    kc_event_release(ev); /* wipes the invite's token */
    if (text) status_set(app, kind, text);
    instances_refresh(app);
    return 1;
}

int sidebar_invite_state(const app_ctx *app) { return app ? roster_of(app)->invite_state : INVITE_STATE_NONE; }

// Starts one invite for the current instance. It is refused with -1 while another is being created
// or a link is still shown, so the state must return to INVITE_STATE_NONE first.
int sidebar_invite_create(app_ctx *app) {
    if (!app || !app->client) return -1;
    const instance_descriptor *inst = current_instance(app);
    roster_state *r = roster_of(app);
    if (!inst || r->invite_state != INVITE_STATE_NONE) return -1;
    if (kestrune_client_create_invite(app->client, inst->id.b, 0, 0) != 0) return -1;
    // Read right after the request, since a further request would replace the client's last id and
    // the answer would then match nothing.
    r->invite_request = kestrune_client_last_request(app->client);
    r->invite_state = INVITE_STATE_CREATING;
    return 0;
}

// Sends the request and returns; the instance stays in the list until the client's directory
// changes. The confirmation closes only once the request was accepted, so on -1 it stays as it
// was.
int sidebar_leave(app_ctx *app, const instance_id &id) {
    if (!app || !app->client) return -1;
    if (kestrune_client_leave_instance(app->client, id.b) != 0) return -1;
    roster_state *r = roster_of(app);
    r->leave_request = kestrune_client_last_request(app->client);
    r->leave_confirm = 0;
    r->leave_pending = 1;
    return 0;
}

// Replaces the muted list with the one in the file, at most APP_MUTED_MAX ids; a null path empties
// it.
void sidebar_muted_load(app_ctx *app, const char *path) {
    if (!app) return;
    roster_state *r = roster_of(app);
    r->muted_count = path ? (int)idlist_read(path, r->muted_instances, APP_MUTED_MAX) : 0;
}

// Forgets what belongs to the account so that nothing of it shows under the next one. The muted
// list is not touched here; sidebar_muted_load replaces it.
void sidebar_reset(app_ctx *app) {
    roster_state *rs = roster_of(app);
    if (!app) return;
    app->instance_count = 0;
    // With 0 stored, the next refresh copies the list as soon as the client reports any other
    // generation.
    app->instances_generation = 0;
    if (app->instances) memset(app->instances, 0, sizeof(instance_descriptor) * INSTANCES_MAX);
    // Index 0 with a zero id is provisional: the next copy of the list looks for that id and falls
    // back to Home when no entry has it.
    app->instance_selected = 0;
    app->instance_selected_id = {};
    rs->category_collapsed = 0;
    drop_rows(app);
    destroy_icons(app);
    rs->instance_icons_stale = 1;
    rs->sidebar_hover = SIDEBAR_HOVER_NONE;
    rs->tooltip_pending = 0;
    rs->invite_state = INVITE_STATE_NONE;
    // The link carries the invite, so its bytes are overwritten rather than merely marked as not
    // shown.
    secure_wipe(rs->invite_link, sizeof rs->invite_link);
    rs->leave_confirm = rs->leave_pending = 0;
    // With the ids cleared here and below, a late answer to a request of the old sign-in matches
    // nothing in request_of and changes no state.
    rs->invite_request = rs->leave_request = 0;
    joininst_of(app)->joininst_request = instmanage_of(app)->instmanage_request = 0;
}
