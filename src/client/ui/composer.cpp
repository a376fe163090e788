/* The message composer: buffer edits, word wrapping, cursor moves,
 * pointer hits and the drawn box. */
#include "composer.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_primitives.h>
#include <math.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "caret_blink.h"
#include "composer_tokens.h"
#include "draw_kit.h"
#include "q_clipboard.h"
#include "q_gui_text.h"
#include "q_utf8.h"
#include "text_line.h"
#include "theme.h"

namespace {

// UTF-8 continuation bytes have the bit form 10xxxxxx, so the top two bits tell them from ASCII
// and from lead bytes.
bool is_continuation(char b) { return ((unsigned char)b & 0xC0) == 0x80; }

/* Bytes of the character that starts at i (a lead byte and the
 * continuation bytes after it, at most 4), never past end. */
int char_len_at(const char *s, int i, int end) {
    // The count starts at 1, so a stray or broken byte still moves the loops that add this length
    // forward. The cap of 4 also keeps the result within the five-byte buffer of char_width.
    int n = 1;
    while (n < 4 && i + n < end && is_continuation(s[i + n]))
        n++;
    return n;
}

// The pack is read through its slot at each use, so a pack that is put there or taken away later
// counts from the next call on. NULL, from a missing slot or an empty one, makes the composer
// treat its text as plain characters.
const emoji_pack *pack_of(const composer *c) { return c->emoji_pack_slot ? *c->emoji_pack_slot : nullptr; }

/* Bytes of the unit that starts at i, never past end: an emoji the pack
 * knows (*entry set), else one character. */
int unit_at(const composer *c, int i, int end, const pack_entry **entry) {
    *entry = nullptr;
    if (const emoji_pack *pack = pack_of(c)) {
        const size_t n = text_resolve_emoji(pack, c->text, (size_t)i, (size_t)end, entry);
        // Both a length and an entry are needed; otherwise the text at i counts as one ordinary
        // character, even if the resolver set only one of the two.
        if (n > 0 && *entry) return (int)n;
        *entry = nullptr;
    }
    return char_len_at(c->text, i, end);
}

/* The start of the unit that holds byte i (i itself at a unit's start);
 * with forward, the end of that unit instead when i lies inside it. Units
 * are found from the start of the text, as they are drawn. */
int unit_edge(const composer *c, int i, bool forward) {
    // For an emoji in bytes 2 to 5 and i = 4, the walk stops at p = 2 with n = 4, since 6 > 4:
    // backward gives 2, forward 6. For i = 2 both give 2. The cost grows with the distance from
    // the start of the text.
    int p = 0;
    while (p < c->len) {
        const pack_entry *e;
        const int n = unit_at(c, p, c->len, &e);
        if (p + n > i) return p == i || !forward ? p : p + n;
        p += n;
    }
    return c->len;
}

int prev_boundary(const composer *c, int i) {
    if (i <= 0) return 0;
    // Byte i - 1 belongs to the unit before i, so the start of that unit is the previous boundary,
    // even when i itself lies inside an emoji.
    if (pack_of(c)) return unit_edge(c, i - 1, false);
    i--;
    while (i > 0 && is_continuation(c->text[i]))
        i--;
    return i;
}

int next_boundary(const composer *c, int i) {
    if (i >= c->len) return c->len;
    // With a four-byte emoji at 2 and i = 2, byte 3 lies inside it and the forward edge is 6.
    // After a one-byte character, i + 1 is already the start of the next unit and comes back
    // unchanged.
    if (pack_of(c)) return unit_edge(c, i + 1, true);
    i++;
    while (i < c->len && is_continuation(c->text[i]))
        i++;
    return i;
}

// Edits do not shift the stored anchor, so it is clamped wherever it is read; a text that became
// shorter cannot make the selection reach past its end.
int clamped_anchor(const composer *c) { return std::clamp(c->anchor, 0, c->len); }

/* The selection as [lo, hi); false when there is none or it is empty. */
bool selection_range(const composer *c, int *lo, int *hi) {
    // On false, lo and hi keep the values the caller gave them. composer_key relies on this: it
    // presets the whole text as the range to copy when nothing is selected.
    if (!c->selecting) return false;
    int a = clamped_anchor(c);
    if (a == c->cursor) return false;
    *lo = std::min(a, c->cursor);
    *hi = std::max(a, c->cursor);
    return true;
}

void drop_selection(composer *c) {
    c->selecting = 0;
    c->anchor = 0;
}

/* Removes bytes [lo, hi) and zeroes the freed tail. */
void remove_bytes(composer *c, int lo, int hi) {
    if (lo >= hi) return;
    // The two ranges can overlap, hence memmove. The bytes left behind the new end are then
    // zeroed, which both terminates the text and leaves no deleted words in the buffer.
    memmove(c->text + lo, c->text + hi, (size_t)(c->len - hi));
    int n = hi - lo;
    c->len -= n;
    memset(c->text + c->len, 0, (size_t)n);
}

/* Replaces bytes [lo, hi) with insert; false (nothing changed) when the
 * result would exceed COMPOSER_MAX. */
bool replace_bytes(composer *c, int lo, int hi, const char *insert, size_t n) {
    // The size is checked before a byte moves, so a refusal leaves text and length untouched. The
    // cursor is not adjusted here; the callers set it after success.
    size_t kept = (size_t)(c->len - (hi - lo));
    if (kept + n > COMPOSER_MAX) return false;
    // The tail moves first, because a longer insert would otherwise overwrite it.
    memmove(c->text + lo + n, c->text + hi, (size_t)(c->len - hi));
    memcpy(c->text + lo, insert, n);
    int new_len = (int)(kept + n);
    // When the text shrinks, the old tail is wiped, as in remove_bytes; when it grows, the single
    // zero below ends it.
    if (new_len < c->len) memset(c->text + new_len, 0, (size_t)(c->len - new_len));
    c->len = new_len;
    c->text[c->len] = 0;
    return true;
}

float char_width(const ALLEGRO_FONT *font, const char *s, int n) {
    if (!font) return 0;
    char buf[5];
    // n must be at most 4 to leave room for the terminator; unit_width passes lengths that
    // char_len_at has capped.
    memcpy(buf, s, (size_t)n);
    buf[n] = 0;
    return (float)q_gui_text_width(font, buf);
}

float line_height(const ALLEGRO_FONT *font) { return font ? (float)al_get_font_line_height(font) : 0.0f; }

/* The width of the unit of n bytes at i: an emoji is one line high and as
 * wide. */
float unit_width(const ALLEGRO_FONT *font, const composer *c, int i, int n, const pack_entry *entry) {
    return entry ? line_height(font) : char_width(font, c->text + i, n);
}

// Replaces what was typed after the sign with the full name and a closing character, and keeps the
// sign. For "hi @al" with sign_index 3, prefix_len 2 and "alice", bytes 4 and 5 become "alice "
// and the cursor goes to 4 + 5 + 1 = 10. If the result does not fit, text, cursor and selection
// stay as they were.
void complete(composer *c, int sign_index, int prefix_len, const char *name, char closing) {
    if (!c || !name || !name[0] || sign_index < 0 || prefix_len < 0) return;
    int lo = sign_index + 1;
    // Added in 64 bits, so a huge prefix_len cannot wrap round and pass the test.
    if ((int64_t)lo + prefix_len > c->len) return;
    size_t name_len = strlen(name);
    if (name_len >= COMPOSER_SIZE) return;
    char piece[COMPOSER_SIZE + 1];
    memcpy(piece, name, name_len);
    piece[name_len] = closing;
    if (!replace_bytes(c, lo, lo + prefix_len, piece, name_len + 1)) {
        OPENSSL_cleanse(piece, sizeof piece);
        return;
    }
    OPENSSL_cleanse(piece, sizeof piece);
    c->cursor = lo + (int)name_len + 1;
    drop_selection(c);
}

/* Where the line that starts at start wraps at width: after the last space
 * that still fits (spaces may hang past the edge), else before the first
 * character that does not fit, a line holding at least one; the newline's
 * index, or end, when the line ends before it has to wrap. */
int wrap_break(const ALLEGRO_FONT *font, const composer *c, int start, int end, float width) {
    // With characters one unit wide and a width of 5, "ab cdef" reaches the edge at "e" (6 > 5)
    // and breaks at 3, after the space. "abcdefg" has no space and breaks at 5.
    float w = 0;
    int after_space = start;
    for (int i = start; i < end;) {
        if (c->text[i] == '\n') return i;
        const pack_entry *entry;
        int n = unit_at(c, i, end, &entry);
        bool space = c->text[i] == ' ' || c->text[i] == '\t';
        float cw = unit_width(font, c, i, n, entry);
        // The test i > start lets a character wider than the whole line stand alone on it; without
        // that the break would equal start and the wrapping would make no progress.
        if (!space && w + cw > width && i > start) return after_space > start ? after_space : i;
        w += cw;
        i += n;
        if (space) after_space = i;
    }
    return end;
}

/* The word edge before (forward: after) the cursor; an edge inside an
 * emoji moves out of it in the same direction. */
int word_edge(const composer *c, bool forward) {
    size_t at = (size_t)c->cursor, len = (size_t)c->len;
    const int edge = (int)(forward ? q_utf8_word_right(c->text, len, at) : q_utf8_word_left(c->text, len, at));
    // q_utf8_word_left and q_utf8_word_right are given only the text and know nothing of the pack,
    // so their result may fall between the code points of one emoji.
    return pack_of(c) ? unit_edge(c, edge, forward) : edge;
}

/* The last wrapped line whose start is at or before index. */
int line_of(const composer_line *lines, int count, int index) {
    // An index at a wrap point belongs to the line that starts there, not to the one that ends
    // there, which agrees with where composer_wrap puts the cursor. An index on a newline stays on
    // the line before it.
    int line = 0;
    for (int i = 0; i < count; i++)
        if (lines[i].start <= index) line = i;
    return line;
}

/* Puts text on the clipboard and wipes the copy; true when it took it. */
bool to_clipboard(const char *text, size_t n) {
    // A selection usually ends in the middle of the text, so a terminated copy is made for the
    // clipboard call. n must be below COMPOSER_SIZE.
    char copy[COMPOSER_SIZE];
    memcpy(copy, text, n);
    copy[n] = 0;
    bool ok = q_clipboard_set(0, copy) == 0;
    OPENSSL_cleanse(copy, sizeof copy);
    return ok;
}

}  // namespace

