/*
 * Draws the emoji and sticker picker and turns a chosen cell into a shortcode in the composer, a
 * reaction or a sent sticker. Drawing fits the parts to the panel, selects the packs, rebuilds the
 * grid when it is stale and handles the scrollbar before the visible cells, so that a press on the
 * bar does not reach them. Mouse, keyboard and Enter in the search all end in cell_clicked.
 * Recents are shown from a frozen copy, so cells hold still while the live list grows. The
 * automation at the end clicks recorded cells through the same path and checks the resulting
 * order.
 */
#include "emoji_picker_screen.h"

#include <allegro5/allegro_primitives.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "chat_view.h"
#include "q_gui_text.h"
#include "screen_kit.h"
#include "text_rules.h"
#include "theme.h"

namespace {

/* The corner of a hovered cell (pixels). */
constexpr float kCellHoverRadius = 4.0f;
/* The picker's parts in the keyboard's order. */
constexpr char kSearchName[] = "Search emoji";
// The grids have a name per tab, while the search field keeps one name for both.
constexpr char kEmojiGridName[] = "Emoji";
constexpr char kStickerGridName[] = "Stickers";
/* The picker check: the first laid-out cells it never picks, and the frames
 * between two picks. */
constexpr int kPickSkipped = 13;
// Also the time the check keeps watching for moved cells after the last pick.
constexpr int kPickEveryFrames = 3;

// cell_clicked compares choose_mode's result with these, so the numbers have to agree with what
// that function returns.
enum { CHOOSE_INSERT = 0, CHOOSE_REACT = 1, CHOOSE_STICKER = 2 };

// Takes a width and a height and converts them to the two corners Allegro expects.
void fill_rounded(float x, float y, float w, float h, float r, unsigned slot) {
    al_draw_filled_rounded_rectangle(x, y, x + w, y + h, r, r, theme_al_color(slot));
}

void draw_centred(const ALLEGRO_FONT *font, float cx, float y, unsigned slot, const char *text) {
    const theme_rgb c = theme_color(slot);
    draw_text_align(font, cx, y, c.r, c.g, c.b, DRAW_ALIGN_CENTRE, text);
}

// A missing font counts as height 0, so centring code can use the result without a test of its
// own.
float font_height(const ALLEGRO_FONT *font) { return font ? (float)al_get_font_line_height(font) : 0.0f; }

bool over(const app_ctx *app, float x, float y, float w, float h) {
    return point_in_rect(x, y, w, h, app->ui_mouse.x, app->ui_mouse.y);
}

void ask_hand(app_ctx *app) {
    // Replaces only the default cursor; one already asked for in this frame stays.
    if (app->ui_mouse.cursor == CURSOR_DEFAULT) app->ui_mouse.cursor = CURSOR_HAND;
}

/* What the grid shows on the current tab; false when there is no list. */
bool grid_source(const app_ctx *app, emoji_grid_source *src) {
    const emoji_picker_state &p = emoji_picker_of(app)->picker;
    // A null pack or recents list means "none" to the grid, so each field not set below is
    // deliberately absent.
    memset(src, 0, sizeof *src);
    src->account = app->pack_emoji;
    src->query = text_line_str(&p.search);
    src->category = p.category;
    // Stickers have neither categories nor recents: the category is forced to all, whatever the
    // emoji tab had selected, and src->recent stays null.
    if (p.tab == EMOJI_TAB_STICKERS) {
        src->primary = pack_parsed(app->pack_sticker) ? app->pack_sticker : nullptr;
        src->category = EMOJI_CATEGORY_ALL;
        return src->primary != nullptr;
    }
    // The frozen copy, not the live list: each pick would otherwise push the cells along under the
    // pointer.
    src->recent = &p.frozen;
    const emoji_pack *own = app->pack_emoji, *second = app->pack_noto;
    const emoji_pack *primary = own, *secondary = nullptr;
    // With both packs present the chosen style decides which leads; the other is secondary. With
    // app->pack_noto missing, the own pack stands alone whatever the style.
    if (second) {
        primary = app->emoji_style == EMOJI_STYLE_NOTO ? second : own;
        secondary = app->emoji_style == EMOJI_STYLE_NOTO ? own : second;
    }
    // A leading pack that is not parsed yet gives way to the other, so the grid already shows
    // something when either one is ready.
    if (!pack_parsed(primary)) {
        primary = secondary;
        secondary = nullptr;
    }
    src->primary = pack_parsed(primary) ? primary : nullptr;
    src->secondary = pack_parsed(secondary) ? secondary : nullptr;
    return src->primary != nullptr;
}

// Both flags are set together, so that typing goes to one field and not to two.
void focus_composer(app_ctx *app) {
    emoji_picker_of(app)->picker.search.focused = 0;
    chat_of(app)->chat_composer.focused = 1;
}

/* ":name:" at the composer's cursor, whole or not at all: a shortcode cut
 * by a full composer would leave stray text behind. */
void insert_shortcode(composer *c, const char *name) {
    const size_t n = strlen(name);
    int selected = 0;
    // The length of the selection, which the first inserted character replaces. A negative anchor
    // counts as 0.
    if (c->selecting) selected = std::abs(c->cursor - std::max(c->anchor, 0));
    // The selection is taken off and the two colons are added: with 10 bytes in the composer, 3 of
    // them selected, "smile" gives 10 - 3 + 5 + 2 = 14, and that must not exceed COMPOSER_MAX.
    if ((size_t)c->len - (size_t)selected + n + 2 > COMPOSER_MAX) return;
    composer_insert(c, ':');
    // Goes byte by byte, in line with the length checked above.
    for (size_t i = 0; i < n; i++)
        composer_insert(c, (unsigned char)name[i]);
    composer_insert(c, ':');
}

// The one place where a choice takes effect, whether it came from mouse, keyboard or Enter. A
// reaction or a sticker closes the picker; an inserted emoji leaves it open for more and hands the
// typing to the composer.
void cell_clicked(app_ctx *app, const pack_entry *entry) {
    const emoji_picker_state &p = emoji_picker_of(app)->picker;
    switch (choose_mode(emoji_picker_of(app)->reaction_target.active, p.tab == EMOJI_TAB_STICKERS)) {
        case CHOOSE_REACT: {
            // Used before emoji_picker_close, which ends the reaction by clearing the target's
            // active flag.
            const emoji_reaction_target &t = emoji_picker_of(app)->reaction_target;
            if (app->client)
                (void)kestrune_client_send_reaction(app->client, t.conv.b, t.sender.b, t.device, t.msg_id, entry->name,
                                                    1);
            // The emoji enters the recents even when there is no client to send it with.
            emoji_recent_push(app, entry->name);
            emoji_picker_close(app);
            break;
        }
        case CHOOSE_STICKER:
            // The pack's version goes along with the name. Stickers are not added to the recents,
            // which belong to the emoji tab.
            if (app->client && app->conv_open)
                (void)kestrune_client_send_sticker(app->client, app->open_conv.b, entry->name,
                                                   (uint32_t)kestrune_client_sticker_pack_version(app->client));
            emoji_picker_close(app);
            break;
        default:
            insert_shortcode(&chat_of(app)->chat_composer, entry->name);
            emoji_recent_push(app, entry->name);
            focus_composer(app);
            break;
    }
}

/* The picker check's record (while waiting) and comparison (while picking). */
void pick_record(app_ctx *app, const char *name, int index, float left, float top, float cell, float grid_bottom) {
    // Cells beyond the record's capacity are neither stored nor compared.
    if (index < 0 || index >= EMOJI_PICK_RECORD_MAX) return;
    emoji_picker_state &p = emoji_picker_of(app)->picker;
    // Overwritten in every frame while waiting, so the places compared later are those of the last
    // layout before picking began.
    if (emoji_picker_of(app)->pick_state == PICK_STATE_WAITING) {
        screen_copy_cut(p.record_names[index], EMOJI_NAME_SIZE, name);
        p.record_x[index] = left;
        p.record_y[index] = top;
        p.record_cell = cell;
        p.record_bottom = grid_bottom;
        // One more than the highest index seen, not the number of cells stored in this frame.
        p.record_count = std::max(p.record_count, index + 1);
    } else if (emoji_picker_of(app)->pick_state == PICK_STATE_PICKING) {
        // The positions are compared exactly on purpose: the same layout computes the same values,
        // so a difference of any size means that the cell moved. This only raises a flag;
        // pick_step counts it once however many cells moved.
        if (index >= p.record_count || strcmp(p.record_names[index], name) != 0 || p.record_x[index] != left ||
            p.record_y[index] != top)
            emoji_picker_of(app)->pick_moved = 1;
    }
}

/* Tabs: one "Emoji" tab while reacting, else "Emoji" and "Stickers". */
void draw_tabs(app_ctx *app, float x, float y, float c, float e, float s) {
    emoji_picker_state &p = emoji_picker_of(app)->picker;
    const float h = EMOJI_PICKER_TAB_H * s;
    if (emoji_picker_of(app)->reaction_target.active) {
        // With a single tab there is nothing to switch to, so the button just uses up the click.
        if (ui_button(app->fonts.font, x, y, c, h, "Emoji", &app->ui_mouse, p.tab == EMOJI_TAB_EMOJI))
            app->ui_mouse.clicked = 0;
        return;
    }
    // Two tabs with one gap between them: a width of 300 and a gap of 8 give 146 each.
    const float w = (c - e) / 2;
    const char *labels[2] = {"Emoji", "Stickers"};
    for (int tab = 0; tab < 2; tab++) {
        if (!ui_button(app->fonts.font, x + tab * (w + e), y, w, h, labels[tab], &app->ui_mouse, p.tab == tab))
            continue;
        app->ui_mouse.clicked = 0;
        // A new tab starts at the top, since its cells have another size and number. A click on
        // the current tab is used up but keeps the scroll position.
        if (p.tab != tab) {
            p.tab = tab;
            p.scroll = 0;
        }
    }
}

/* The selected category, or "All" when it has no button (no
 * representative in any list). */
int shown_category(const emoji_grid_source *src, const emoji_picker_state &p) {
    // Category numbers run from 1 to EMOJI_CATEGORY_COUNT inclusive; a value outside the range
    // falls back to all.
    if (p.category < 0 || p.category > EMOJI_CATEGORY_COUNT) return EMOJI_CATEGORY_ALL;
    if (p.category != EMOJI_CATEGORY_ALL && !emoji_category_rep_entry(src, &p.reps[p.category]))
        return EMOJI_CATEGORY_ALL;
    return p.category;
}

/* Where the picker's parts stand in its panel. A panel too short for the
 * tabs, the search field and the categories stacked over at least half a
 * row of the grid (a wide window of little height) puts the tabs beside
 * the search field over the categories, or all three side by side on one
 * row, leaving out what the row is too narrow for. Nothing stands outside
 * the panel: the category tabs were drawn below it and no grid showed. An
 * empty rectangle: that part is left out. */
struct picker_parts {
    // A part left out has a width of 0, and that is what the drawing code tests.
    ui_rect tabs, search, categories;
    float grid_top;
};

// Tries three arrangements in turn: everything stacked, then two rows, then one row. Each returns
// as soon as it fits, so the last has to cope with whatever is left.
picker_parts picker_layout(float x, float y, float width, float height, float s, bool stickers) {
    const float e = EMOJI_PICKER_EDGE * s, c = width - 2 * e;
    const float tab_h = EMOJI_PICKER_TAB_H * s, search_h = EMOJI_PICKER_SEARCH_H * s;
    const float cat_h = stickers ? 0.0f : EMOJI_PICKER_CATEGORY_H * s;
    /* The grid needs at least half a row of cells to be of use. */
    const float least_grid =
        ((stickers ? EMOJI_PICKER_CELL_STICKER : EMOJI_PICKER_CELL_EMOJI) * s + EMOJI_PICKER_GAP * s) / 2;
    // Starts with all rectangles empty, so a part that is not placed below counts as left out.
    picker_parts out = {};
    // Adds up the heights from top to bottom with an edge around each part. On the sticker tab the
    // category row and the edge after it drop out.
    const float stacked = e + tab_h + e + search_h + e + (stickers ? 0.0f : cat_h + e) + least_grid + e;
    if (height >= stacked) {
        out.tabs = ui_rect{x + e, y + e, c, tab_h};
        out.search = ui_rect{x + e, y + e + tab_h + e, c, search_h};
        out.categories = stickers ? ui_rect{} : ui_rect{x + e, out.search.y + search_h + e, c, cat_h};
        out.grid_top = out.search.y + search_h + e + (stickers ? 0.0f : cat_h + e);
        return out;
    }
    // As high as the tallest part, so that nothing placed side by side reaches into the grid.
    const float row_h = std::max(tab_h, std::max(search_h, cat_h));
    // Shares of the width with an upper limit: at scale 1 and an inner width of 1000 the tabs get
    // 240, not 300, and the categories 400, leaving the rest to the search.
    const float tabs_w = std::min(c * 0.3f, 240 * s), cats_w = stickers ? 0.0f : std::min(c * 0.4f, 420 * s);
    const float search_least = 140 * s;
    /* Two rows (the tabs beside the search, the categories under them)
     * where one is too narrow for all three and two leave the grid room. */
    const float one_row_search = c - tabs_w - cats_w - (stickers ? e : 2 * e);
    // At scale 1 with an inner width of 300 and an edge of 8, the tabs take 90 and the categories
    // 120, which leaves the search 74, below its least 140. Beside the tabs alone it gets 202, so
    // two rows are used if the height allows.
    const bool two_rows = !stickers && one_row_search < search_least && c - tabs_w - e >= search_least &&
                          height >= e + row_h + e + cat_h + e + least_grid + e;
    if (two_rows) {
        out.tabs = ui_rect{x + e, y + e, tabs_w, row_h};
        out.search = ui_rect{x + e + tabs_w + e, y + e, c - tabs_w - e, search_h};
        out.categories = ui_rect{x + e, y + e + row_h + e, c, cat_h};
        out.grid_top = out.categories.y + cat_h + e;
        return out;
    }
    /* One row: the tabs, the search field where it has room, the
     * categories where they have room. */
    const bool with_search = one_row_search >= search_least;
    float at = x + e;
    out.tabs = ui_rect{at, y + e, tabs_w, row_h};
    at += tabs_w + e;
    if (with_search) {
        out.search = ui_rect{at, y + e, one_row_search, search_h};
        at += one_row_search + e;
    }
    if (!stickers) {
        // Without the search the categories take all that is left of the row. Below 144 scaled
        // pixels they are left out too.
        const float w = with_search ? cats_w : x + e + c - at;
        if (w >= 4 * 36 * s) out.categories = ui_rect{at, y + e, w, cat_h};
    }
    // Nothing stands beside the tabs, so they take the whole row.
    if (out.categories.w <= 0 && !with_search) out.tabs.w = c;
    out.grid_top = y + e + row_h + e;
    return out;
}

/* The category row at top; returns the y below it. */
float draw_categories(app_ctx *app, const emoji_grid_source *src, float x, float top, float c, float e, float s) {
    emoji_picker_state &p = emoji_picker_of(app)->picker;
    const pack_entry *reps[EMOJI_CATEGORY_COUNT + 1] = {};
    // Maps a button's position to its category number. Categories without a representative are
    // skipped, so the two can differ.
    int shown[EMOJI_CATEGORY_COUNT + 1], n = 0;
    shown[n++] = EMOJI_CATEGORY_ALL;
    for (int cat = 1; cat <= EMOJI_CATEGORY_COUNT; cat++) {
        reps[cat] = emoji_category_rep_entry(src, &p.reps[cat]);
        if (reps[cat]) shown[n++] = cat;
    }
    // Done before the buttons are drawn, so a category that lost its button cannot stay selected
    // out of sight. The caller notices the change and rebuilds the grid.
    p.category = shown_category(src, p);
    const float gap = EMOJI_PICKER_CATEGORY_GAP * s, h = EMOJI_PICKER_CATEGORY_H * s;
    const float g = EMOJI_PICKER_GAP * s;
    // The buttons shown fill the row exactly: 4 of them in 300 pixels with gaps of 4 get (300 -
    // 12) / 4 = 72 each.
    const float bw = (c - (float)(n - 1) * gap) / (float)n;
    /* A picture never wider than its button (it covered the next one). */
    const float icon = std::min(EMOJI_PICKER_CATEGORY_ICON * s, bw - 4);
    for (int i = 0; i < n; i++) {
        const int cat = shown[i];
        const float bx = x + (float)i * (bw + gap);
        const bool selected = p.category == cat, hover = over(app, bx, top, bw, h);
        char name[32];
        snprintf(name, sizeof name, cat == EMOJI_CATEGORY_ALL ? "All emoji" : "Category %d", cat);
        // Enters the button in the keyboard's order and tells whether a key pressed it.
        const int keyed = ui_focus_stop(&app->focus, name, bx, top, bw, h, UI_STOP_BUTTON,
                                        cat == EMOJI_CATEGORY_ALL ? 0 : UI_STOP_ICON,
                                        selected ? UI_BUTTON_PRIMARY : UI_BUTTON_SECONDARY);
        // The selected flag was read before this, so the highlight follows in the next frame,
        // although the new category already applies.
        if ((keyed & UI_STOP_PRESSED) && !selected) {
            p.category = cat;
            p.scroll = 0;
        }
        fill_rounded(bx, top, bw, h, g, selected ? theme_slot::accent : hover ? theme_slot::hover : theme_slot::button);
        if (cat == EMOJI_CATEGORY_ALL)
            draw_centred(app->fonts.font, bx + bw / 2, top + (h - font_height(app->fonts.font)) / 2,
                         selected ? theme_slot::on_accent : theme_slot::text, "All");
        else
            emoji_draw_cell(app->atlas_emoji, reps[cat], bx + (bw - icon) / 2, top + (h - icon) / 2, icon);
        if (!hover) continue;
        ask_hand(app);
        if (app->ui_mouse.clicked && !selected) {
            p.category = cat;
            p.scroll = 0;
            app->ui_mouse.clicked = 0;
        }
    }
    return top + h + e;
}

}  // namespace

