/* The toolkit context: creation with every default, destruction, theme and
 * style defaults, the default font and the redraw test. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "q_clipboard.h"
#include "q_gui_internal.h"
#include "q_gui_markdown.h"
#include "q_utf8.h"

// Builds a toolkit context with a window list, a widget table and a full set of default colours
// and measures, and later takes it apart. Theme and style are held by value in the context, so the
// makers below return plain structs that are copied in. The functions that change the theme or a
// font raise ctx->dirty, and q_gui_needs_redraw weighs that flag with a time limit and the focused
// widget. Fonts are known by address throughout, which is why changing one means walking the
// windows and their widgets and emptying the text measurement cache.
static double pinned_time = -1.0;

double q_gui_clock(void) { return pinned_time >= 0.0 ? pinned_time : al_get_time(); }

// A negative value releases the clock: q_gui_clock tests for >= 0, so pinning 0 holds time at zero
// while -1 goes back to al_get_time().
void q_gui_clock_pin(double t) { pinned_time = t; }

// The key is the id in decimal. snprintf cuts what does not fit, so Q_GUI_ID_KEY_SIZE has to hold
// the longest int with its sign and terminator, or two ids could share a key.
void _gui_id_key(char key[Q_GUI_ID_KEY_SIZE], int id) { snprintf(key, Q_GUI_ID_KEY_SIZE, "%d", id); }

// Writes at most cap - 1 bytes plus a terminator and returns the count without the terminator. A
// null src gives an empty string; a null dst or a cap of 0 returns 0 with nothing written. The two
// buffers must not overlap, as the copy is a memcpy.
size_t _gui_copy_text(char *dst, size_t cap, const char *src) {
    if (!dst || cap == 0) return 0;
    size_t n = 0;
    /* Look a few bytes past the limit so that a character straddling it is
     * seen whole and left out, not taken for stray bytes. */
    if (src) n = q_utf8_cut(src, strnlen(src, cap + 4), cap - 1);
    // src may be null when n is 0, so memcpy is not called then.
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
    return n;
}

// The struct starts uninitialised. A field added to Q_GUI_THEME has to be set here, in
// _default_tb_btn_theme and in q_gui_make_theme, or it will hold garbage.
Q_GUI_THEME _default_theme(void) {
    Q_GUI_THEME t;
    t.bg_normal = al_map_rgba(50, 50, 60, 230);
    t.bg_hover = al_map_rgba(70, 70, 85, 240);
    t.bg_active = al_map_rgba(90, 90, 110, 250);
    t.border_normal = al_map_rgba(120, 120, 140, 255);
    t.border_hover = al_map_rgba(160, 160, 180, 255);
    t.border_active = al_map_rgba(200, 200, 220, 255);
    t.text_normal = al_map_rgba(220, 220, 220, 255);
    t.text_hover = al_map_rgba(255, 255, 255, 255);
    t.text_active = al_map_rgba(255, 255, 255, 255);
    t.border_thickness = 1;
    t.corner_rx = 4;
    t.corner_ry = 4;
    t.selection_color = al_map_rgba(50, 100, 200, 120);
    return t;
}

Q_GUI_THEME _default_tb_btn_theme(void) {
    Q_GUI_THEME t;
    ALLEGRO_COLOR none = al_map_rgba(0, 0, 0, 0);
    t.bg_normal = none;
    t.bg_hover = al_map_rgba(255, 255, 255, 40);
    t.bg_active = al_map_rgba(255, 255, 255, 80);
    // The clear colour is what hides the outline. A border_thickness of 0 does not, since
    // _draw_box passes it through _line_width, which returns at least one pixel.
    t.border_normal = none;
    t.border_hover = none;
    t.border_active = none;
    t.text_normal = al_map_rgba(200, 200, 200, 255);
    t.text_hover = al_map_rgba(255, 255, 255, 255);
    t.text_active = al_map_rgba(255, 255, 255, 255);
    t.border_thickness = 0;
    t.corner_rx = 2;
    t.corner_ry = 2;
    t.selection_color = none;
    return t;
}

Q_GUI_THEME _default_tb_close_theme(void) {
    // Starting from the plain button theme keeps the two in step: only the hover and pressed
    // backgrounds differ.
    Q_GUI_THEME t = _default_tb_btn_theme();
    t.bg_hover = al_map_rgba(232, 17, 35, 220);
    t.bg_active = al_map_rgba(200, 10, 25, 255);
    return t;
}

