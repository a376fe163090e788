/* The screen frame: metrics, the shared line breaking, the header, the
 * column, and their toolkit and immediate forms. */
#include "screen_frame.h"

#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "q_gui_text.h"
#include "q_utf8.h"

namespace {

/* The most buttons one row places. */
constexpr int kRowMax = 8;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Counts the bytes of the UTF-8 character at i by the continuation bytes that follow it, not by
// its lead byte: C3 A9 gives 2. The result is at least 1 even on malformed bytes, which wrap_each
// relies on to move forward, and it does not reach past end as long as i is below end.
size_t char_length(const char *text, size_t i, size_t end) {
    size_t n = 1;
    while (i + n < end && n < 4 && is_continuation((unsigned char)text[i + n]))
        n++;
    return n;
}

/* The width a toolkit label needs for these bytes: its advance, or its ink
 * when that reaches further (a label shortens a line by either). */
float span_width(const ALLEGRO_FONT *font, const char *text, size_t start, size_t end) {
    // The toolkit measures NUL-terminated strings, while the span usually ends in the middle of
    // text, so it is copied first.
    const std::string s(text + start, end - start);
    int bx = 0, by = 0, bw = 0, bh = 0;
    q_gui_text_dimensions(font, s.c_str(), &bx, &by, &bw, &bh);
    return (float)std::max(q_gui_text_width(font, s.c_str()), bw);
}

/* Calls emit(start, end) for each line of text[0..len) wrapped at width
 * (the rule of ui_wrap_lines); returns the number of lines. */
template <class Emit>
int wrap_each(const ALLEGRO_FONT *font, float width, const char *text, size_t len, Emit emit) {
    int lines = 0;
    auto line = [&](size_t start, size_t end) {
        emit(start, end);
        lines++;
    };
    // pos is the start of the line being built, and each pass of the loop emits exactly one line.
    // Empty text therefore gives one empty line, and text ending in '\n' gives an empty last line.
    size_t pos = 0;
    for (;;) {
        const char *nl = (const char *)memchr(text + pos, '\n', len - pos);
        const size_t hard = nl ? (size_t)(nl - text) : len;
        size_t fit = pos, i = pos;
        // Takes one more word at a time, with the spaces before it, and measures the whole line
        // from pos. fit stays at the end of the last word that fitted: when "aa bb cc" has room
        // for "aa bb" only, fit is 5 and the space before "cc" is in neither line.
        while (i < hard) {
            size_t j = i;
            while (j < hard && text[j] == ' ')
                j++;
            while (j < hard && text[j] != ' ')
                j++;
            // Written as a negated <= so that a width that is not a number counts as too narrow.
            // The text is then broken character by character and the loop still ends.
            if (!(span_width(font, text, pos, j) <= width)) break;
            fit = i = j;
        }
        if (i >= hard) {
            /* The rest up to the break fits. */
            line(pos, hard);
            if (hard >= len) break;
            pos = hard + 1;
            continue;
        }
        if (fit > pos) {
            line(pos, fit);
            pos = fit;
        } else {
            /* One word wider than the line: broken between characters, at
             * least one character a line, so that nothing is cut off. */
            size_t end = pos + char_length(text, pos, hard);
            while (end < hard) {
                const size_t next = end + char_length(text, end, hard);
                if (!(span_width(font, text, pos, next) <= width)) break;
                end = next;
            }
            line(pos, end);
            pos = end;
        }
        // Spaces at a break are dropped, so that the next line starts with its word.
        while (pos < hard && text[pos] == ' ')
            pos++;
        if (pos == hard) {
            /* The break consumed the rest of the line: the '\n' ends it. */
            if (hard >= len) break;
            // Without this step past the '\n', the next pass would find an empty stretch before it
            // and emit a blank line that the text does not have.
            pos = hard + 1;
        }
    }
    return lines;
}

/* Copies a title cut after a whole cluster (an emoji sequence is never
 * split) into out, shortened from the end with "…" until font shows it in
 * room; empty when not even "…" fits. */
void shorten_title(const ALLEGRO_FONT *font, const char *title, float room, char out[UI_TITLE_MAX]) {
    const char *src = title ? title : "";
    // The cut leaves room in out for "…" and its NUL, so n equals full only when the title needed
    // no cut.
    size_t n = q_utf8_cut_graphemes(src, strnlen(src, UI_TITLE_MAX - 1), UI_TITLE_MAX - 1 - DRAW_ELLIPSIS_LENGTH);
    const size_t full = strnlen(src, UI_TITLE_MAX - 1);
    // Without a font nothing can be measured, so the cut title is handed out as it is, with no
    // "…".
    if (!font) {
        memcpy(out, src, n);
        out[n] = 0;
        return;
    }
    if (n == full && span_width(font, src, 0, full) <= room) {
        memcpy(out, src, full);
        out[full] = 0;
        return;
    }
    // Each pass gives up at least the last cluster and measures the rest together with "…". The
    // copy of DRAW_ELLIPSIS takes its NUL along, which keeps out terminated on every pass.
    while (n > 0) {
        n = q_utf8_cut_graphemes(src, n, n - 1);
        memcpy(out, src, n);
        memcpy(out + n, DRAW_ELLIPSIS, DRAW_ELLIPSIS_LENGTH + 1);
        if (span_width(font, out, 0, n + DRAW_ELLIPSIS_LENGTH) <= room) return;
    }
    // Reached when no shortened form fitted, or when n was 0 from the start.
    if (span_width(font, DRAW_ELLIPSIS, 0, DRAW_ELLIPSIS_LENGTH) <= room)
        memcpy(out, DRAW_ELLIPSIS, DRAW_ELLIPSIS_LENGTH + 1);
    else
        out[0] = 0;
}

ALLEGRO_COLOR slot_colour(unsigned slot) { return theme_al_color(slot); }

/* Draws one line as a toolkit label of rectangle r shows it: centred on r
 * by the font's line, so that titles of any glyphs share a baseline, from
 * UI_FRAME_LABEL_PAD right of r.x. */
void draw_one_line(const ALLEGRO_FONT *font, ui_rect r, ALLEGRO_COLOR colour, const char *line) {
    q_gui_draw_text(font, colour, r.x + UI_FRAME_LABEL_PAD, q_gui_text_line_top(font, r.y, r.h), 0, line);
}

/* Draws text wrapped at r's text width; returns its lines' height. */
float draw_block(const ALLEGRO_FONT *font, ui_rect r, ALLEGRO_COLOR colour, const char *text) {
    if (!font) return 0;
    const char *t = text ? text : "";
    const size_t len = strlen(t);
    // The callers in this file widen their rectangles by UI_FRAME_LABEL_PAD on both sides. Taking
    // it off again brings back the width the lines were counted at, so the drawn breaks match the
    // space reserved.
    const float width = r.w - 2 * UI_FRAME_LABEL_PAD;
    // A first pass that only counts, because the top of the block depends on the number of lines.
    const int count = wrap_each(font, width, t, len, [](size_t, size_t) {});
    // A label of one line centres it by the font's line; of several, stacks them
    // from the top. The lines are found again as they are drawn.
    const float lh = (float)al_get_font_line_height(font);
    // Centres the block but does not let it start above r. With r.y 100, r.h 40 and lines of 16,
    // two lines start at 104; three would start at 96 and are held at 100, so the excess runs out
    // at the bottom.
    const float top = std::max(r.y, r.y + (r.h - (float)count * lh) / 2);
    int i = 0;
    wrap_each(font, width, t, len, [&](size_t a, size_t b) {
        if (count == 1)
            draw_one_line(font, r, colour, std::string(t + a, b - a).c_str());
        else
            draw_text_span(font, t, a, b, r.x + UI_FRAME_LABEL_PAD, top + (float)i++ * lh, colour);
    });
    return (float)count * (float)al_get_font_line_height(font);
}

const char *button_label(Q_GUI_CTX *gui, int id) {
    const char *label = q_gui_button_get_label(gui, id);
    return label ? label : "";
}

// Negative ids are ignored, so callers can pass the id of a widget that was left out or could not
// be created, such as Back in a header without one.
void set_rect(Q_GUI_CTX *gui, int id, ui_rect r) {
    if (id >= 0) q_gui_widget_set_rect(gui, id, r.x, r.y, r.w, r.h);
}

}  // namespace