int emoji_picker_is_open(const app_ctx *app) { return app && emoji_picker_of(app)->emoji_picker_open ? 1 : 0; }

// Opening clears the search and goes back to the top, but keeps the tab and the category from the
// last time.
void emoji_picker_toggle(app_ctx *app) {
    if (!app) return;
    if (emoji_picker_of(app)->emoji_picker_open) {
        emoji_picker_close(app);
        return;
    }
    emoji_picker_state &p = emoji_picker_of(app)->picker;
    emoji_picker_of(app)->emoji_picker_open = 1;
    text_line_clear(&p.search);
    p.search.focused = 1;
    chat_of(app)->chat_composer.focused = 0;
    p.scroll = 0;
    p.dragging = 0;
    // The frozen recents are refreshed on opening, so picks made since the last snapshot appear
    // now.
    emoji_recent_snapshot(app);
}

void emoji_picker_close(app_ctx *app) {
    // Does nothing when already closed, so the keyboard focus is not taken from another field.
    if (!app || !emoji_picker_of(app)->emoji_picker_open) return;
    emoji_picker_of(app)->emoji_picker_open = 0;
    emoji_picker_of(app)->picker.dragging = 0;
    focus_composer(app);
    // Otherwise the next opening would still react to the earlier message instead of writing into
    // the composer.
    emoji_picker_of(app)->reaction_target.active = 0;
}

