/* The message composer: the multi-line editor in which a chat message is
 * written.
 *
 * A composer holds at most 4,096 bytes of UTF-8 with a byte cursor and a
 * selection between an anchor and the cursor. It wraps at spaces (a word
 * longer than the line breaks inside it) into at most 512 lines, draws itself as a themed
 * box that grows with its text between a minimum and a maximum height and
 * keeps the cursor line in view, and answers pointer hits and vertical
 * moves from the geometry of its last draw. The owner embeds the record by
 * value; there is nothing to free. A draft is message text: the bytes that
 * composer_clear and composer_set_text drop are wiped.
 *
 * Given its owner's emoji pack and atlas (composer_set_emoji), an emoji the
 * pack knows, a short code (":grin:", as the picker puts it in) or an emoji
 * typed or pasted as text, is drawn as its picture, one line high, and the
 * caret, Backspace, Delete and pointer hits treat it as one character.
 *
 * Nothing fails visibly: refused characters, completions that would not fit
 * and selections too long for the caller's buffer are ignored. Every
 * function accepts a NULL composer and then does nothing (or returns the
 * neutral value stated). User-interface thread only. */
#pragma once

#include <allegro5/allegro_font.h>
#include <stddef.h>
#include <stdint.h>

#include "emoji_atlas.h"
#include "pack_store.h"

/* The most bytes of text, and the buffer with its NUL. */
#define COMPOSER_MAX 4096
#define COMPOSER_SIZE (COMPOSER_MAX + 1)
/* The most wrapped lines; the last one takes whatever remains. */
#define COMPOSER_MAX_LINES 512
/* The text's inset inside the drawn box, on every side (pixels). */
#define COMPOSER_PAD 8.0f
/* The most bytes measured or drawn as one piece. */
#define COMPOSER_RUN_MAX 1023

/* Moves of composer_move. */
enum {
    COMPOSER_LEFT = 0,
    COMPOSER_RIGHT = 1,
    COMPOSER_UP = 2,
    COMPOSER_DOWN = 3,
    COMPOSER_START = 4,
    COMPOSER_END = 5,
    COMPOSER_WORD_LEFT = 6,  /* to the start of the word at or before the cursor */
    COMPOSER_WORD_RIGHT = 7, /* to the end of the word at or after the cursor */
};

/* Results of composer_key. */
enum {
    COMPOSER_KEY_DONE = 0, /* handled (or ignored) */
    COMPOSER_KEY_SEND = 1, /* Enter without Shift: the caller sends the message */
};

typedef struct composer {
    char text[COMPOSER_SIZE]; /* NUL-terminated; bytes past len are zero */
    int32_t len;
    int32_t cursor;
    int32_t focused;
    int32_t selecting; /* a selection exists, or a mouse press may start one */
    int32_t anchor;    /* the selection's fixed end; negative counts as 0 */
    /* Geometry of the last composer_draw; read by pointer hits and Up/Down. */
    const ALLEGRO_FONT *font;
    float origin_x, origin_y;
    float wrap_width;
    int32_t first_line;
    int32_t paste_cut;                /* the last paste did not fit whole; the next key or a new text clears it */
    uint32_t paste_kept, paste_total; /* with paste_cut: the bytes that paste kept, and the clipboard's */
    /* Where the owner keeps its emoji pack and atlas, read at every use (the
     * owner replaces them at a sign-in or a pack update); NULL: no emoji. */
    const emoji_pack *const *emoji_pack_slot;
    const emoji_atlas *const *emoji_atlas_slot;
} composer;

/* One wrapped line: bytes [start, end). */
typedef struct composer_line {
    int32_t start;
    int32_t end;
} composer_line;

/* ---- buffer ---- */

/* Clears the whole record. */
void composer_init(composer *c);
/* Draws emoji from the pack and atlas the two slots hold at the time of
 * each call (either slot, or what it holds, may be NULL: emoji stay text
 * without a pack, and take their room undrawn without an atlas). The slots
 * must outlive the composer's use. Nothing for a NULL composer. */
void composer_set_emoji(composer *c, const emoji_pack *const *pack_slot, const emoji_atlas *const *atlas_slot);
/* Empties the text (its bytes wiped); cursor 0, selection dropped. Focus
 * and geometry stay. */
void composer_clear(composer *c);
/* Replaces the text with at most COMPOSER_MAX bytes of text, cut on a
 * character boundary; cursor at the end, selection dropped. The old text is
 * wiped first. NULL or "" clears. */
void composer_set_text(composer *c, const char *text);
/* The text; "" for NULL. Valid while the record lives and is not edited. */
const char *composer_str(const composer *c);
/* 1 when the text is empty (and for NULL), else 0. */
int composer_is_empty(const composer *c);
/* 1 when the text holds nothing but spaces, tabs and line breaks (also when
 * it is empty, and for NULL), else 0. */
int composer_is_blank(const composer *c);
/* Inserts one character at the cursor, replacing the selection. A newline
 * is accepted; another code point below 32, 127, a surrogate or one above
 * U+10FFFF is refused before anything changes. A character that does not
 * fit is refused after the selection was deleted. */
void composer_insert(composer *c, uint32_t code_point);
/* 1 when a non-empty selection was deleted (cursor at its start), else 0;
 * the selection is dropped either way. */
int composer_delete_selection(composer *c);
/* Deletes the selection, else the whole character before the cursor. */
void composer_backspace(composer *c);
/* Deletes the selection, else the whole character after the cursor. */
void composer_delete(composer *c);
/* Deletes the selection, else back to the start of the word before the
 * cursor (forward: on to the end of the word after it), as
 * q_utf8_word_left / q_utf8_word_right find them: the spaces between the
 * cursor and the word go with it. */