ui_frame_metrics ui_frame_metrics_of(const ui_fonts *fonts, float display_w, float display_h) {
    ui_frame_metrics m{};
    // A missing fonts, or a scale that is zero, negative or not a number, counts as 1, so that the
    // sizes below do not collapse.
    const float s = fonts && fonts->ui_scale > 0.0f ? fonts->ui_scale : 1.0f;
    m.scale = s;
    m.display_w = display_w;
    m.display_h = display_h;
    m.margin = UI_FRAME_MARGIN * s;
    m.spacing = UI_FRAME_SPACING * s;
    m.label_gap = UI_FRAME_LABEL_GAP * s;
    m.button_gap = UI_FRAME_BUTTON_GAP * s;
    m.button_h = UI_FRAME_BUTTON_H * s;
    m.button_pad = UI_FRAME_BUTTON_PAD * s;
    m.button_min_w = UI_FRAME_BUTTON_MIN_W * s;
    m.header_top = UI_FRAME_HEADER_TOP * s;
    m.header_h = 2 * m.header_top + m.button_h;
    m.font = fonts ? fonts->font : nullptr;
    // The heading falls back from font_h1 to font_bold to the normal font, and may still be NULL;
    // shorten_title and ui_header_draw allow for that.
    m.heading = fonts ? (fonts->font_h1 ? fonts->font_h1 : fonts->font_bold ? fonts->font_bold : fonts->font) : nullptr;
    // Without a font, text blocks count no lines, but ui_column_field still reserves line_h for a
    // label, hence a substitute height.
    m.line_h = m.font ? (float)al_get_font_line_height(m.font) : 16.0f * s;
    return m;
}

