/* The markdown view widget: a read-only, vertically scrolling markdown
 * column with mouse selection over plain-text offsets, word selection,
 * select-all and copy, and clicked links reported whole to a callback. The
 * measured height is kept until the text, fonts, style or width change. */
#include <allegro5/allegro_primitives.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "q_gui_internal.h"
#include "q_gui_markdown.h"
#include "q_markdown.h"

namespace {

// The type is checked before the cast because data points to a different struct for each widget
// kind. The public functions below go through here, so a wrong id ends as NULL instead of a
// misread struct.
Q_GUI_MARKDOWNVIEW_DATA *mdview(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WIDGET *wg = ctx ? q_gui_get_widget(ctx, id) : NULL;
    return wg && wg->type == Q_GUI_TYPE_MARKDOWNVIEW ? (Q_GUI_MARKDOWNVIEW_DATA *)wg->data : NULL;
}

/* The plain text, rebuilt when missing or made with other parse flags;
 * the selection ends are kept inside it. */
const char *plain_text(Q_GUI_MARKDOWNVIEW_DATA *md) {
    // The cache is keyed by the parse flags alone. A change of text has to drop plain itself, as
    // q_gui_markdownview_set_text does, or the old text would be returned here.
    if (md->plain && md->plain_flags == md->style.parse_flags) return md->plain;
    free(md->plain);
    md->plain = NULL;
    md->plain_len = 0;
    size_t n = 0;
    md->plain = md_to_text(md->text, strlen(md->text), md->style.parse_flags, &n);
    if (!md->plain) return NULL;
    md->plain_len = n;
    md->plain_flags = md->style.parse_flags;
    // Other flags can give a shorter text: with anchor 40, end 55 and a new length of 50, the end
    // becomes 50. Callers should therefore run plain_text() before they read the selection ends.
    md->sel_anchor = std::min(md->sel_anchor, n);
    md->sel_end = std::min(md->sel_end, n);
    return md->plain;
}

/* The regular font: the context's default once and for good when unset. */
bool ensure_font(Q_GUI_CTX *ctx, Q_GUI_MARKDOWNVIEW_DATA *md) {
    // The default is written into md->fonts, so a later change of ctx->default_font does not reach
    // this widget. Measuring and hit-testing need a regular font, which is why the handlers call
    // this before update().
    if (!md->fonts.regular && ctx->default_font) md->fonts.regular = ctx->default_font;
    return md->fonts.regular != NULL;
}

float line_h(const Q_GUI_MARKDOWNVIEW_DATA *md) {
    return md->fonts.regular ? (float)al_get_font_line_height(md->fonts.regular) : 16;
}

// x and y are the widget's top left corner, pad the inner margin on each side, H the visible text
// height and bar the scrollbar width. text_w is the wrapping width, already reduced by the bar
// when overflow is set.
struct Geo {
    float x, y, pad, H, bar, text_w;
    bool overflow;
};

/* Brings the style and the measured height up to date; the geometry of a
 * widget whose content origin is (ox, oy). */
Geo update(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, Q_GUI_MARKDOWNVIEW_DATA *md, float ox, float oy) {
    Geo g;
    g.x = ox + wg->x;
    g.y = oy + wg->y;
    g.pad = ctx->style.textarea_padding;
    g.bar = ctx->style.scrollbar_size;
    if (md->style_from_theme) {
        /* Rebuilt every time so that a theme change shows, but measured
         * again only when the rebuilt style differs. */
        Q_GUI_MD_STYLE s;
        q_gui_md_style_init(&s, wg->theme.text_normal, wg->theme.bg_normal, line_h(md));
        // The comparison is bytewise, so q_gui_md_style_init has to fill every field. One left
        // unset could differ at random and force a new measurement on each call.
        if (memcmp(&s, &md->style, sizeof s) != 0) {
            md->style = s;
            md->dirty = 1;
        }
    }
    g.H = std::max(1.0f, wg->h - 2 * g.pad);
    float W = std::max(1.0f, wg->w - 2 * g.pad);
    // W is the width without a scrollbar, and last_w stores that same value even when the second
    // measurement used the narrower one. Otherwise an overflowing text would be measured again on
    // every call.
    if (md->dirty || W != md->last_w) {
        md->content_h = q_gui_md_measure(&md->fonts, &md->style, W, md->text);
        // The bar takes width from the text, which can wrap into more lines. With w 300, pad 4 and
        // bar 12 the first pass uses 292; if the result exceeds H, the height is taken again at
        // 280, the width the text is then drawn at.
        if (md->content_h > g.H)
            md->content_h =
                q_gui_md_measure(&md->fonts, &md->style, std::max(1.0f, wg->w - 2 * g.pad - g.bar), md->text);
        md->measure_count++;
        md->dirty = 0;
        md->last_w = W;
    }
    g.overflow = md->content_h > g.H;
    g.text_w = std::max(1.0f, wg->w - 2 * g.pad - (g.overflow ? g.bar : 0));
    return g;
}

void clamp_scroll(Q_GUI_MARKDOWNVIEW_DATA *md, float H) {
    // Content of 500 in a view of 192 scrolls from 0 to 308. The inner max keeps the upper bound
    // at 0 for content shorter than the view, since std::clamp needs bounds in order.
    md->scroll_y = std::clamp(md->scroll_y, 0.0f, std::max(0.0f, md->content_h - H));
}

size_t offset_at(Q_GUI_MARKDOWNVIEW_DATA *md, const Geo &g, float px, float py) {
    // Origin and width must match those passed for drawing in _draw_markdownview, including the
    // shift by scroll_y, or the offset found would not be the one under the pointer.
    size_t o =
        q_gui_md_offset_at(&md->fonts, &md->style, g.x + g.pad, g.y + g.pad - md->scroll_y, g.text_w, md->text, px, py);
    return plain_text(md) ? std::min(o, md->plain_len) : 0;
}

bool word_char(unsigned char c) {
    // Bytes from 0x80 up count as word characters, so word selection does not cut a multi-byte
    // UTF-8 character. Or-ing 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a'
    // (0x61).
    return c >= 0x80 || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

}  // namespace

void _markdownview_free(void *data) {
    Q_GUI_MARKDOWNVIEW_DATA *md = (Q_GUI_MARKDOWNVIEW_DATA *)data;
    free(md->text);
    free(md->plain);
    free(md->pending_link);
}

void _draw_markdownview(Q_GUI_CTX *ctx, Q_GUI_WINDOW *, Q_GUI_WIDGET *wg, float x, float y, ALLEGRO_FONT *) {
    Q_GUI_MARKDOWNVIEW_DATA *md = (Q_GUI_MARKDOWNVIEW_DATA *)wg->data;
    if (!ensure_font(ctx, md)) return;
    // x and y are already the widget's own corner, while update() adds wg->x and wg->y to a
    // content origin, so they are subtracted first.
    Geo g = update(ctx, wg, md, x - wg->x, y - wg->y);
    // The upper scroll bound is applied here because q_gui_markdownview_set_scroll cannot know the
    // height of a text not yet measured.
    clamp_scroll(md, g.H);
    const Q_GUI_THEME *t = &wg->theme;
    al_draw_filled_rectangle(x, y, x + wg->w, y + wg->h, t->bg_normal);
    al_draw_rectangle(x, y, x + wg->w, y + wg->h, t->border_normal, _line_width(t->border_thickness));
    int cx, cy, cw, ch;
    // The caller's clipping is saved here and put back before the scrollbar is painted.
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    _clip_push(x + 1, y + 1, wg->w - 2, wg->h - 2);
    bool sel = md->sel_anchor != md->sel_end && plain_text(md);
    al_hold_bitmap_drawing(false);
    if (sel)
        q_gui_md_draw_selected(&md->fonts, &md->style, x + g.pad, y + g.pad - md->scroll_y, g.text_w, md->text,
                               md->sel_anchor, md->sel_end, t->selection_color);
    else
        q_gui_md_draw(&md->fonts, &md->style, x + g.pad, y + g.pad - md->scroll_y, g.text_w, md->text);
    al_set_clipping_rectangle(cx, cy, cw, ch);
    if (g.overflow)
        _paint_vbar(x + wg->w - g.bar, y + g.pad, g.bar, g.H, md->content_h, md->scroll_y, wg, &ctx->style, t);
}

void _markdownview_press(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float px, float py, float ox, float oy) {
    Q_GUI_MARKDOWNVIEW_DATA *md = (Q_GUI_MARKDOWNVIEW_DATA *)wgt->data;
    if (!ensure_font(ctx, md)) return;
    Geo g = update(ctx, wgt, md, ox, oy);
    ctx->dirty = 1;
    // The strip is the rightmost bar pixels over the full widget height: with w 300 and bar 12 it
    // starts 288 from the left edge. A press there jumps to that position and leaves the selection
    // alone.
    if (g.overflow && px >= g.x + wgt->w - g.bar) {
        md->scroll_y = _scroll_from_thumb(py, g.y + g.pad, g.H, g.H, md->content_h, ctx->style.scrollbar_thumb_min);
        clamp_scroll(md, g.H);
        md->scroll_drag = 1;
        ctx->capture_id = wgt->id;
        return;
    }
    // Both ends start equal, so the selection is empty until a drag moves sel_end.
    // _markdownview_release relies on this to tell a click from a selection.
    md->sel_anchor = md->sel_end = offset_at(md, g, px, py);
    md->selecting = 1;
    free(md->pending_link);
    md->pending_link = NULL;
    if (md->link_cb) {
        /* The whole target: a cut one would name another address. */
        std::string link;
        if (q_gui_md_link_at_full(&md->fonts, &md->style, g.x + g.pad, g.y + g.pad - md->scroll_y, g.text_w, md->text,
                                  px, py, &link))
            md->pending_link = strdup(link.c_str());
    }
}

void _markdownview_captured(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float, float py, float ox, float oy) {
    Q_GUI_MARKDOWNVIEW_DATA *md = (Q_GUI_MARKDOWNVIEW_DATA *)wgt->data;
    // scroll_drag is set only by a press in the scrollbar strip, so other captured movement has no
    // effect.
    if (!md->scroll_drag || !ensure_font(ctx, md)) return;
    Geo g = update(ctx, wgt, md, ox, oy);
    md->scroll_y = _scroll_from_thumb(py, g.y + g.pad, g.H, g.H, md->content_h, ctx->style.scrollbar_thumb_min);
    clamp_scroll(md, g.H);
    ctx->dirty = 1;
}

void _markdownview_drag(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float px, float py, float ox, float oy) {
    Q_GUI_MARKDOWNVIEW_DATA *md = (Q_GUI_MARKDOWNVIEW_DATA *)wgt->data;
    if (!md->selecting || !ensure_font(ctx, md)) return;
    Geo g = update(ctx, wgt, md, ox, oy);
    if (g.overflow) {
        // A pointer 10 pixels above the text area scrolls up by 10 on each call. This comes before
        // offset_at so that the selection end is looked up at the new scroll position.
        if (py < g.y + g.pad) md->scroll_y -= g.y + g.pad - py;
        if (py > g.y + g.pad + g.H) md->scroll_y += py - (g.y + g.pad + g.H);
        clamp_scroll(md, g.H);
    }
    md->sel_end = offset_at(md, g, px, py);
    ctx->dirty = 1;
}

void _markdownview_release(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt) {
    Q_GUI_MARKDOWNVIEW_DATA *md = (Q_GUI_MARKDOWNVIEW_DATA *)wgt->data;
    md->selecting = 0;
    md->scroll_drag = 0;
    // The link is detached from md before the callback runs, so a callback that sets a new text
    // does not free the string it was given. After the call only link and ctx are used.
    char *link = md->pending_link;
    md->pending_link = NULL;
    /* A drag that selected text is no click on its link. */
    if (link && md->sel_anchor == md->sel_end && md->link_cb) md->link_cb(wgt->id, link, md->link_user);
    free(link);
    ctx->dirty = 1;
}

void _markdownview_double_click(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt) {
    Q_GUI_MARKDOWNVIEW_DATA *md = (Q_GUI_MARKDOWNVIEW_DATA *)wgt->data;
    // The word is looked up at the anchor the preceding press left behind. Setting the selection
    // also clears selecting, so further movement does not stretch the word.
    q_gui_markdownview_select_word(ctx, wgt->id, md->sel_anchor);
    free(md->pending_link);
    md->pending_link = NULL;
    _qgui_publish_primary_selection(ctx);
}

int _markdownview_wheel(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, int dz, int, float, float, float ox, float oy) {
    Q_GUI_MARKDOWNVIEW_DATA *md = (Q_GUI_MARKDOWNVIEW_DATA *)wgt->data;
    if (!dz || !ensure_font(ctx, md)) return 0;
    Geo g = update(ctx, wgt, md, ox, oy);
    // A positive dz moves towards the top: with dz 1 and a scroll_step of 40, an offset of 100
    // becomes 60. The event counts as handled even at the limit.
    md->scroll_y -= (float)dz * ctx->style.scroll_step;
    clamp_scroll(md, g.H);
    ctx->dirty = 1;
    return 1;
}

int _markdownview_key(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev) {
    Q_GUI_MARKDOWNVIEW_DATA *md = (Q_GUI_MARKDOWNVIEW_DATA *)wgt->data;
    int k = ev->keyboard.keycode;
    if (ev->keyboard.modifiers & ALLEGRO_KEYMOD_CTRL) {
        if (k == ALLEGRO_KEY_A) {
            q_gui_markdownview_select_all(ctx, wgt->id);
            _qgui_publish_primary_selection(ctx);
            return 1;
        }
        if (k == ALLEGRO_KEY_C) {
            q_gui_markdownview_copy_selection(ctx, wgt->id);
            return 1;
        }
        return 0;
    }
    if (!ensure_font(ctx, md)) return 0;
    // Only the height and overflow are needed for keys, so the origin can be 0, 0.
    Geo g = update(ctx, wgt, md, 0, 0);
    // A page keeps one line of overlap: H 192 with a line height of 16 moves by 176. A view of two
    // lines or fewer moves by its full height.
    float lh = line_h(md), page = g.H > 2 * lh ? g.H - lh : g.H;
    switch (k) {
        case ALLEGRO_KEY_HOME:
            md->scroll_y = 0;
            break;
        case ALLEGRO_KEY_END:
            // This lies past the limit on purpose; clamp_scroll below brings it back to content_h
            // - H.
            md->scroll_y = md->content_h;
            break;
        case ALLEGRO_KEY_PGUP:
            md->scroll_y -= page;
            break;
        case ALLEGRO_KEY_PGDN:
            md->scroll_y += page;
            break;
        case ALLEGRO_KEY_UP:
            md->scroll_y -= lh;
            break;
        case ALLEGRO_KEY_DOWN:
            md->scroll_y += lh;
            break;
        default:
            return 0;
    }
    clamp_scroll(md, g.H);
    ctx->dirty = 1;
    return 1;
}

void q_gui_markdownview_set_text(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    if (!md) return;
    // The copy is made before the old text is freed, so text may be the pointer
    // q_gui_markdownview_get_text returned.
    char *copy = strdup(text ? text : "");
    if (!copy) return;
    free(md->text);
    md->text = copy;
    md->scroll_y = 0;
    md->sel_anchor = md->sel_end = 0;
    md->selecting = 0;
    free(md->plain);
    md->plain = NULL;
    md->plain_len = 0;
    free(md->pending_link);
    md->pending_link = NULL;
    md->dirty = 1;
    ctx->dirty = 1;
}

const char *q_gui_markdownview_get_text(Q_GUI_CTX *ctx, int id) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    return md ? md->text : NULL;
}

