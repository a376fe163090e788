/* Routines that turn positions and keys into indexes for the value and list
 * kinds: button arrow navigation, list thumbs, highlights and wheel steps,
 * the label hit tests in their three layouts, and pop-up placement. */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "q_gui_internal.h"

// Computes indexes, text offsets and coordinates for other GUI code and draws nothing.
// _button_neighbour sorts a window's usable buttons into reading order and returns the id before
// or after the given one, wrapping at the ends, or -1 if there is no other. The list routines keep
// the highlight and first visible row in step through the caller's pointers. The label hit tests
// find the line or word under the pointer, then let nearest_boundary pick a byte offset; they
// return -1 without a label, font or text.
int _button_neighbour(Q_GUI_CTX *ctx, const Q_GUI_WIDGET *button, int forward) {
    if (!ctx || !button) return -1;
    Q_GUI_WINDOW *win = _widget_window(ctx, button->id);
    if (!win) return -1;
    std::vector<const Q_GUI_WIDGET *> all;
    for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
        const Q_GUI_WIDGET *wg = (const Q_GUI_WIDGET *)m->item_ptr;
        // The button itself is kept even when hidden or disabled, because its place in the order
        // decides who its neighbours are.
        if (wg && wg->type == Q_GUI_TYPE_BUTTON && (wg == button || (wg->visible && wg->enabled))) all.push_back(wg);
    }
    /* Reading order: rows (y closer than half the smaller height) from the
     * top, then x, then id. Rows are found from the topmost button down. */
    std::vector<const Q_GUI_WIDGET *> by_y = all;
    std::stable_sort(by_y.begin(), by_y.end(),
                     [](const Q_GUI_WIDGET *a, const Q_GUI_WIDGET *b) { return a->y < b->y; });
    std::vector<int> row(by_y.size());
    // A button joins the row of the first earlier button it is close to, so rows can chain. With
    // heights of 20 and y at 0, 8 and 16, the third is too far from the first but within 10 of the
    // second, and all three share row 0.
    for (size_t i = 0; i < by_y.size(); i++) {
        row[i] = (int)i;
        for (size_t j = 0; j < i; j++)
            if (fabsf(by_y[i]->y - by_y[j]->y) < 0.5f * std::min(by_y[i]->h, by_y[j]->h)) {
                row[i] = row[j];
                break;
            }
    }
    std::vector<std::pair<int, const Q_GUI_WIDGET *>> order;
    for (size_t i = 0; i < by_y.size(); i++)
        order.push_back({row[i], by_y[i]});
    // Sorting on fixed row numbers keeps the comparison consistent; testing y closeness directly
    // would not be transitive, which a sort requires.
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        if (a.first != b.first) return a.first < b.first;
        if (a.second->x != b.second->x) return a.second->x < b.second->x;
        return a.second->id < b.second->id;
    });
    int self = -1;
    std::vector<const Q_GUI_WIDGET *> cands;
    for (const auto &o : order) {
        if (o.second == button)
            self = (int)cands.size();
        else
            cands.push_back(o.second);
    }
    if (cands.empty()) return -1;
    /* self is the number of candidates before the button. */
    if (forward) return self < (int)cands.size() ? cands[(size_t)self]->id : cands.front()->id;
    // With A, B, C in order and B as the button, self is 1: forward takes cands[1], which is C,
    // and backward takes cands[0], which is A.
    return self > 0 ? cands[(size_t)self - 1]->id : cands.back()->id;
}

// Maps a pointer held at the thumb's centre to the first visible index. For 100 items, 20 visible,
// a track of 200 from 0 and a small thumb_min, the thumb is 40 long; pointer 100 gives (100 - 20)
// / 160 = 0.5, and half of the span of 80 is index 40.
int _list_index_from_thumb(float pointer, float track_start, float track, int visible, int count, float thumb_min) {
    int span = count - visible;
    if (span <= 0 || count <= 0) return 0;
    float L = std::max(thumb_min, std::min(1.0f, (float)visible / (float)count) * track);
    // A thumb that fills the track has no room to travel, and the division below would be by zero.
    if (!(track > L)) return 0;
    float t = std::clamp((pointer - track_start - L / 2) / (track - L), 0.0f, 1.0f);
    int index = (int)floorf((float)span * t + 0.5f);
    return std::clamp(index, 0, span);
}