void emoji_recent_snapshot(app_ctx *app) {
    if (!app) return;
    emoji_picker_of(app)->picker.frozen = emoji_picker_of(app)->picker.recent;
    // The new number tells the grid that its recents changed, so it is rebuilt even when search,
    // tab and category are the same.
    emoji_picker_of(app)->picker.frozen_generation++;
}

void emoji_recent_push(app_ctx *app, const char *name) {
    // Changes the live list only; the cells on display wait for the next snapshot.
    if (app) emoji_recent_add(&emoji_picker_of(app)->picker.recent, name);
}

float emoji_picker_height(const app_ctx *app) {
    if (!app) return 0;
    // The height wanted for the current tab. The caller may pass less to emoji_picker_draw, which
    // then arranges the parts for the space it gets.
    const float h = emoji_picker_of(app)->picker.tab == EMOJI_TAB_STICKERS ? EMOJI_PICKER_HEIGHT_STICKERS
                                                                           : EMOJI_PICKER_HEIGHT_EMOJI;
    return h * app->ui_scale;
}

void emoji_picker_reset_markers(app_ctx *app) {
    if (!app) return;
    emoji_picker_of(app)->picker.dragging = 0;
    // Marks the grid as not built, so its cells are worked out again before they are used.
    emoji_picker_of(app)->picker.grid.valid = 0;
}

