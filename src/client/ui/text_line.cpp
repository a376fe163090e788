/* The one-line text field: editing on whole UTF-8 characters, the masked
 * display, keys, the clipboard and drawing. */
#include "text_line.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "caret_blink.h"
#include "q_clipboard.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "theme.h"

namespace {

// Edits, shows and draws one line of UTF-8 text held in a fixed buffer with a byte length and a
// byte cursor. Keys, pastes and whole-text sets all add characters through the one insert
// function, which enforces the size limit, and deletions go through one range remover. The cursor
// stays on character boundaries and the buffer stays terminated. The selection is a flag for the
// whole text, never a part of it. Buffers that may hold a password are wiped after use.
bool is_continuation(char c) { return ((unsigned char)c & 0xC0) == 0x80; }

/* The continuation bytes a lead byte asks for, or -1 for a byte that
 * starts nothing (a stray continuation, 0xF8..0xFF). */
int continuation_count(unsigned char c) {
    if (c < 0x80) return 0;
    if ((c & 0xE0) == 0xC0) return 1;
    if ((c & 0xF0) == 0xE0) return 2;
    if ((c & 0xF8) == 0xF0) return 3;
    return -1;
}

// Malformed bytes are skipped and decoding resumes at the next byte. Each character goes through
// text_line_insert, whose refusal is ignored: control characters vanish, and after one that does
// not fit a shorter one may still go in.
void set_decoded(text_line *line, const char *text) {
    const unsigned char *s = (const unsigned char *)text;
    for (size_t i = 0; s[i];) {
        int need = continuation_count(s[i]);
        if (need < 0) {
            i++;
            continue;
        }
        // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
        // continuations. For E2 82 AC that gives 2, then 0x82, then 0x20AC.
        uint32_t cp = need == 0 ? s[i] : s[i] & (0x3F >> need);
        int k = 1;
        // The terminating zero is no continuation byte, so a character cut short at the end of the
        // text stops the loop before it reads past it.
        for (; k <= need && is_continuation((char)s[i + k]); k++)
            cp = cp << 6 | (s[i + k] & 0x3F);
        if (k <= need) { /* cut short: the lead byte goes alone */
            i++;
            continue;
        }
        text_line_insert(line, cp);
        i += (size_t)k;
    }
}

}  // namespace

void text_line_init(text_line *line, int masked) {
    if (!line) return;
    // The whole array is wiped, not just the text's length, since on a first call the length holds
    // no meaningful value.
    OPENSSL_cleanse(line->buf, sizeof line->buf);
    line->len = line->cursor = line->focused = 0;
    line->selected = line->paste_cut = 0;
    line->masked = masked ? 1 : 0;
}

// Unlike text_line_init this keeps the focus and the masking, so a field can be emptied while it
// is being typed in.
void text_line_clear(text_line *line) {
    if (!line) return;
    OPENSSL_cleanse(line->buf, sizeof line->buf);
    line->len = line->cursor = 0;
    line->selected = line->paste_cut = 0;
}

const char *text_line_str(const text_line *line) { return line ? line->buf : ""; }

void text_line_set(text_line *line, const char *text) {
    if (!line) return;
    if (text && text >= line->buf && text < line->buf + sizeof line->buf) {
        /* Its own text: decode from a copy, the buffer is emptied first. */
        char copy[TEXT_LINE_SIZE];
        memcpy(copy, line->buf, sizeof copy);
        copy[TEXT_LINE_MAX] = 0;
        text_line_clear(line);
        // The offset into the copy is the one text had in the buffer, so setting a line to the
        // tail of its own text works.
        set_decoded(line, copy + (text - line->buf));
        OPENSSL_cleanse(copy, sizeof copy);
        return;
    }
    text_line_clear(line);
    if (text) set_decoded(line, text);
}

// Inserts at the cursor and moves it past the new character. A selection is only dropped here, not
// replaced; text_line_key deletes the selected text before it calls this.
int text_line_insert(text_line *line, uint32_t code_point) {
    if (!line || code_point < 32 || code_point == 127) return TEXT_LINE_REFUSED;
    line->selected = 0;
    unsigned char bytes[4];
    int n = q_utf8_encode(code_point, bytes); /* 0 for surrogates and past U+10FFFF */
    // The comparison is >= because one byte must stay free for the terminator. A character goes in
    // whole or not at all.
    if (n == 0 || line->len + n >= TEXT_LINE_SIZE) return TEXT_LINE_REFUSED;
    char *at = line->buf + line->cursor;
    memmove(at + n, at, (size_t)(line->len - line->cursor));
    memcpy(at, bytes, (size_t)n);
    line->len += n;
    line->cursor += n;
    // The move above shifts only the text's own bytes, so the terminator has to be written again.
    line->buf[line->len] = 0;
    return TEXT_LINE_OK;
}