void q_gui_markdownview_set_fonts(Q_GUI_CTX *ctx, int id, const Q_GUI_MD_FONTS *fonts) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    if (!md || !fonts) return;
    md->fonts = *fonts;
    md->dirty = 1;
    /* Text widths cached for the old fonts no longer hold. */
    _text_cache_clear();
    ctx->dirty = 1;
}

Q_GUI_MD_STYLE *q_gui_markdownview_edit_style(Q_GUI_CTX *ctx, int id) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    if (!md) return NULL;
    // The flag covers edits made before the next update(). Later edits through a kept pointer do
    // not cause a new measurement, so call this again for each round of changes.
    md->dirty = 1;
    md->style_from_theme = 0;
    ctx->dirty = 1;
    return &md->style;
}

void q_gui_markdownview_set_scroll(Q_GUI_CTX *ctx, int id, float y) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    if (!md) return;
    md->scroll_y = y > 0 ? y : 0;
    ctx->dirty = 1;
}

float q_gui_markdownview_get_scroll(Q_GUI_CTX *ctx, int id) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    return md ? md->scroll_y : 0;
}

float q_gui_markdownview_get_content_height(Q_GUI_CTX *ctx, int id) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    // This is the height from the last measurement; nothing is measured here, so after a new text
    // it stays old until the next update().
    return md ? md->content_h : 0;
}

