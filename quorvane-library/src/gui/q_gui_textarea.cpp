/* Text area editing: keys, insertion and deletion, copy, cut and paste,
 * the primary selection, pointer-to-offset mapping, the suggestion list,
 * and the text area's accessors. A text area may hold a password: bytes an
 * edit frees are zeroed, a masked area never gives its text away, and
 * pasted text is wiped once inserted. Every edit keeps the text valid
 * UTF-8 with the caret and the selection on character boundaries. */
#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <openssl/crypto.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "q_clipboard.h"
#include "q_gui_internal.h"
#include "q_utf8.h"

namespace {

// Edits text areas and runs their suggestion lists. Keys enter through _textarea_key_stage, which
// serves an open list first, then passes them to _textarea_handle_key and refreshes the
// suggestions for the new caret. User edits run under an Edit object that reports one change at
// its end, while the small helpers below change the buffer without reporting. Pointer calls turn a
// position into a byte offset through the same wrapped layout that vertical movement uses.
// Callbacks may remove widgets, so ids are looked up again after them. Offsets are bytes, and
// sel_start is the anchor while sel_end follows the caret.
Q_GUI_TEXTAREA_DATA *area_of(Q_GUI_CTX *ctx, int id) {
    if (!ctx) return NULL;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    return wg && wg->type == Q_GUI_TYPE_TEXTAREA ? (Q_GUI_TEXTAREA_DATA *)wg->data : NULL;
}

/* One edit as the caller sees it: the change callback runs once at its
 * end, and only when the text differs from what it was at its start (a
 * selection replaced by the same bytes is no change). The snapshot is
 * wiped: the text may be a password. */
class Edit {
public:
    // Must be built before the first change, since it copies the text here. td_ is declared ahead
    // of before_, and members are initialised in that order, so the copy can read through it.
    Edit(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg)
        : ctx_(ctx), wg_(wg), td_((Q_GUI_TEXTAREA_DATA *)wg->data), before_(td_->text, td_->length) {}
    Edit(const Edit &) = delete;
    Edit &operator=(const Edit &) = delete;
    ~Edit() {
        // The sizes are compared first, so memcmp sees two texts of equal length.
        bool diff = before_.size() != td_->length || memcmp(before_.data(), td_->text, td_->length) != 0;
        OPENSSL_cleanse(before_.data(), before_.size());
        if (!diff) return;
        if (ctx_) ctx_->dirty = 1;
        // Runs last because the callback may remove the widget: after it neither wg_ nor td_ is
        // touched. Code that holds an Edit must likewise not use the area once the scope has
        // ended.
        if (td_->callback) td_->callback(wg_->id, td_->text, td_->user_data);
    }

private:
    Q_GUI_CTX *ctx_;
    Q_GUI_WIDGET *wg_;
    Q_GUI_TEXTAREA_DATA *td_;
    std::string before_;
};

size_t prev_boundary(const Q_GUI_TEXTAREA_DATA *td, size_t at) {
    if (at == 0) return 0;
    size_t i = at - 1;
    // Goes back over continuation bytes, at most 4 bytes in all. From 5, behind a 3-byte
    // character, it passes 4 and 3 and stops at the lead byte 2.
    while (i > 0 && at - i < 4 && ((unsigned char)td->text[i] & 0xC0) == 0x80)
        i--;
    return i;
}

size_t next_boundary(const Q_GUI_TEXTAREA_DATA *td, size_t at) {
    if (at >= td->length) return td->length;
    unsigned char c = (unsigned char)td->text[at];
    // Reads the length from the lead byte, so at must already stand on a character boundary.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return std::min(td->length, at + n);
}

/* Removes bytes [lo, hi) and zeroes the freed tail. */
void remove_bytes(Q_GUI_TEXTAREA_DATA *td, size_t lo, size_t hi) {
    // Needs lo <= hi <= length. Removing [1, 3) from "abcdef" leaves "adef" and zeroes bytes 4 to
    // 6, the old terminator included. Caret and selection are left as they were, so callers
    // collapse them afterwards.
    size_t old = td->length;
    memmove(td->text + lo, td->text + hi, old - hi);
    td->length = old - (hi - lo);
    memset(td->text + td->length, 0, old - td->length + 1);
}

/* Inserts n bytes at the caret (room checked by the caller). */
void insert_bytes(Q_GUI_TEXTAREA_DATA *td, const char *bytes, size_t n) {
    // The extra byte moves the terminator along with the tail. bytes must not point into td->text,
    // because the move would shift it before the copy.
    memmove(td->text + td->caret + n, td->text + td->caret, td->length - td->caret + 1);
    memcpy(td->text + td->caret, bytes, n);
    td->length += n;
    td->caret += n;
    td->sel_start = td->sel_end = td->caret;
}

void collapse(Q_GUI_TEXTAREA_DATA *td, size_t at) { td->caret = td->sel_start = td->sel_end = at; }

// The ends may be in either order, since a selection can be dragged backwards. Code that needs a
// range sorts them first.
bool has_selection(const Q_GUI_TEXTAREA_DATA *td) { return td->sel_start != td->sel_end; }

ALLEGRO_DISPLAY *known_display(const Q_GUI_CTX *ctx) { return ctx->hover_display ? ctx->hover_display : ctx->display; }

/* Character stops of the wrapped layout: offset, visual line and x. */
struct Stop {
    size_t off;
    int line;
    float x;
};

void layout(const Q_GUI_TEXTAREA_DATA *td, const ALLEGRO_FONT *font, float right, std::vector<Stop> &out) {
    out.clear();
    int line = 0;
    float pen = 0;
    // brk is the offset at which the next visual line begins, worked out again at each line start.
    size_t brk = _textarea_wrap_break(td->text, td->length, 0, font, right);
    for (size_t i = 0; i < td->length;) {
        Q_GUI_CHAR_STEP cs = _text_char_step(td->text, td->length, i, font);
        // A newline at the break offset stays on the current line; wrapping there as well would
        // show an extra empty line.
        if (!cs.newline && i == brk) {
            line++;
            pen = 0;
            brk = _textarea_wrap_break(td->text, td->length, i, font, right);
        }
        out.push_back({i, line, pen});
        if (cs.newline) {
            line++;
            pen = 0;
            brk = _textarea_wrap_break(td->text, td->length, i + 1, font, right);
        } else {
            pen += cs.width;
        }
        i += cs.bytes;
    }
    // The stop behind the last character lets the caret stand at the end, and it means the list is
    // not empty even for an empty text, which vertical_move relies on.
    out.push_back({td->length, line, pen});
}

/* The stop of line nearest x (earliest on a tie); -1 when the line is empty
 * of stops. */
long nearest_on_line(const std::vector<Stop> &stops, int line, float x) {
    long best = -1;
    float best_d = 0;
    for (const Stop &s : stops) {
        if (s.line != line) continue;
        float d = fabsf(s.x - x);
        // The strict comparison keeps the earlier stop when two are equally far.
        if (best < 0 || d < best_d) {
            best = (long)s.off;
            best_d = d;
        }
    }
    return best;
}

void vertical_move(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, const ALLEGRO_FONT *font, float pad, float sbw, bool up) {
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wg->data;
    float right = _textarea_wrap_width(td, font, wg->w, wg->h, pad, sbw);
    std::vector<Stop> stops;
    layout(td, font, right, stops);
    int line = 0, last = stops.back().line;
    float x = 0;
    for (const Stop &s : stops)
        if (s.off == td->caret) {
            line = s.line;
            x = s.x;
            break;
        }
    // Up on the first line goes to the start of the text and Down on the last to its end.
    // Otherwise the caret takes the stop nearest its current x. That x is read afresh for each
    // key, so passing a short line moves the column.
    if (up && line == 0)
        td->caret = 0;
    else if (!up && line == last)
        td->caret = td->length;
    else
        td->caret = (size_t)nearest_on_line(stops, up ? line - 1 : line + 1, x);
    (void)ctx;
}

}  // namespace

