/* The hex view and syntax view accessors with the hex view's keys, the
 * syntax view's metrics, hit test and selection; tooltips, layout names
 * (applying a saved layout), split pane ratios and limits, window
 * bitmaps. */
#include <math.h>
#include <string.h>

#include <algorithm>

#include "q_gui_internal.h"

namespace {

// Gives access by widget id to hex views, syntax views and split panes, and to a few settings of
// widgets and windows. A typed lookup turns the id into the widget's data, or NULL for a wrong id
// or kind, in which case getters return a neutral value and setters do nothing. The hex view owns
// a copy of its bytes, which the key handler edits in place before reporting to a callback. The
// syntax view owns its text and caches line and width measurements until the text is replaced;
// scrolling and hit testing must agree with those. Naming a widget is what applies its saved
// layout.
template <typename T>
T *kind_data(Q_GUI_CTX *ctx, int id, int type) {
    if (!ctx) return NULL;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    return wg && wg->type == type ? (T *)wg->data : NULL;
}

#define HEX(ctx, id) kind_data<Q_GUI_HEXVIEW_DATA>(ctx, id, Q_GUI_TYPE_HEXVIEW)
#define SYNTAX(ctx, id) kind_data<Q_GUI_SYNTAXVIEW_DATA>(ctx, id, Q_GUI_TYPE_SYNTAXVIEW)
#define SPLIT(ctx, id) kind_data<Q_GUI_SPLITPANE_DATA>(ctx, id, Q_GUI_TYPE_SPLITPANE)

}  // namespace

// The result lies between 1 and 64, so callers can divide by it.
int _hex_bytes_per_row(const Q_GUI_HEXVIEW_DATA *hd) {
    /* A plain field: values above 64 draw, hit-test and move as 64. */
    if (hd->bytes_per_row < 1) return 16;
    return std::min(hd->bytes_per_row, 64);
}

/* ---- hex view ------------------------------------------------------------ */

void q_gui_hexview_set_data(Q_GUI_CTX *ctx, int id, const void *bytes, size_t size) {
    Q_GUI_HEXVIEW_DATA *hd = HEX(ctx, id);
    if (!hd) return;
    // The old buffer goes first, so bytes must not point into what q_gui_hexview_get_data
    // returned.
    free(hd->data);
    hd->data = NULL;
    hd->scroll = 0;
    hd->caret = 0;
    hd->caret_low = 0;
    hd->size = hd->capacity = 0;
    if (!bytes || !size) return;
    q_calloc(hd->data, unsigned char, size);
    // If memory runs out the view stays empty, with the caret and scroll already reset.
    if (!hd->data) return;
    memcpy(hd->data, bytes, size);
    hd->size = hd->capacity = size;
}

// The pointer is borrowed from the view: replacing the data frees it, and an edit that grows the
// buffer may move it. The size is zeroed first, so a wrong id reports 0.
const unsigned char *q_gui_hexview_get_data(Q_GUI_CTX *ctx, int id, size_t *out_size) {
    if (out_size) *out_size = 0;
    Q_GUI_HEXVIEW_DATA *hd = HEX(ctx, id);
    if (!hd) return NULL;
    if (out_size) *out_size = hd->size;
    return hd->data;
}

size_t q_gui_hexview_get_size(Q_GUI_CTX *ctx, int id) {
    Q_GUI_HEXVIEW_DATA *hd = HEX(ctx, id);
    return hd ? hd->size : 0;
}

// Without this flag _hexview_handle_key declines all keys, including the ones that move the caret.
void q_gui_hexview_set_editable(Q_GUI_CTX *ctx, int id, int on) {
    Q_GUI_HEXVIEW_DATA *hd = HEX(ctx, id);
    if (hd) hd->editable = on ? 1 : 0;
}

// The callback runs after edits made by key, not after q_gui_hexview_set_data.
void q_gui_hexview_set_callback(Q_GUI_CTX *ctx, int id, Q_GUI_HEXVIEW_CB callback, void *user_data) {
    Q_GUI_HEXVIEW_DATA *hd = HEX(ctx, id);
    if (!hd) return;
    hd->callback = callback;
    hd->user_data = user_data;
}