// As with the themes, nothing is zeroed first, so each field of Q_GUI_STYLE needs its own line
// here.
Q_GUI_STYLE _default_style(void) {
    Q_GUI_STYLE s;
    s.titlebar_h = 28;
    s.min_win_w = 120;
    s.min_win_h = 60;
    s.title_padding = 8;
    s.title_max_w_reserve = 16;
    // Zero means that the size follows the title bar: _draw_window then reckons with its height
    // less 4, so a bar 28 high gives 24.
    s.tb_btn_size = 0;
    s.tb_btn_spacing = 2;
    s.tb_btn_right_margin = 4;
    s.tb_btn_glyph_thickness = 1.5f;
    s.scrollbar_size = 12;
    // A floor on the thumb length. A view 100 high over 2000 of content would get a thumb of 5,
    // and is given 16 instead.
    s.scrollbar_thumb_min = 16;
    s.scrollbar_thumb_padding = 2;
    s.scrollbar_thumb_corner_r = 3;
    s.scrollbar_track_color = al_map_rgba(40, 40, 50, 200);
    s.scrollbar_thumb_color = al_map_rgba(120, 120, 140, 220);
    s.global_scrollbar_size = 14;
    s.global_scrollbar_thumb_min = 20;
    s.global_scrollbar_thumb_padding = 2;
    s.global_scrollbar_thumb_corner_r = 4;
    s.global_scrollbar_border_thickness = 1;
    s.global_scrollbar_track_color = al_map_rgba(30, 30, 40, 200);
    s.global_scrollbar_thumb_color = al_map_rgba(100, 100, 120, 220);
    s.global_scrollbar_thumb_border_color = al_map_rgba(140, 140, 160, 255);
    s.grip_size = 12;
    s.grip_line_thickness = 1;
    s.grip_color = al_map_rgba(160, 160, 180, 200);
    s.slider_track_size = 6;
    s.slider_track_corner_r = 3;
    s.slider_track_border_thickness = 1;
    s.slider_handle_min_r = 4;
    s.slider_handle_edge_offset = 2;
    s.slider_handle_border_thickness = 1.5f;
    s.slider_value_label_offset = 8;
    s.tooltip_delay = 0.6f;
    s.tooltip_bg_color = al_map_rgba(28, 30, 36, 240);
    s.tooltip_border_color = al_map_rgb(110, 115, 130);
    s.tooltip_text_color = al_map_rgb(225, 225, 230);
    s.tooltip_max_w = 480;
    s.textarea_padding = 4;
    s.textarea_cursor_width = 2;
    s.textarea_cursor_blink_period = 1;
    s.checkbox_max_size = 20;
    s.checkbox_mark_margin = 4;
    s.checkbox_mark_thickness = 2;
    s.checkbox_label_gap = 10;
    s.checkbox_label_offset = 6;
    s.radio_circle_min_r = 4;
    s.radio_circle_border_thickness = 1.5f;
    s.radio_inner_offset = 3;
    s.radio_label_gap = 6;
    s.listbox_default_item_height = 20;
    s.radiolist_default_item_height = 22;
    s.combobox_max_visible = 6;
    s.dropmenu_max_visible = 12;
    s.item_text_padding = 6;
    s.item_selection_inset = 1;
    s.item_height_pad = 4;
    s.dropdown_arrow_reserve = 16;
    s.dropdown_arrow_thickness = 1.5f;
    s.dropdown_arrow_half_h = 3;
    s.dropdown_arrow_half_w = 5;
    s.dropdown_border_thickness = 1;
    s.shape_mode = -1;
    s.label_padding = 4;
    s.link_underline_thickness = 1;
    s.link_color_normal = al_map_rgba(80, 140, 220, 255);
    s.link_color_hover = al_map_rgba(120, 180, 255, 255);
    s.scroll_step = 20;
    s.global_scroll_step = 30;
    s.combobox_max_dropdown_width = 0;
    return s;
}