float _textarea_wrap_width(const Q_GUI_TEXTAREA_DATA *td, const ALLEGRO_FONT *font, float aw, float ah, float padding,
                           float scrollbar_w) {
    // The height is first tested at full width, and the bar's width comes off if the text is too
    // tall. With aw 200, padding 5 and a bar of 12 the result is 190 or 178.
    float w = aw;
    if (_textarea_content_height(td, font, aw, padding) > ah - 2 * padding) w -= scrollbar_w;
    return w - 2 * padding;
}

// Returns whether there was a selection, which lets the delete keys fall back to removing a
// character or word. It builds no Edit; the caller's Edit covers it, so replacing a selection is
// reported as one change.
static int delete_selection(Q_GUI_TEXTAREA_DATA *td) {
    if (!has_selection(td)) return 0;
    size_t lo = std::min(std::min(td->sel_start, td->sel_end), td->length);
    size_t hi = std::min(std::max(td->sel_start, td->sel_end), td->length);
    remove_bytes(td, lo, hi);
    collapse(td, lo);
    return 1;
}

int _textarea_delete_selection(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt) {
    Edit edit(ctx, wgt);
    return delete_selection((Q_GUI_TEXTAREA_DATA *)wgt->data);
}

// Drops control bytes, tabs and carriage returns among them, and newlines in a single-line area.
// Then it inserts as much as fits. NULL returns before the selection is touched.
static void insert_text(Q_GUI_TEXTAREA_DATA *td, const char *text) {
    if (!text) return;
    // Comes before the room is computed, so the replaced bytes count as free space.
    delete_selection(td);
    /* Kept bytes, with a few beyond the 4095 allowed so that the cut can
     * see whether the last character would be split. */
    char buf[4100];
    size_t n = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p && n < sizeof buf; p++)
        if (*p >= 0x20 || (*p == '\n' && td->multiline)) buf[n++] = (char)*p;
    /* What does not fit is cut on a character, and the area says so: a
     * pasted name dropped whole would leave the field silently empty. */
    size_t room = td->max_length > td->length ? td->max_length - td->length : 0;
    // With max_length 10 and length 8, "abcd" leaves room for 2: "ab" goes in and paste_cut is
    // set.
    size_t kept = q_utf8_cut(buf, n, std::min(room, (size_t)4095));
    if (kept < n) td->paste_cut = 1;
    if (kept) insert_bytes(td, buf, kept);
    OPENSSL_cleanse(buf, sizeof buf);
}

void _textarea_insert(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const char *text) {
    Edit edit(ctx, wgt);
    insert_text((Q_GUI_TEXTAREA_DATA *)wgt->data, text);
}

void _textarea_copy_to_clipboard(Q_GUI_CTX *ctx, const Q_GUI_TEXTAREA_DATA *td, ALLEGRO_DISPLAY *display) {
    (void)ctx;
    // A masked area's text must not reach the clipboard, where other programs could read it.
    if (td->mask_char || !has_selection(td)) return;
    size_t lo = std::min(std::min(td->sel_start, td->sel_end), td->length);
    size_t hi = std::min(std::max(td->sel_start, td->sel_end), td->length);
    if (hi <= lo) return;
    char *tmp = NULL;
    q_calloc(tmp, char, hi - lo + 1);
    if (!tmp) return;
    memcpy(tmp, td->text + lo, hi - lo);
    _qgui_clip_set(display, 0, tmp);
    // The private copy is wiped before its memory goes back to the heap, as it may hold text the
    // user would not want left there.
    OPENSSL_cleanse(tmp, hi - lo);
    free(tmp);
}