void q_gui_hexview_set_caret(Q_GUI_CTX *ctx, int id, size_t offset) {
    Q_GUI_HEXVIEW_DATA *hd = HEX(ctx, id);
    if (!hd) return;
    // The caret may equal the size; that is the append position, one past the last byte.
    hd->caret = std::min(offset, hd->size);
    hd->caret_low = 0;
}

size_t q_gui_hexview_get_caret(Q_GUI_CTX *ctx, int id) {
    Q_GUI_HEXVIEW_DATA *hd = HEX(ctx, id);
    return hd ? hd->caret : 0;
}

// Makes room for one more byte but leaves size to the caller. Capacity doubles, starting from 64:
// a view loaded with 100 bytes is full and grows to 200.
static int hex_grow(Q_GUI_HEXVIEW_DATA *hd) {
    if (hd->size + 1 <= hd->capacity) return TRUE;
    size_t cap = hd->capacity ? hd->capacity : 64;
    while (cap < hd->size + 1) {
        // Stops before the doubling could overflow size_t.
        if (cap > SIZE_MAX / 2) return FALSE;
        cap *= 2;
    }
    // The result goes through a temporary, so the old buffer is still owned and intact if realloc
    // fails.
    unsigned char *tmp = (unsigned char *)realloc(hd->data, cap);
    if (!tmp) return FALSE;
    hd->data = tmp;
    hd->capacity = cap;
    return TRUE;
}

