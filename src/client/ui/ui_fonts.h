/* The UI scale and the fonts loaded at it.
 *
 * Every interface size is a constant times the UI scale, max(0.85, display
 * height / 720), but no more than display width / 400: a narrow, tall
 * window keeps text and buttons that fit across it. The regular font ("DejaVuSans.ttf") is loaded at
 * max(12, trunc(16 x scale)) pixels, the bold, italic, bold-italic and
 * monospace faces at the same size, and three bold headings at 1.3, 1.2 and
 * 1.1 times it. A font file is looked for in "fonts/" of the program's
 * data folder (shipped_data.h), then in the system's font directories; without a regular
 * font the program draws with Allegro's built-in font, and a missing style
 * stays NULL for its users to handle. Each of these fonts has the fallback
 * fonts chained behind it at its own size, so that a character DejaVu lacks
 * (an emoji, a flag's letters, Japanese) is drawn and measured from the
 * first fallback that has it instead of as an empty box. The record is owned by the shell and
 * released with ui_fonts_free. User-interface thread only; Allegro's font
 * and TTF add-ons must be initialised. */
#pragma once

#include <allegro5/allegro_font.h>

#include "q_gui.h"

#define UI_SCALE_MIN 0.85f
/* The display height at which the scale is 1. */
#define UI_SCALE_REFERENCE_HEIGHT 720.0f
/* The display width below which the scale stays under the height's: each
 * width pixel past 0.85 x this carries 1/this of scale. */
#define UI_SCALE_REFERENCE_WIDTH 400.0f
/* A new scale closer than this to the old one reloads nothing. */
#define UI_SCALE_EPSILON 0.01f
#define UI_FONT_SIZE_AT_SCALE_1 16
#define UI_FONT_MIN_SIZE 12
/* Room for a font path: directory and file name. */
#define FONT_PATH_SIZE 1280
/* The most directories font_load looks in. */
#define FONT_SEARCH_DIRS_MAX 8

#define UI_FONT_REGULAR "DejaVuSans.ttf"
#define UI_FONT_BOLD "DejaVuSans-Bold.ttf"
#define UI_FONT_ITALIC "DejaVuSans-Oblique.ttf"
#define UI_FONT_BOLD_ITALIC "DejaVuSans-BoldOblique.ttf"
#define UI_FONT_MONO "DejaVuSansMono.ttf"
/* The fallback fonts, in the order they are tried: symbols and emoji
 * outlines up to Unicode 9 (Debian: fonts-symbola), Chinese, Japanese and
 * Korean (fonts-droid-fallback), then the newer emoji and the rest of the
 * planes above the first (fonts-unifont). */
#define UI_FONT_FALLBACK_SYMBOLS "Symbola_hint.ttf"
#define UI_FONT_FALLBACK_CJK "DroidSansFallbackFull.ttf"
#define UI_FONT_FALLBACK_UPPER "unifont_upper.otf"

/* Results of ui_fonts_load and ui_fonts_rescale. */
enum {
    UI_FONTS_UNCHANGED = 0,     /* rescale: the scale moved by less than UI_SCALE_EPSILON */
    UI_FONTS_LOADED = 1,        /* a new regular font is in place (and the styles reloaded) */
    UI_FONTS_REGULAR_KEPT = 2,  /* rescale: no regular font could be had; the old one stays */
    UI_FONTS_NO_FONT = -1,      /* load: neither the regular nor the built-in font */
    UI_FONTS_BAD_ARGUMENT = -2, /* NULL record */
};

typedef struct ui_fonts {
    float ui_scale;
    ALLEGRO_FONT *font; /* regular, or the built-in font */
    ALLEGRO_FONT *font_bold;
    ALLEGRO_FONT *font_italic;
    ALLEGRO_FONT *font_bold_italic;
    ALLEGRO_FONT *font_h1; /* bold, 1.3 x base */
    ALLEGRO_FONT *font_h2; /* bold, 1.2 x base */
    ALLEGRO_FONT *font_h3; /* bold, 1.1 x base */
    ALLEGRO_FONT *font_mono;
} ui_fonts;

/* max(0.85, min(display_h / 720, display_w / 400)); a side of 0 or less
 * gives 0.85. */