void emoji_picker_draw(app_ctx *app, float x, float y, float width, float height) {
    if (!app || !emoji_picker_of(app)->emoji_picker_open || !app->fonts.font) return;
    emoji_picker_state &p = emoji_picker_of(app)->picker;
    const ALLEGRO_FONT *font = app->fonts.font;
    const float s = app->ui_scale, e = EMOJI_PICKER_EDGE * s, g = EMOJI_PICKER_GAP * s;
    const bool stickers = p.tab == EMOJI_TAB_STICKERS;
    const float cell = (stickers ? EMOJI_PICKER_CELL_STICKER : EMOJI_PICKER_CELL_EMOJI) * s;
    const float c = width - 2 * e;

    draw_panel(x, y, width, height);
    const picker_parts parts = picker_layout(x, y, width, height, s, stickers);
    /* Nothing of the picker is drawn outside its panel. */
    int px, py, pw, ph;
    al_get_clipping_rectangle(&px, &py, &pw, &ph);
    // Puts the clipping back in its destructor, so the early returns below cannot leave the rest
    // of the display clipped to the panel.
    struct restore_clip {
        int x, y, w, h;
        ~restore_clip() { al_set_clipping_rectangle(x, y, w, h); }
    } restore{px, py, pw, ph};
    al_set_clipping_rectangle((int)x, (int)y, (int)width, (int)height);
    const float box[4] = {x, y, width, height};
    q_gui_text_probe_within(box);
    // Likewise ends the text probe's box on every way out.
    struct end_within {
        ~end_within() { q_gui_text_probe_within(nullptr); }
    } end;
    draw_tabs(app, parts.tabs.x, parts.tabs.y, parts.tabs.w, e, s);

    if (parts.search.w <= 0 && p.search.focused) {
        /* No search field to type into: what is typed goes to the
         * composer, not to a search nobody sees. */
        p.search.focused = 0;
        chat_of(app)->chat_composer.focused = 1;
    }
    if (parts.search.w > 0) {
        const ui_rect &r = parts.search;
        /* The search is a field of the keyboard's order (named as it is for
         * either tab, so that the focus stays when the tab changes). */
        (void)ui_focus_stop(&app->focus, kSearchName, r.x, r.y, r.w, r.h, UI_STOP_FIELD, 0, -1);
        {
            // Works on a copy, so that the line after the binding can compare it with the old flag
            // and take the focus from the composer only when the search has just gained it.
            int flag = p.search.focused;
            ui_focus_bind(&app->focus, ui_focus_key_of(kSearchName, 0), &flag, &p.search.focus_seen);
            if (flag && !p.search.focused) chat_of(app)->chat_composer.focused = 0;
            p.search.focused = flag;
        }
        text_line_draw(&p.search, font, r.x, r.y, r.w, r.h, app_clock(),
                       stickers ? "Search stickers…" : "Search emoji…");
        if (app->ui_mouse.clicked && over(app, r.x, r.y, r.w, r.h)) {
            p.search.focused = 1;
            chat_of(app)->chat_composer.focused = 0;
            app->ui_mouse.clicked = 0;
        }
    }
    float grid_top = parts.grid_top;
    const float grid_bottom = y + height - e;
    p.grid_top = grid_top;
    p.grid_bottom = grid_bottom;
    // Left end of the zone where a press belongs to the scrollbar; it reaches further than the
    // thin bar drawn in it.
    p.bar_left = x + width - e - EMOJI_PICKER_BAR_ZONE * s;

    emoji_grid_source src;
    // Without a list the scroll state is zeroed, so no old position carries over to the list that
    // arrives later.
    if (!grid_source(app, &src)) {
        draw_centred(font, x + width / 2, grid_top, theme_slot::text_muted,
                     stickers ? "No sticker pack on this server" : "No emoji pack yet");
        p.max_scroll = 0;
        p.scroll = 0;
        p.dragging = 0;
        return;
    }
    // Rebuilding visits the packs, so it is done only when the grid no longer matches its source.
    // The category representatives are renewed along with it.
    if (emoji_grid_stale(&p.grid, &src, p.frozen_generation)) {
        emoji_category_reps(&src, p.reps);
        emoji_grid_build(&p.grid, &src, p.frozen_generation);
    }
    if (!stickers && parts.categories.w > 0) {
        // draw_categories may change the category by click, by key or because its button vanished;
        // comparing before and after catches all three.
        const int before = p.category;
        (void)draw_categories(app, &src, parts.categories.x, parts.categories.y, parts.categories.w, e, s);
        if (p.category != before) {
            /* The grid follows the category at once, not a frame later. */
            src.category = p.category;
            emoji_grid_build(&p.grid, &src, p.frozen_generation);
        }
    }
    p.grid_top = grid_top;

    const float grid_h = grid_bottom - grid_top, pitch = cell + g;
    const int columns = emoji_grid_columns(c, cell, g);
    // Each row counts with the gap below it, so the last row can be scrolled clear of the bottom
    // edge.
    const float content = pitch * (float)emoji_grid_rows(p.grid.count, columns);
    const emoji_scrollbar bar = emoji_scrollbar_of(grid_h, content, EMOJI_PICKER_THUMB_MIN * s);
    p.max_scroll = bar.max_scroll;
    // A search or another category can shorten the content, and the old position would then lie
    // past its end.
    p.scroll = emoji_scroll_clamp(&bar, p.scroll);

    /* The scrollbar's zone: a press there drags the thumb (when it has
     * room to move); the cells beneath never get its click. */
    ui_pointer &m = app->ui_mouse;
    const bool in_zone = grid_h > 0 && m.x >= p.bar_left && m.x <= x + width && m.y >= grid_top && m.y <= grid_bottom;
    // Ends a drag wherever the pointer is when the button is released. A drag started in the zone
    // goes on outside it, because the line that moves the grid tests only the dragging flag.
    if (!m.down) p.dragging = 0;
    if (in_zone && m.down && bar.max_scroll > 0 && bar.travel > 0) p.dragging = 1;
    if (p.dragging) p.scroll = emoji_scroll_drag(&bar, grid_top, (float)m.y, p.scroll);
    if (in_zone) {
        ask_hand(app);
        // Cleared before the cells are handled, and also when there is too little content to
        // scroll.
        m.clicked = 0;
    }
    if (grid_h > 0) {
        fill_rounded(x + width - e - g, grid_top, g, grid_h, g / 2, theme_slot::rule);
        fill_rounded(x + width - e - g, emoji_thumb_top(&bar, grid_top, p.scroll), g, bar.thumb, g / 2,
                     p.dragging ? theme_slot::accent : theme_slot::text_muted);
    }
    // Comes after the scrollbar, so an empty result still shows the track.
    if (!(grid_h > 0) || p.grid.count == 0) return;

    int cx, cy, cw, ch;
    // Saves the panel's clipping, not the display's; it is put back after the loop, which also
    // runs to that point when a pick breaks it off.
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    al_set_clipping_rectangle((int)(x + e), (int)grid_top, (int)std::max(0.0f, c - 2 * g), (int)grid_h);
    /* Only the rows in view are visited, whatever the number of entries. */
    /* The grid is a list of the keyboard's: the arrows choose a cell (by a
     * line of cells up and down), Enter picks it; the grid scrolls to it. */
    p.kb_grid = ui_focus_list(&app->focus, stickers ? kStickerGridName : kEmojiGridName, x + e, grid_top, c, grid_h, 0);
    // Tells the list how many cells make a line, so that up and down move by a whole row.
    ui_focus_list_columns(&app->focus, p.kb_grid, columns);
    const int chosen = ui_focus_list_selected(&app->focus, p.kb_grid);
    if (chosen >= 0 && ui_focus_list_take_follow(&app->focus, p.kb_grid)) {
        // Scrolls just far enough to show the chosen row. With a pitch of 40, cells of 36 and a
        // grid 200 high, row 6 starts at 240 and ends at 276, so from 0 the grid scrolls to 76.
        const float row_top = pitch * (float)(chosen / std::max(1, columns));
        if (row_top < p.scroll) p.scroll = row_top;
        if (row_top + cell > p.scroll + grid_h) p.scroll = row_top + cell - grid_h;
        p.scroll = emoji_scroll_clamp(&bar, p.scroll);
    }
    // At scroll 76 and pitch 40 the first row is 1, and with a height of 200 the last is 6; in 10
    // columns these are the cells 10 to 69. Rows cut by an edge are included.
    const uint32_t first_row = (uint32_t)std::max(0.0f, std::floor(p.scroll / pitch));
    const uint32_t last_row = (uint32_t)std::floor((p.scroll + grid_h) / pitch);
    // Multiplied in 64 bits, so row times columns cannot overflow before it is limited to the
    // count.
    const uint64_t from = (uint64_t)first_row * (uint64_t)columns;
    const uint64_t to = std::min<uint64_t>(p.grid.count, ((uint64_t)last_row + 1) * (uint64_t)columns);
    // A choice can close the picker in the middle of the loop, so the open flag is tested before
    // each cell and the loop ends after a pick.
    for (uint64_t i = from; i < to && emoji_picker_of(app)->emoji_picker_open; i++) {
        const pack_entry *entry = emoji_grid_entry(&src, p.grid.cells[i]);
        if (emoji_picker_cell(app, entry, (int)i, columns, x + e, grid_top, grid_bottom, cell, g)) break;
    }
    al_set_clipping_rectangle(cx, cy, cw, ch);
    (void)ui_focus_list_end(&app->focus, p.kb_grid, (int)p.grid.count);
}