static int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns 1 if the key was consumed and 0 if it is left to others. The caret has a byte offset and
// a half: caret_low 0 is the high digit, 1 the low one.
int _hexview_handle_key(Q_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev, int rows) {
    Q_GUI_HEXVIEW_DATA *hd = (Q_GUI_HEXVIEW_DATA *)wgt->data;
    if (!hd->editable) return 0;
    // A page is at least one row, even if the view is too small to show one.
    size_t r = (size_t)_hex_bytes_per_row(hd), page = r * (size_t)std::max(1, rows);
    int k = ev->keyboard.keycode;
    bool ctrl = ev->keyboard.modifiers & ALLEGRO_KEYMOD_CTRL, change = false, nibble_move = false;
    int digit = -1;
    // Keypad digits are read from the keycode, so they work whatever character the event carries.
    if (k >= ALLEGRO_KEY_PAD_0 && k <= ALLEGRO_KEY_PAD_9)
        digit = k - ALLEGRO_KEY_PAD_0;
    else
        digit = hex_digit(ev->keyboard.unichar);
    switch (k) {
        // Steps back and removes the byte there: with 11 22 33 and the caret at 2, the result is
        // 11 33 with the caret at 1.
        case ALLEGRO_KEY_BACKSPACE:
            if (hd->caret > 0) {
                hd->caret--;
                if (hd->caret < hd->size) {
                    memmove(hd->data + hd->caret, hd->data + hd->caret + 1, hd->size - hd->caret - 1);
                    hd->size--;
                }
                change = true;
            }
            break;
        case ALLEGRO_KEY_INSERT:
            // Out of memory still consumes the key, but leaves the data unchanged and skips the
            // callback.
            if (!hex_grow(hd)) return 1;
            hd->caret = std::min(hd->caret, hd->size);
            // The ranges overlap, so memmove is required. The caret stays on the new zero byte,
            // ready for digits to be typed over it.
            memmove(hd->data + hd->caret + 1, hd->data + hd->caret, hd->size - hd->caret);
            hd->data[hd->caret] = 0;
            hd->size++;
            change = true;
            break;
        case ALLEGRO_KEY_DELETE:
            if (hd->caret < hd->size) {
                memmove(hd->data + hd->caret, hd->data + hd->caret + 1, hd->size - hd->caret - 1);
                hd->size--;
                change = true;
            }
            break;
        case ALLEGRO_KEY_HOME:
            // The remainder is the column: caret 37 with 16 per row goes to 32.
            hd->caret = ctrl ? 0 : hd->caret - hd->caret % r;
            break;
        case ALLEGRO_KEY_END:
            // From caret 37 with 16 per row this gives 47, or the append position if the data ends
            // earlier.
            hd->caret = ctrl ? hd->size : std::min(hd->caret - hd->caret % r + r - 1, hd->size);
            break;
        case ALLEGRO_KEY_PGUP:
            // Tested before subtracting, because the offset is unsigned and would wrap around.
            hd->caret = hd->caret > page ? hd->caret - page : 0;
            break;
        case ALLEGRO_KEY_PGDN:
            hd->caret = std::min(hd->caret + page, hd->size);
            break;
        case ALLEGRO_KEY_LEFT:
            if (hd->caret_low) {
                hd->caret_low = 0;
                nibble_move = true;
            } else if (hd->caret > 0) {
                hd->caret--;
            }
            break;
        case ALLEGRO_KEY_RIGHT:
            // Goes from the high digit to the low one, then to the next byte; at the append
            // position there is no digit to step through.
            if (hd->caret < hd->size) {
                if (hd->caret_low) {
                    hd->caret++;
                    hd->caret_low = 0;
                } else {
                    hd->caret_low = 1;
                }
            }
            nibble_move = true;
            break;
        case ALLEGRO_KEY_UP:
            if (hd->caret >= r) hd->caret -= r;
            break;
        case ALLEGRO_KEY_DOWN:
            // Allows landing exactly on the append position, but not beyond it.
            if (hd->caret + r <= hd->size) hd->caret += r;
            break;
        default:
            if (digit < 0) return 0;
            // Typing at the end appends a zero byte and fills its high half first: A then 5 gives
            // A0, then A5.
            if (hd->caret >= hd->size) {
                if (!hex_grow(hd)) return 1;
                hd->caret = hd->size;
                hd->data[hd->size++] = 0;
                hd->caret_low = 0;
            }
            if (hd->caret_low)
                hd->data[hd->caret] = (unsigned char)((hd->data[hd->caret] & 0xF0) | digit);
            else
                hd->data[hd->caret] = (unsigned char)((hd->data[hd->caret] & 0x0F) | digit << 4);
            // After the low digit the caret moves to the next byte. Past the last byte that is the
            // append position, so continued typing extends the data.
            if (hd->caret_low) {
                hd->caret_low = 0;
                hd->caret = std::min(hd->caret + 1, hd->size);
            } else {
                hd->caret_low = 1;
            }
            change = true;
            nibble_move = true;
            break;
    }
    // Keys that move or edit by whole bytes return to the high digit.
    if (!nibble_move) hd->caret_low = 0;
    if (change) hd->caret = std::min(hd->caret, hd->size);
    // Scrolls just far enough to show the caret's row: with 10 rows visible from 0, row 12 moves
    // the first row to 3.
    long row = (long)(hd->caret / r);
    if (row < hd->scroll)
        hd->scroll = (int)row;
    else if (rows > 0 && row >= hd->scroll + rows)
        hd->scroll = (int)(row - rows + 1);
    if (hd->scroll < 0) hd->scroll = 0;
    // Comes last, so the callback sees the caret and scroll in their final state. It receives the
    // view's own buffer, not a copy.
    if (change && hd->callback) hd->callback(wgt->id, hd->data, hd->size, hd->user_data);
    return 1;
}

/* ---- syntax view ------------------------------------------------------------ */

void q_gui_syntaxview_set_text(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_SYNTAXVIEW_DATA *yd = SYNTAX(ctx, id);
    if (!yd) return;
    // Frees the old text before copying, so text must not be the pointer returned by
    // q_gui_syntaxview_get_text.
    free(yd->text);
    yd->text = NULL;
    yd->length = 0;
    // Line count and width belong to the old text and must be measured again.
    yd->lines_valid = yd->width_valid = 0;
    yd->content_width = 0;
    yd->first_line = 0;
    yd->scroll_x = 0;
    yd->hscroll_drag = 0;
    yd->sel_start = yd->sel_end = -1;
    yd->selecting = 0;
    // The context remembers which view holds the selection; that selection has just been dropped.
    if (ctx->sel_syntax_id == id) ctx->sel_syntax_id = -1;
    if (!text || !text[0]) return;
    size_t n = strlen(text);
    // Selection and hit-test offsets are ints, so a longer text is refused and the view stays
    // empty.
    if (n > (size_t)INT32_MAX) return;
    q_calloc(yd->text, char, n + 1);
    if (!yd->text) return;
    memcpy(yd->text, text, n);
    yd->length = n;
}