void q_gui_markdownview_set_link_callback(Q_GUI_CTX *ctx, int id, Q_GUI_LINK_CB callback, void *user_data) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    if (!md) return;
    md->link_cb = callback;
    md->link_user = user_data;
}

const char *q_gui_markdownview_get_plain_text(Q_GUI_CTX *ctx, int id) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    return md ? plain_text(md) : NULL;
}

int q_gui_markdownview_get_selection_range(Q_GUI_CTX *ctx, int id, size_t *start, size_t *end) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    if (start) *start = 0;
    if (end) *end = 0;
    if (!md || !plain_text(md)) return FALSE;
    // A backward drag leaves the anchor behind the end: anchor 9 and end 4 are reported as 4 and
    // 9.
    size_t a = std::min(md->sel_anchor, md->sel_end), b = std::max(md->sel_anchor, md->sel_end);
    if (start) *start = a;
    if (end) *end = b;
    return a < b;
}

char *q_gui_markdownview_get_selection(Q_GUI_CTX *ctx, int id) {
    size_t a, b;
    if (!q_gui_markdownview_get_selection_range(ctx, id, &a, &b)) return NULL;
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    char *out = NULL;
    // The extra byte is the terminator. memcpy does not write it, so it depends on q_calloc
    // returning zeroed memory.
    q_calloc(out, char, b - a + 1);
    if (!out) return NULL;
    memcpy(out, md->plain + a, b - a);
    return out;
}