void composer_init(composer *c) {
    if (!c) return;
    // The whole struct is reset, including the emoji slots and the font, so composer_set_emoji has
    // to come after this call.
    OPENSSL_cleanse(c, sizeof *c);
    memset(c, 0, sizeof *c);
}

void composer_set_emoji(composer *c, const emoji_pack *const *pack_slot, const emoji_atlas *const *atlas_slot) {
    if (!c) return;
    // The addresses of the slots are kept, not the pack and atlas in them, so the slots must live
    // as long as the composer uses them.
    c->emoji_pack_slot = pack_slot;
    c->emoji_atlas_slot = atlas_slot;
}

void composer_clear(composer *c) {
    if (!c) return;
    // Wipes the whole buffer, not just len bytes. Font, layout and emoji slots stay, so the
    // emptied composer can go on being used without another setup.
    OPENSSL_cleanse(c->text, sizeof c->text);
    c->len = 0;
    c->cursor = 0;
    c->paste_cut = 0;
    drop_selection(c);
}

void composer_paste(composer *c) {
    if (!c) return;
    char clip[CLIP_READ_MAX + 1];
    int cut = 0;
    size_t total = 0;
    const size_t n = clip_read_cut(clip, sizeof clip, &cut, &total);
    /* The paste replaces the selection; after that a character that does
     * not fit leaves the text as it was, and the paste was cut. */
    if (n > 0) composer_delete_selection(c);
    // Taken after the selection is gone, so paste_kept counts the bytes that the paste added and
    // not the net change of the text.
    const int32_t start = c->len;
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        int k = q_utf8_decode((const unsigned char *)clip + i, n - i, &cp);
        // A decoder result of 0 or less would leave i in place, so the loop ends there.
        if (k <= 0) break;
        i += (size_t)k;
        // Drops carriage returns and tabs but keeps newlines, so "a\r\nb" arrives as "a\nb".
        // Dropped characters do not set the cut flag.
        if ((cp < 32 && cp != '\n') || cp == 127) continue;
        const int32_t before = c->len;
        composer_insert(c, cp);
        // composer_insert reports nothing, so an unchanged length is the sign that the character
        // was refused. The selection is already gone, so nothing else can change the length here.
        if (c->len == before) cut = 1;
    }
    OPENSSL_cleanse(clip, sizeof clip);
    c->paste_cut = cut;
    c->paste_kept = (uint32_t)(c->len > start ? c->len - start : 0);
    c->paste_total = (uint32_t)std::min<size_t>(total, UINT32_MAX);
}