const char *q_gui_syntaxview_get_text(Q_GUI_CTX *ctx, int id) {
    Q_GUI_SYNTAXVIEW_DATA *yd = SYNTAX(ctx, id);
    return yd ? yd->text : NULL;
}

void q_gui_syntaxview_set_syntax(Q_GUI_CTX *ctx, int id, int mode) {
    Q_GUI_SYNTAXVIEW_DATA *yd = SYNTAX(ctx, id);
    // The cached measurements depend on the text and font, not on the mode, so they remain valid.
    if (yd) yd->syntax = mode;
}

int q_gui_syntaxview_line_count(Q_GUI_CTX *ctx, int id) {
    Q_GUI_SYNTAXVIEW_DATA *yd = SYNTAX(ctx, id);
    if (!yd || !yd->text || !yd->length) return 0;
    // Lines are newlines plus one, so "a\n" has 2. This agrees with syntax_line, which yields an
    // empty last line after a final newline.
    int n = 1;
    for (size_t i = 0; i < yd->length; i++)
        n += yd->text[i] == '\n';
    return n;
}

void q_gui_syntaxview_set_selection(Q_GUI_CTX *ctx, int id, int start, int end) {
    Q_GUI_SYNTAXVIEW_DATA *yd = SYNTAX(ctx, id);
    if (!yd) return;
    int len = (int)yd->length;
    // Start may lie after end; readers sort the two. With a length of 10, a request for 12 and 3
    // is stored as 10 and 3.
    yd->sel_start = std::clamp(start, 0, len);
    yd->sel_end = std::clamp(end, 0, len);
    // An empty selection does not claim the context's single selection slot.
    if (yd->sel_start != yd->sel_end) ctx->sel_syntax_id = id;
}

void q_gui_syntaxview_select_all(Q_GUI_CTX *ctx, int id) {
    Q_GUI_SYNTAXVIEW_DATA *yd = SYNTAX(ctx, id);
    if (yd) q_gui_syntaxview_set_selection(ctx, id, 0, (int)yd->length);
}

// Returns a new string that the caller must free, or NULL if nothing is selected. Offsets 7 and 3
// give the four bytes 3 to 6.
char *q_gui_syntaxview_get_selected_text(Q_GUI_CTX *ctx, int id) {
    Q_GUI_SYNTAXVIEW_DATA *yd = SYNTAX(ctx, id);
    if (!yd || !yd->text || yd->sel_start < 0 || yd->sel_end < 0 || yd->sel_start == yd->sel_end) return NULL;
    size_t a = std::min((size_t)std::min(yd->sel_start, yd->sel_end), yd->length);
    size_t b = std::min((size_t)std::max(yd->sel_start, yd->sel_end), yd->length);
    if (b <= a) return NULL;
    char *out = NULL;
    q_calloc(out, char, b - a + 1);
    if (out) memcpy(out, yd->text + a, b - a);
    return out;
}

float q_gui_syntaxview_get_scroll_x(Q_GUI_CTX *ctx, int id) {
    Q_GUI_SYNTAXVIEW_DATA *yd = SYNTAX(ctx, id);
    return yd ? yd->scroll_x : 0;
}

void q_gui_syntaxview_set_scroll_x(Q_GUI_CTX *ctx, int id, float x) {
    Q_GUI_SYNTAXVIEW_DATA *yd = SYNTAX(ctx, id);
    // Stops at 0 on the left but applies no right limit, because that needs the metrics.
    if (yd) yd->scroll_x = x > 0 ? x : 0;
}

/* Line i of the text: its start and length without a trailing "\r". */
static bool syntax_line(const Q_GUI_SYNTAXVIEW_DATA *yd, const char *from, size_t *len, const char **next) {
    const char *end = yd->text + yd->length;
    // A start equal to end still counts as an empty last line; the value end + 1 stored after the
    // last line is what stops the loop. For "ab\r\ncd" the lines start at 0 and 4, both of length
    // 2, and next finally becomes 7.
    if (from > end) return false;
    const char *nl = (const char *)memchr(from, '\n', (size_t)(end - from));
    const char *stop = nl ? nl : end;
    size_t n = (size_t)(stop - from);
    if (n && from[n - 1] == '\r') n--;
    *len = n;
    *next = nl ? nl + 1 : end + 1;
    return true;
}