// Draws one cell and returns 1 when it was picked, which tells the caller to stop for this frame.
int emoji_picker_cell(app_ctx *app, const pack_entry *entry, int index, int columns, float grid_left, float grid_top,
                      float grid_bottom, float cell, float gap) {
    if (!app || !entry || index < 0) return 0;
    const int cols = std::max(1, columns);
    const float pitch = cell + gap;
    // Index 23 in 10 columns stands in column 3 of row 2; the scroll position is taken off the
    // row's place only.
    const float left = grid_left + pitch * (float)(index % cols);
    const float top = grid_top + pitch * (float)(index / cols) - emoji_picker_of(app)->picker.scroll;
    // A cell wholly outside the band is skipped; one that shows in part is still drawn and can be
    // picked.
    if (top + cell < grid_top || top > grid_bottom) return 0;
    // Comes after the test for being in view, so the picker check knows only cells that were on
    // display.
    pick_record(app, entry->name, index, left, top, cell, grid_bottom);

    /* Only the part of a cell inside the grid's band takes the pointer. */
    const ui_pointer &m = app->ui_mouse;
    const bool hover = over(app, left, top, cell, cell) && m.y >= grid_top && m.y <= grid_bottom;
    const int keyed = ui_focus_row(&app->focus, emoji_picker_of(app)->picker.kb_grid, index, left, top, cell, cell);
    if (hover || (keyed & UI_ROW_SELECTED)) fill_rounded(left, top, cell, cell, kCellHoverRadius, theme_slot::panel);
    // Drawn before the choice takes effect, so the cell does not blink out in the frame in which
    // it is picked.
    if (keyed & UI_STOP_PRESSED) {
        emoji_draw_cell(emoji_picker_of(app)->picker.tab == EMOJI_TAB_STICKERS ? app->atlas_sticker : app->atlas_emoji,
                        entry, left + 2, top + 2, cell - 4);
        cell_clicked(app, entry);
        return 1;
    }
    const emoji_atlas *holder =
        emoji_picker_of(app)->picker.tab == EMOJI_TAB_STICKERS ? app->atlas_sticker : app->atlas_emoji;
    emoji_draw_cell(holder, entry, left + 2, top + 2, cell - 4);
    if (!hover) return 0;
    ask_hand(app);
    if (!m.clicked) return 0;
    // Used up before cell_clicked, so that nothing handled later in this frame reacts to it again.
    app->ui_mouse.clicked = 0;
    cell_clicked(app, entry);
    return 1;
}