float ui_scale_for_display(int display_w, int display_h);
/* max(12, trunc(16 x scale)). */
int ui_font_base_size(float scale);
/* Heading level 1, 2 or 3 for a base size: trunc(1.3, 1.2 or 1.1 x base)
 * in single precision (base 16: 20, 19, 17); any other level gives base. */
int ui_font_heading_size(int base, int level);

/* Opens the TrueType font name at size pixels from the first search
 * directory that has it: "fonts/" of the program's data folder (none when
 * it has no data folder), "/usr/share/fonts/truetype/dejavu/",
 * "/usr/share/fonts/TTF/", "/usr/share/fonts/dejavu/",
 * "/usr/share/fonts/truetype/ancient-scripts/" (Symbola),
 * "/usr/share/fonts/truetype/droid/", "/usr/share/fonts/opentype/unifont/".
 * NULL for a NULL name, a size of 0 or
 * less, a path longer than FONT_PATH_SIZE - 1, or when no directory has it.
 * The caller destroys the font. */
[[nodiscard]] ALLEGRO_FONT *font_load(const char *name, int size);
/* font_load with UI_FONT_FALLBACK_SYMBOLS, UI_FONT_FALLBACK_CJK and
 * UI_FONT_FALLBACK_UPPER chained behind it, in this order, at the same size (al_set_fallback_font): drawing and
 * measuring through the returned font, Allegro's and the toolkit's alike,
 * take each character from the first font of the chain that has it. A
 * fallback that is not found is left out of the chain. NULL as font_load.
 * Destroy the font with font_destroy_chained. */
[[nodiscard]] ALLEGRO_FONT *font_load_chained(const char *name, int size);
/* Destroys font and every fallback font chained behind it. NULL does
 * nothing. */
void font_destroy_chained(ALLEGRO_FONT *font);
/* Replaces the search directories (each ending in '/', at most
 * FONT_SEARCH_DIRS_MAX, copied); NULL or count 0 with NULL restores the
 * default list, a non-NULL dirs with count 0 leaves none. Tests use it. */
void font_set_search_dirs(const char *const *dirs, int count);

/* Loads the bold, italic, bold-italic, monospace and heading fonts at the
 * base size of fonts->ui_scale (font_load_chained), destroying those
 * already held. A style that cannot be loaded stays NULL. A NULL record
 * does nothing. */
void fonts_load_styles(ui_fonts *fonts);

/* Start-up: the scale for the display's size (handed to the kit, ui_set_scale), the
 * regular font with its fallbacks (the built-in one, without fallbacks,
 * when no file opens) and the styles. The
 * record is zero-filled or holds fonts loaded here, which are freed first.
 * UI_FONTS_LOADED, or UI_FONTS_NO_FONT when not even the built-in font can
 * be had (fonts->font stays NULL), or UI_FONTS_BAD_ARGUMENT. */
[[nodiscard]] int ui_fonts_load(ui_fonts *fonts, int display_w, int display_h);

/* After a resize: when a regular font exists and the scale for the
 * display's new size differs from fonts->ui_scale by less than UI_SCALE_EPSILON, nothing
 * happens (UI_FONTS_UNCHANGED). Otherwise every font is loaded at the new
 * scale first; gui (may be NULL) then has each old font replaced by its
 * new one in its windows and widgets (q_gui_replace_font), gets the new
 * regular font as its default and its check-box metrics for the scale;
 * only then are the old fonts destroyed, and the new scale is stored and
 * handed to the kit. UI_FONTS_LOADED (callers drop whatever they cached of
 * the old fonts), UI_FONTS_REGULAR_KEPT when no regular font could be had
 * (the styles are new, the old regular font stays), or
 * UI_FONTS_BAD_ARGUMENT. */
int ui_fonts_rescale(ui_fonts *fonts, Q_GUI_CTX *gui, int display_w, int display_h);

/* Sets the toolkit's check-box metrics for scale s (1 when s is not
 * positive): largest box 20 s, mark margin 4 s, mark thickness 2 s, gap to
 * the label 10 s, label offset 6 s. A NULL context does nothing. */
void ui_gui_apply_scale(Q_GUI_CTX *gui, float scale);

/* Destroys every font of the record and clears it (the scale stays).
 * NULL does nothing. */
void ui_fonts_free(ui_fonts *fonts);