float _syntax_content_width(Q_GUI_SYNTAXVIEW_DATA *yd, ALLEGRO_FONT *font, float pad) {
    if (!yd->text || !yd->length || !font) return 0;
    // Measuring every line is costly, so the result is kept until the text or font changes. The
    // padding is not part of the test.
    if (yd->width_valid && yd->width_font == font) return yd->content_width;
    float widest = 0;
    size_t len;
    const char *next;
    for (const char *p = yd->text; syntax_line(yd, p, &len, &next); p = next)
        widest = std::max(widest, _run_width(font, p, len, 0));
    yd->content_width = widest + 2 * pad;
    yd->width_valid = 1;
    yd->width_font = font;
    return yd->content_width;
}

void _syntax_metrics(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, ALLEGRO_FONT *font, Q_GUI_LIST_METRICS *m) {
    Q_GUI_SYNTAXVIEW_DATA *yd = (Q_GUI_SYNTAXVIEW_DATA *)wg->data;
    const Q_GUI_STYLE *st = &ctx->style;
    float p = st->textarea_padding;
    // Runs once per text, since q_gui_syntaxview_set_text clears the flag.
    if (!yd->lines_valid) {
        yd->line_count = 0;
        yd->header_lines = INT32_MAX;
        if (yd->text && yd->length) {
            size_t len;
            const char *next;
            int i = 0;
            // header_lines becomes the index of the first empty line, or stays INT32_MAX if there
            // is none: "a\n\nb" gives 1, with 3 lines.
            for (const char *q = yd->text; syntax_line(yd, q, &len, &next); q = next, i++)
                if (len == 0 && yd->header_lines == INT32_MAX) yd->header_lines = i;
            yd->line_count = i;
        }
        yd->lines_valid = 1;
    }
    *m = {};
    // _syntax_offset_at uses the same line height plus 2; if the two differ, clicks land on the
    // wrong line.
    m->row_h = font ? (float)al_get_font_line_height(font) + 2 : 18;
    m->content_w = _syntax_content_width(yd, font, p);
    m->rows = std::max(1, (int)floorf((wg->h - 2 * p) / m->row_h));
    m->view_w = wg->w;
    m->view_h = wg->h;
    m->vbar = yd->line_count > m->rows;
    // The vertical bar is settled first, because it narrows the width that the test below compares
    // with.
    if (m->vbar) m->view_w -= st->scrollbar_size;
    // An excess of up to one pixel does not bring up a horizontal bar.
    if (m->content_w > m->view_w + 1) {
        m->hbar = 1;
        m->view_h = wg->h - st->scrollbar_size;
        // The bar takes height from the rows: height 200, padding 4 and row height 16 give 12
        // rows, but 11 once a 12 pixel bar is taken off.
        m->rows = std::max(1, (int)floorf((wg->h - st->scrollbar_size - 2 * p) / m->row_h));
    }
}

float q_gui_syntaxview_content_width(Q_GUI_CTX *ctx, int id) {
    Q_GUI_SYNTAXVIEW_DATA *yd = SYNTAX(ctx, id);
    if (!yd) return 0;
    return _syntax_content_width(yd, _widget_font(ctx, q_gui_get_widget(ctx, id)), ctx->style.textarea_padding);
}