// Picks the first cell that has an entry. Returns 0 when the picker is closed, has no list or the
// search found nothing, so the caller can use the key otherwise.
int emoji_picker_enter(app_ctx *app) {
    if (!emoji_picker_is_open(app)) return 0;
    emoji_picker_state &p = emoji_picker_of(app)->picker;
    emoji_grid_source src;
    if (!grid_source(app, &src)) return 0;
    /* The keys may have changed the search since the last frame: the grid
     * is the one the next frame would draw. */
    if (emoji_grid_stale(&p.grid, &src, p.frozen_generation)) {
        emoji_category_reps(&src, p.reps);
        emoji_grid_build(&p.grid, &src, p.frozen_generation);
    }
    // The same fallback to all as in draw_categories, since that row has not been drawn for the
    // new search. Both p and src change, so that the rebuilt grid and the next frame agree.
    if (p.tab != EMOJI_TAB_STICKERS && shown_category(&src, p) != p.category) {
        p.category = src.category = shown_category(&src, p);
        emoji_grid_build(&p.grid, &src, p.frozen_generation);
    }
    for (uint32_t i = 0; i < p.grid.count; i++) {
        const pack_entry *entry = emoji_grid_entry(&src, p.grid.cells[i]);
        if (!entry) continue; /* a cell whose entry went draws nothing */
        cell_clicked(app, entry);
        return 1;
    }
    return 0;
}