// The one mapping from status kind to colour, shared by the toolkit labels and the immediate
// drawing so that both show a kind alike. Unknown kinds are muted.
unsigned ui_status_slot(int kind) {
    switch (kind) {
        case UI_STATUS_ERROR:
            return theme_slot::error;
        case UI_STATUS_SUCCESS:
            return theme_slot::success;
        case UI_STATUS_WARNING:
            return theme_slot::warning;
        default:
            return theme_slot::text_muted;
    }
}

float ui_button_width(const ui_frame_metrics *m, const char *label) {
    if (!m) return 0;
    const float text_w = m->font && label ? (float)q_gui_text_width(m->font, label) : 0.0f;
    // With a label 80 wide and a padding of 12 the button wants 104, unless the minimum is larger.
    // A missing font or label counts as a text width of 0.
    return std::max(m->button_min_w, text_w + 2 * m->button_pad);
}

// As wide as a button is high, which makes icon buttons square.
float ui_icon_button_width(const ui_frame_metrics *m) { return m ? m->button_h : 0; }

/* ---- Text blocks ---- */

int ui_wrap_lines(const ALLEGRO_FONT *font, float width, const char *text, ui_line *out, int max) {
    if (!font) return 0;
    const char *t = text ? text : "";
    // n goes on counting after out is full, so the result is the number of lines the text needs,
    // not the number stored. With a NULL out the call only measures, as ui_column_text uses it.
    int n = 0;
    return wrap_each(font, width, t, strlen(t), [&](size_t a, size_t b) {
        if (out && n < max) out[n] = ui_line{a, b};
        n++;
    });
}

int ui_wrap_join(const ALLEGRO_FONT *font, float width, const char *text, char *out, size_t size) {
    if (!out || size == 0) return 0;
    // Set before the font check, so that the early return also leaves a valid empty string.
    out[0] = 0;
    if (!font) return 0;
    const char *t = text ? text : "";
    const size_t len = q_utf8_cut(t, strnlen(t, UI_TEXT_BLOCK_MAX), UI_TEXT_BLOCK_MAX);
    size_t at = 0;
    bool first = true;
    return wrap_each(font, width, t, len, [&](size_t a, size_t b) {
        // A break is written only while a byte remains for the NUL. at thus never passes size - 1,
        // and the unsigned size - 1 - at below cannot wrap around. Lines that no longer fit are
        // still counted in the result.
        if (!first && at + 1 < size) out[at++] = '\n';
        first = false;
        const size_t n = q_utf8_cut(t + a, b - a, size - 1 - at);
        memcpy(out + at, t + a, n);
        at += n;
        out[at] = 0;
    });
}

/* ---- Header ---- */