void composer_set_text(composer *c, const char *text) {
    if (!c) return;
    // The old text goes first, so a NULL or empty text simply empties the composer. text must not
    // point into this composer, because it would be wiped before it is read.
    composer_clear(c);
    if (!text || !text[0]) return;
    /* A cut draft must stay valid UTF-8: it may be sent as it is. */
    size_t n = q_utf8_cut(text, strnlen(text, COMPOSER_MAX + 4), COMPOSER_MAX);
    memcpy(c->text, text, n);
    c->len = (int32_t)n;
    c->cursor = c->len;
}

const char *composer_str(const composer *c) { return c ? c->text : ""; }

int composer_is_empty(const composer *c) { return !c || c->len == 0; }

int composer_is_blank(const composer *c) {
    if (!c) return 1;
    for (int32_t i = 0; i < c->len; i++) {
        const char ch = c->text[i];
        if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') return 0;
    }
    return 1;
}

void composer_insert(composer *c, uint32_t cp) {
    if (!c) return;
    // These checks come before the selection is deleted, so a control character or a code point
    // that encodes to no bytes does not cost the user the selected text.
    if ((cp < 32 && cp != '\n') || cp == 127) return;
    unsigned char enc[4];
    int n = q_utf8_encode(cp, enc);
    if (n == 0) return;
    composer_delete_selection(c);
    // A character that does not fit in whole is dropped, never split. The selection was removed
    // before this, so its space counts as free.
    if (!replace_bytes(c, c->cursor, c->cursor, (const char *)enc, (size_t)n)) return;
    c->cursor += n;
}

