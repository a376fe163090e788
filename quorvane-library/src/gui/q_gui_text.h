/* Text through Allegro for any bytes, and the toolkit's clock.
 *
 * Allegro's own text calls (al_get_text_width, al_draw_text and the rest)
 * can loop for ever on invalid UTF-8, a lead byte past U+10FFFF for one, and
 * texts reach a program from files, peers and the clipboard. These pass a
 * valid text to Allegro as it is and otherwise a copy with U+FFFD for each
 * invalid sequence (on the stack when short, else on Allegro's heap). Every
 * text the toolkit and the programs on it draw or measure goes through them.
 * Drawing calls draw on Allegro's current target; use them from the thread
 * that owns the display. */
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <stddef.h>

/* Pictures in text: a program that shows some sequences of characters as
 * pictures (emoji in their colours rather than a font's outlines) hands
 * the toolkit how to find and draw them. Every text measured or drawn
 * through the calls below (every widget's, and the program's own) then
 * shows each such sequence as a square picture as wide as the font's line
 * is high, the text around it drawn by the font. match gets the text from
 * a character on (length bytes, valid UTF-8) and returns the bytes of the
 * picture that starts there, or 0; draw draws the picture of those bytes
 * into the square (x, y, side). Both are called on the drawing thread
 * only, with user. */
typedef struct Q_GUI_TEXT_PICTURES {
    size_t (*match)(void *user, const char *text, size_t length);
    void (*draw)(void *user, const char *text, size_t length, float x, float y, float side);
    void *user;
} Q_GUI_TEXT_PICTURES;

/* Sets the pictures (copied; NULL, or a NULL match or draw, for none) for
 * the whole process, and forgets every width measured before: call it
 * again whenever what match finds changes. Drawing thread only. */
void q_gui_set_text_pictures(const Q_GUI_TEXT_PICTURES *pictures);

/* A record of where texts were drawn, for tests that look for texts drawn
 * over each other: while it is on, every q_gui_draw_text keeps its line's
 * box (the text's width by the font's line height, cut to the clipping
 * rectangle in force; a text clipped away entirely is not kept), the start
 * of its text, and the layer it was drawn in. A program draws what lies
 * over its screen on purpose (a dialog, a menu, a toast) in a layer of its
 * own by calling q_gui_text_probe_layer first; texts of one layer are not
 * meant to meet. Process-wide, drawing thread only; off and empty at
 * start. */
typedef struct Q_GUI_TEXT_DRAWN {
    float x, y, w, h;
    int layer;
    int outside;   /* the whole line did not lie in the box it was to stay in */
    char text[40]; /* the text's start, cut on a character */
} Q_GUI_TEXT_DRAWN;
#define Q_GUI_TEXT_PROBE_MAX 4096
/* Starts (on non-zero: the record emptied, layer 0) or stops recording. */
void q_gui_text_probe(int on);
/* What follows lies over what was drawn before: the next layer. Nothing
 * while the record is off. */
void q_gui_text_probe_layer(void);
/* The box the texts drawn next are to stay in (a field's, a panel's),
 * checked on their whole line before any clipping: x, y, w, h; NULL ends
 * it. Nothing while the record is off. */
void q_gui_text_probe_within(const float *box);
/* The boxes kept since the record started (at most Q_GUI_TEXT_PROBE_MAX;
 * later ones are dropped): their number, and the array in *out (valid
 * until the record starts again). */
size_t q_gui_text_probe_drawn(const Q_GUI_TEXT_DRAWN **out);

/* Width in pixels of text in font. 0 for a NULL font or text, and for an
 * invalid text too long for the stack when no memory is left for its copy. */
int q_gui_text_width(const ALLEGRO_FONT *font, const char *text);

/* Draws text at (x, y) with Allegro's alignment flags. A NULL font or text,
 * or no memory for the copy of a long invalid text, draws nothing. */
void q_gui_draw_text(const ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, int flags, const char *text);

/* Bounding box of text in font. Every output is 0 for a NULL font or text
 * (or no memory for the copy); each output pointer may be NULL. */
void q_gui_text_dimensions(const ALLEGRO_FONT *font, const char *text, int *bbx, int *bby, int *bbw, int *bbh);

/* The y at which to draw one line of font so that it stands centred in a
 * rectangle from y to y + h: centred by the font's line (ascent and
 * descent), not by the ink of one text, so every text of a font in
 * rectangles of one height shares a baseline whatever its glyphs ("ace",
 * "Ågy"). A NULL font gives y + h / 2. */
float q_gui_text_line_top(const ALLEGRO_FONT *font, float y, float h);

/* Splits text into lines of at most max_width pixels as
 * al_do_multiline_text does and calls cb for each line (size bytes at line,
 * not terminated) until it returns false. Nothing happens for a NULL font,
 * text or callback. */
void q_gui_do_multiline_text(const ALLEGRO_FONT *font, float max_width, const char *text,
                             bool (*cb)(int line_num, const char *line, int size, void *extra), void *extra);

/* Draws text broken into lines of at most max_width pixels, line_height
 * apart (0: the font's line height). Nothing for a NULL font or text. */
void q_gui_draw_multiline_text(const ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, float max_width,
                               float line_height, int flags, const char *text);

/* Overwrites the process-wide measurement cache of short texts, which keeps
 * a copy of every short text it measured (a label's line among them): call
 * it when a secret leaves the screen. Later measurements fill it again. */
void q_gui_text_cache_wipe(void);

/* The toolkit's clock in seconds: Allegro's clock, or the pinned time. The
 * caret blink, double clicks, tooltips and button flashes read it. */
double q_gui_clock(void);

/* Pins the clock at t seconds (tests and screenshots); a negative t returns
 * to Allegro's clock. Process-wide. */
void q_gui_clock_pin(double t);
