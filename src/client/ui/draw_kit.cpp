/*
 * Draws interface text, buttons, icons, rounded pictures and scrolling lists with Allegro, and
 * measures text with the code that draws it. Wrapped text goes through text_wrap, which walks the
 * string once and, depending on its draw argument, draws or merely adds up lines; the height
 * functions and the shortening code reuse it, so measured and drawn layouts agree. The buttons are
 * called anew for each frame: one call registers the keyboard stop, draws the button and returns
 * whether it was pressed. A scroll view runs as begin, then its items in order, then end, because
 * begin saves the clipping rectangle that end restores. The band of the last scroll view begun is
 * the one piece of state these functions keep between calls.
 */
#include "draw_kit.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "composer_tokens.h"
#include "keyboard_focus.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "theme.h"

namespace {

constexpr float kPi = 3.14159265358979323846f;

// The process-wide band of the last scroll view begun.
float g_clip_top = 0, g_clip_bottom = 0;

// In UTF-8 the bytes after a character's first have 10 as their top two bits, which this mask
// isolates.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the character at text[i] (end bounds it): a lead byte and the
// continuation bytes after it, at most four in all.
size_t char_length(const char *text, size_t i, size_t end) {
    // Counting from 1 means that a stray continuation byte still advances the caller by one byte,
    // so loops over malformed text end. The cap of four is what lets text_wrap copy a character
    // into a buffer of eight.
    size_t n = 1;
    while (i + n < end && n < 4 && is_continuation((unsigned char)text[i + n]))
        n++;
    return n;
}

// The places a text of len bytes may be cut at: the end of each of its
// grapheme clusters (an emoji sequence or a letter with its marks is never
// split), in order, at most max of them (len is at most a fit buffer).
// Returns how many.
size_t cluster_ends(const char *text, size_t len, size_t *ends, size_t max) {
    // The last entry equals len unless max ran out first. For "abcd" the result is 1, 2, 3, 4, so
    // the entry before the last is the text with one cluster dropped.
    size_t n = 0;
    for (size_t at = 0; at < len && n < max;) {
        at = q_utf8_grapheme_end(text, len, at);
        ends[n++] = at;
    }
    return n;
}

float line_height(const ALLEGRO_FONT *font) { return (float)al_get_font_line_height(font); }

// text_wrap returns a whole number of line heights, so 1.5 separates one line from two without an
// exact float comparison. Empty text counts as one line. A newline makes a second line, so text
// holding one does not fit however wide the space is.
bool fits_one_line(const ALLEGRO_FONT *font, const char *text, float width, const emoji_pack *pack) {
    return text_wrap(font, 0, 0, width, 0, 0, 0, text, 0, pack, nullptr) < 1.5f * line_height(font);
}

// Moves cut back (whole characters) until no emoji the pack knows (a short
// code or one typed as text) opens before it and closes at or after it. valid_end bounds the bytes that
// still hold the original text.
size_t cut_before_tokens(const char *text, size_t cut, size_t valid_end, const emoji_pack *pack) {
    if (!pack) return cut;
    bool moved = true;
    // Moving the cut to an emoji's start can place it inside an emoji that opens earlier, so the
    // scan starts over until a full pass moves nothing. With a known ":grin:" in "hi :grin:" and
    // cut 6, the emoji at 3 is 6 bytes long and its last byte, 8, is past the cut; the cut becomes
    // 3 and the next pass leaves it there.
    while (moved && cut > 0) {
        moved = false;
        for (size_t p = 0; p < cut; p++) {
            if (is_continuation((unsigned char)text[p])) continue;
            const pack_entry *entry = nullptr;
            const size_t n = text_resolve_emoji(pack, text, p, valid_end, &entry);
            if (n > 0 && p + n - 1 >= cut) {
                cut = p;
                moved = true;
                break;
            }
        }
    }
    return cut;
}

void fill_round_rect(float x0, float y0, float x1, float y1, float r, ALLEGRO_COLOR c) {
    al_draw_filled_rounded_rectangle(x0, y0, x1, y1, r, r, c);
}

}  // namespace

/* ---- Text ---- */

float draw_text_span(const ALLEGRO_FONT *font, const char *text, size_t start, size_t end, float x, float y,
                     ALLEGRO_COLOR colour) {
    if (!font || !text || end <= start) return 0;
    char buf[DRAW_SPAN_MAX + 1];
    // Never end the copy inside a character: a split one would draw as a
    // replacement mark that the text does not hold.
    const size_t n = q_utf8_cut(text + start, end - start, DRAW_SPAN_MAX);
    memcpy(buf, text + start, n);
    buf[n] = '\0';
    q_gui_draw_text(font, colour, x, y, 0, buf);
    // The width is that of the copy: a span longer than DRAW_SPAN_MAX bytes returns the width of
    // the part that was drawn.
    return (float)q_gui_text_width(font, buf);
}