int composer_delete_selection(composer *c) {
    if (!c) return 0;
    int lo, hi;
    bool have = selection_range(c, &lo, &hi);
    // The range was already copied to lo and hi, so the selection can be dropped first. That also
    // clears an empty one, for which the result is 0 and the caller goes on with its own edit.
    drop_selection(c);
    if (!have) return 0;
    remove_bytes(c, lo, hi);
    c->cursor = lo;
    return 1;
}

void composer_backspace(composer *c) {
    // A selection takes the place of the single unit: once it is deleted, nothing more is removed.
    // composer_delete and composer_delete_word follow the same rule.
    if (!c || composer_delete_selection(c) || c->cursor == 0) return;
    int p = prev_boundary(c, c->cursor);
    remove_bytes(c, p, c->cursor);
    c->cursor = p;
}

void composer_delete(composer *c) {
    if (!c || composer_delete_selection(c) || c->cursor >= c->len) return;
    remove_bytes(c, c->cursor, next_boundary(c, c->cursor));
}

void composer_delete_word(composer *c, int forward) {
    if (!c || composer_delete_selection(c)) return;
    // At the edge of the text the word edge equals the cursor, the range is empty and remove_bytes
    // does nothing.
    int to = word_edge(c, forward != 0);
    int lo = std::min(to, c->cursor), hi = std::max(to, c->cursor);
    remove_bytes(c, lo, hi);
    c->cursor = lo;
}

size_t composer_copy_selection(const composer *c, char *out, size_t out_size) {
    if (!out || out_size == 0) return 0;
    out[0] = 0;
    int lo, hi;
    if (!c || !selection_range(c, &lo, &hi)) return 0;
    size_t n = (size_t)(hi - lo);
    // All or nothing: a selection of n bytes needs n + 1 in out, and a smaller buffer gets an
    // empty string instead of a part.
    if (n > out_size - 1) return 0;
    memcpy(out, c->text + lo, n);
    out[n] = 0;
    return n;
}

void composer_select_all(composer *c) {
    if (!c) return;
    c->anchor = 0;
    c->cursor = c->len;
    c->selecting = c->len > 0;
}

void composer_complete_mention(composer *c, int at_index, int prefix_len, const char *name) {
    complete(c, at_index, prefix_len, name, ' ');
}

void composer_complete_emoji(composer *c, int colon_index, int prefix_len, const char *name) {
    complete(c, colon_index, prefix_len, name, ':');
}

float composer_text_width(const ALLEGRO_FONT *font, const composer *c, int start, int end) {
    if (!font || !c || start < 0 || end > c->len || start >= end) return 0;
    char buf[COMPOSER_RUN_MAX + 1];
    auto run_width = [&](int from, int to) {
        // A run is cut at the same limit as in composer_draw, so the measured width matches what
        // is drawn.
        size_t n = q_utf8_cut(c->text + from, (size_t)(to - from), COMPOSER_RUN_MAX);
        memcpy(buf, c->text + from, n);
        buf[n] = 0;
        return (float)q_gui_text_width(font, buf);
    };
    if (!pack_of(c)) return run_width(start, end);
    /* Text between emoji is measured a run at a time, as it is drawn. */
    float w = 0;
    int run = start, i = start;
    while (i < end) {
        const pack_entry *entry;
        // Looks up to the end of the text, not to end, so that an emoji which end cuts through is
        // still recognised. It is then left out, and the width stops before it, where
        // composer_wrap puts such a cursor.
        const int n = unit_at(c, i, c->len, &entry);
        if (!entry) {
            i += n;
            continue;
        }
        if (i + n > end) break;
        if (i > run) w += run_width(run, i);
        w += line_height(font);
        i += n;
        run = i;
    }
    // A plain character may carry i past end, hence the minimum.
    if (std::min(i, end) > run) w += run_width(run, std::min(i, end));
    return w;
}