namespace {

/* Removes bytes [lo, hi); the cursor goes to lo. */
void remove_range(text_line *line, int lo, int hi) {
    if (lo >= hi) return;
    int n = hi - lo;
    // For "abcd" with lo 1 and hi 3, "d" moves to index 1 and the length becomes 2; the wipe below
    // then clears indexes 2 to 4, the two stale bytes and the old terminator.
    memmove(line->buf + lo, line->buf + hi, (size_t)(line->len - hi));
    line->len -= n;
    line->cursor = lo;
    /* No copy of a removed character stays behind the end. */
    memset(line->buf + line->len, 0, (size_t)n + 1);
}

/* The word edge before (forward: after) the cursor; a masked line is one
 * word. */
int word_edge(const text_line *line, bool forward) {
    // Stopping at inner word edges would show where the spaces of a hidden text lie.
    if (line->masked) return forward ? line->len : 0;
    size_t at = (size_t)line->cursor, len = (size_t)line->len;
    return (int)(forward ? q_utf8_word_right(line->buf, len, at) : q_utf8_word_left(line->buf, len, at));
}

/* Deletes the selected text; true when there was one. */
bool delete_selected(text_line *line) {
    if (!line->selected) return false;
    line->selected = 0;
    remove_range(line, 0, line->len);
    return true;
}

}  // namespace

void text_line_backspace(text_line *line) {
    if (!line) return;
    line->selected = 0;
    if (line->cursor <= 0) return;
    // Steps back one byte, then on over continuation bytes to the lead byte. With "é" (C3 A9) and
    // the cursor at 2, start goes from 1 to 0 and both bytes are removed.
    int start = line->cursor - 1;
    while (start > 0 && is_continuation(line->buf[start]))
        start--;
    remove_range(line, start, line->cursor);
}

void text_line_delete_word(text_line *line, int forward) {
    if (!line) return;
    line->selected = 0;
    int to = word_edge(line, forward != 0);
    // The edge lies before the cursor when deleting backwards and after it when deleting forwards;
    // at either end of the text the range is empty and nothing changes.
    if (to < line->cursor)
        remove_range(line, to, line->cursor);
    else
        remove_range(line, line->cursor, to);
}

void text_line_left(text_line *line) {
    if (!line) return;
    line->selected = 0;
    if (line->cursor <= 0) return;
    line->cursor--;
    while (line->cursor > 0 && is_continuation(line->buf[line->cursor]))
        line->cursor--;
}

void text_line_right(text_line *line) {
    if (!line) return;
    line->selected = 0;
    if (line->cursor >= line->len) return;
    line->cursor++;
    while (line->cursor < line->len && is_continuation(line->buf[line->cursor]))
        line->cursor++;
}

void text_line_home(text_line *line) {
    if (!line) return;
    line->selected = 0;
    line->cursor = 0;
}

void text_line_end(text_line *line) {
    if (!line) return;
    line->selected = 0;
    line->cursor = line->len;
}

// Writes the first byte_count bytes as they appear on screen and returns the bytes written. Masked
// text can grow, as each character becomes a three-byte bullet, so out needs room for three bytes
// a character and the terminator.
size_t text_line_display(const text_line *line, int byte_count, char *out) {
    if (!out) return 0;
    out[0] = 0;
    if (!line) return 0;
    size_t n = byte_count < 0 ? 0 : byte_count > line->len ? (size_t)line->len : (size_t)byte_count;
    if (!line->masked) {
        // A count that falls inside a character is cut back so that no half character is shown.
        n = q_utf8_cut(line->buf, (size_t)line->len, n);
        memcpy(out, line->buf, n);
        out[n] = 0;
        return n;
    }
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        // Only lead bytes yield a bullet: "aé" is three bytes but two bullets, six bytes of
        // output.
        if (is_continuation(line->buf[i])) continue;
        memcpy(out + o, TEXT_LINE_BULLET, 3);
        o += 3;
    }
    out[o] = 0;
    return o;
}