// The font is borrowed: q_gui_destroy_ctx does not destroy it, so the caller keeps it alive while
// the context uses it. A null font or a failed allocation returns NULL, with whatever was already
// built released.
Q_GUI_CTX *q_gui_new_ctx(ALLEGRO_FONT *default_font) {
    q_assert(default_font, return NULL);
    Q_GUI_CTX *ctx = NULL;
    // Fields not set below rely on this block starting zeroed, among them the pending buffers that
    // q_gui_destroy_ctx frees.
    q_calloc(ctx, Q_GUI_CTX, 1);
    if (!ctx) return NULL;
    ctx->windows = new_generic_list(0);
    if (!ctx->windows) {
        q_log(LOG_ERR, "q_gui_new_ctx: failed to allocate window list");
        free(ctx);
        return NULL;
    }
    ctx->widgets = new_ht(256);
    if (!ctx->widgets) {
        q_log(LOG_ERR, "q_gui_new_ctx: failed to allocate widget hash table");
        list_destroy(&ctx->windows);
        free(ctx);
        return NULL;
    }
    ctx->default_font = default_font;
    ctx->next_widget_id = 1;
    ctx->next_window_id = 1;
    ctx->theme = _default_theme();
    ctx->tb_btn_theme = _default_tb_btn_theme();
    ctx->tb_close_theme = _default_tb_close_theme();
    ctx->style = _default_style();
    // -1 stands for no widget. Zero would not do, because q_gui_needs_redraw looks up any
    // focused_id of 0 or more.
    ctx->focused_id = -1;
    ctx->cursor_id = 1;
    ctx->want_cursor_id = 1;
    ctx->click_id = -1;
    ctx->click_x = ctx->click_y = -10000;
    ctx->dclick_id = -1;
    ctx->dclick_time = 0.4;
    ctx->dclick_radius = 4;
    ctx->tip_id = -1;
    ctx->tip_x = ctx->tip_y = -10000;
    ctx->open_combo_id = -1;
    ctx->capture_id = -1;
    ctx->open_menu_id = -1;
    ctx->suggest_id = -1;
    ctx->dpi_scale = 1;
    // canvas_transform leaves out the canvas mapping unless this is above zero, so the neutral
    // value is 1.
    ctx->virtual_scale = 1;
    ctx->sel_label_id = -1;
    ctx->sel_syntax_id = -1;
    // Makes q_gui_needs_redraw ask for the first frame.
    ctx->dirty = 1;
    return ctx;
}

// Takes the address of the caller's pointer so that it can be set to NULL once the context is
// gone.
void q_gui_destroy_ctx(Q_GUI_CTX **ctx) {
    q_assert(ctx && *ctx, return );
    Q_GUI_CTX *c = *ctx;
    q_clipboard_cleanup();
    // Native displays are closed while the window list and the context still exist, since
    // _native_close is given both the context and the window.
    for (LIST_NODE *n = c->windows ? c->windows->start : NULL; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (win && win->native_display) _native_close(c, win);
    }
    if (c->windows) list_destroy(&c->windows);
    if (c->widgets) destroy_ht(&c->widgets);
    // free accepts NULL, so buffers that were never allocated need no test.
    free(c->pending_layout);
    free(c->pending_widgets);
    free(c);
    *ctx = NULL;
}

/* What one widget keeps of a font: its own, and the widths a list or a
 * syntax view folded in with it. */
static void widget_replace_font(Q_GUI_WIDGET *wg, const ALLEGRO_FONT *old, ALLEGRO_FONT *font) {
    if (wg->font == old) wg->font = font;
    // The type-specific part may be absent; without it only the widget's own font can need
    // changing.
    if (!wg->data) return;
    if (wg->type == Q_GUI_TYPE_LISTBOX) {
        Q_GUI_LISTBOX_DATA *ld = (Q_GUI_LISTBOX_DATA *)wg->data;
        // Forgetting the font the width was measured with keeps that width from being taken as
        // current.
        if (ld->width_font == old) ld->width_font = NULL;
    } else if (wg->type == Q_GUI_TYPE_SYNTAXVIEW) {
        Q_GUI_SYNTAXVIEW_DATA *yd = (Q_GUI_SYNTAXVIEW_DATA *)wg->data;
        if (yd->width_font == old) {
            yd->width_font = NULL;
            yd->width_valid = 0;
        }
    } else if (wg->type == Q_GUI_TYPE_MARKDOWNVIEW) {
        Q_GUI_MARKDOWNVIEW_DATA *md = (Q_GUI_MARKDOWNVIEW_DATA *)wg->data;
        // Walks the addresses of the eight slots without stopping at the first match, because one
        // font may fill several of them.
        for (ALLEGRO_FONT **f : {&md->fonts.regular, &md->fonts.bold, &md->fonts.italic, &md->fonts.bold_italic,
                                 &md->fonts.mono, &md->fonts.h1, &md->fonts.h2, &md->fonts.h3})
            if (*f == old) {
                *f = font;
                md->dirty = 1;
            }
    }
}

// Swaps by address: old is compared here but never read through. A null font makes the windows and
// widgets that used old fall back to the default font when drawn. ctx->default_font itself is left
// alone; q_gui_set_default_font changes that.
int q_gui_replace_font(Q_GUI_CTX *ctx, const ALLEGRO_FONT *old, ALLEGRO_FONT *font) {
    q_assert(ctx, return FALSE);
    q_assert(old, return FALSE);
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        Q_GUI_WINDOW *win = (Q_GUI_WINDOW *)n->item_ptr;
        if (win->font == old) win->font = font;
        for (LIST_NODE *m = win->widgets->start; m; m = m->next)
            widget_replace_font((Q_GUI_WIDGET *)m->item_ptr, old, font);
    }
    /* The measurement cache knows fonts by address: a font freed and another
     * loaded at the same place would be served the old widths. */
    _text_cache_clear();
    ctx->dirty = 1;
    return TRUE;
}