// Walks the text once, filling lines and finding the line and x of the cursor on the way. Empty
// text gives one empty line, and a final newline opens another. lines may be NULL to get only the
// count; with a cursor of -1 no position is recorded and both outputs are 0.
int composer_wrap(const ALLEGRO_FONT *font, const composer *c, int end, float width, composer_line *lines, int cursor,
                  int *cursor_line, float *cursor_x) {
    if (!c) return 0;
    end = std::clamp(end, 0, c->len);
    int line = 0, start = 0;
    float w = 0;
    int cur_line = 0;
    float cur_x = 0;
    bool recorded = false;
    auto record = [&](float x) {
        if (recorded) return;
        recorded = true;
        cur_line = line;
        cur_x = x;
    };
    auto close_line = [&](int line_end, int next_start) {
        if (lines) lines[line] = {start, line_end};
        line++;
        start = next_start;
        w = 0;
    };
    int i = 0;
    int brk = wrap_break(font, c, 0, end, width);
    // Stops one line short of the maximum, so the last line stored after the loop still fits in
    // the array.
    while (i < end && line < COMPOSER_MAX_LINES - 1) {
        if (c->text[i] == '\n') {
            // Recorded before the line closes: a cursor in front of a newline stands at the end of
            // that line. The newline itself belongs to neither line's range.
            if (i == cursor) record(w);
            close_line(i, i + 1);
            i++;
            brk = wrap_break(font, c, i, end, width);
            continue;
        }
        const pack_entry *entry;
        int n = unit_at(c, i, end, &entry);
        float cw = unit_width(font, c, i, n, entry);
        if (i == brk) {
            // Closing comes before the cursor check below, so a cursor exactly at a wrap point
            // shows at the start of the new line.
            close_line(i, i);
            brk = wrap_break(font, c, i, end, width);
        }
        /* A cursor inside an emoji stands before it. */
        if (i == cursor || (i < cursor && cursor < i + n)) record(w);
        w += cw;
        i += n;
    }
    /* The last line: what the walk left (all of the rest once 511 lines
     * are complete). */
    if (cursor >= i && cursor <= end) record(cursor == i ? w : w + composer_text_width(font, c, i, cursor));
    if (lines) lines[line] = {start, end};
    line++;
    if (cursor_line) *cursor_line = cur_line;
    if (cursor_x) *cursor_x = cur_x;
    return line;
}

int composer_left(composer *c) {
    if (!c) return 0;
    c->cursor = prev_boundary(c, c->cursor);
    return c->cursor;
}

int composer_right(composer *c) {
    if (!c) return 0;
    c->cursor = next_boundary(c, c->cursor);
    return c->cursor;
}

int composer_column_at(const composer *c, composer_line line, float x) {
    if (!c) return 0;
    int end = std::clamp(line.end, 0, c->len);
    int i = std::clamp(line.start, 0, end);
    float w = 0;
    while (i < end) {
        const pack_entry *entry;
        int n = unit_at(c, i, end, &entry);
        float cw = unit_width(c->font, c, i, n, entry);
        // The boundary nearer to x wins. With characters 10 wide, x = 14 gives index 1 (10 + 5 >
        // 14) and x = 16 gives index 2.
        if (w + cw / 2 > x) return i;
        w += cw;
        i += n;
    }
    return end;
}

void composer_move(composer *c, int move, int extend) {
    if (!c) return;
    // The range test depends on COMPOSER_LEFT being the lowest move and COMPOSER_WORD_RIGHT the
    // highest.
    if (move < COMPOSER_LEFT || move > COMPOSER_WORD_RIGHT) {
        drop_selection(c);
        return;
    }
    if (!extend) {
        int lo, hi;
        bool had = selection_range(c, &lo, &hi);
        drop_selection(c);
        // Left and right only collapse a selection to its near edge, without a further step. The
        // other moves start from the cursor.
        if (had && move == COMPOSER_LEFT) {
            c->cursor = lo;
            return;
        }
        if (had && move == COMPOSER_RIGHT) {
            c->cursor = hi;
            return;
        }
    } else if (!c->selecting) {
        c->selecting = 1;
        // The first extending move pins the anchor where the cursor stands; later ones move only
        // the cursor.
        c->anchor = c->cursor;
    }
    switch (move) {
        case COMPOSER_LEFT:
            c->cursor = prev_boundary(c, c->cursor);
            break;
        case COMPOSER_RIGHT:
            c->cursor = next_boundary(c, c->cursor);
            break;
        case COMPOSER_START:
            c->cursor = 0;
            break;
        case COMPOSER_END:
            c->cursor = c->len;
            break;
        case COMPOSER_WORD_LEFT:
        case COMPOSER_WORD_RIGHT:
            c->cursor = word_edge(c, move == COMPOSER_WORD_RIGHT);
            break;
        case COMPOSER_UP:
        case COMPOSER_DOWN: {
            bool up = move == COMPOSER_UP;
            composer_line lines[COMPOSER_MAX_LINES];
            int count = 0;
            // Up and down need the font and width stored by the last composer_draw. Without them
            // the cursor goes to the start or end of the text.
            if (c->font && c->wrap_width > 0)
                count = composer_wrap(c->font, c, c->len, c->wrap_width, lines, -1, NULL, NULL);
            if (count <= 0) {
                c->cursor = up ? 0 : c->len;
                break;
            }
            int line = line_of(lines, count, c->cursor);
            // The column is measured afresh from the cursor on each move and not remembered, so
            // passing through a short line changes it.
            float x = composer_text_width(c->font, c, lines[line].start, c->cursor);
            if (up && line == 0)
                c->cursor = 0;
            else if (!up && line == count - 1)
                c->cursor = c->len;
            else
                c->cursor = composer_column_at(c, lines[up ? line - 1 : line + 1], x);
            break;
        }
    }
    // An extension that comes back to its anchor selects nothing, so the selection mode ends.
    if (extend && c->cursor == clamped_anchor(c)) drop_selection(c);
}