namespace {

/* Draws (with draw) or only measures the span with its emoji as cells of
 * size; the width in whole pixels of each text run plus the cells. */
float span_emoji(const ALLEGRO_FONT *font, const char *text, size_t start, size_t end, float x, float y,
                 ALLEGRO_COLOR colour, const emoji_pack *pack, const emoji_atlas *atlas, float size, bool draw) {
    // Bounding the span once here keeps each run below within its buffer. Emoji are looked up
    // against the same bound.
    end = start + q_utf8_cut(text + start, end - start, DRAW_SPAN_MAX);
    // Draws or measures one stretch of plain text. Both ways give q_gui_text_width of the same
    // bytes, so a measured span is exactly as wide as a drawn one; an empty run is 0 wide.
    auto run = [&](size_t from, size_t to) {
        if (draw) return draw_text_span(font, text, from, to, x, y, colour);
        char buf[DRAW_SPAN_MAX + 1];
        memcpy(buf, text + from, to - from);
        buf[to - from] = '\0';
        return to > from ? (float)q_gui_text_width(font, buf) : 0.0f;
    };
    const float x0 = x;
    // Bytes from here up to i are plain text not yet drawn; they go out as one run when an emoji
    // or the end is reached. With a known ":grin:" in "ab:grin:c", the run "ab" is drawn, then a
    // cell of size, then the run "c" from byte 8.
    size_t from = start;
    size_t i = start;
    while (i < end) {
        const pack_entry *entry = nullptr;
        const size_t n = text_resolve_emoji(pack, text, i, end, &entry);
        if (n == 0) {
            i += char_length(text, i, end);
            continue;
        }
        x += run(from, i);
        // Without an atlas the cell keeps its room and stays blank, so the text after it does not
        // shift once an atlas is there.
        if (draw && atlas) emoji_draw_cell(atlas, entry, x, y, size);
        x += size;
        i += n;
        from = i;
    }
    x += run(from, end);
    return x - x0;
}

}  // namespace

float draw_text_span_emoji(const ALLEGRO_FONT *font, const char *text, size_t start, size_t end, float x, float y,
                           ALLEGRO_COLOR colour, const emoji_pack *pack, const emoji_atlas *atlas, float size) {
    if (!pack) return draw_text_span(font, text, start, end, x, y, colour);
    if (!font || !text || end <= start) return 0;
    return span_emoji(font, text, start, end, x, y, colour, pack, atlas, size, true);
}

float text_width_emoji(const ALLEGRO_FONT *font, const char *text, const emoji_pack *pack) {
    if (!font || !text || !text[0]) return 0;
    // Position and colour are placeholders here, since nothing is drawn. Cells are one line height
    // wide, the same size text_wrap gives them, and at most DRAW_SPAN_MAX bytes are measured.
    return span_emoji(font, text, 0, strlen(text), 0, 0, al_map_rgb(0, 0, 0), pack, nullptr, line_height(font), false);
}