void ui_header_compute(const ui_frame_metrics *m, int with_back, const char *title, const ui_header_action *actions,
                       int count, ui_header_layout *out) {
    if (!out) return;
    *out = ui_header_layout{};
    if (!m) return;
    // The clamp keeps the loops below inside widths and out->actions, and a NULL actions becomes a
    // count of 0.
    count = actions ? std::clamp(count, 0, UI_HEADER_ACTIONS_MAX) : 0;
    const float y = m->header_top, h = m->button_h;
    const float left = m->margin, right = m->display_w - m->margin;
    float title_left = left;
    if (with_back) {
        out->back = ui_rect{left, y, ui_button_width(m, UI_BACK_LABEL), h};
        title_left = left + out->back.w + m->spacing;
    }
    float widths[UI_HEADER_ACTIONS_MAX] = {}, total = 0;
    for (int i = 0; i < count; i++) {
        const char *label = actions[i].label;
        widths[i] = label && label[0] ? ui_button_width(m, label) : ui_icon_button_width(m);
        total += widths[i] + (i ? m->button_gap : 0);
    }
    /* A narrow window: the actions narrow together so that they keep one
     * gap from Back instead of running into it. */
    const float room_for_actions = right - (with_back ? out->back.x + out->back.w + m->button_gap : left);
    // Only the buttons shrink, the gaps keep their size. With widths 100 and 60, a gap of 10 and
    // room for 130, the scale is (130 - 10) / (170 - 10) = 0.75, which gives 75 + 10 + 45 = 130.
    const float gaps = (float)std::max(0, count - 1) * m->button_gap;
    const float scale =
        total > room_for_actions && total > gaps ? std::max(0.0f, room_for_actions - gaps) / (total - gaps) : 1.0f;
    // The actions are laid out from the right edge leftwards, so actions[0] is the rightmost one
    // and the title ends one spacing before the last.
    float x = right, title_right = right;
    for (int i = 0; i < count; i++) {
        // Rounding down keeps the narrowed buttons within the room; rounding up could push the
        // last one towards Back.
        const float w = scale < 1.0f ? floorf(widths[i] * scale) : widths[i];
        x -= w;
        out->actions[i] = ui_rect{x, y, w, h};
        title_right = x - m->spacing;
        x -= m->button_gap;
    }
    out->action_count = count;
    const float room = std::max(0.0f, title_right - title_left);
    // Widened by the label padding on both sides, because a label starts its text that far inside
    // its rectangle. The text then begins exactly at title_left and has the whole room.
    out->title = ui_rect{title_left - UI_FRAME_LABEL_PAD, y, room + 2 * UI_FRAME_LABEL_PAD, h};
    shorten_title(m->heading, title, room, out->title_text);
    // The half puts a line of thickness 1 on the centre of a pixel row, so that it is not spread
    // over two. ui_header_draw_rule repeats this expression, and the two must stay the same.
    out->rule_y = floorf(m->header_h) + 0.5f;
    out->bottom = m->header_h + m->margin;
}

int ui_header_draw(const ui_frame_metrics *m, int with_back, const char *title, const ui_header_action *actions,
                   int count, ui_pointer *mouse) {
    if (!m) return UI_HEADER_NONE;
    ui_header_layout l;
    ui_header_compute(m, with_back, title, actions, count, &l);
    int clicked = UI_HEADER_NONE;
    if (with_back &&
        ui_button_kind(m->font, l.back.x, l.back.y, l.back.w, l.back.h, UI_BACK_LABEL, mouse, UI_BUTTON_SECONDARY))
        clicked = UI_HEADER_BACK;
    // Runs to the clamped l.action_count, not to count, which may exceed the rectangles computed
    // or come with NULL actions.
    for (int i = 0; i < l.action_count; i++) {
        const ui_rect &r = l.actions[i];
        if (ui_button_kind(m->font, r.x, r.y, r.w, r.h, actions[i].label, mouse, actions[i].kind)) clicked = i;
    }
    if (m->heading && l.title_text[0]) draw_one_line(m->heading, l.title, slot_colour(theme_slot::text), l.title_text);
    al_draw_line(m->margin, l.rule_y, m->display_w - m->margin, l.rule_y, slot_colour(theme_slot::rule), 1);
    // The click is used up here, so that whatever handles the same pointer after the header does
    // not react to it again.
    if (clicked != UI_HEADER_NONE) mouse->clicked = 0;
    return clicked;
}