// Offers one selection, tried in this order: the syntax view, the selected label, then the focused
// text area. The 1 passed to _qgui_clip_set selects the primary selection, where copying passes 0.
void _qgui_publish_primary_selection(Q_GUI_CTX *ctx) {
    if (!ctx) return;
    ALLEGRO_DISPLAY *disp = known_display(ctx);
    if (!disp || !q_clipboard_available()) return;
    char *syn = q_gui_syntaxview_get_selected_text(ctx, ctx->sel_syntax_id);
    if (syn) {
        _qgui_clip_set(disp, 1, syn);
        free(syn);
        return;
    }
    Q_GUI_WIDGET *lw = ctx->sel_label_id >= 0 ? q_gui_get_widget(ctx, ctx->sel_label_id) : NULL;
    if (lw && lw->type == Q_GUI_TYPE_LABEL && lw->data) {
        int s0, s1;
        const Q_GUI_LABEL_DATA *ld = (const Q_GUI_LABEL_DATA *)lw->data;
        if (_label_selection(ld, &s0, &s1)) {
            char sel[4096];
            memcpy(sel, ld->text + s0, (size_t)(s1 - s0));
            sel[s1 - s0] = 0;
            _qgui_clip_set(disp, 1, sel);
            return;
        }
    }
    Q_GUI_WIDGET *f = ctx->focused_id >= 0 ? q_gui_get_widget(ctx, ctx->focused_id) : NULL;
    if (f && f->type == Q_GUI_TYPE_TEXTAREA && f->data) {
        const Q_GUI_TEXTAREA_DATA *td = (const Q_GUI_TEXTAREA_DATA *)f->data;
        /* A masked area is never offered: it may hold a password. */
        if (td->mask_char || !has_selection(td)) return;
        size_t lo = std::min(std::min(td->sel_start, td->sel_end), td->length);
        size_t hi = std::min(std::max(td->sel_start, td->sel_end), td->length);
        char *tmp = NULL;
        q_calloc(tmp, char, hi - lo + 1);
        if (!tmp) return;
        memcpy(tmp, td->text + lo, hi - lo);
        _qgui_clip_set(disp, 1, tmp);
        OPENSSL_cleanse(tmp, hi - lo);
        free(tmp);
    }
}

// Returns 1 when the key was used up and 0 for Enter in a single-line area, so the caller can act
// on it. The Edit spans the whole key: the change callback runs as this returns, and the area may
// be gone afterwards.
int _textarea_handle_key(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev, const ALLEGRO_FONT *font,
                         float padding, float scrollbar_w) {
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wgt->data;
    Edit edit(ctx, wgt);
    td->blink_start = q_gui_clock();
    td->user_scrolled = 0;
    if (ctx) ctx->dirty = 1;
    int k = ev->keyboard.keycode;
    unsigned m = ev->keyboard.modifiers;
    bool shift = m & ALLEGRO_KEYMOD_SHIFT;
    ALLEGRO_DISPLAY *disp = ctx ? known_display(ctx) : NULL;
    // Cleared before the key is handled, so the note about a cut paste lasts until the next key,
    // and a paste by this key can set it again.
    td->paste_cut = 0;
    if (m & ALLEGRO_KEYMOD_CTRL) {
        switch (k) {
            case ALLEGRO_KEY_LEFT:
            case ALLEGRO_KEY_RIGHT: {
                /* A masked area moves as over one word: its words would
                 * tell where the password has spaces. */
                bool left = k == ALLEGRO_KEY_LEFT;
                size_t to = td->mask_char ? (left ? 0 : td->length)
                            : left        ? q_utf8_word_left(td->text, td->length, td->caret)
                                          : q_utf8_word_right(td->text, td->length, td->caret);
                if (shift) {
                    // Without a selection the caret becomes the anchor. With one, the old anchor
                    // stays and the moving end changes.
                    if (!has_selection(td)) td->sel_start = td->caret;
                    td->caret = td->sel_end = to;
                } else {
                    collapse(td, to);
                }
                return 1;
            }
            case ALLEGRO_KEY_BACKSPACE:
            case ALLEGRO_KEY_DELETE:
                if (!delete_selection(td)) {
                    bool back = k == ALLEGRO_KEY_BACKSPACE;
                    size_t to = td->mask_char ? (back ? 0 : td->length)
                                : back        ? q_utf8_word_left(td->text, td->length, td->caret)
                                              : q_utf8_word_right(td->text, td->length, td->caret);
                    // The word boundary lies before the caret for Backspace and behind it for
                    // Delete, so the two are sorted into a range.
                    size_t lo = std::min(to, td->caret), hi = std::max(to, td->caret);
                    remove_bytes(td, lo, hi);
                    collapse(td, lo);
                }
                return 1;
            case ALLEGRO_KEY_A:
                td->sel_start = 0;
                td->sel_end = td->caret = td->length;
                if (!td->mask_char && disp && q_clipboard_available()) _qgui_publish_primary_selection(ctx);
                return 1;
            case ALLEGRO_KEY_C:
                /* A masked area refuses: the text may be a password. */
                if (disp) _textarea_copy_to_clipboard(ctx, td, disp);
                return 1;
            case ALLEGRO_KEY_X:
                // The test for a mask comes before the deletion too, so text that could not be
                // copied is not removed.
                if (!td->mask_char && disp && has_selection(td)) {
                    _textarea_copy_to_clipboard(ctx, td, disp);
                    delete_selection(td);
                }
                return 1;
            case ALLEGRO_KEY_V:
                if (disp) {
                    char *text = _qgui_clip_get(disp, 0);
                    if (text) {
                        insert_text(td, text);
                        // The clipboard text may be a password, so it is wiped before al_free.
                        // strlen still works here because insert_text reads the string without
                        // changing it.
                        OPENSSL_cleanse(text, strlen(text));
                        al_free(text);
                    }
                }
                return 1;
            default:
                // Other keys with Ctrl go on to the plain keys below, so Ctrl+Home acts like Home.
                break;
        }
    }
    switch (k) {
        case ALLEGRO_KEY_BACKSPACE:
            if (!delete_selection(td) && td->caret > 0) {
                size_t to = prev_boundary(td, td->caret);
                remove_bytes(td, to, td->caret);
                collapse(td, to);
            }
            return 1;
        case ALLEGRO_KEY_DELETE:
            if (!delete_selection(td) && td->caret < td->length) {
                remove_bytes(td, td->caret, next_boundary(td, td->caret));
                collapse(td, td->caret);
            }
            return 1;
        case ALLEGRO_KEY_ENTER:
            if (!td->multiline) return 0;
            delete_selection(td);
            // The selection is gone by now, so replacing one makes room in a full area. Without
            // room the newline is dropped.
            if (td->length < td->max_length) insert_bytes(td, "\n", 1);
            return 1;
        case ALLEGRO_KEY_HOME:
        case ALLEGRO_KEY_END: {
            // These go to the ends of the whole text, not of the current line, in a multi-line
            // area too.
            size_t to = k == ALLEGRO_KEY_HOME ? 0 : td->length;
            if (shift) {
                if (!has_selection(td)) td->sel_start = td->caret;
                td->caret = td->sel_end = to;
            } else {
                collapse(td, to);
            }
            return 1;
        }
        case ALLEGRO_KEY_LEFT:
        case ALLEGRO_KEY_RIGHT: {
            bool left = k == ALLEGRO_KEY_LEFT;
            if (shift) {
                if (!has_selection(td)) td->sel_start = td->caret;
                td->caret = left ? prev_boundary(td, td->caret) : next_boundary(td, td->caret);
            } else if (has_selection(td)) {
                size_t lo = std::min(td->sel_start, td->sel_end), hi = std::max(td->sel_start, td->sel_end);
                // With a selection from 2 to 5, Left puts the caret at 2 and Right at 5, without
                // moving a further character.
                collapse(td, std::min(left ? lo : hi, td->length));
            } else {
                collapse(td, left ? prev_boundary(td, td->caret) : next_boundary(td, td->caret));
            }
            td->sel_end = td->caret;
            return 1;
        }
        case ALLEGRO_KEY_UP:
        case ALLEGRO_KEY_DOWN:
            if (!td->multiline || !font) return 1;
            // The anchor has to be taken before vertical_move changes the caret.
            if (shift && !has_selection(td)) td->sel_start = td->caret;
            vertical_move(ctx, wgt, font, padding, scrollbar_w, k == ALLEGRO_KEY_UP);
            td->sel_end = td->caret;
            if (!shift) td->sel_start = td->caret;
            return 1;
        default:
            break;
    }
    int cp = ev->keyboard.unichar;
    // Keys without a printable character are still reported as used.
    if (cp < 32) return 1;
    unsigned char enc[4];
    /* A surrogate or a value beyond U+10FFFF encodes to nothing. */
    int n = q_utf8_encode((uint32_t)cp, enc);
    if (n <= 0) return 1;
    delete_selection(td);
    // A character goes in whole or not at all: a 2-byte one with a single byte of room is dropped,
    // which keeps the text valid UTF-8.
    if (td->length + (size_t)n <= td->max_length) insert_bytes(td, (const char *)enc, (size_t)n);
    return 1;
}