// Breaks greedily: items (a character or a whole emoji) are added to the line until one would pass
// max_width, then the line ends at its last space, or before the item when it has none. The return
// value is the height of the lines, one line height for empty text and 0 without a font. With draw
// 0 the same walk only counts.
float text_wrap(const ALLEGRO_FONT *font, float x, float y, float max_width, int r, int g, int b, const char *text,
                int draw, const emoji_pack *pack, const emoji_atlas *atlas) {
    if (!font) return 0;
    const float lh = line_height(font);
    if (!text || !*text) return lh;
    const ALLEGRO_COLOR colour = al_map_rgb((unsigned char)r, (unsigned char)g, (unsigned char)b);
    const size_t length = strlen(text);
    size_t line_start = 0;
    float line_w = 0;
    bool has_space = false;
    size_t last_space = 0;
    float width_to_space = 0;
    int lines = 0;
    // Draws from line_start to end at the row given by lines, so lines must not be raised until
    // the line is drawn; finish_line keeps that order.
    auto draw_line = [&](size_t end) {
        if (draw) draw_text_span_emoji(font, text, line_start, end, x, y + (float)lines * lh, colour, pack, atlas, lh);
    };
    auto finish_line = [&](size_t end) {
        draw_line(end);
        lines++;
    };
    size_t i = 0;
    while (i < length) {
        // A newline ends the line whatever its width and is not drawn. Forgetting the last space
        // matters, as it lies before the new line_start and must not be used as a break again.
        if (text[i] == '\n') {
            finish_line(i);
            line_start = i + 1;
            line_w = 0;
            has_space = false;
            i++;
            continue;
        }
        size_t item_len = 0;
        float item_w = 0;
        const pack_entry *entry = nullptr;
        if (pack) item_len = text_resolve_emoji(pack, text, i, length, &entry);
        if (item_len > 0) {
            // An emoji is a square cell of one line height and is added as a whole, so a line
            // never breaks inside a short code.
            item_w = lh;
        } else {
            item_len = char_length(text, i, length);
            char one[8];
            memcpy(one, text + i, item_len);
            one[item_len] = '\0';
            item_w = (float)q_gui_text_width(font, one);
        }
        // The second condition lets the first item of a line stay even if it is wider than
        // max_width. Without it the item would be moved to a new line again and again and the loop
        // would not end.
        if (line_w + item_w > max_width && i > line_start) {
            if (has_space) {
                // Break at the last space: it is dropped, and the next line
                // starts with what followed it.
                finish_line(last_space);
                // The characters after the space were already measured, so their width is kept by
                // subtracting the part up to and including the space. With "ab cd", characters 4
                // wide and max_width 15, the "c" would reach 16; the line "ab" ends, line_w goes
                // from 12 to 0, and "c" is tried again on the second line.
                line_start = last_space + 1;
                line_w -= width_to_space;
            } else if (text[i] == ' ') {
                // The space that overflows is itself the break: dropped like
                // any other, or the next line would start with it and later
                // break there into an empty line.
                finish_line(i);
                line_start = i + 1;
                line_w = 0;
                has_space = false;
                i++;
                continue;
            } else {
                finish_line(i);
                line_start = i;
                line_w = 0;
            }
            has_space = false;
            continue;  // the item is measured again on the new line
        }
        line_w += item_w;
        if (text[i] == ' ') {
            has_space = true;
            last_space = i;
            // Taken after the space's own width was added, because the space is dropped at a break
            // and must not count on the next line.
            width_to_space = line_w;
        }
        i += item_len;
    }
    // The last line has no break to finish it, so it is drawn here. It counts in the height even
    // when empty: "a" followed by a newline is two lines high.
    if (line_start < length) draw_line(length);
    return lh * (float)(lines + 1);
}

float text_wrap_height(const ALLEGRO_FONT *font, float width, const char *text) {
    return text_wrap(font, 0, 0, width, 0, 0, 0, text, 0, nullptr, nullptr);
}

float text_wrap_draw(const ALLEGRO_FONT *font, float x, float y, float width, int r, int g, int b, const char *text) {
    return text_wrap(font, x, y, width, r, g, b, text, 1, nullptr, nullptr);
}

float text_wrap_height_emoji(const ALLEGRO_FONT *font, float width, const char *text, const emoji_pack *pack) {
    return text_wrap(font, 0, 0, width, 0, 0, 0, text, 0, pack, nullptr);
}

float text_wrap_draw_emoji(const ALLEGRO_FONT *font, float x, float y, float width, int r, int g, int b,
                           const char *text, const emoji_pack *pack, const emoji_atlas *atlas) {
    return text_wrap(font, x, y, width, r, g, b, text, 1, pack, atlas);
}

void draw_text_align(const ALLEGRO_FONT *font, float x, float y, int r, int g, int b, int align, const char *text) {
    if (!font || !text) return;
    // The alignment decides what x means: the left edge, the centre or the right edge of the text.
    // An align value other than centre or right is treated as left.
    const int flags = align == DRAW_ALIGN_CENTRE  ? ALLEGRO_ALIGN_CENTRE
                      : align == DRAW_ALIGN_RIGHT ? ALLEGRO_ALIGN_RIGHT
                                                  : ALLEGRO_ALIGN_LEFT;
    q_gui_draw_text(font, al_map_rgb((unsigned char)r, (unsigned char)g, (unsigned char)b), x, y, flags, text);
}

void draw_text_fit(const ALLEGRO_FONT *font, float x, float y, float max_width, int r, int g, int b, const char *text) {
    // Written as a negated comparison so that a width that is not a number is refused along with
    // zero and negative ones.
    if (!font || !text || !(max_width > 0)) return;
    const ALLEGRO_COLOR colour = al_map_rgb((unsigned char)r, (unsigned char)g, (unsigned char)b);
    if ((float)q_gui_text_width(font, text) <= max_width) {
        q_gui_draw_text(font, colour, x, y, 0, text);
        return;
    }
    char buf[DRAW_FIT_BUFFER];
    // Leaves space for the ellipsis and its NUL after the longest prefix, so the copy in the loop
    // stays inside buf at each cut.
    const size_t room = DRAW_FIT_BUFFER - DRAW_ELLIPSIS_LENGTH - 1;
    const size_t len = q_utf8_cut_graphemes(text, strnlen(text, DRAW_FIT_BUFFER - 1), room);
    memcpy(buf, text, len);
    size_t ends[DRAW_FIT_BUFFER];
    /* Cut after whole clusters only, the last one first. */
    for (size_t i = cluster_ends(buf, len, ends, DRAW_FIT_BUFFER); i > 1; i--) {
        // At least one cluster is dropped and at least one is kept: for "abcd" the cuts tried are
        // 3, 2 and 1. The cuts only move left, so the bytes before pos are still the original text
        // although an ellipsis was written further right.
        const size_t pos = ends[i - 2];
        memcpy(buf + pos, DRAW_ELLIPSIS, DRAW_ELLIPSIS_LENGTH + 1);
        if ((float)q_gui_text_width(font, buf) <= max_width) {
            q_gui_draw_text(font, colour, x, y, 0, buf);
            return;
        }
    }
    // only the ellipsis would be left: draw nothing
}