void text_line_key(text_line *line, int key_code, int code_point, unsigned modifiers) {
    if (!line) return;
    // The note about a shortened paste lasts until the next key; a paste by this key may set it
    // again below.
    line->paste_cut = 0;
    const bool ctrl = modifiers & ALLEGRO_KEYMOD_CTRL;
    // With a selection, movement and deletion keys are finished here whether or not Ctrl is held,
    // so Ctrl+Left goes to the start and not to a word edge.
    if (line->selected) {
        switch (key_code) {
            case ALLEGRO_KEY_LEFT:
            case ALLEGRO_KEY_HOME:
            case ALLEGRO_KEY_RIGHT:
            case ALLEGRO_KEY_END:
                /* A move drops the selection at its end on that side. */
                line->selected = 0;
                line->cursor = key_code == ALLEGRO_KEY_LEFT || key_code == ALLEGRO_KEY_HOME ? 0 : line->len;
                return;
            case ALLEGRO_KEY_BACKSPACE:
            case ALLEGRO_KEY_DELETE:
                delete_selected(line);
                return;
            default:
                /* Ctrl+C, Ctrl+X and Ctrl+A take the whole text anyway. */
                if ((ctrl && key_code == ALLEGRO_KEY_V) || (!ctrl && code_point >= 32)) delete_selected(line);
                break;
        }
    }
    if (ctrl) {
        switch (key_code) {
            case ALLEGRO_KEY_A:
                // An empty line is never marked selected.
                line->selected = line->len > 0;
                line->cursor = line->len;
                return;
            case ALLEGRO_KEY_LEFT:
            case ALLEGRO_KEY_RIGHT:
                line->cursor = word_edge(line, key_code == ALLEGRO_KEY_RIGHT);
                return;
            case ALLEGRO_KEY_BACKSPACE:
            case ALLEGRO_KEY_DELETE:
                text_line_delete_word(line, key_code == ALLEGRO_KEY_DELETE);
                return;
            default:
                // Ctrl with other keys goes on to the plain switch below, so Ctrl+Home acts as
                // Home.
                break;
        }
        if (key_code == ALLEGRO_KEY_V) {
            text_line_paste(line);
            return;
        }
        if (key_code == ALLEGRO_KEY_C || key_code == ALLEGRO_KEY_X) {
            /* Copy and cut take the whole line (the one selection there is). A
             * password is never put on the clipboard, where every program
             * of the session could read it. */
            if (line->masked) return;
            /* Cut empties the line only once the clipboard holds its text. */
            if (q_clipboard_set(0, line->buf) == 0 && key_code == ALLEGRO_KEY_X) text_line_clear(line);
            return;
        }
    }
    switch (key_code) {
        case ALLEGRO_KEY_BACKSPACE:
            text_line_backspace(line);
            break;
        case ALLEGRO_KEY_DELETE:
            // Delete is a step right followed by a backspace. Without this test, a press at the
            // end of the text would remove the character before the cursor.
            if (line->cursor < line->len) {
                text_line_right(line);
                text_line_backspace(line);
            }
            break;
        case ALLEGRO_KEY_HOME:
            text_line_home(line);
            break;
        case ALLEGRO_KEY_END:
            text_line_end(line);
            break;
        case ALLEGRO_KEY_LEFT:
            text_line_left(line);
            break;
        case ALLEGRO_KEY_RIGHT:
            text_line_right(line);
            break;
        default:
            // The signed comparison comes before the cast, so a negative code point is not turned
            // into a huge positive one.
            if (code_point >= 32) text_line_insert(line, (uint32_t)code_point);
            break;
    }
}

// Inserts the clipboard's text character by character at the cursor. Code points below 32, line
// breaks among them, are left out without counting as a cut; a refused character sets the cut
// flag, yet the loop goes on. Bytes that do not decode end the paste.
void text_line_paste(text_line *line) {
    if (!line) return;
    char text[CLIP_READ_MAX + 1];
    int cut = 0;
    size_t total = 0;
    size_t n = clip_read_cut(text, sizeof text, &cut, &total);
    const int32_t before = line->len;
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        int k = q_utf8_decode((const unsigned char *)text + i, n - i, &cp);
        if (k < 0) break;
        if (cp >= 32 && text_line_insert(line, cp) != TEXT_LINE_OK) cut = 1;
        i += (size_t)k;
    }
    if (cut) {
        line->paste_cut = 1;
        // Counts the bytes really added: a line that grew from 10 to 60 bytes kept 50. The total
        // beside it is the clipboard's full length in bytes.
        line->paste_kept = (uint32_t)(line->len > before ? line->len - before : 0);
        line->paste_total = (uint32_t)std::min<size_t>(total, UINT32_MAX);
    }
    OPENSSL_cleanse(text, sizeof text);
}

namespace {

/* n with its thousands grouped by commas ("51,200"). */
void grouped(uint32_t n, char *out, size_t size) {
    char digits[16];
    const int k = snprintf(digits, sizeof digits, "%u", n);
    size_t at = 0;
    for (int i = 0; i < k && at + 1 < size; i++) {
        // A comma goes in when the digits left are a multiple of three: for 51200, k is 5 and at i
        // = 2 three remain, giving "51,200".
        if (i > 0 && (k - i) % 3 == 0 && at + 2 < size) out[at++] = ',';
        out[at++] = digits[i];
    }
    out[at] = 0;
}

}  // namespace