void q_gui_syntaxview_scroll_to(Q_GUI_CTX *ctx, int id, int offset) {
    Q_GUI_SYNTAXVIEW_DATA *yd = SYNTAX(ctx, id);
    if (!yd || !yd->text || !yd->length) return;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    ALLEGRO_FONT *font = _widget_font(ctx, wg);
    if (!font) return;
    // Offsets outside the text are brought to its nearest end.
    size_t off = std::min((size_t)std::max(0, offset), yd->length), start = 0;
    int n = 0;
    for (size_t i = 0; i < off; i++)
        if (yd->text[i] == '\n') {
            n++;
            start = i + 1;
        }
    Q_GUI_LIST_METRICS m;
    // Must run before the lines below, because it refreshes line_count.
    _syntax_metrics(ctx, wg, font, &m);
    yd->first_line = std::max(0, std::min(n - m.rows / 2, std::max(0, yd->line_count - m.rows)));
    if (m.hbar) {
        float p = ctx->style.textarea_padding;
        float x = _run_width(font, yd->text + start, off - start, 0), u = std::max(1.0f, m.view_w - 2 * p);
        // Moves sideways only if the offset is out of view, and then puts it a third of the way
        // in: x 900 in a width of 300 scrolls to 800, before clamping.
        if (x < yd->scroll_x || x > yd->scroll_x + u) yd->scroll_x = x - u / 3;
        yd->scroll_x = std::clamp(yd->scroll_x, 0.0f, std::max(0.0f, m.content_w - m.view_w));
    }
    ctx->dirty = 1;
}

// Turns a mouse point into a byte offset, with ax and ay as the view's top left corner. A point
// below the last line gives the text length.
int _syntax_offset_at(const Q_GUI_SYNTAXVIEW_DATA *yd, const ALLEGRO_FONT *font, float px, float py, float ax, float ay,
                      float pad) {
    if (!yd->text || !yd->length || !font) return 0;
    float rh = (float)al_get_font_line_height(font) + 2;
    // A point above the text counts as the first visible line.
    int line = std::max(0, (int)floorf((py - ay - pad) / rh)) + yd->first_line;
    const char *p = yd->text, *next;
    size_t len = 0;
    for (int i = 0;; i++, p = next) {
        if (!syntax_line(yd, p, &len, &next)) return (int)yd->length;
        if (i == line) break;
        if (next > yd->text + yd->length) return (int)yd->length;
    }
    int base = (int)(p - yd->text);
    float x = px - (ax + pad) + yd->scroll_x;
    if (x <= 0) return base;
    float pen = 0;
    for (size_t i = 0; i < len;) {
        // Steps by whole UTF-8 characters, so that the result does not fall inside one.
        size_t n = _utf8_char_len(p + i, len - i);
        float w = _run_width(font, p + i, n, 0);
        // Picks the nearer edge of the character: if it spans 10 to 20, x 14 gives the offset
        // before it and 15 the offset after it.
        if (pen + w >= x) return base + (int)(x - pen < pen + w - x ? i : i + n);
        pen += w;
        i += n;
    }
    // Right of the text the offset is the end of the line, ahead of its line break.
    return base + (int)len;
}

void _syntax_selection_release(Q_GUI_CTX *ctx) {
    Q_GUI_SYNTAXVIEW_DATA *yd = SYNTAX(ctx, ctx->sel_syntax_id);
    if (yd) {
        // A negative start is enough to mean no selection; q_gui_syntaxview_get_selected_text
        // tests for it.
        yd->sel_start = -1;
        yd->selecting = 0;
    }
    ctx->sel_syntax_id = -1;
}

/* ---- tooltips, names, split panes, window bitmaps ------------------------- */

void q_gui_widget_set_tooltip(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_WIDGET *wg = ctx ? q_gui_get_widget(ctx, id) : NULL;
    if (!wg) return;
    free(wg->tooltip);
    // The widget keeps its own copy; NULL or empty text removes the tooltip.
    wg->tooltip = text && text[0] ? strdup(text) : NULL;
}

const char *q_gui_widget_get_name(Q_GUI_CTX *ctx, int id) {
    Q_GUI_WIDGET *wg = ctx ? q_gui_get_widget(ctx, id) : NULL;
    return wg ? wg->name : NULL;
}

void q_gui_splitpane_set_ratio(Q_GUI_CTX *ctx, int id, float ratio) {
    Q_GUI_SPLITPANE_DATA *sd = SPLIT(ctx, id);
    // NaN and infinity are ignored; other values are held within the limits, so 0.95 with limits
    // 0.2 and 0.8 becomes 0.8.
    if (sd && std::isfinite(ratio)) sd->ratio = std::min(sd->max_ratio, std::max(sd->min_ratio, ratio));
}

float q_gui_splitpane_get_ratio(Q_GUI_CTX *ctx, int id) {
    Q_GUI_SPLITPANE_DATA *sd = SPLIT(ctx, id);
    // A wrong id also gives 0.5, so this value does not prove that the pane exists.
    return sd ? sd->ratio : 0.5f;
}