size_t _textarea_offset_at(const Q_GUI_TEXTAREA_DATA *td, const ALLEGRO_FONT *font, float px, float py, float ax,
                           float ay, float aw, float ah, float padding, float scrollbar_w) {
    if (!td || !font || td->length == 0) return 0;
    if (!td->multiline) {
        // The distance from the start of the text, not of the view, hence scroll_x. Clicks left of
        // the text count as 0.
        float target = std::max(0.0f, px - (ax + padding) + td->scroll_x);
        char masked[4096];
        const char *s = td->text;
        size_t len = td->length;
        if (td->mask_char) {
            len = std::min(len, (size_t)4095);
            memset(masked, td->mask_char, len);
            masked[len] = 0;
            s = masked;
        }
        size_t best = 0;
        // With glyphs 10 wide and a target of 24, the distances are 24, 14, 4 and 6. The search
        // stops at the 6, because widths only grow from there, and returns offset 2.
        float best_d = target;
        /* Masked widths (one mask character a byte), but only the text's
         * character boundaries: a caret inside a character would split it. */
        for (size_t i = 0; i < len;) {
            i += _utf8_char_len(td->text + i, len - i);
            float d = fabsf(_run_width(font, s, i, 0) - target);
            if (d >= best_d) break;
            best = i;
            best_d = d;
        }
        return std::min(best, td->length);
    }
    float lh = (float)al_get_font_line_height(font);
    // With py 150, the area at 100, padding 4, scroll_y 30 and a line height of 20 this is
    // floor(76 / 20) = 3.
    int line = lh > 0 ? (int)floorf((py - ay - padding + (float)td->scroll_y) / lh) : 0;
    if (line < 0) line = 0;
    float x = std::max(0.0f, px - ax - padding);
    std::vector<Stop> stops;
    layout(td, font, _textarea_wrap_width(td, font, aw, ah, padding, scrollbar_w), stops);
    long off = nearest_on_line(stops, line, x);
    // No stop on the line means the pointer is below the last line, which gives the end of the
    // text.
    return off < 0 ? td->length : (size_t)off;
}

/* ---- suggestions ---------------------------------------------------------- */

void _suggest_word_bounds(const Q_GUI_TEXTAREA_DATA *td, size_t *start, size_t *end) {
    size_t caret = std::min(td->caret, td->length), s = 0, e = td->length;
    auto blank = [&](size_t i) { return td->text[i] == ' ' || td->text[i] == '\t'; };
    if (!td->suggest_delims[0]) {
        while (s < caret && blank(s))
            s++;
    } else {
        // strchr also finds the terminator when asked for a zero byte, so a zero in the text is
        // ruled out first.
        auto delim = [&](size_t i) { return td->text[i] && strchr(td->suggest_delims, td->text[i]) != NULL; };
        s = caret;
        while (s > 0 && !delim(s - 1))
            s--;
        while (s < td->length && blank(s))
            s++;
        // Skipping blanks can run past a caret that stands among them. Pulling start back gives an
        // empty word instead of a negative length.
        s = std::min(s, caret);
        e = caret;
        while (e < td->length && !delim(e))
            e++;
    }
    *start = s;
    *end = e;
}

void _suggest_close(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt) {
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wgt->data;
    td->suggest_word[0] = 0;
    td->suggest_count = 0;
    td->suggest_sel = -1;
    td->suggest_scroll = 0;
    // The item array is kept for the next opening; q_gui_textarea_set_suggest frees it when the
    // provider is removed.
    td->suggest_open = 0;
    if (ctx && ctx->suggest_id == wgt->id) ctx->suggest_id = -1;
}