// Creates the widgets without a position and with an empty title; ui_header_place must follow to
// give them rectangles, the heading font and the title text. A widget that fails does not stop the
// others: its id stays negative, the result is -1, and what was created remains recorded in h.
int ui_header_build(ui_header *h, Q_GUI_CTX *gui, int window, Q_GUI_BUTTON_CB on_back, const ui_header_action *actions,
                    int count, void *user_data) {
    if (!h) return -1;
    h->window = window;
    // All ids are set to -1 before the first return that follows, so that h can be passed to
    // ui_header_place even when nothing was built.
    h->back = h->title = -1;
    for (int &id : h->actions)
        id = -1;
    h->action_count = 0;
    if (!gui) return -1;
    count = actions ? std::clamp(count, 0, UI_HEADER_ACTIONS_MAX) : 0;
    bool ok = true;
    if (on_back) {
        h->back = ui_frame_add_button(gui, window, UI_BACK_LABEL, UI_BUTTON_SECONDARY, on_back, user_data);
        ok = ok && h->back >= 0;
    }
    h->title = ui_frame_add_text(gui, window, nullptr, UI_STYLE_TITLE);
    ok = ok && h->title >= 0;
    for (int i = 0; i < count; i++) {
        h->actions[i] = ui_frame_add_button(gui, window, actions[i].label ? actions[i].label : "", actions[i].kind,
                                            actions[i].on_click, user_data);
        ok = ok && h->actions[i] >= 0;
    }
    h->action_count = count;
    return ok ? 0 : -1;
}

// Lays out existing widgets with the same ui_header_compute that the immediate form uses. Labels
// and visibility are read from the toolkit on each call, so it has to run again after the window,
// a label or the visibility of an action changes.
float ui_header_place(const ui_header *h, Q_GUI_CTX *gui, const ui_frame_metrics *m, const char *title) {
    if (!h || !gui || !m) return 0;
    ui_header_action shown[UI_HEADER_ACTIONS_MAX] = {};
    int ids[UI_HEADER_ACTIONS_MAX], n = 0;
    for (int i = 0; i < h->action_count && i < UI_HEADER_ACTIONS_MAX; i++) {
        // Hidden or failed actions are left out and the rest close up. ids keeps which widget each
        // remaining rectangle belongs to.
        if (h->actions[i] < 0 || !q_gui_widget_is_visible(gui, h->actions[i])) continue;
        // The kind is only a filler here: ui_header_compute reads nothing but the label, and the
        // widget keeps the style it was built with.
        shown[n] = ui_header_action{button_label(gui, h->actions[i]), UI_BUTTON_SECONDARY, nullptr};
        ids[n++] = h->actions[i];
    }
    ui_header_layout l;
    ui_header_compute(m, h->back >= 0, title, shown, n, &l);
    set_rect(gui, h->back, l.back);
    for (int i = 0; i < n; i++)
        set_rect(gui, ids[i], l.actions[i]);
    if (h->title >= 0) {
        q_gui_widget_set_font(gui, h->title, m->heading);
        const char *now = q_gui_label_get_text(gui, h->title);
        // The shortened title depends on the window's width, so it is compared with what the label
        // holds and written only when it differs.
        if (!now || strcmp(now, l.title_text) != 0) q_gui_label_set_text(gui, h->title, l.title_text);
        set_rect(gui, h->title, l.title);
    }
    return l.bottom;
}

void ui_header_draw_rule(Q_GUI_CTX *gui, int window, const ui_frame_metrics *m) {
    if (!m) return;
    draw_header_rule(gui, window, m->margin, m->display_w - 2 * m->margin, floorf(m->header_h) + 0.5f);
}

/* ---- Column ---- */

void ui_column_begin(ui_column *c, const ui_frame_metrics *m, float top) {
    if (!c || !m) return;
    // The metrics are copied, so the column does not depend on m afterwards. The fonts inside are
    // still shared pointers and must outlive the column.
    c->m = *m;
    c->x = m->margin;
    c->w = std::max(0.0f, m->display_w - 2 * m->margin);
    c->y = top;
}

void ui_column_gap(ui_column *c, float h) {
    if (c && h > 0) c->y += h;
}

// Hands out the next h of the column and moves y one spacing below it: at y 80 with h 40 and
// spacing 12, the next block starts at 132. A negative h counts as 0 but still costs the spacing.
ui_rect ui_column_take(ui_column *c, float h) {
    if (!c) return ui_rect{};
    const ui_rect r = {c->x, c->y, c->w, std::max(0.0f, h)};
    c->y += r.h + c->m.spacing;
    return r;
}