void _list_move_highlight(int *highlight, int *first, int count, int rows, int step, int fallback) {
    if (count <= 0) return;
    int start = *highlight;
    // Without a highlight or fallback, the start lies just outside the list: in a list of 5, step
    // 1 goes from -1 to 0 and step -1 goes from 5 to 4.
    if (start < 0) start = fallback >= 0 ? fallback : (step < 0 ? count : -1);
    long next = std::clamp((long)start + step, 0L, (long)count - 1);
    *highlight = (int)next;
    // Scrolls no further than needed: with 5 rows and first at 0, highlight 7 moves first to 3,
    // which makes item 7 the last one shown.
    if (*highlight < *first)
        *first = *highlight;
    else if (rows > 0 && *highlight >= *first + rows)
        *first = *highlight - rows + 1;
    if (*first < 0) *first = 0;
}

void _list_wheel_scroll(int *highlight, int *first, int count, int rows, int step, int row) {
    if (count <= 0) return;
    int largest = (rows > 0 && rows < count) ? count - rows : 0;
    *first = std::clamp(*first + step, 0, largest);
    // Here row counts from the first visible line, so the highlight stays under the pointer as the
    // list moves: row 2 with first at 3 selects item 5. A negative row or one past the last item
    // leaves it unchanged.
    if (row >= 0 && row + *first < count) *highlight = row + *first;
}

/* The character boundary of text[0..len) nearest x (earliest on a tie). */
static int nearest_boundary(const ALLEGRO_FONT *font, const char *text, size_t len, float x) {
    if (x <= 0) return 0;
    // Offset 0 is the first candidate, at distance x. With boundaries at 0, 10 and 20, x = 14
    // picks 10; x = 15 is a tie and also keeps 10.
    size_t best = 0;
    float best_d = x;
    for (size_t i = 0; i < len;) {
        i += _utf8_char_len(text + i, len - i);
        float w = _run_width(font, text, i, 0);
        float d = fabsf(w - x);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
        // Later boundaries lie further right, so the first one past x is the last worth comparing.
        if (w > x) break;
    }
    return (int)best;
}

// Single-line layout: px is measured from the start of the text.
int _label_offset_at(const Q_GUI_LABEL_DATA *label, const ALLEGRO_FONT *font, float px) {
    if (!label || !font || !label->text[0]) return -1;
    return nearest_boundary(font, label->text, strlen(label->text), px);
}

int _label_offset_at_aligned(const Q_GUI_LABEL_DATA *label, const ALLEGRO_FONT *font, float ax, float ay, float aw,
                             float ah, float pad, float px, float py) {
    if (!label || !font || !label->text[0]) return -1;
    int m = 1;
    for (const char *c = label->text; *c; c++)
        m += *c == '\n';
    float h = (float)al_get_font_line_height(font);
    // The block of lines is centred vertically but never starts above ay. Three lines of 20 in a
    // height of 100 start 20 below it.
    float top = std::max(ay, ay + (ah - (float)m * h) / 2);
    int index = h > 0 ? (int)floorf((py - top) / h) : 0;
    // Points above or below the text count as the first or last line.
    index = std::clamp(index, 0, m - 1);
    char line[4096];
    int off = _text_get_line(label->text, index, line);
    if (off < 0) return -1;
    float width = _text_width_cached(font, line), left;
    // A line too wide for the padded area starts at the left padding, whatever the alignment.
    if (width > aw - 2 * pad)
        left = ax + pad;
    else if (label->align == 1)
        left = ax + (aw - width) / 2;
    else if (label->align == 2)
        left = ax + aw - width - pad;
    else
        left = ax + pad;
    return off + nearest_boundary(font, line, strlen(line), px - left);
}