void _suggest_refresh(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, int force) {
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wgt->data;
    if (!td->suggest_callback) return;
    size_t start, end;
    _suggest_word_bounds(td, &start, &end);
    /* Forced (Down with the list closed) the provider is asked even for an
     * empty word. */
    if (start >= td->caret && !force) return _suggest_close(ctx, wgt);
    char word[128];
    size_t n = q_utf8_cut(td->text + start, td->caret - start, sizeof word - 1);
    memcpy(word, td->text + start, n);
    word[n] = 0;
    // The same word with the list open leaves it alone, so moving the highlight is not undone by a
    // key that did not change the word.
    if (!force && td->suggest_open && strcmp(word, td->suggest_word) == 0) return;
    if (!td->suggest_items) {
        // 64 matches the limit in q_gui_textarea_suggest_add; change both together.
        q_calloc(td->suggest_items, Q_GUI_LISTITEM, 64);
        if (!td->suggest_items) return;
    }
    // The provider appends through q_gui_textarea_suggest_add, so the count must start from zero
    // before it runs.
    td->suggest_count = 0;
    int id = wgt->id;
    td->suggest_callback(word, td, td->suggest_user_data);
    /* The provider may have removed the area or its provider. */
    wgt = q_gui_get_widget(ctx, id);
    // The id must still lead to the same data block before td is written again.
    if (!wgt || wgt->data != td) return;
    memcpy(td->suggest_word, word, n + 1);
    if (td->suggest_count > 0 && td->suggest_items) {
        td->suggest_sel = 0;
        td->suggest_scroll = 0;
        td->suggest_open = 1;
        // A context shows one list at a time, so another area's list is closed before this one
        // takes suggest_id.
        if (ctx->suggest_id >= 0 && ctx->suggest_id != id) {
            Q_GUI_WIDGET *other = q_gui_get_widget(ctx, ctx->suggest_id);
            if (other && other->type == Q_GUI_TYPE_TEXTAREA && other->data) _suggest_close(ctx, other);
        }
        ctx->suggest_id = id;
    } else {
        _suggest_close(ctx, wgt);
        td->suggest_word[0] = 0;
    }
    ctx->dirty = 1;
}

// Replaces the word by the highlighted entry and puts the caret behind it. In "ann, bo" with
// bounds 5 to 7, the entry "bob" gives length 7 - 2 + 3 = 8 and the text "ann, bob". An entry that
// would not fit closes the list and leaves the text alone.
void _suggest_accept(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt) {
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wgt->data;
    if (!td->suggest_open || !td->suggest_items || td->suggest_sel < 0 || td->suggest_sel >= td->suggest_count) return;
    size_t start, end;
    _suggest_word_bounds(td, &start, &end);
    char entry[128];
    memcpy(entry, td->suggest_items[td->suggest_sel].text, sizeof entry);
    entry[127] = 0;
    size_t el = strlen(entry);
    size_t new_len = td->length - (end - start) + el;
    if (new_len >= td->size || new_len > td->max_length) return _suggest_close(ctx, wgt);
    Edit edit(ctx, wgt);
    size_t old = td->length;
    // Moves the rest of the text with its terminator before the entry is written, or a longer
    // entry would overwrite it.
    memmove(td->text + start + el, td->text + end, old - end + 1);
    memcpy(td->text + start, entry, el);
    td->length = new_len;
    if (new_len < old) memset(td->text + new_len + 1, 0, old - new_len);
    collapse(td, start + el);
    // Comes before the Edit ends, so the change callback already sees the list closed.
    _suggest_close(ctx, wgt);
}

// The one source of the list's position for drawing and pointer hits, so both agree. Returns 0,
// with the outputs unset, when the list is closed, empty, without a font or on another display
// than the current one.
int _suggest_geometry(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, float *x, float *y, float *w, float *h, float *row_h,
                      int *rows) {
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wgt->data;
    if (!td || !td->suggest_open || td->suggest_count <= 0) return 0;
    float ox, oy;
    Q_GUI_WINDOW *win = _widget_window_origin(ctx, wgt->id, &ox, &oy);
    if (!win || win->native_display != ctx->cur_display) return 0;
    ALLEGRO_FONT *font = _widget_font(ctx, wgt);
    if (!font) return 0;
    float r = (float)al_get_font_line_height(font) + ctx->style.item_height_pad;
    // At most 8 rows show at once. The calls to _list_move_highlight pass the same 8 and must
    // change with it.
    int n = std::min(td->suggest_count, 8);
    float H = (float)n * r, top = oy + wgt->y, bottom = top + wgt->h, dh = ctx->display_h, py;
    // Below the area if it fits, else above, else on the side with more room. Five rows of 20
    // under an area from 500 to 530 would end at 630 on a display 600 high, so the list goes to
    // 400.
    if (dh <= 0 || bottom + H <= dh)
        py = bottom;
    else if (top - H >= 0)
        py = top - H;
    else
        py = top <= dh - bottom ? bottom : top - H;
    *x = ox + wgt->x;
    *y = py;
    *w = wgt->w;
    *h = H;
    *row_h = r;
    *rows = n;
    return 1;
}

/* The note under a focused area whose last paste was cut, above every
 * window like the suggestion list (below the area, or above it at the
 * display's bottom). */
static void draw_cut_note(Q_GUI_CTX *ctx) {
    Q_GUI_WIDGET *wg = ctx->focused_id >= 0 ? q_gui_get_widget(ctx, ctx->focused_id) : NULL;
    if (!wg || wg->type != Q_GUI_TYPE_TEXTAREA || !wg->data || !wg->visible) return;
    if (!((Q_GUI_TEXTAREA_DATA *)wg->data)->paste_cut || !(wg->state & Q_GUI_STATE_FOCUSED)) return;
    float ox, oy;
    Q_GUI_WINDOW *win = _widget_window_origin(ctx, wg->id, &ox, &oy);
    ALLEGRO_FONT *font = _widget_font(ctx, wg);
    if (!win || win->native_display != ctx->cur_display || !font) return;
    static const char kNote[] = "Too long: the pasted text was cut to fit.";
    const Q_GUI_THEME *t = &wg->theme;
    float pad = ctx->style.item_text_padding, lh = (float)al_get_font_line_height(font);
    float h = lh + 2 * pad, w = std::min(wg->w, (float)q_gui_text_width(font, kNote) + 2 * pad);
    float x = ox + wg->x, y = oy + wg->y + wg->h;
    // Moves above the area when the note would cross the bottom of the display; an unknown height
    // of 0 keeps it below.
    if (ctx->display_h > 0 && y + h > ctx->display_h) y = oy + wg->y - h;
    al_draw_filled_rectangle(x, y, x + w, y + h, t->bg_normal);
    al_draw_rectangle(x, y, x + w, y + h, t->border_active, _line_width(ctx->style.dropdown_border_thickness));
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    _clip_push(x, y, w, h);
    q_gui_draw_text(font, t->text_normal, x + pad, y + pad, 0, kNote);
    al_set_clipping_rectangle(cx, cy, cw, ch);
}