ui_rect ui_column_field(ui_column *c, float h, ui_rect *label) {
    if (!c) return ui_rect{};
    if (label) {
        *label = ui_rect{c->x - UI_FRAME_LABEL_PAD, c->y, c->w + 2 * UI_FRAME_LABEL_PAD, c->m.line_h};
        // A label is tied to its field by the smaller step label_gap, not by spacing: at y 80 with
        // line_h 16 and a gap of 4, the field starts at 100. Without a label nothing is reserved
        // for one.
        c->y += c->m.line_h + c->m.label_gap;
    }
    return ui_column_take(c, h > 0 ? h : c->m.button_h);
}

ui_rect ui_column_text(ui_column *c, const char *text, int *lines) {
    if (lines) *lines = 0;
    if (!c) return ui_rect{};
    // Measures at c->w, the width at which the text is later wrapped for the label or drawn. Using
    // another width in one of these places would make the reserved height wrong.
    const int n = ui_wrap_lines(c->m.font, c->w, text, nullptr, 0);
    if (lines) *lines = n;
    const ui_rect r = {c->x - UI_FRAME_LABEL_PAD, c->y, c->w + 2 * UI_FRAME_LABEL_PAD, (float)n * c->m.line_h};
    c->y += r.h + c->m.spacing;
    return r;
}

ui_rect ui_column_list(ui_column *c, float h) {
    if (!c) return ui_rect{};
    // No height means the rest of the window down to the bottom margin: display_h 600, margin 20
    // and y 180 give 400. Later blocks would then fall below the window, so such a list belongs
    // last.
    if (h <= 0) h = std::max(0.0f, c->m.display_h - c->m.margin - c->y);
    return ui_column_take(c, h);
}

int ui_column_buttons(ui_column *c, const char *const *labels, int count, int fill, ui_rect *out) {
    if (!c || !out || count <= 0) return 0;
    const ui_frame_metrics &m = c->m;
    const float h = m.button_h, gap = m.button_gap;
    // Capped at the column's width, so that a long label cannot make a button run out of the
    // column.
    auto width_of = [&](int i) { return std::min(ui_button_width(&m, labels ? labels[i] : nullptr), c->w); };
    int lines = 1;
    float y = c->y;
    if (fill) {
        // Three buttons in a width of 320 with gaps of 10 get 100 each. The shares are used only
        // if each label fits its own; a single one that does not sends all of them to separate
        // lines.
        const float share = (c->w - (float)(count - 1) * gap) / (float)count;
        bool fits = share > 0;
        for (int i = 0; i < count && fits; i++)
            fits = width_of(i) <= share;
        for (int i = 0; i < count; i++) {
            if (fits) {
                out[i] = ui_rect{c->x + (float)i * (share + gap), y, share, h};
            } else {
                /* A share would cut a label: one full-width button a line. */
                if (i > 0) y += h + gap;
                out[i] = ui_rect{c->x, y, c->w, h};
            }
        }
        lines = fits ? 1 : count;
    } else {
        float x = c->x;
        for (int i = 0; i < count; i++) {
            const float w = width_of(i);
            // The first button of a line is never moved down, which would leave an empty line
            // above it.
            if (x > c->x && x + w > c->x + c->w) {
                y += h + gap;
                x = c->x;
                lines++;
            }
            out[i] = ui_rect{x, y, w, h};
            x += w + gap;
        }
    }
    // y is the top of the last line of buttons at this point, so the column goes on below all of
    // them.
    c->y = y + h + m.spacing;
    return lines;
}

void ui_column_place(ui_column *c, Q_GUI_CTX *gui, int id, float h) {
    // The space is taken even when id is negative or gui is NULL, so a missing widget leaves a
    // hole and does not shift the ones below.
    const ui_rect r = ui_column_take(c, h);
    if (c && gui) set_rect(gui, id, r);
}

void ui_column_place_field(ui_column *c, Q_GUI_CTX *gui, int label_id, int field_id, float h) {
    ui_rect label{};
    // A negative label_id passes no label rectangle, so that the field moves up into the place of
    // its label.
    const ui_rect field = ui_column_field(c, h, label_id >= 0 ? &label : nullptr);
    if (!c || !gui) return;
    set_rect(gui, label_id, label);
    set_rect(gui, field_id, field);
}

int ui_column_place_text(ui_column *c, Q_GUI_CTX *gui, int label_id, const char *text) {
    if (!c) return 0;
    int lines = 0;
    const ui_rect r = ui_column_text(c, text, &lines);
    // Without a toolkit the call only measures, yet the column has already moved on.
    if (!gui) return lines;
    (void)ui_frame_set_text(gui, label_id, &c->m, c->w, text);
    set_rect(gui, label_id, r);
    return lines;
}