void composer_delete_word(composer *c, int forward);
/* Copies the selected bytes and a NUL into out; returns the bytes copied.
 * 0 with out emptied (when it can be) for a NULL out or size 0, no
 * non-empty selection, or a selection longer than size - 1. */
size_t composer_copy_selection(const composer *c, char *out, size_t out_size);
/* Anchor 0, cursor at the end; a selection when the text is not empty. */
void composer_select_all(composer *c);
/* Replaces the prefix_len bytes after the '@' at at_index (as
 * composer_find_mention finds them) with name and a space; cursor after
 * the space, selection dropped. Nothing for a NULL or
 * empty name, a negative index or length, a prefix past the end, or a
 * result over COMPOSER_MAX bytes. */
void composer_complete_mention(composer *c, int at_index, int prefix_len, const char *name);
/* The same after the ':' at colon_index, writing name and a closing ':'. */
void composer_complete_emoji(composer *c, int colon_index, int prefix_len, const char *name);
/* Width of bytes [start, end) in font (at most COMPOSER_RUN_MAX of them,
 * cut on a character boundary), an emoji one line height wide (one that
 * ends past end does not count); 0 for an empty or invalid range or a NULL
 * font or composer. start must be where a character or an emoji starts. */
float composer_text_width(const ALLEGRO_FONT *font, const composer *c, int start, int end);

/* ---- view ---- */

/* Wraps the first end bytes at width into lines: a line ends after the
 * last space that fits (spaces may hang past width), or, holding no space,
 * before the first character that does not fit (at least one a line) or at
 * a newline. Fills lines
 * (room for COMPOSER_MAX_LINES; NULL: count only) and returns the line
 * count (1 to COMPOSER_MAX_LINES). The line and x of byte index cursor go
 * to the two outputs (each may be NULL). A NULL font measures every
 * character as 0 wide. 0 for a NULL composer. */
int composer_wrap(const ALLEGRO_FONT *font, const composer *c, int end, float width, composer_line *lines, int cursor,
                  int *cursor_line, float *cursor_x);
/* Moves the cursor (COMPOSER_LEFT ...); extend (Shift held) grows the
 * selection. Up and Down use the last draw's geometry: without it they go
 * to the start and the end. Any other move only drops a selection. */
void composer_move(composer *c, int move, int extend);
/* The cursor one whole character left / right, without selection handling;
 * the new cursor (0 for NULL). */
int composer_left(composer *c);
int composer_right(composer *c);
/* The byte index in line whose character boundary lies nearest to x (from
 * the line's start), measured with the last draw's font; the line's end
 * past its last character. */
int composer_column_at(const composer *c, composer_line line, float x);
/* Forgets the last draw's font (the fonts were loaded again at another
 * size and the old ones are going): pointer hits and Up/Down measure
 * nothing until the next composer_draw. NULL: nothing. */
void composer_forget_font(composer *c);
/* The byte index under (x, y) from the last draw's geometry; len without a
 * font or with a wrap width of 0 or less, or below the last line. */
int composer_index_at(const composer *c, float x, float y);
/* A press: without extend, a selection anchored at the pressed index
 * starts; with extend, an existing anchor stays (else the old cursor
 * becomes it). The cursor goes to the pressed index, which is returned. */
int composer_mouse_down(composer *c, float x, float y, int extend);
/* While selecting, the cursor follows the pointer. */
void composer_mouse_drag(composer *c, float x, float y);
/* Drops an empty selection (a plain click). */
void composer_mouse_up(composer *c);
/* The box height for width: line count x line height + 16, kept between
 * min_h and max_h (max_h wins). min_h for a NULL composer or font. */
float composer_height(const composer *c, const ALLEGRO_FONT *font, float width, float min_h, float max_h);
/* Draws the box at (x, y), width wide, with its text, selection and (when
 * focused, in the first half of every second of time) caret, and records
 * the geometry; returns its height. Empty, unfocused and with a
 * placeholder, it draws the placeholder and keeps the old geometry. A NULL
 * font draws the box only. The clipping rectangle is restored. */
float composer_draw(composer *c, const ALLEGRO_FONT *font, float x, float y, float width, float min_h, float max_h,
                    double time, const char *placeholder);

/* One key press for the focused composer, as Allegro's key-character event
 * gives it. Ctrl+A selects all; Ctrl+C copies the selection (or the whole
 * text); Ctrl+X copies and deletes it (or the whole text) once the
 * clipboard took it; Ctrl+V pastes (composer_paste); Home, End
 * (with or without Ctrl), the arrows (Shift extends; Ctrl+Left and
 * Ctrl+Right go by word), Backspace and Delete (with Ctrl: a word) edit; Enter and keypad Enter insert a newline with
 * Shift and otherwise return COMPOSER_KEY_SEND with the text untouched; any other code point of 32 or more is inserted.
 * The chat view decides beforehand whether a message selection takes Ctrl+C. Clipboard keys may wait for the
 * clipboard's owner (up to 0.5 s). */
int composer_key(composer *c, int key_code, int code_point, unsigned modifiers);
/* Inserts the clipboard's text at the cursor, replacing the selection (as
 * Ctrl+V does): line feeds and code points of 32 or more, the walk ending
 * at the first invalid sequence. When the clipboard held more than
 * CLIP_READ_MAX bytes or a character did not fit, paste_cut is set with
 * the bytes kept and the clipboard's (the drawing screen says so with
 * text_paste_note). An empty clipboard pastes
 * nothing. NULL c: nothing. May wait for the clipboard's owner (up to
 * 0.5 s). */
void composer_paste(composer *c);