void _draw_suggest_popup(Q_GUI_CTX *ctx) {
    // Drawn before the checks on the list, because the note can be due when no list is open.
    draw_cut_note(ctx);
    if (ctx->suggest_id < 0) return;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, ctx->suggest_id);
    if (!wg || wg->type != Q_GUI_TYPE_TEXTAREA || !wg->data) {
        ctx->suggest_id = -1;
        return;
    }
    if (!(wg->state & Q_GUI_STATE_FOCUSED) || !wg->visible || !wg->enabled) {
        // A list belongs to a focused, visible and enabled area. Losing one of these is noticed
        // here, at the next drawing.
        _suggest_close(ctx, wg);
        return;
    }
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wg->data;
    float x, y, w, h, r;
    int n;
    if (!_suggest_geometry(ctx, wg, &x, &y, &w, &h, &r, &n)) return;
    const Q_GUI_THEME *t = &wg->theme;
    const Q_GUI_STYLE *st = &ctx->style;
    ALLEGRO_FONT *font = _widget_font(ctx, wg);
    float lh = (float)al_get_font_line_height(font), in = st->item_selection_inset, pad = st->item_text_padding;
    al_draw_filled_rectangle(x, y, x + w, y + h, t->bg_normal);
    int ox, oy, ow, oh;
    al_get_clipping_rectangle(&ox, &oy, &ow, &oh);
    _clip_push(x, y, w, h);
    int shown = std::min(n, td->suggest_count - td->suggest_scroll);
    // The highlight is drawn before bitmap drawing is held: Allegro collects held glyphs and draws
    // them later, so a rectangle among them could land over the text.
    for (int i = 0; i < shown; i++)
        if (td->suggest_scroll + i == td->suggest_sel)
            al_draw_filled_rectangle(x + in, y + (float)i * r, x + w - in, y + (float)(i + 1) * r, t->bg_active);
    al_hold_bitmap_drawing(true);
    for (int i = 0; i < shown; i++) {
        int item = td->suggest_scroll + i;
        _draw_text_ellipsis(font, item == td->suggest_sel ? t->text_active : t->text_normal, x + pad,
                            y + (float)i * r + (r - lh) / 2, w - 2 * pad, td->suggest_items[item].text);
    }
    al_hold_bitmap_drawing(false);
    // Restored after the hold has ended, so the collected glyphs are drawn under the list's own
    // clipping.
    al_set_clipping_rectangle(ox, oy, ow, oh);
    al_draw_rectangle(x, y, x + w, y + h, t->border_active, _line_width(st->dropdown_border_thickness));
}

// Returns 1 when the list used the event. A press outside closes the list but returns 0, so it
// still reaches whatever it hit.
int _route_suggestions(Q_GUI_CTX *ctx, const ALLEGRO_EVENT *ev, bool press, float px, float py) {
    if (ctx->suggest_id < 0 || (ev->type != ALLEGRO_EVENT_MOUSE_AXES && !press)) return 0;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, ctx->suggest_id);
    if (!wg || wg->type != Q_GUI_TYPE_TEXTAREA || !wg->data) {
        ctx->suggest_id = -1;
        return 0;
    }
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wg->data;
    float x, y, w, h, r;
    int n;
    if (!_suggest_geometry(ctx, wg, &x, &y, &w, &h, &r, &n)) return 0;
    bool inside = px >= x && px < x + w && py >= y && py < y + h;
    if (!inside) {
        if (press) _suggest_close(ctx, wg);
        return 0;
    }
    // With the list at 300, rows of 20, the pointer at 345 and 3 rows scrolled away, this is 2 + 3
    // = item 5.
    int row = (int)floorf((py - y) / r) + td->suggest_scroll;
    bool valid = row >= 0 && row < td->suggest_count;
    if (press) {
        if (valid) {
            td->suggest_sel = row;
            _suggest_accept(ctx, wg);
        } else {
            _suggest_close(ctx, wg);
        }
    } else if (ev->mouse.dz) {
        _list_move_highlight(&td->suggest_sel, &td->suggest_scroll, td->suggest_count, 8, -ev->mouse.dz, -1);
    } else if (valid) {
        td->suggest_sel = row;
    }
    ctx->dirty = 1;
    return 1;
}

// With the list open, Escape, Tab, Enter, Up and Down belong to it; other keys go on to editing.
// The order matters: Enter would otherwise insert a newline in a multi-line area.
int _textarea_key_stage(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const ALLEGRO_EVENT *ev) {
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wgt->data;
    int k = ev->keyboard.keycode;
    if (td->suggest_callback && td->suggest_open) {
        switch (k) {
            case ALLEGRO_KEY_ESCAPE:
                _suggest_close(ctx, wgt);
                ctx->dirty = 1;
                return 1;
            case ALLEGRO_KEY_TAB:
            case ALLEGRO_KEY_ENTER:
            case ALLEGRO_KEY_PAD_ENTER:
                _suggest_accept(ctx, wgt);
                return 1;
            case ALLEGRO_KEY_UP:
            case ALLEGRO_KEY_DOWN:
                _list_move_highlight(&td->suggest_sel, &td->suggest_scroll, td->suggest_count, 8,
                                     k == ALLEGRO_KEY_UP ? -1 : 1, -1);
                ctx->dirty = 1;
                return 1;
            default:
                break;
        }
    } else if (td->suggest_callback && k == ALLEGRO_KEY_DOWN) {
        _suggest_refresh(ctx, wgt, 1);
        if (td->suggest_open) return 1;
    }
    // Saved now, because wgt may be gone once _textarea_handle_key has run the change callback.
    int id = wgt->id;
    if (!_textarea_handle_key(ctx, wgt, ev, _widget_font(ctx, wgt), ctx->style.textarea_padding,
                              ctx->style.scrollbar_size))
        return 0;
    /* The change callback may have removed the area. */
    wgt = q_gui_get_widget(ctx, id);
    if (wgt && wgt->data == td) _suggest_refresh(ctx, wgt, 0);
    if (ev->keyboard.modifiers & ALLEGRO_KEYMOD_SHIFT) _qgui_publish_primary_selection(ctx);
    return 1;
}