// Shortens in place until the text and an ellipsis fit on one line of width. Text that already
// fits is unchanged apart from a forced NUL, and a width of 0 or less leaves the buffer alone.
// Unlike draw_text_fit, this may leave the ellipsis by itself.
void text_shorten(const ALLEGRO_FONT *font, char *buffer, size_t buffer_size, float width, const emoji_pack *pack) {
    if (!font || !buffer || buffer_size == 0 || !(width > 0)) return;
    if (strnlen(buffer, buffer_size) == buffer_size) buffer[buffer_size - 1] = '\0';
    if (fits_one_line(font, buffer, width, pack)) return;
    if (buffer_size <= DRAW_ELLIPSIS_LENGTH) {
        buffer[0] = '\0';
        return;
    }
    size_t cut = strnlen(buffer, buffer_size - 1);
    size_t valid_end = cut;
    /* The cluster ends of the text as it came, the last first: a cut
     * never splits an emoji sequence or a letter from its marks. */
    size_t ends[DRAW_SHORTEN_BUFFER];
    size_t count = cluster_ends(buffer, cut, ends, DRAW_SHORTEN_BUFFER);
    // Gives the largest cluster end below pos, or 0 when none is left. It discards the entries it
    // passes, so successive calls must go leftwards, as the loop below does.
    auto before = [&](size_t pos) {
        while (count > 0 && ends[count - 1] >= pos)
            count--;
        return count > 0 ? ends[count - 1] : 0;
    };
    while (cut > 0) {
        // Each round drops at least one cluster, which guarantees that the loop ends. The next
        // step drops more while the ellipsis and its NUL would run past the buffer, and the one
        // after it moves the cut out of a split emoji.
        cut = before(cut);
        while (cut > 0 && cut + DRAW_ELLIPSIS_LENGTH + 1 > buffer_size)
            cut = before(cut);
        cut = cut_before_tokens(buffer, cut, valid_end, pack);
        memcpy(buffer + cut, DRAW_ELLIPSIS, DRAW_ELLIPSIS_LENGTH + 1);
        // From the cut on, the buffer now holds the ellipsis, so the next round must look for
        // emoji only in the bytes before it.
        valid_end = cut;
        if (fits_one_line(font, buffer, width, pack)) return;
    }
    buffer[0] = '\0';  // not even the ellipsis fits
}

float text_shorten_draw(const ALLEGRO_FONT *font, float x, float y, float width, int r, int g, int b, const char *text,
                        const emoji_pack *pack, const emoji_atlas *atlas) {
    char buf[DRAW_SHORTEN_BUFFER];
    const char *src = text ? text : "";
    // The copy is limited to the buffer and cut between clusters. An ellipsis appears only if this
    // copy is too wide, not because the source was longer than the buffer.
    const size_t n = q_utf8_cut_graphemes(src, strnlen(src, DRAW_SHORTEN_BUFFER - 1), DRAW_SHORTEN_BUFFER - 1);
    memcpy(buf, src, n);
    buf[n] = '\0';
    text_shorten(font, buf, sizeof buf, width, pack);
    // The width was already dealt with, so the text is drawn with DRAW_ONE_LINE_WIDTH instead of
    // width. The result is the height, one line height even for a NULL text.
    return text_wrap(font, x, y, DRAW_ONE_LINE_WIDTH, r, g, b, buf, 1, pack, atlas);
}

void draw_text_pill(const ALLEGRO_FONT *font, float cx, float y, int r, int g, int b, int with_background,
                    const char *text) {
    if (!font || !text) return;
    const float w = (float)q_gui_text_width(font, text);
    const float lh = line_height(font);
    if (with_background) {
        // The box reaches 10 pixels past the text at each side and 3 above and below. The radius
        // is half its height, which makes the ends half circles: a line height of 18 gives a box
        // 24 high and a radius of 12.
        fill_round_rect(cx - w / 2 - 10, y - 3, cx + w / 2 + 10, y + lh + 3, (6 + lh) * 0.5f,
                        theme_al_color(theme_slot::panel));
    }
    q_gui_draw_text(font, al_map_rgb((unsigned char)r, (unsigned char)g, (unsigned char)b), cx - w / 2, y, 0, text);
}