int _label_offset_at_wrapped(const Q_GUI_LABEL_DATA *label, const ALLEGRO_FONT *font, float wrap_w, float left,
                             float top, float scroll, float px, float py) {
    if (!label || !font || !label->text[0]) return -1;
    // Kept per thread so that storage is reused between calls; the contents last only until the
    // next call on the same thread.
    static thread_local Q_GUI_LABEL_WORDS words;
    static thread_local Q_GUI_LABEL_LINES lines;
    _label_split_words(font, label->text, &words);
    if (words.count == 0) return 0;
    float space = _text_width_cached(font, " ");
    _label_break_lines(&words, wrap_w, space, &lines);
    float h = (float)al_get_font_line_height(font);
    int len = (int)strlen(label->text);
    float rel = py - (top - scroll);
    int i = h > 0 ? (int)floorf(rel / h) : 0;
    if (i < 0) i = 0;
    // Below the last line the answer is the end of the text, while above the first line it is
    // treated as a hit on that line.
    if (i >= lines.count) return len;
    int a = lines.start[i], b = std::min(lines.start[i + 1], words.count);
    // A line without words maps to the next word's offset, or to the end of the text if none
    // follows.
    if (b <= a) return a < words.count ? words.offset[a] : len;
    float sum = 0;
    for (int k = a; k < b; k++)
        sum += words.width[k];
    // Wrapped lines are justified: three words totalling 170 in a width of 200 get gaps of 15.
    // Lines marked hard_end and single-word lines use the plain space width.
    float gap = (b - a > 1 && !lines.hard_end[i]) ? std::max(0.0f, (wrap_w - sum) / (float)(b - a - 1)) : space;
    float pen = left;
    if (px < pen) return words.offset[a];
    for (int k = a; k < b; k++) {
        float end = pen + words.width[k];
        if (px <= end)
            return words.offset[k] +
                   nearest_boundary(font, label->text + words.offset[k], (size_t)words.length[k], px - pen);
        // Inside a gap, the left half belongs to the end of the word before and the right half to
        // the start of the next.
        if (k + 1 < b && px < end + gap)
            return px < end + gap / 2 ? words.offset[k] + words.length[k] : words.offset[k + 1];
        pen = end + gap;
    }
    return words.offset[b - 1] + words.length[b - 1];
}

float _label_text_x(const Q_GUI_LABEL_DATA *label, const ALLEGRO_FONT *font, float x, float dw, float pad) {
    int bx, by, bw, bh;
    _text_dims_cached(font, label->text, &bx, &by, &bw, &bh);
    if (label->align == 0 || (float)bw > dw - 2 * pad) return x + pad;
    // Taking off bx places the measured box, not the pen origin, in the centre: dw 100, bw 40 and
    // bx 2 give x + 28.
    if (label->align == 1) return x + (dw - (float)bw) / 2 - (float)bx;
    if (label->align == 2) return x + dw - (float)bw - pad - (float)bx;
    return x + pad;
}

// Returns the list's upper edge, given the top and bottom of the control it opens from. A display
// height of 0 or less skips the fit test below the control.
float _popup_place_y(float display_h, float top, float bottom, float list_h, int prefer_above) {
    if (display_h <= 0 || bottom + list_h <= display_h) {
        if (prefer_above && top - list_h >= 0) return top - list_h;
        return bottom;
    }
    if (prefer_above || top - list_h >= 0) return top - list_h;
    // Neither side has room, so the larger one wins and a tie opens below. With a display of 600,
    // top 250, bottom 280 and a list of 400, 250 above is less than 320 below, so the result is
    // 280.
    return top <= display_h - bottom ? bottom : top - list_h;
}

// Only bit 1 of the flags lets the list grow past the control, to fit its widest item plus padding
// on both sides.
float _combobox_dropdown_width(Q_GUI_CTX *ctx, const Q_GUI_COMBOBOX_DATA *cd, const ALLEGRO_FONT *font, float widget_w,
                               float list_x, float padding) {
    if (!(cd->flags & 1) || !font) return widget_w;
    float widest = 0;
    for (size_t i = 0; i < cd->count; i++)
        widest = std::max(widest, _text_width_cached(font, cd->items[i].text));
    float g = std::max(2 * padding + widest, widget_w);
    float dw = ctx->display_w;
    float cap =
        ctx->style.combobox_max_dropdown_width > 0 ? ctx->style.combobox_max_dropdown_width : (dw > 0 ? dw : 4096);
    g = std::min(g, cap);
    // Narrows a list that would cross the right edge, but not below the control's width: list_x
    // 700 on a display of 800 leaves 100.
    if (dw > 0 && list_x + g > dw) g = std::max(widget_w, dw - list_x);
    return g;
}