/* ---- automation ---- */

int emoji_picker_verdict(const emoji_recent *recent, const char (*picks)[EMOJI_NAME_SIZE], int pick_count_recorded,
                         int moved_frames, int picks_asked) {
    // A negative count is treated as no picks, which keeps the array index below in range.
    const int n = std::max(0, pick_count_recorded);
    // The recents run from newest to oldest and the picks from oldest to newest: picks a, b, c
    // need the recents to start with c, b, a. Older entries behind them do not matter.
    bool order = recent && recent->count >= (uint64_t)n;
    for (int i = 0; order && i < n; i++)
        order = picks && strcmp(recent->names[i], picks[n - 1 - i]) == 0;
    // A wrong order is reported before anything else, even when cells moved as well.
    if (!order) return PICK_VERDICT_WRONG;
    // Having made no picks, or fewer than asked, is a failure although the order is trivially
    // right.
    return moved_frames == 0 && n > 0 && n == picks_asked ? PICK_VERDICT_OK : PICK_VERDICT_FAIL;
}

namespace {

void goto_step(app_ctx *app) {
    const char *name = app->auto_goto;
    // The request is kept until the chat screen has an open conversation, and tried again at each
    // call until then.
    if (!name || app->screen != SCREEN_CHAT || !app->conv_open) return;
    const bool emoji = !strcmp(name, "emoji"), stickers = !strcmp(name, "stickers"), react = !strcmp(name, "react");
    // Any other name is left in place, since it does not concern the picker.
    if (!emoji && !stickers && !react) return;
    emoji_picker_of(app)->picker.tab = stickers ? EMOJI_TAB_STICKERS : EMOJI_TAB_EMOJI;
    // Toggling an open picker would close it.
    if (!emoji_picker_is_open(app)) emoji_picker_toggle(app);
    emoji_picker_of(app)->reaction_target.active = react ? 1 : 0;
    emoji_recent_snapshot(app);
    // Cleared so that the request is carried out once.
    app->auto_goto = nullptr;
}

void print_check(app_ctx *app) {
    const emoji_picker_state &p = emoji_picker_of(app)->picker;
    const int verdict =
        emoji_picker_verdict(&p.recent, emoji_picker_of(app)->pick_names, emoji_picker_of(app)->pick_names_count,
                             emoji_picker_of(app)->pick_moved_frames, emoji_picker_of(app)->pick_count);
    printf("pick-check: %zu picks, %d frames with a moved cell, recents %s -> %s\n",
           (size_t)emoji_picker_of(app)->pick_names_count, emoji_picker_of(app)->pick_moved_frames,
           verdict == PICK_VERDICT_WRONG ? "WRONG" : "lead the row", verdict == PICK_VERDICT_OK ? "OK" : "FAIL");
    // The smallest rectangle around the recorded cells; the first cell sets all four sides and the
    // others only widen it.
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (int i = 0; i < p.record_count && i < EMOJI_PICK_RECORD_MAX; i++) {
        x0 = i ? std::min(x0, p.record_x[i]) : p.record_x[i];
        y0 = i ? std::min(y0, p.record_y[i]) : p.record_y[i];
        x1 = i ? std::max(x1, p.record_x[i] + p.record_cell) : p.record_x[i] + p.record_cell;
        y1 = i ? std::max(y1, p.record_y[i] + p.record_cell) : p.record_y[i] + p.record_cell;
    }
    // The last row may reach below the grid, and that part is not visible.
    y1 = std::min(y1, p.record_bottom);
    printf("pick-grid: %d %d %d %d\n", (int)x0, (int)y0, (int)x1, (int)y1);
    fflush(stdout);
}

void pick_step(app_ctx *app) {
    // Sets the number of picks once, while waiting. It is limited to EMOJI_RECENT_MAX because each
    // pick is later looked up in the recents.
    if (emoji_picker_of(app)->pick_count == 0 && emoji_picker_of(app)->pick_state == PICK_STATE_WAITING &&
        app->opt.pick > 0)
        emoji_picker_of(app)->pick_count = emoji_picker_of(app)->pick_left = std::min(app->opt.pick, EMOJI_RECENT_MAX);
    if (emoji_picker_of(app)->pick_count == 0 || app->screen != SCREEN_CHAT ||
        !emoji_picker_of(app)->emoji_picker_open || emoji_picker_of(app)->pick_state > PICK_STATE_CHECKING)
        return;
    emoji_picker_state &p = emoji_picker_of(app)->picker;
    switch (emoji_picker_of(app)->pick_state) {
        case PICK_STATE_WAITING:
            // Enough cells must be recorded for the skipped ones and all the picks: 5 picks need
            // 18.
            if (p.record_count >= emoji_picker_of(app)->pick_count + kPickSkipped)
                emoji_picker_of(app)->pick_state = PICK_STATE_PICKING;
            break;
        case PICK_STATE_PICKING: {
            // Turns the flag into a count of frames and clears it for the next one.
            if (emoji_picker_of(app)->pick_moved) {
                emoji_picker_of(app)->pick_moved_frames++;
                emoji_picker_of(app)->pick_moved = 0;
            }
            if (++emoji_picker_of(app)->pick_tick < kPickEveryFrames) break;
            emoji_picker_of(app)->pick_tick = 0;
            // Tested after the wait, so the frames following the last pick are still watched
            // before this state ends.
            if (emoji_picker_of(app)->pick_left <= 0) {
                emoji_picker_of(app)->pick_state = PICK_STATE_PICKED;
                break;
            }
            // Goes forward cell by cell behind the skipped ones: for 5 picks, 13, 14 and so on to
            // 17.
            const int k = kPickSkipped + (emoji_picker_of(app)->pick_count - emoji_picker_of(app)->pick_left);
            if (k < p.record_count && k < EMOJI_PICK_RECORD_MAX) {
                // Aims at the middle of the cell and sets an ordinary click, so the pick takes the
                // same way as one made by hand.
                app->ui_mouse.x = (int)(p.record_x[k] + p.record_cell / 2);
                app->ui_mouse.y = (int)(p.record_y[k] + p.record_cell / 2);
                app->ui_mouse.clicked = 1;
                if (emoji_picker_of(app)->pick_names_count < EMOJI_RECENT_MAX)
                    screen_copy_cut(emoji_picker_of(app)->pick_names[emoji_picker_of(app)->pick_names_count++],
                                    EMOJI_NAME_SIZE, p.record_names[k]);
            }
            // Counted down even when the cell was not recorded, so the check always ends; the
            // missing pick then makes the verdict a failure.
            emoji_picker_of(app)->pick_left--;
            break;
        }
        case PICK_STATE_PICKED:
            /* With a screenshot to take, the screenshot step moves on. */
            if (!app->shot_path) emoji_picker_of(app)->pick_state = PICK_STATE_REOPENING;
            break;
        case PICK_STATE_REOPENING:
            // Closing and opening takes a new snapshot of the recents, so the picks appear in the
            // grid. The check waits for the next step.
            emoji_picker_close(app);
            emoji_picker_toggle(app);
            emoji_picker_of(app)->pick_state = PICK_STATE_CHECKING;
            break;
        case PICK_STATE_CHECKING:
            print_check(app);
            emoji_picker_of(app)->pick_state = PICK_STATE_FINISHED;
            break;
        default:
            break;
    }
}

}  // namespace

void emoji_picker_automation(app_ctx *app) {
    if (!app) return;
    // Comes first, so a picker opened here can already be used by the pick step in the same call.
    goto_step(app);
    pick_step(app);
}

void emoji_sticker_automation(app_ctx *app) {
    if (!app || !app->opt.sticker || !app->client || app->screen != SCREEN_CHAT || !app->conv_open) return;
    emoji_picker_rec *r = emoji_picker_of(app);
    // Sends the sticker once, however often this is called.
    if (r->auto_sticker_done) return;
    const uint32_t version = kestrune_client_sticker_pack_version(app->client);
    // Counted before sending, so that a later count can be compared with it to see whether the
    // message was added.
    r->auto_sticker_count = kestrune_client_message_count(app->client, app->open_conv.b);
    (void)kestrune_client_send_sticker(app->client, app->open_conv.b, app->opt.sticker, version);
    // Set whatever the result of sending, so a failed attempt is not repeated.
    r->auto_sticker_done = 1;
}