void text_paste_note(uint32_t kept, uint32_t total, char *out, size_t size) {
    if (!out || size == 0) return;
    char a[20], b[20];
    grouped(kept, a, sizeof a);
    grouped(total, b, sizeof b);
    (void)snprintf(out, size, "Pasted %s of %s bytes: the rest did not fit.", a, b);
}

size_t clip_read(char *out, size_t size) { return clip_read_cut(out, size, nullptr); }

// Copies the clipboard's text, cut on a whole character to the smaller of size - 1 and
// CLIP_READ_MAX bytes. The total reports the length before cutting, and both extra results are set
// to 0 first, so they are valid on every early return.
size_t clip_read_cut(char *out, size_t size, int *cut, size_t *total) {
    if (cut) *cut = 0;
    if (total) *total = 0;
    if (!out || size == 0) return 0;
    out[0] = 0;
    char *raw = q_clipboard_get(0);
    if (!raw) return 0;
    size_t raw_len = strlen(raw);
    size_t n = q_utf8_cut(raw, raw_len, size - 1 < CLIP_READ_MAX ? size - 1 : CLIP_READ_MAX);
    memcpy(out, raw, n);
    out[n] = 0;
    if (cut && n < raw_len) *cut = 1;
    if (total) *total = raw_len;
    // The clipboard may have held a password, so the copy is wiped before its memory is released.
    OPENSSL_cleanse(raw, raw_len);
    free(raw);
    return n;
}

void text_line_draw(const text_line *line, const ALLEGRO_FONT *font, float x, float y, float w, float h, double time,
                    const char *placeholder) {
    if (!line) return;
    const float r = ui_radius();
    al_draw_filled_rounded_rectangle(x, y, x + w, y + h, r, r, theme_al_color(theme_slot::input));
    if (line->focused)
        al_draw_rounded_rectangle(x, y, x + w, y + h, r, r, theme_al_color(theme_slot::input_border_focus), 2.0f);
    else
        al_draw_rounded_rectangle(x, y, x + w, y + h, r, r, theme_al_color(theme_slot::input_border), 1.0f);
    // Without a font the empty box is still drawn.
    if (!font) return;
    const float tx = x + TEXT_LINE_PAD_X;
    const float ty = y + (h - (float)al_get_font_line_height(font)) / 2.0f;
    if (line->len == 0 && !line->focused && placeholder) {
        q_gui_draw_text(font, theme_al_color(theme_slot::text_muted), tx, ty, 0, placeholder);
        return;
    }
    char shown[TEXT_LINE_DISPLAY_SIZE];
    text_line_display(line, line->len, shown);
    const float lh = (float)al_get_font_line_height(font);
    // The width is measured on the shown text, so in a masked field the highlight covers the
    // bullets.
    if (line->selected && line->len > 0)
        al_draw_filled_rectangle(tx, ty, tx + (float)q_gui_text_width(font, shown), ty + lh,
                                 theme_al_color(theme_slot::selection));
    q_gui_draw_text(font, theme_al_color(theme_slot::text), tx, ty, 0, shown);
    if (line->focused && line->paste_cut) {
        char note[TEXT_LINE_CUT_NOTE_SIZE];
        text_paste_note(line->paste_kept, line->paste_total, note, sizeof note);
        const float nw = (float)q_gui_text_width(font, note) + 2 * TEXT_LINE_PAD_X;
        // The note sits below the field's own rectangle and is as wide as its text, so it can
        // reach over whatever lies under or beside the field.
        const float ny = y + h + 2, nh = lh + 8;
        al_draw_filled_rounded_rectangle(x, ny, x + nw, ny + nh, r, r, theme_al_color(theme_slot::input));
        al_draw_rounded_rectangle(x, ny, x + nw, ny + nh, r, r, theme_al_color(theme_slot::input_border_focus), 1.0f);
        q_gui_draw_text(font, theme_al_color(theme_slot::text), tx, ny + 4, 0, note);
    }
    /* The caret shows in the first half of every second. */
    if (line->focused) caret_blink_note();
    // At time 3.2 the product truncates to 6, which is even, and the caret shows; at 3.7 it is 7
    // and the caret is hidden.
    if (line->focused && fmod(trunc(time * 2.0), 2.0) == 0.0) {
        // The buffer is reused for the text before the cursor, whose drawn width gives the caret's
        // place, in bullets when masked.
        text_line_display(line, line->cursor, shown);
        float cx = tx + (float)q_gui_text_width(font, shown);
        al_draw_line(cx, y + TEXT_LINE_CARET_INSET, cx, y + h - TEXT_LINE_CARET_INSET,
                     theme_al_color(theme_slot::input_text), 1.0f);
    }
    // An unmasked field's text was copied here in the clear; a return added after the buffer is
    // filled would have to wipe it too.
    OPENSSL_cleanse(shown, sizeof shown);
}