int ui_column_place_status(ui_column *c, Q_GUI_CTX *gui, int label_id, int kind, const char *text) {
    ui_frame_style_status(gui, label_id, kind);
    return ui_column_place_text(c, gui, label_id, text);
}

void ui_column_place_buttons(ui_column *c, Q_GUI_CTX *gui, const int *ids, int count, int fill) {
    if (!c || !gui || !ids) return;
    const char *labels[kRowMax] = {};
    int shown[kRowMax] = {}, n = 0;
    for (int i = 0; i < count && n < kRowMax; i++) {
        // Hidden and failed buttons take no slot in the row. At most the first kRowMax visible
        // ones are placed.
        if (ids[i] < 0 || !q_gui_widget_is_visible(gui, ids[i])) continue;
        labels[n] = button_label(gui, ids[i]);
        shown[n++] = ids[i];
    }
    ui_rect rects[kRowMax];
    // With no visible button the column does not move at all, not even by the spacing.
    if (ui_column_buttons(c, labels, n, fill, rects) == 0) return;
    for (int i = 0; i < n; i++)
        set_rect(gui, shown[i], rects[i]);
}

float ui_column_draw_text(ui_column *c, unsigned slot, const char *text) {
    if (!c) return 0;
    const ui_rect r = ui_column_text(c, text, nullptr);
    return ui_frame_draw_text(&c->m, r, slot, text);
}

float ui_column_draw_status(ui_column *c, int kind, const char *text) {
    return ui_column_draw_text(c, ui_status_slot(kind), text);
}

int ui_column_draw_buttons(ui_column *c, const char *const *labels, const int *kinds, int count, int fill,
                           ui_pointer *mouse) {
    if (!c || count <= 0) return -1;
    // Capped before the layout call, because rects holds only kRowMax entries.
    count = std::min(count, kRowMax);
    ui_rect rects[kRowMax];
    (void)ui_column_buttons(c, labels, count, fill, rects);
    int clicked = -1;
    for (int i = 0; i < count; i++) {
        // Without kinds the first button is the primary one and the others are secondary.
        const int kind = kinds ? kinds[i] : i == 0 ? UI_BUTTON_PRIMARY : UI_BUTTON_SECONDARY;
        const ui_rect &r = rects[i];
        if (ui_button_kind(c->m.font, r.x, r.y, r.w, r.h, labels ? labels[i] : nullptr, mouse, kind)) clicked = i;
    }
    if (clicked >= 0) mouse->clicked = 0;
    return clicked;
}

/* ---- Toolkit widgets ---- */

int ui_frame_add_button(Q_GUI_CTX *gui, int window, const char *label, int kind, Q_GUI_BUTTON_CB cb, void *user_data) {
    if (!gui) return -1;
    // The position and the 10 by 10 size are placeholders until one of the placing functions sets
    // the real rectangle.
    const int id = q_gui_add_button(gui, window, label ? label : "", 0, 0, 10, 10, 1, cb, user_data);
    ui_frame_style_button(gui, id, kind);
    return id;
}

int ui_frame_add_text(Q_GUI_CTX *gui, int window, const char *text, unsigned style_kind) {
    if (!gui) return -1;
    const int id = q_gui_add_label(gui, window, text ? text : "", 0, 0, 10, 10, 0);
    if (id < 0) return -1;
    Q_GUI_THEME theme;
    ui_widget_style(style_kind, &theme);
    q_gui_widget_set_theme(gui, id, &theme);
    return id;
}

void ui_frame_style_button(Q_GUI_CTX *gui, int id, int kind) {
    if (!gui || id < 0) return;
    Q_GUI_THEME theme;
    ui_widget_style(ui_button_style_kind(kind), &theme);
    q_gui_widget_set_theme(gui, id, &theme);
}

int ui_frame_set_text(Q_GUI_CTX *gui, int id, const ui_frame_metrics *m, float width, const char *text) {
    if (!gui || !m || id < 0) return 0;
    char joined[4096];
    // The label receives the text with its line breaks already put in. Callers must therefore pass
    // the original text again after a resize: breaks read back from the label would count as hard
    // ones and stay when the window widens.
    const int lines = ui_wrap_join(m->font, width, text, joined, sizeof joined);
    const char *now = q_gui_label_get_text(gui, id);
    if (now && strcmp(now, joined) != 0) q_gui_label_set_text(gui, id, joined);
    return lines;
}