void q_gui_splitpane_set_limits(Q_GUI_CTX *ctx, int id, float low, float high) {
    Q_GUI_SPLITPANE_DATA *sd = SPLIT(ctx, id);
    if (!sd) return;
    high = std::min(high, 1.0f);
    low = std::max(low, 0.0f);
    // If the limits cross, the upper one wins: 0.7 and 0.4 become 0.4 and 0.4. std::clamp below
    // requires low not to exceed high.
    if (high < low) low = high;
    sd->min_ratio = low;
    sd->max_ratio = high;
    sd->ratio = std::clamp(sd->ratio, low, high);
}

float q_gui_splitpane_band(Q_GUI_CTX *ctx, int id) {
    q_assert(ctx, return 0);
    Q_GUI_SPLITPANE_DATA *sd = SPLIT(ctx, id);
    return sd ? 2 * sd->band : 0;
}

void q_gui_widget_set_name(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_WIDGET *wg = ctx ? q_gui_get_widget(ctx, id) : NULL;
    if (!wg) return;
    _gui_copy_text(wg->name, sizeof wg->name, text);
    // An empty name cannot identify a saved record.
    if (!wg->name[0]) return;
    Q_GUI_WINDOW *win = _widget_window(ctx, id);
    if (!win || !ctx->pending_widgets) return;
    for (int i = 0; i < ctx->pending_widgets_count; i++) {
        Q_GUI_PENDING_WIDGET *p = &ctx->pending_widgets[i];
        // A record fits if it is unused and its window title, name and widget kind all match, so
        // the window needs its title before the widget is named.
        if (p->consumed || strncmp(p->window_title, win->title, 128) != 0 || strcmp(p->key, wg->name) != 0 ||
            p->kind != wg->type)
            continue;
        // Marked before it is applied, so a record serves one widget even if its contents turn out
        // not to fit.
        p->consumed = 1;
        if (wg->type == Q_GUI_TYPE_SPLITPANE) {
            // Goes through the setter, so the saved ratio obeys the limits in force now; set those
            // before the name.
            q_gui_splitpane_set_ratio(ctx, id, p->ratio);
        } else if (wg->type == Q_GUI_TYPE_DATAGRID) {
            Q_GUI_DATAGRID_DATA *gd = (Q_GUI_DATAGRID_DATA *)wg->data;
            int n = p->ncols;
            // Saved columns are applied only if their number matches the grid, so columns must be
            // added before the grid is named.
            if (n <= 0 || n > 64 || (size_t)n != gd->ncols) return;
            for (int c = 0; c < n; c++) {
                gd->cols[c].visible = p->visible[c] ? 1 : 0;
                /* Only finite, positive widths from a file are used. */
                if (std::isfinite(p->width[c]) && p->width[c] > 0) gd->cols[c].width = std::max(16.0f, p->width[c]);
            }
            // Settles positions from left to right and searches only from pos onwards, leaving
            // settled ones in place. Columns 0, 1, 2 with a saved order of 2, 0, 1 end as 2, 0, 1;
            // a repeated number finds no match and is passed over.
            for (int pos = 0; pos < n && gd->order; pos++) {
                int want = p->order[pos];
                if (want < 0 || want >= n) continue;
                for (int j = pos; j < n; j++)
                    if ((int)gd->order[j] == want) {
                        if (j != pos) q_gui_datagrid_move_col(ctx, id, j, pos);
                        break;
                    }
            }
        }
        // At most one record is applied per call.
        return;
    }
}

void q_gui_window_set_bitmaps(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *content, ALLEGRO_BITMAP *titlebar,
                              int scale_mode) {
    Q_GUI_WINDOW *win = ctx ? q_gui_get_window(ctx, id) : NULL;
    if (!win) {
        q_log(LOG_WARNING, "q_gui_window_set_bitmaps: window %d not found", id);
        return;
    }
    // Stores the pointers without copying or freeing bitmaps, so the caller must keep them alive
    // while the window uses them; NULL removes one.
    win->bg_bitmap = content;
    win->titlebar_bitmap = titlebar;
    win->bitmap_mode = scale_mode;
}