/* ---- Shapes and controls ---- */

bool point_in_rect(float x, float y, float w, float h, int px, int py) {
    // Both edges are inside: with x 0 and w 10, the pixels 0 to 10 hit. Two rectangles that touch
    // therefore share their common edge.
    return x <= (float)px && (float)px <= x + w && y <= (float)py && (float)py <= y + h;
}

void draw_panel(float x, float y, float w, float h) {
    const float r = ui_radius();
    fill_round_rect(x, y, x + w, y + h, r, theme_al_color(theme_slot::panel));
    // The outline comes after the fill, which would otherwise cover its inner half.
    al_draw_rounded_rectangle(x, y, x + w, y + h, r, r, theme_al_color(theme_slot::rule), 1);
}

int ui_button(const ALLEGRO_FONT *font, float x, float y, float w, float h, const char *label, ui_pointer *mouse,
              int primary) {
    return ui_button_tip(font, x, y, w, h, label, nullptr, mouse, primary);
}

int ui_button_tip(const ALLEGRO_FONT *font, float x, float y, float w, float h, const char *label, const char *tip,
                  ui_pointer *mouse, int primary) {
    /* Its stop in the keyboard's order: named by its words, or by its tip
     * when it has one. */
    const int keyed = ui_focus_control(tip ? tip : label, x, y, w, h, UI_STOP_BUTTON, tip ? UI_STOP_ICON : 0,
                                       primary ? UI_BUTTON_PRIMARY : UI_BUTTON_SECONDARY);
    // A NULL mouse means no hover and no click; the button is still drawn and can still be pressed
    // from the keyboard.
    const bool hover = mouse && point_in_rect(x, y, w, h, mouse->x, mouse->y);
    // Changes the cursor only while it is the default, so a shape that an earlier control chose in
    // this frame stays.
    if (hover && mouse->cursor == DRAW_CURSOR_DEFAULT) mouse->cursor = DRAW_CURSOR_HAND;
    unsigned fill, ink;
    if (primary) {
        fill = hover && mouse->down ? theme_slot::accent_pressed
               : hover              ? theme_slot::accent_hover
                                    : theme_slot::accent;
        ink = theme_slot::on_accent;
    } else {
        fill = hover ? theme_slot::hover : theme_slot::button;
        ink = theme_slot::text;
    }
    fill_round_rect(x, y, x + w, y + h, ui_radius(), theme_al_color(fill));
    if (font && label) {
        q_gui_draw_text(font, theme_al_color(ink), x + w / 2, y + (h - line_height(font)) / 2, ALLEGRO_ALIGN_CENTRE,
                        label);
    }
    // A mouse click over the button and a press reported by the keyboard focus count alike, and
    // both together still give 1.
    return (hover && mouse->clicked) || (keyed & UI_STOP_PRESSED) ? 1 : 0;
}

int ui_button_kind(const ALLEGRO_FONT *font, float x, float y, float w, float h, const char *label, ui_pointer *mouse,
                   int kind) {
    const int keyed = ui_focus_control(label, x, y, w, h, UI_STOP_BUTTON, 0, kind);
    const bool hover = mouse && point_in_rect(x, y, w, h, mouse->x, mouse->y);
    const bool pressed = hover && mouse->down;
    if (hover && mouse->cursor == DRAW_CURSOR_DEFAULT) mouse->cursor = DRAW_CURSOR_HAND;
    theme_rgb c[UI_STYLE_COLOR_COUNT];
    theme_style_colors(ui_button_style_kind(kind), c);
    // Added to the normal slot of the background, border and text colours, so in each group the
    // slots for normal, hover and pressed must follow one another in this order.
    const int state = pressed ? 2 : hover ? 1 : 0;
    auto colour = [&](int slot) { return al_map_rgb(c[slot].r, c[slot].g, c[slot].b); };
    // The toolkit's box: a fill and a 1-pixel border, both inset by half the
    // border so that the border lies inside the rectangle.
    const float r = ui_radius(), i = 0.5f;
    fill_round_rect(x + i, y + i, x + w - i, y + h - i, r, colour(UI_STYLE_BG_NORMAL + state));
    al_draw_rounded_rectangle(x + i, y + i, x + w - i, y + h - i, r, r, colour(UI_STYLE_BORDER_NORMAL + state), 1);
    if (font && label && label[0]) {
        const ALLEGRO_COLOR ink = colour(UI_STYLE_TEXT_NORMAL + state);
        constexpr float kPad = 4;  // the toolkit's label padding
        int bx = 0, bw = 0;
        q_gui_text_dimensions(font, label, &bx, nullptr, &bw, nullptr);
        const float ty = q_gui_text_line_top(font, y, h);
        // A label too wide for the padded box is shortened in a copy and starts at the left
        // padding; one that fits is centred.
        if ((float)bw > w - 2 * kPad) {
            char buf[DRAW_FIT_BUFFER];
            const size_t n = q_utf8_cut(label, strnlen(label, sizeof buf - 1), sizeof buf - 1);
            memcpy(buf, label, n);
            buf[n] = '\0';
            text_shorten(font, buf, sizeof buf, w - 2 * kPad, nullptr);
            q_gui_draw_text(font, ink, x + kPad, ty, 0, buf);
        } else {
            // bx is how far the visible glyphs start from the drawing position, so subtracting it
            // centres what is seen. With w 100, bw 40 and bx 2 the text is drawn at x + 28 and its
            // glyphs begin at x + 30.
            q_gui_draw_text(font, ink, x + (w - (float)bw) / 2 - (float)bx, ty, 0, label);
        }
    }
    return (hover && mouse->clicked) || (keyed & UI_STOP_PRESSED) ? 1 : 0;
}