int q_gui_set_default_font(Q_GUI_CTX *ctx, ALLEGRO_FONT *font) {
    q_assert(ctx, return FALSE);
    q_assert(font, return FALSE);
    /* Whatever was given the old default by name (a markdown view takes it
     * for its regular font) follows it. */
    if (ctx->default_font && ctx->default_font != font) q_gui_replace_font(ctx, ctx->default_font, font);
    ctx->default_font = font;
    // q_gui_replace_font empties the cache too, but it is not called when the pointer is
    // unchanged, so the cache is emptied here as well.
    _text_cache_clear();
    // Runs after the new default is stored, so that the extents are worked out with the new font
    // in the context.
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next)
        _window_content_extent(ctx, (Q_GUI_WINDOW *)n->item_ptr);
    ctx->dirty = 1;
    return TRUE;
}

Q_GUI_THEME q_gui_make_theme(ALLEGRO_COLOR bg_normal, ALLEGRO_COLOR bg_hover, ALLEGRO_COLOR bg_active,
                             ALLEGRO_COLOR border_normal, ALLEGRO_COLOR border_hover, ALLEGRO_COLOR border_active,
                             ALLEGRO_COLOR text_normal, ALLEGRO_COLOR text_hover, ALLEGRO_COLOR text_active,
                             float border_thickness, float corner_rx, float corner_ry) {
    Q_GUI_THEME t;
    t.bg_normal = bg_normal;
    t.bg_hover = bg_hover;
    t.bg_active = bg_active;
    t.border_normal = border_normal;
    t.border_hover = border_hover;
    t.border_active = border_active;
    t.text_normal = text_normal;
    t.text_hover = text_hover;
    t.text_active = text_active;
    t.border_thickness = border_thickness;
    t.corner_rx = corner_rx;
    t.corner_ry = corner_ry;
    // Not a parameter: it takes the value from _default_theme, and a caller wanting another sets
    // the field on the returned struct.
    t.selection_color = al_map_rgba(50, 100, 200, 120);
    return t;
}

// The alpha is replaced, not multiplied: a background with alpha 0.9 passed with 0.78 comes out at
// 0.78. The argument is a copy, so the theme it came from is unchanged.
static ALLEGRO_COLOR with_alpha(ALLEGRO_COLOR c, float a) {
    c.a = a;
    return c;
}

// Copies the theme and derives the scrollbar and title button colours from it. This overwrites
// such colours set earlier in ctx->style, so custom ones must be set after this call. The themes
// held by existing windows are not touched.
void q_gui_set_theme(Q_GUI_CTX *ctx, const Q_GUI_THEME *theme) {
    q_assert(ctx, return );
    q_assert(theme, return );
    ctx->theme = *theme;
    Q_GUI_STYLE *s = &ctx->style;
    s->scrollbar_track_color = with_alpha(theme->bg_normal, 0.78f);
    s->scrollbar_thumb_color = with_alpha(theme->border_normal, 0.86f);
    s->global_scrollbar_track_color = with_alpha(theme->bg_active, 0.78f);
    s->global_scrollbar_thumb_color = with_alpha(theme->border_normal, 0.86f);
    s->global_scrollbar_thumb_border_color = with_alpha(theme->text_normal, 0.5f);
    // Only the text colours follow the theme; the backgrounds stay, so the close button keeps its
    // own hover and pressed colours.
    for (Q_GUI_THEME *tb : {&ctx->tb_btn_theme, &ctx->tb_close_theme}) {
        tb->text_normal = with_alpha(theme->text_normal, 0.8f);
        tb->text_hover = theme->text_hover;
        tb->text_active = theme->text_active;
    }
    ctx->dirty = 1;
}

void q_gui_mark_dirty(Q_GUI_CTX *ctx) {
    q_assert(ctx, return );
    ctx->dirty = 1;
}

// Answers 1 for a null context. The flag is tested first, then the time limit, and the widget
// lookup is left to last.
int q_gui_needs_redraw(Q_GUI_CTX *ctx) {
    q_assert(ctx, return 1);
    if (ctx->dirty) return 1;
    // A time on the q_gui_clock scale until which every frame is wanted; zero means none is set.
    // With the clock pinned before that time the answer stays 1.
    if (ctx->redraw_until > 0 && ctx->redraw_until > q_gui_clock()) return 1;
    if (ctx->focused_id >= 0) {
        Q_GUI_WIDGET *w = q_gui_get_widget(ctx, ctx->focused_id);
        // The text cursor blinks, so a focused text area needs new frames even when nothing else
        // has changed.
        if (w && w->type == Q_GUI_TYPE_TEXTAREA) return 1;
    }
    return 0;
}