void composer_forget_font(composer *c) {
    // The composer keeps the font pointer between frames, so this belongs before the font is
    // destroyed. Until the next draw, pointer hits then give the end of the text.
    if (c) c->font = NULL;
}

int composer_index_at(const composer *c, float x, float y) {
    if (!c) return 0;
    if (!c->font || !(c->wrap_width > 0)) return c->len;
    composer_line lines[COMPOSER_MAX_LINES];
    int count = composer_wrap(c->font, c, c->len, c->wrap_width, lines, -1, NULL, NULL);
    float lh = line_height(c->font);
    int line;
    if (y < c->origin_y) {
        // A point above the box picks the line before the first visible one, so a drag there moves
        // the cursor up and the next draw scrolls after it.
        line = std::max(0, c->first_line - 1);
    } else {
        double rows = lh > 0 ? floor((double)(y - c->origin_y) / lh) : 0.0;
        /* Compared as a double first: a point far away must not overflow. */
        if (!(rows < (double)count)) return c->len;
        // With origin_y 100, a line height of 20, first_line 3 and y = 145, rows is 2 and the line
        // is 5.
        line = c->first_line + (int)rows;
    }
    // first_line dates from the last draw while the lines are wrapped anew, so a text that has
    // shrunk since can have fewer lines.
    if (line >= count) return c->len;
    return composer_column_at(c, lines[line], x - c->origin_x);
}

int composer_mouse_down(composer *c, float x, float y, int extend) {
    if (!c) return 0;
    int index = composer_index_at(c, x, y);
    if (!extend) {
        c->anchor = index;
        // The selection starts empty, with anchor and cursor equal. Dragging widens it, and
        // composer_mouse_up drops it if it is still empty.
        c->selecting = 1;
    } else if (!c->selecting) {
        // The anchor takes the old cursor, so this must come before the cursor moves to the hit.
        c->anchor = c->cursor;
        c->selecting = 1;
    }
    c->cursor = index;
    return index;
}

void composer_mouse_drag(composer *c, float x, float y) {
    if (!c || !c->selecting) return;
    c->cursor = composer_index_at(c, x, y);
}

void composer_mouse_up(composer *c) {
    if (!c) return;
    if (clamped_anchor(c) == c->cursor) drop_selection(c);
}

float composer_height(const composer *c, const ALLEGRO_FONT *font, float width, float min_h, float max_h) {
    if (!c || !font) return min_h;
    // Must use the same wrap width and height formula as composer_draw, or the space laid out for
    // the box would differ from the box drawn. If min_h exceeds max_h, max_h wins.
    int count = composer_wrap(font, c, c->len, width - 2 * COMPOSER_PAD, NULL, -1, NULL, NULL);
    float h = (float)count * line_height(font) + 2 * COMPOSER_PAD;
    return std::min(std::max(h, min_h), max_h);
}

namespace {

/* placeholder, or where it is wider than width its part before " (". */
void screen_placeholder(const ALLEGRO_FONT *font, const char *placeholder, float width, char *out, size_t size) {
    snprintf(out, size, "%s", placeholder);
    if ((float)q_gui_text_width(font, out) <= width) return;
    if (char *hint = strstr(out, " (")) *hint = 0;
}

}  // namespace