// Each icon is built from lines and simple shapes around the centre of the box, in fractions of K,
// so it scales with the shorter side. A kind outside the table draws the send icon.
void draw_icon(int kind, float x, float y, float w, float h, int r, int g, int b) {
    const ALLEGRO_COLOR c = al_map_rgb((unsigned char)r, (unsigned char)g, (unsigned char)b);
    const float K = 0.56f * std::min(w, h);
    const float cx = x + w / 2, cy = y + h / 2;
    // Strokes scale with the icon but stay at least 1.5 pixels so that small icons remain visible.
    // A 32 pixel box gives K 17.92 and a stroke of about 1.97; a 24 pixel box would give 1.48 and
    // is raised to 1.5.
    const float t = std::max(1.5f, 0.11f * K);
    if (kind < 0 || kind >= ICON_COUNT) kind = ICON_SEND;
    switch (kind) {
        case ICON_MIC: {
            const float arc_cy = cy - 0.1528f * K;
            fill_round_rect(cx - 0.18f * K, cy - 0.5f * K, cx + 0.18f * K, cy + 0.06f * K, 0.18f * K, c);
            // Screen y grows downwards, so half a turn from angle 0 is the lower half of the
            // circle: the holder under the capsule. The stem starts at its lowest point.
            al_draw_arc(cx, arc_cy, 0.32f * K, 0, kPi, c, t);
            al_draw_line(cx, arc_cy + 0.32f * K, cx, cy + 0.42f * K, c, t);
            al_draw_line(cx - 0.2f * K, cy + 0.45f * K, cx + 0.2f * K, cy + 0.45f * K, c, t);
            break;
        }
        case ICON_STOP:
            fill_round_rect(cx - 0.32f * K, cy - 0.32f * K, cx + 0.32f * K, cy + 0.32f * K, 0.06f * K, c);
            break;
        case ICON_ATTACH: {
            ALLEGRO_TRANSFORM saved, turn;
            // Copied by value because al_use_transform below replaces the current transform, and
            // the caller's has to be put back afterwards.
            al_copy_transform(&saved, al_get_current_transform());
            al_identity_transform(&turn);
            al_translate_transform(&turn, -cx, -cy);
            al_rotate_transform(&turn, kPi / 4);
            al_translate_transform(&turn, cx, cy);
            // The turn about the icon's centre is applied first and the caller's transform after
            // it, so the icon still follows the caller's scaling or offset.
            al_compose_transform(&turn, &saved);
            al_use_transform(&turn);
            al_draw_rounded_rectangle(cx - 0.17f * K, cy - 0.49f * K, cx + 0.17f * K, cy + 0.49f * K, 0.17f * K,
                                      0.17f * K, c, t);
            al_draw_line(cx - 0.0612f * K, cy - 0.2156f * K, cx - 0.0612f * K, cy + 0.2744f * K, c, t);
            al_use_transform(&saved);
            break;
        }
        case ICON_SEND:
            // The two triangles are mirror images sharing the edge from the notch to the tip,
            // which together form a dart with a notched tail.
            al_draw_filled_triangle(cx - 0.42f * K, cy - 0.42f * K, cx + 0.46f * K, cy, cx - 0.14f * K, cy, c);
            al_draw_filled_triangle(cx - 0.42f * K, cy + 0.42f * K, cx + 0.46f * K, cy, cx - 0.14f * K, cy, c);
            break;
        case ICON_SHIELD:
            fill_round_rect(cx - 0.4f * K, cy - 0.48f * K, cx + 0.4f * K, cy + 0.08f * K, 0.08f * K, c);
            al_draw_filled_triangle(cx - 0.4f * K, cy + 0.08f * K, cx + 0.4f * K, cy + 0.08f * K, cx, cy + 0.52f * K,
                                    c);
            break;
        case ICON_SEARCH: {
            const float ccx = cx - 0.1f * K, ccy = cy - 0.1f * K, rr = 0.3f * K;
            al_draw_circle(ccx, ccy, rr, c, 1.2f * t);
            al_draw_line(ccx + 0.72f * rr, ccy + 0.72f * rr, cx + 0.42f * K, cy + 0.42f * K, c, 1.6f * t);
            break;
        }
        case ICON_SETTINGS:
            for (int i = 0; i < 8; i++) {
                // Eight spokes 45 degrees apart. They start at 0.26 K, under the ring of radius
                // 0.3 K drawn next, so their inner ends do not show.
                const float a = (float)i * kPi / 4, ca = std::cos(a), sa = std::sin(a);
                al_draw_line(cx + ca * 0.26f * K, cy + sa * 0.26f * K, cx + ca * 0.47f * K, cy + sa * 0.47f * K, c,
                             1.7f * t);
            }
            al_draw_circle(cx, cy, 0.3f * K, c, 1.4f * t);
            al_draw_filled_circle(cx, cy, 0.1f * K, c);
            break;
        case ICON_SIGN_OUT:
            al_draw_line(cx - 0.08f * K, cy - 0.44f * K, cx - 0.44f * K, cy - 0.44f * K, c, t);
            al_draw_line(cx - 0.44f * K, cy - 0.44f * K, cx - 0.44f * K, cy + 0.44f * K, c, t);
            al_draw_line(cx - 0.44f * K, cy + 0.44f * K, cx - 0.08f * K, cy + 0.44f * K, c, t);
            al_draw_line(cx - 0.14f * K, cy, cx + 0.4f * K, cy, c, t);
            al_draw_filled_triangle(cx + 0.5f * K, cy, cx + 0.22f * K, cy - 0.22f * K, cx + 0.22f * K, cy + 0.22f * K,
                                    c);
            break;
        case ICON_PLUS:
            al_draw_line(cx - 0.4f * K, cy, cx + 0.4f * K, cy, c, 1.4f * t);
            al_draw_line(cx, cy - 0.4f * K, cx, cy + 0.4f * K, c, 1.4f * t);
            break;
        case ICON_CAMERA:
            al_draw_rounded_rectangle(cx - 0.5f * K, cy - 0.28f * K, cx + 0.5f * K, cy + 0.36f * K, 0.1f * K, 0.1f * K,
                                      c, t);
            // The hump reaches one stroke width below the body's top edge, so it joins the outline
            // without a gap.
            fill_round_rect(cx - 0.18f * K, cy - 0.42f * K, cx + 0.18f * K, cy - 0.28f * K + t, 0.05f * K, c);
            al_draw_circle(cx, cy + 0.04f * K, 0.18f * K, c, t);
            break;
    }
}

