/* The application's own one-line text field.
 *
 * A text_line holds at most 255 bytes of UTF-8 with a byte cursor, a focus
 * flag set by its owner and a mask flag for passwords. It carries the texts
 * that forms hand around (sign-in values, names, codes) and, drawn by the
 * application itself, serves as a live editor for the screens that route
 * key presses to it. The owner embeds the record by value; there is nothing
 * to free, but a line that held a password is cleared (text_line_clear
 * wipes the buffer) before its owner goes away.
 *
 * Invariants kept by every function: len < 256, buf[len] is NUL, the text is
 * valid UTF-8 without code points below 32 or 127, and the cursor stands at
 * the start of a character. Nothing fails visibly: refused characters,
 * over-long texts and invalid bytes are dropped. User-interface thread only;
 * every function accepts a NULL line and then does nothing (or returns the
 * neutral value stated). */
#pragma once

#include "keyboard_focus.h"

#include <allegro5/allegro_font.h>
#include <stddef.h>
#include <stdint.h>

/* Bytes of the buffer, and the most bytes of text it holds. */
#define TEXT_LINE_SIZE 256
#define TEXT_LINE_MAX (TEXT_LINE_SIZE - 1)
/* Room text_line_display needs: 256 bullets of 3 bytes and the NUL. */
#define TEXT_LINE_DISPLAY_SIZE 769
/* The bullet shown for each character of a masked line (U+2022). */
#define TEXT_LINE_BULLET "\xE2\x80\xA2"
/* The most clipboard bytes clip_read takes. */
#define CLIP_READ_MAX 4095
/* Insets of the drawn field, in pixels. */
#define TEXT_LINE_PAD_X 10.0f
#define TEXT_LINE_CARET_INSET 8.0f

/* Results of text_line_insert. */
enum {
    TEXT_LINE_OK = 0,
    TEXT_LINE_REFUSED = -1, /* control character, no code point, or no room */
};

typedef struct text_line {
    char buf[TEXT_LINE_SIZE];
    int32_t len;
    int32_t cursor;
    int32_t focused;
    /* What the keyboard's focus was when the screen last bound it
     * (ui_focus_bind); the line itself never reads it. */
    ui_focus_seen focus_seen;
    int32_t masked;
    int32_t selected;  /* Ctrl+A selected the whole text: the next edit replaces it */
    int32_t paste_cut; /* the last paste did not fit whole; the next key clears it */
    /* With paste_cut: the bytes that paste kept, and the clipboard's. */
    uint32_t paste_kept, paste_total;
} text_line;

/* Clears the whole record (the buffer wiped) and sets masked. */
void text_line_init(text_line *line, int masked);
/* Empties the text and wipes the buffer; focus and mask stay. */
void text_line_clear(text_line *line);
/* The text: the buffer itself, valid while the record lives; "" for NULL. */
const char *text_line_str(const text_line *line);
/* Replaces the text with text (NULL: empty), cursor at the end. Bytes are
 * decoded one by one: control characters, stray or invalid bytes and code
 * points that are no character are skipped; a character that does not fit
 * is refused, so a long text is cut at the last character that fits. */
void text_line_set(text_line *line, const char *text);
/* Inserts the code point at the cursor and moves the cursor after it.
 * TEXT_LINE_REFUSED (nothing changes) for a code point below 32, 127, a
 * surrogate or above U+10FFFF, when the line would reach 256 bytes, or for
 * a NULL line. */
int text_line_insert(text_line *line, uint32_t code_point);
/* Deletes the whole character before the cursor; nothing at position 0. */
void text_line_backspace(text_line *line);
/* Move the cursor by one whole character; nothing at the start / end. */
void text_line_left(text_line *line);
void text_line_right(text_line *line);
/* Cursor to 0 / to len. */
void text_line_home(text_line *line);
void text_line_end(text_line *line);
/* The text as shown, into out (at least TEXT_LINE_DISPLAY_SIZE bytes):
 * unmasked, its first byte_count bytes (clamped to 0..len); masked, one
 * bullet for each character that begins among them. Returns the bytes
 * written before the NUL; 0 (out emptied when not NULL) for a NULL line. */
size_t text_line_display(const text_line *line, int byte_count, char *out);
/* One key press for the focused line, as Allegro's key-character event
 * gives it (key code, code point, modifier bits): Ctrl+V pastes, Ctrl+C
 * copies the whole text to the clipboard, Ctrl+X copies it and empties the
 * line once the clipboard took it, Ctrl+A selects the whole text (typing,
 * a paste, Backspace or Delete then replace it; a move drops it at that
 * end); Backspace, Delete, Home, End, Left and Right edit, with Ctrl the
 * arrows, Backspace and Delete go by word (q_utf8_word_left/right; over
 * the whole text in a masked line, whose spaces stay unknown); any other
 * key inserts its code point when it is 32 or more. A masked line never
 * gives its text to the clipboard: Ctrl+C and Ctrl+X do nothing there. */
void text_line_key(text_line *line, int key_code, int code_point, unsigned modifiers);
/* Inserts the clipboard's text at the cursor: line breaks and other code
 * points below 32 dropped, the walk ending at the first invalid sequence,
 * what does not fit refused character by character (paste_cut then set,
 * and the drawn field says so). An empty clipboard pastes nothing. May
 * wait for the clipboard's owner (up to 0.5 s). */
void text_line_paste(text_line *line);
/* The note a field (or the composer) shows after a paste was cut: what it
 * kept of what was pasted, "Pasted 4,096 of 51,200 bytes: the rest did not
 * fit." (numbers grouped by thousands), into out (size bytes, always
 * terminated when size > 0). */
#define TEXT_LINE_CUT_NOTE_SIZE 96
void text_paste_note(uint32_t kept, uint32_t total, char *out, size_t size);
/* Deletes from the cursor to the word edge before it (forward: after it)
 * as text_line_key's Ctrl+Backspace (Ctrl+Delete) does. */
void text_line_delete_word(text_line *line, int forward);
/* Copies at most CLIP_READ_MAX bytes of the clipboard's text into out
 * (size bytes), cut on a character boundary and NUL-terminated (empty when
 * the clipboard has no text); returns the bytes copied. The clipboard's own
 * copy is wiped and freed. 0 for a NULL out or size 0. May wait for the
 * clipboard's owner (up to 0.5 s). */
size_t clip_read(char *out, size_t size);
/* As clip_read, and *cut (NULL accepted) is set to 1 when the clipboard
 * held more text than was copied, else 0; *total (NULL accepted) to the
 * bytes of text the clipboard held. */
size_t clip_read_cut(char *out, size_t size, int *cut, size_t *total = nullptr);
/* Draws the field box (x, y, w, h) in the current theme: its text (bullets
 * when masked) or, empty and unfocused, the placeholder (NULL: none), a
 * selection behind the text, and when focused a caret that shows in the
 * first half of every second of time (seconds) and, after a cut paste,
 * TEXT_LINE_CUT_NOTE in a box just under the field. The text is not
 * clipped to the box. A NULL font draws the box only. */
void text_line_draw(const text_line *line, const ALLEGRO_FONT *font, float x, float y, float w, float h, double time,
                    const char *placeholder);