float composer_draw(composer *c, const ALLEGRO_FONT *font, float x, float y, float width, float min_h, float max_h,
                    double time, const char *placeholder) {
    if (!c) return 0;
    const float r = ui_radius();
    const float wrap = width - 2 * COMPOSER_PAD;
    const float lh = line_height(font);
    composer_line lines[COMPOSER_MAX_LINES];
    int cur_line = 0;
    float cur_x = 0;
    int count = composer_wrap(font, c, c->len, wrap, lines, c->cursor, &cur_line, &cur_x);
    float h = std::min(std::max((float)count * lh + 2 * COMPOSER_PAD, min_h), max_h);
    // Only whole rows count, but at least one, so the cursor's line has a place even in a very low
    // box.
    int visible = lh > 0 ? std::max(1, (int)((h - 2 * COMPOSER_PAD) / lh)) : 1;
    int first = 0;
    if (visible < count) first = std::min(count - visible, std::max(0, cur_line - visible + 1));

    al_draw_filled_rounded_rectangle(x, y, x + width, y + h, r, r, theme_al_color(theme_slot::input));
    if (c->focused)
        al_draw_rounded_rectangle(x, y, x + width, y + h, r, r, theme_al_color(theme_slot::input_border_focus), 2.0f);
    else
        al_draw_rounded_rectangle(x, y, x + width, y + h, r, r, theme_al_color(theme_slot::input_border), 1.0f);
    if (!font) return h;
    const float ox = x + COMPOSER_PAD, oy = y + COMPOSER_PAD;
    /* Its text stays in its box (the text probe of the tests checks). */
    const float box[4] = {x, y, width, h};
    q_gui_text_probe_within(box);
    // The destructor resets the probe at each of the returns below.
    struct end_within {
        ~end_within() { q_gui_text_probe_within(nullptr); }
    } end;
    if (c->len == 0 && !c->focused && placeholder) {
        /* Inside the box: without its hint in brackets where the whole does
         * not fit ("Message… (Enter se" ran past a narrow box), shortened
         * only when even that does not. */
        const theme_rgb m = theme_color(theme_slot::text_muted);
        char shown[DRAW_FIT_BUFFER];
        screen_placeholder(font, placeholder, wrap, shown, sizeof shown);
        draw_text_fit(font, ox, oy, wrap, m.r, m.g, m.b, shown);
        return h;
    }
    // Stored for the calls between frames: pointer hits and vertical moves work with the geometry
    // last drawn. The placeholder branch leaves it alone, as an empty text has only index 0 to
    // hit.
    c->origin_x = ox;
    c->origin_y = oy;
    c->wrap_width = wrap;
    c->font = font;
    c->first_line = first;

    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    // Intersects the box with the clipping already set, so a box partly scrolled out of its parent
    // does not draw outside it. The old rectangle is put back at the end.
    int left = std::max(cx, (int)floorf(x)), top = std::max(cy, (int)floorf(y));
    int right = std::min(cx + cw, (int)ceilf(x + width)), bottom = std::min(cy + ch, (int)ceilf(y + h));
    al_set_clipping_rectangle(left, top, std::max(0, right - left), std::max(0, bottom - top));

    int lo = 0, hi = 0;
    bool sel = selection_range(c, &lo, &hi);
    ALLEGRO_COLOR sel_col = theme_al_color(theme_slot::selection);
    ALLEGRO_COLOR text_col = theme_al_color(theme_slot::text);
    char run[COMPOSER_RUN_MAX + 1];
    const int last = std::min(count, first + visible);
    for (int i = first; sel && i < last; i++) {
        const composer_line &ln = lines[i];
        const float ly = oy + (float)(i - first) * lh;
        int a = std::max(lo, ln.start), b = std::min(hi, ln.end);
        // A selected newline has no width, so it gets a strip a third of a line high wide. With
        // all of "a\n\nb" selected, this is what makes the empty middle line show as selected.
        bool newline_selected = ln.end < c->len && c->text[ln.end] == '\n' && lo <= ln.end && hi > ln.end;
        if (a <= b && (a < b || newline_selected)) {
            float x0 = composer_text_width(font, c, ln.start, a);
            float x1 = composer_text_width(font, c, ln.start, b) + (newline_selected ? lh / 3 : 0);
            if (x1 > x0) al_draw_filled_rectangle(ox + x0, ly, ox + x1, ly + lh, sel_col);
        }
    }
    /* The lines' text goes out as one held batch, over the selection. */
    const bool held = al_is_bitmap_drawing_held();
    al_hold_bitmap_drawing(true);
    const emoji_atlas *atlas = c->emoji_atlas_slot ? *c->emoji_atlas_slot : nullptr;
    for (int i = first; i < last; i++) {
        const composer_line &ln = lines[i];
        const float ly = oy + (float)(i - first) * lh;
        /* Runs of text between the emoji, each emoji a square cell. */
        float lx = ox;
        int from = ln.start;
        auto flush = [&](int to) {
            if (to <= from) return;
            size_t n = q_utf8_cut(c->text + from, (size_t)(to - from), COMPOSER_RUN_MAX);
            memcpy(run, c->text + from, n);
            run[n] = 0;
            q_gui_draw_text(font, text_col, lx, ly, 0, run);
            lx += (float)q_gui_text_width(font, run);
        };
        // Without a pack this loop does not run, and the flush after it draws the line as one run.
        for (int p = ln.start; pack_of(c) && p < ln.end;) {
            const pack_entry *entry;
            const int n = unit_at(c, p, ln.end, &entry);
            if (entry) {
                flush(p);
                // Without an atlas the cell stays blank but keeps its width, so the caret and
                // pointer hits still match the text.
                if (atlas) emoji_draw_cell(atlas, entry, lx, ly, lh);
                lx += lh;
                from = p + n;
            }
            p += n;
        }
        flush(ln.end);
    }
    al_hold_bitmap_drawing(held);
    OPENSSL_cleanse(run, sizeof run);
    if (c->focused) caret_blink_note();
    // Time 3.2 gives floor(6.4) = 6, even, and the caret shows; 3.7 gives 7 and it is hidden. The
    // line test leaves out a caret outside the visible rows.
    if (c->focused && ((long long)floor(time * 2) % 2) == 0 && cur_line >= first && cur_line < first + visible) {
        float ly = oy + (float)(cur_line - first) * lh;
        al_draw_line(ox + cur_x, ly, ox + cur_x, ly + lh, theme_al_color(theme_slot::input_text), 1.0f);
    }
    al_set_clipping_rectangle(cx, cy, cw, ch);
    return h;
}