void draw_bitmap_rounded(ALLEGRO_BITMAP *bitmap, float sx, float sy, float sw, float sh, float dx, float dy, float dw,
                         float dh, float radius) {
    if (!bitmap) return;
    // Limiting the radius to half of each side keeps neighbouring corners from overlapping. At
    // half a pixel or less the rounding would not show, and the bitmap is drawn as a plain
    // rectangle.
    const float r = std::min({radius, dw / 2, dh / 2});
    if (!(r > 0.5f) || dw <= 0 || dh <= 0) {
        al_draw_scaled_bitmap(bitmap, sx, sy, sw, sh, dx, dy, dw, dh, 0);
        return;
    }
    // One fan: the centre, eleven points on each corner's quarter circle
    // (top-left, top-right, bottom-right, bottom-left, clockwise on screen),
    // and the first arc point again to close it.
    constexpr int kArcPoints = 11;
    // One centre, 4 x 11 arc points and the closing point make 46 vertices.
    ALLEGRO_VERTEX v[2 + 4 * kArcPoints];
    const ALLEGRO_COLOR white = al_map_rgb(255, 255, 255);
    auto put = [&](int i, float vx, float vy) {
        v[i].x = vx;
        v[i].y = vy;
        v[i].z = 0;
        // Maps a screen position back to the source rectangle; Allegro takes u and v in bitmap
        // pixels here. With sx 0, sw 100 and dw 50, a point 25 pixels from the left edge gets u
        // 50.
        v[i].u = (vx - dx) * sw / dw + sx;
        v[i].v = (vy - dy) * sh / dh + sy;
        v[i].color = white;
    };
    put(0, dx + dw / 2, dy + dh / 2);
    const float centres[4][2] = {
        {dx + r, dy + r}, {dx + dw - r, dy + r}, {dx + dw - r, dy + dh - r}, {dx + r, dy + dh - r}};
    // With y growing downwards, half a turn points left and three quarters point up, so the first
    // arc runs from the left edge to the top edge. The order must match centres. Steps of a
    // twentieth of half a turn are 9 degrees, and ten of them make the quarter circle.
    const float starts[4] = {kPi, 1.5f * kPi, 0, 0.5f * kPi};
    int n = 1;
    for (int corner = 0; corner < 4; corner++) {
        for (int k = 0; k < kArcPoints; k++) {
            const float a = starts[corner] + (float)k * kPi / 20;
            put(n++, centres[corner][0] + r * std::cos(a), centres[corner][1] + r * std::sin(a));
        }
    }
    v[n++] = v[1];
    al_draw_prim(v, nullptr, bitmap, 0, n, ALLEGRO_PRIM_TRIANGLE_FAN);
}