/* ---- pointer entries ------------------------------------------------------- */

static void scroll_from_pointer(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wgt, const ALLEGRO_FONT *font, float py, float y) {
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wgt->data;
    float p = ctx->style.textarea_padding, sb = ctx->style.scrollbar_size, view = wgt->h - 2 * p;
    // Measured at the width beside the bar, since the bar is showing whenever it can be dragged.
    float content = _textarea_content_height(td, font, wgt->w - sb, p);
    td->scroll_y = (int)_scroll_from_thumb(py, y + p, view, view, content, ctx->style.scrollbar_thumb_min);
    // Marks the position as chosen by the user; the next key handled by _textarea_handle_key
    // clears it.
    td->user_scrolled = 1;
    ctx->dirty = 1;
}

// Clears the selection of a label or syntax view first, so that one selection shows at a time. A
// press on the scroll bar then scrolls and captures the pointer; elsewhere it sets the caret and
// the anchor for a drag.
Q_GUI_POINTER_OP(_textarea_press) {
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wgt->data;
    Q_GUI_WIDGET *lw = ctx->sel_label_id >= 0 ? q_gui_get_widget(ctx, ctx->sel_label_id) : NULL;
    if (lw && lw->type == Q_GUI_TYPE_LABEL && lw->data) {
        Q_GUI_LABEL_DATA *ld = (Q_GUI_LABEL_DATA *)lw->data;
        ld->sel_start = ld->sel_end = -1;
        ld->selecting = 0;
    }
    ctx->sel_label_id = -1;
    Q_GUI_WIDGET *sw = ctx->sel_syntax_id >= 0 ? q_gui_get_widget(ctx, ctx->sel_syntax_id) : NULL;
    if (sw && sw->type == Q_GUI_TYPE_SYNTAXVIEW && sw->data) {
        ((Q_GUI_SYNTAXVIEW_DATA *)sw->data)->sel_start = -1;
        ((Q_GUI_SYNTAXVIEW_DATA *)sw->data)->selecting = 0;
    }
    ctx->sel_syntax_id = -1;
    td->blink_start = q_gui_clock();
    ALLEGRO_FONT *font = _widget_font(ctx, wgt);
    if (!font) return;
    float x = ox + wgt->x, y = oy + wgt->y, p = ctx->style.textarea_padding, sb = ctx->style.scrollbar_size;
    if (td->multiline && _textarea_content_height(td, font, wgt->w - sb, p) > wgt->h - 2 * p && px > x + wgt->w - sb) {
        scroll_from_pointer(ctx, wgt, font, py, y);
        ctx->capture_id = wgt->id;
        return;
    }
    collapse(td, _textarea_offset_at(td, font, px, py, x, y, wgt->w, wgt->h, p, sb));
    ctx->dirty = 1;
}

Q_GUI_POINTER_OP(_textarea_drag) {
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wgt->data;
    ALLEGRO_FONT *font = _widget_font(ctx, wgt);
    if (!font) return;
    float p = ctx->style.textarea_padding, sb = ctx->style.scrollbar_size;
    // sel_start stays where the press put it, so the selection runs from there to the pointer in
    // either direction.
    td->caret = td->sel_end = _textarea_offset_at(td, font, px, py, ox + wgt->x, oy + wgt->y, wgt->w, wgt->h, p, sb);
    td->blink_start = q_gui_clock();
    ctx->dirty = 1;
}

Q_GUI_POINTER_OP(_textarea_captured) {
    (void)px, (void)ox;
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wgt->data;
    ALLEGRO_FONT *font = _widget_font(ctx, wgt);
    if (td->multiline && font) scroll_from_pointer(ctx, wgt, font, py, oy + wgt->y);
}

Q_GUI_WHEEL_OP(_textarea_wheel) {
    (void)dw, (void)px, (void)py, (void)ox, (void)oy;
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)wgt->data;
    if (!td->multiline) return 0;
    // A positive dz lowers scroll_y, towards the start: one notch at a step of 40 moves 40 pixels
    // up.
    td->scroll_y -= (int)((float)dz * ctx->style.scroll_step);
    td->user_scrolled = 1;
    ctx->dirty = 1;
    return 1;
}

/* ---- accessors ------------------------------------------------------------- */

const char *q_gui_textarea_get_text(Q_GUI_CTX *ctx, int id) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    // A pointer into the live buffer, so later edits change what it shows. The mask is not applied
    // here, so the program gets the real bytes.
    return td ? td->text : "";
}

// Replaces the text without an Edit, so the change callback does not run. NULL empties the area.
// Returns the bytes kept after the cut to max_length and the removal of carriage returns: "a\r\nb"
// is stored as "a\nb" and gives 3.
size_t q_gui_textarea_set_text(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    if (!td) return 0;
    size_t old = td->length, n = 0;
    if (text) {
        // Looking one byte past the limit lets the cut see whether the last character would be
        // split, without scanning a long text to its end.
        n = q_utf8_cut(text, strnlen(text, td->max_length + 1), td->max_length);
        // memmove, since text may point into the area's own buffer.
        memmove(td->text, text, n);
        size_t out = 0;
        for (size_t i = 0; i < n; i++)
            if (td->text[i] != '\r') td->text[out++] = td->text[i];
        n = out;
    }
    td->length = n;
    td->paste_cut = 0;
    /* The old text's tail (a password, maybe) does not stay behind. */
    memset(td->text + n, 0, std::max(old, n) - n + 1);
    td->caret = n;
    td->scroll_x = 0;
    td->sel_start = std::min(td->sel_start, n);
    td->sel_end = std::min(td->sel_end, n);
    return n;
}