void ui_frame_style_status(Q_GUI_CTX *gui, int id, int kind) {
    if (!gui || id < 0) return;
    Q_GUI_THEME theme;
    ui_widget_style(UI_STYLE_MUTED, &theme);
    // All three text states get the status colour, so that the text does not change under the
    // pointer.
    theme.text_normal = theme.text_hover = theme.text_active = theme_al_color(ui_status_slot(kind));
    q_gui_widget_set_theme(gui, id, &theme);
}

/* ---- Immediate text blocks ---- */

float ui_frame_draw_text(const ui_frame_metrics *m, ui_rect r, unsigned slot, const char *text) {
    if (!m || !m->font) return 0;
    return draw_block(m->font, r, slot_colour(slot), text);
}

float ui_status_draw(const ui_frame_metrics *m, float x, float y, float width, int kind, const char *text) {
    if (!m || !m->font) return 0;
    const int lines = ui_wrap_lines(m->font, width, text, nullptr, 0);
    // x and width describe the text itself; the rectangle is widened by the padding that
    // draw_block takes off again.
    const ui_rect r = {x - UI_FRAME_LABEL_PAD, y, width + 2 * UI_FRAME_LABEL_PAD, (float)lines * m->line_h};
    return ui_frame_draw_text(m, r, ui_status_slot(kind), text);
}

/* ---- Keyboard order ---- */

int ui_frame_tab(Q_GUI_CTX *gui, int window, int backwards) {
    /* The toolkit's own Tab stops, put in reading order. */
    const int stops = gui ? q_gui_window_tab_stops(gui, window, nullptr, 0) : 0;
    if (stops <= 0) return 0;
    std::vector<int> ids((size_t)stops);
    // The first call only asked for the number of stops, this one fetches the ids. The loop below
    // checks against both numbers, so it stays inside ids even if they differ.
    const int listed = q_gui_window_tab_stops(gui, window, ids.data(), stops);
    std::vector<const Q_GUI_WIDGET *> order;
    for (int i = 0; i < listed && i < stops; i++) {
        const Q_GUI_WIDGET *w = q_gui_get_widget(gui, ids[(size_t)i]);
        if (w) order.push_back(w);
    }
    if (order.empty()) return 0;
    std::stable_sort(order.begin(), order.end(),
                     [](const Q_GUI_WIDGET *a, const Q_GUI_WIDGET *b) { return a->y < b->y; });
    /* Rows: each sorted left to right. */
    for (size_t first = 0; first < order.size();) {
        // A widget belongs to the row when its top lies above the middle of the row's topmost
        // widget. With that one at y 100 and 40 high, a widget at 110 is in the same row and one
        // at 125 starts the next.
        const float middle = order[first]->y + order[first]->h / 2.0f;
        // Starting at first + 1 puts at least one widget in each row, so the loop ends even with
        // widgets of no height.
        size_t end = first + 1;
        while (end < order.size() && order[end]->y < middle)
            end++;
        std::stable_sort(order.begin() + (long)first, order.begin() + (long)end,
                         [](const Q_GUI_WIDGET *a, const Q_GUI_WIDGET *b) { return a->x < b->x; });
        first = end;
    }
    const int focused = q_gui_get_focus(gui);
    // Stays -1 when the focus is on nothing or on a widget outside the list; Tab then starts at
    // the first stop, and backwards at the last.
    long at = -1;
    for (size_t i = 0; i < order.size(); i++)
        if (order[i]->id == focused) at = (long)i;
    const long count = (long)order.size();
    // Adding count before the remainder avoids a negative index: backwards from 0 among 3 stops
    // gives (0 + 3 - 1) % 3 = 2.
    const long next = at < 0 ? (backwards ? count - 1 : 0) : (backwards ? (at + count - 1) % count : (at + 1) % count);
    const Q_GUI_WIDGET *to = order[(size_t)next];
    q_gui_set_focus(gui, to->id);
    /* A one-line field reached by Tab has its text selected, so that typing
     * replaces what it held (a suggested user name, a server) instead of
     * running on after it. */
    if (to->type == Q_GUI_TYPE_TEXTAREA && to->data && !((const Q_GUI_TEXTAREA_DATA *)to->data)->multiline)
        q_gui_textarea_set_selection(gui, to->id, 0, q_gui_textarea_get_length(gui, to->id));
    return 1;
}