/* ---- Scroll view ---- */

void scroll_view_begin(scroll_view *view, float top, float bottom, float scroll) {
    if (!view) return;
    view->top = top;
    view->bottom = bottom;
    g_clip_top = top;
    g_clip_bottom = bottom;
    view->scroll = scroll > 0 ? scroll : 0;
    view->total = 0;
    // Saved before it is changed, and needed by scroll_view_end, so each begin needs its end. An
    // empty or inverted band leaves the clipping as it was.
    al_get_clipping_rectangle(&view->clip_x, &view->clip_y, &view->clip_w, &view->clip_h);
    if (top < bottom) al_set_clipping_rectangle(view->clip_x, (int)top, view->clip_w, (int)(bottom - top));
}

bool scroll_view_item(scroll_view *view, float height, float *out_y) {
    if (!view) return false;
    const float y = view->top + view->total - view->scroll;
    // The height is added even for an item out of view, since later positions and the overflow
    // depend on it. Callers must therefore pass every item, in order, and not just the visible
    // ones.
    view->total += height;
    if (out_y) *out_y = y;
    // True when part of the item lies inside the band. With top 100, bottom 300 and scroll 50, a
    // first item 40 high sits at 50 to 90 and is skipped; the second starts at 90, ends past 100
    // and is drawn.
    return y + height > view->top && y < view->bottom;
}

float scroll_view_end(scroll_view *view) {
    if (!view) return 0;
    al_set_clipping_rectangle(view->clip_x, view->clip_y, view->clip_w, view->clip_h);
    return scroll_view_overflow(view);
}

float scroll_view_overflow(const scroll_view *view) {
    if (!view) return 0;
    // This is the furthest useful scroll offset: 500 pixels of items in a band of 200 give 300,
    // and content shorter than the band gives 0. It is complete only after the last item was
    // passed.
    return std::max(0.0f, view->total - (view->bottom - view->top));
}

void scroll_view_clip(float *out_top, float *out_bottom) {
    if (out_top) *out_top = g_clip_top;
    if (out_bottom) *out_bottom = g_clip_bottom;
}

/* ---- Layout formulas ---- */

float layout_bottom(float y, float label_h, float button_h, float scale, float gap) {
    // The button starts 6 scaled pixels above y, so either it or the label may reach lower. With y
    // 100, label 20, button 40, scale 1 and gap 8 the ends are 120 and 134, and the result is 142.
    return std::max(y + label_h, y - 6 * scale + button_h) + gap;
}

float list_row_layout(const ALLEGRO_FONT *font, const char *title, float x, float width, float y, float label_h,
                      float button_h, float left_w, float right_w, float scale, float gap, float *out_x, float *out_y,
                      float *out_w) {
    const float g = 12 * scale;
    const float start = left_w > 0 ? x + left_w + g : x;
    // What remains for the title between the left and right parts, each with its own gap. With
    // width 300, left 40, right 80 and scale 1 it is 300 - 52 - 92 = 156, so a title up to 140
    // wide stays on the row.
    float room = width - (start - x);
    if (right_w > 0) room -= right_w + g;
    const float text_w = font ? (float)q_gui_text_width(font, title ? title : "") : 0;
    if (room >= text_w + 16) {
        if (out_x) *out_x = start;
        if (out_y) *out_y = y;
        if (out_w) *out_w = room;
        return layout_bottom(y, label_h, button_h, scale, gap);
    }
    // The title does not fit beside the controls, so it moves under them and gets the full width
    // from x. With y 100, button 40, scale 1 and gap 8 it starts at 138; a label 20 high then
    // makes the row end at 166.
    const float below = y - 6 * scale + button_h + gap * 0.5f;
    if (out_x) *out_x = x;
    if (out_y) *out_y = below;
    if (out_w) *out_w = width;
    return below + label_h + gap;
}