int composer_key(composer *c, int key_code, int code_point, unsigned modifiers) {
    if (!c) return COMPOSER_KEY_DONE;
    // The cut notice of a paste lasts until the next key; the paste key sets it again below.
    c->paste_cut = 0;
    const bool shift = modifiers & ALLEGRO_KEYMOD_SHIFT;
    if (modifiers & ALLEGRO_KEYMOD_CTRL) {
        switch (key_code) {
            case ALLEGRO_KEY_A:
                composer_select_all(c);
                return COMPOSER_KEY_DONE;
            case ALLEGRO_KEY_C:
            case ALLEGRO_KEY_X: {
                int lo = 0, hi = c->len;
                bool sel = selection_range(c, &lo, &hi);
                // With nothing selected the range is the whole text. If the clipboard refuses it,
                // the return comes before the cut, so the text is not lost.
                if (hi <= lo || !to_clipboard(c->text + lo, (size_t)(hi - lo))) return COMPOSER_KEY_DONE;
                if (key_code == ALLEGRO_KEY_X) {
                    if (sel)
                        composer_delete_selection(c);
                    else
                        composer_clear(c);
                }
                return COMPOSER_KEY_DONE;
            }
            case ALLEGRO_KEY_V:
                composer_paste(c);
                return COMPOSER_KEY_DONE;
            default:
                break;
        }
    }
    const bool ctrl = modifiers & ALLEGRO_KEYMOD_CTRL;
    switch (key_code) {
        case ALLEGRO_KEY_BACKSPACE:
            if (ctrl)
                composer_delete_word(c, 0);
            else
                composer_backspace(c);
            break;
        case ALLEGRO_KEY_DELETE:
            if (ctrl)
                composer_delete_word(c, 1);
            else
                composer_delete(c);
            break;
        case ALLEGRO_KEY_ENTER:
        case ALLEGRO_KEY_PAD_ENTER:
            // Sending is left to the caller: the text stays in the composer, and only the return
            // value tells that it should go out.
            if (!shift) return COMPOSER_KEY_SEND;
            composer_insert(c, '\n');
            break;
        case ALLEGRO_KEY_HOME:
            composer_move(c, COMPOSER_START, shift);
            break;
        case ALLEGRO_KEY_END:
            composer_move(c, COMPOSER_END, shift);
            break;
        case ALLEGRO_KEY_LEFT:
            composer_move(c, ctrl ? COMPOSER_WORD_LEFT : COMPOSER_LEFT, shift);
            break;
        case ALLEGRO_KEY_RIGHT:
            composer_move(c, ctrl ? COMPOSER_WORD_RIGHT : COMPOSER_RIGHT, shift);
            break;
        case ALLEGRO_KEY_UP:
            composer_move(c, COMPOSER_UP, shift);
            break;
        case ALLEGRO_KEY_DOWN:
            composer_move(c, COMPOSER_DOWN, shift);
            break;
        default:
            // Keys without a printable character carry a code of 31 or less; the test also keeps
            // negative values from becoming huge after the cast.
            if (code_point > 31) composer_insert(c, (uint32_t)code_point);
            break;
    }
    return COMPOSER_KEY_DONE;
}