void q_gui_markdownview_set_selection(Q_GUI_CTX *ctx, int id, size_t anchor, size_t end) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    if (!md || !plain_text(md)) return;
    // The order of anchor and end is kept, so a backward selection stays backward.
    md->sel_anchor = std::min(anchor, md->plain_len);
    md->sel_end = std::min(end, md->plain_len);
    md->selecting = 0;
    ctx->dirty = 1;
}

void q_gui_markdownview_select_all(Q_GUI_CTX *ctx, int id) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    if (md && plain_text(md)) q_gui_markdownview_set_selection(ctx, id, 0, md->plain_len);
}

void q_gui_markdownview_select_word(Q_GUI_CTX *ctx, int id, size_t offset) {
    Q_GUI_MARKDOWNVIEW_DATA *md = mdview(ctx, id);
    if (!md || !plain_text(md) || md->plain_len == 0) return;
    const unsigned char *s = (const unsigned char *)md->plain;
    // An offset at the end of the text falls back to the last byte. In "foo bar" offset 3 is the
    // space, but the byte before it belongs to a word, so "foo" is selected; with no word on
    // either side just the one byte is.
    size_t L = md->plain_len, p = std::min(offset, L - 1), a, b;
    if (word_char(s[p])) {
        a = p;
        b = p + 1;
    } else if (p > 0 && word_char(s[p - 1])) {
        a = p - 1;
        b = p;
    } else {
        q_gui_markdownview_set_selection(ctx, id, p, p + 1);
        return;
    }
    // Both ends grow outwards: offset 5 in "foo bar" starts as 5 to 6 and ends as 4 to 7, which is
    // "bar".
    while (a > 0 && word_char(s[a - 1]))
        a--;
    while (b < L && word_char(s[b]))
        b++;
    q_gui_markdownview_set_selection(ctx, id, a, b);
}

int q_gui_markdownview_copy_selection(Q_GUI_CTX *ctx, int id) {
    char *sel = q_gui_markdownview_get_selection(ctx, id);
    if (!sel) return 0;
    // The display in cur_display is preferred, with the context's own display as the fallback. The
    // result of setting the clipboard is not looked at, so 1 only means there was a selection.
    _qgui_clip_set(ctx->cur_display ? ctx->cur_display : ctx->display, 0, sel);
    free(sel);
    return 1;
}