size_t q_gui_textarea_get_length(Q_GUI_CTX *ctx, int id) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    return td ? td->length : 0;
}

void q_gui_textarea_set_selection(Q_GUI_CTX *ctx, int id, size_t start, size_t end) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    if (!td) return;
    /* Each end moves back to its character's start. */
    auto fit = [&](size_t v) {
        v = std::min(v, td->length);
        // With a 2-byte character at offset 0, a request for 1 becomes 0. The end of the text
        // counts as a boundary and is kept.
        while (v > 0 && v < td->length && ((unsigned char)td->text[v] & 0xC0) == 0x80)
            v--;
        return v;
    };
    td->sel_start = fit(start);
    td->sel_end = td->caret = fit(end);
}

int q_gui_textarea_paste_was_cut(Q_GUI_CTX *ctx, int id) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    return td && td->paste_cut ? 1 : 0;
}

int q_gui_textarea_has_selection(Q_GUI_CTX *ctx, int id) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    return td && has_selection(td) ? 1 : 0;
}

static float largest_scroll(Q_GUI_CTX *ctx, Q_GUI_WIDGET *wg, float width) {
    const Q_GUI_TEXTAREA_DATA *td = (const Q_GUI_TEXTAREA_DATA *)wg->data;
    float p = ctx->style.textarea_padding;
    // Negative when the text is shorter than the view, so callers clamp it before using it as a
    // position.
    return _textarea_content_height(td, _widget_font(ctx, wg), width, p) - (wg->h - 2 * p);
}

int q_gui_textarea_scroll_to_end(Q_GUI_CTX *ctx, int id) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    if (!td || !td->multiline || !td->length) return 0;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    float top = largest_scroll(ctx, wg, wg->w);
    td->scroll_y = std::max(0, (int)top);
    ctx->dirty = 1;
    // Returns the value before clamping, so a negative result tells that the text does not fill
    // the view.
    return (int)top;
}

int q_gui_textarea_scroll_to(Q_GUI_CTX *ctx, int id, size_t offset) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    if (!td || !td->multiline || !td->length) return 0;
    Q_GUI_WIDGET *wg = q_gui_get_widget(ctx, id);
    ALLEGRO_FONT *font = _widget_font(ctx, wg);
    if (!font) return 0;
    offset = std::min(offset, td->length);
    float p = ctx->style.textarea_padding, v = wg->h - 2 * p, lh = (float)al_get_font_line_height(font);
    float width = wg->w;
    if (_textarea_content_height(td, font, width, p) > v) width -= ctx->style.scrollbar_size;
    std::vector<Stop> stops;
    layout(td, font, width - 2 * p, stops);
    float y = 0;
    for (const Stop &s : stops)
        if (s.off <= offset) y = (float)s.line * lh;
    float top = std::max(0.0f, largest_scroll(ctx, wg, width));
    td->user_scrolled = 0;
    td->scroll_y = (int)std::min(top, std::max(0.0f, y - v / 2 + lh / 2));
    ctx->dirty = 1;
    return td->scroll_y;
}

static void warn(Q_GUI_CTX *ctx, int id, const char *fn) {
    (void)ctx;
    q_log(LOG_WARNING, "%s: widget %d is not a textarea", fn, id);
}

void q_gui_textarea_set_mask_char(Q_GUI_CTX *ctx, int id, char mask) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    if (!td) return warn(ctx, id, "q_gui_textarea_set_mask_char");
    td->mask_char = mask;
}

void q_gui_textarea_set_placeholder(Q_GUI_CTX *ctx, int id, const char *text) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    if (!td) return warn(ctx, id, "q_gui_textarea_set_placeholder");
    free(td->placeholder);
    // The area owns this copy and frees it when the next one is set. An empty text is stored as
    // none.
    td->placeholder = text && text[0] ? strdup(text) : NULL;
}

void q_gui_textarea_set_bitmap(Q_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    if (!td) return warn(ctx, id, "q_gui_textarea_set_bitmap");
    // Stores the pointer alone: the previous bitmap is not destroyed here.
    td->bitmap = bitmap;
}

void q_gui_textarea_set_suggest(Q_GUI_CTX *ctx, int id, Q_GUI_SUGGEST_CB provider, const char *delims,
                                void *user_data) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    if (!td) return warn(ctx, id, "q_gui_textarea_set_suggest");
    // An open list holds the old provider's items, so it is closed before the provider changes.
    _suggest_close(ctx, q_gui_get_widget(ctx, id));
    td->suggest_callback = provider;
    td->suggest_user_data = user_data;
    _gui_copy_text(td->suggest_delims, sizeof td->suggest_delims, delims);
    if (!provider) {
        free(td->suggest_items);
        td->suggest_items = NULL;
    }
}

// Called by a provider with the handle it was given. Returns FALSE for an empty text, a full list
// or a duplicate. Duplicates are judged on the shortened copy, so two long texts with the same
// stored start count as one.
int q_gui_textarea_suggest_add(void *handle, const char *text) {
    Q_GUI_TEXTAREA_DATA *td = (Q_GUI_TEXTAREA_DATA *)handle;
    if (!td || !text || !text[0] || !td->suggest_items) return FALSE;
    if (td->suggest_count >= 64) return FALSE;
    char copy[128];
    _gui_copy_text(copy, sizeof copy, text);
    for (int i = 0; i < td->suggest_count; i++)
        if (strcmp(td->suggest_items[i].text, copy) == 0) return FALSE;
    memcpy(td->suggest_items[td->suggest_count].text, copy, sizeof copy);
    td->suggest_items[td->suggest_count].selected = 0;
    td->suggest_count++;
    return TRUE;
}

int q_gui_textarea_suggest_is_open(Q_GUI_CTX *ctx, int id) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    return td ? td->suggest_open : 0;
}

void q_gui_textarea_suggest_close(Q_GUI_CTX *ctx, int id) {
    Q_GUI_TEXTAREA_DATA *td = area_of(ctx, id);
    if (td) _suggest_close(ctx, q_gui_get_widget(ctx, id));
}
