/* Every colour the application draws, and the UI kit's copy of the UI scale.
 *
 * One constant table holds seven themes of 28 colour slots; screens and the
 * drawing kit never keep colours of their own, they ask for a slot of the
 * current theme. The same slots fill the toolkit's widget themes
 * (ui_widget_style), so widgets and the application's own drawing agree.
 * Also here: four small helpers that place and scroll the form screens'
 * toolkit windows. Nothing here fails: out-of-range themes and slots fall
 * back, NULL records and missing windows make a call do nothing. User-
 * interface thread only. */
#pragma once

#include <stdint.h>

#include "q_gui.h"

/* Themes, by index. */
enum {
    THEME_DARK = 0,
    THEME_LIGHT = 1,
    THEME_OLED_BLACK = 2,
    THEME_HIGH_CONTRAST = 3,
    THEME_LIGHTROOM = 4,
    THEME_NORD = 5,
    THEME_SEPIA = 6,
};
#define THEME_COUNT 7
/* The theme at start, and the one an unknown index reads. */
#define THEME_DEFAULT ((unsigned)THEME_LIGHTROOM)

/* Colour slots, by the names every screen uses: theme_color(theme_slot::accent). */
namespace theme_slot {
enum : unsigned {
    window = 0,              /* window background */
    panel = 1,               /* panel and card surface */
    rule = 2,                /* borders and rules */
    text = 3,                /* primary text; what an unknown slot reads */
    text_muted = 4,          /* secondary text */
    accent = 5,              /* accent */
    accent_hover = 6,        /* accent, hovered */
    accent_pressed = 7,      /* accent, pressed */
    input = 8,               /* input field background */
    input_border = 9,        /* input field border */
    input_border_focus = 10, /* input field border, focused */
    button = 11,             /* secondary button and tile background */
    hover = 12,              /* hover background of buttons, rows, tiles */
    error = 13,              /* error text; danger button */
    error_hover = 14,        /* danger button, hovered */
    error_pressed = 15,      /* danger button, pressed */
    success = 16,            /* success */
    warning = 17,            /* warning */
    mention_bg = 18,         /* a message that mentions the user */
    badge = 19,              /* count and unread badges */
    input_text = 20,         /* text inside input fields */
    selection = 21,          /* selection highlight */
    selection_own = 22,      /* selection inside an own-message bubble */
    selection_outline = 23,  /* selection outline and handles */
    handle_shadow = 24,      /* shadow ring under selection handles */
    on_accent = 25,          /* text on the accent colour */
    on_own_bubble = 26,      /* text inside an own-message bubble */
    link = 27,               /* links */
};
}  // namespace theme_slot
#define THEME_SLOT_COUNT 28

/* One slot's colour: red, green, blue; always opaque. */
typedef struct theme_rgb {
    uint8_t r, g, b;
} theme_rgb;

/* The table: theme after theme, slot after slot, three bytes each. */
extern const uint8_t theme_palette[THEME_COUNT][THEME_SLOT_COUNT][3];

/* The slot's colour in the current theme; a slot of 28 or more reads slot 3. */
theme_rgb theme_color(unsigned slot);
/* The slot's colour in the given theme; a theme of 7 or more reads theme 4,
 * a slot of 28 or more slot 3. */
theme_rgb theme_color_of(unsigned theme, unsigned slot);
/* The current theme's slot as an opaque Allegro colour (al_map_rgb). */
ALLEGRO_COLOR theme_al_color(unsigned slot);

/* Makes theme current; 7 or more makes THEME_DEFAULT current. */
void theme_set(unsigned theme);
/* The current theme's index (THEME_DEFAULT at start). */
unsigned theme_get(void);
/* The theme's name ("Dark", ...); any index above 6 gives "Lightroom". */
const char *theme_name(unsigned theme);
/* The theme at position 0..6 when the themes are ordered by name, case
 * folded; a position of 7 or more gives the theme at position 0. */
unsigned theme_sorted(unsigned position);
/* The theme after theme in name order, wrapping from the last to the first;
 * THEME_DEFAULT for an index that is no theme. */
unsigned theme_next(unsigned theme);

/* Contrast ratio of two colours (sRGB relative luminance, lighter + 0.05
 * over darker + 0.05): 1 to 21, symmetric. */
double color_contrast_ratio(theme_rgb a, theme_rgb b);

/* Stores the kit's UI scale; a value not greater than 0 (NaN too) stores 1.
 * The shell hands it over at start and whenever its scale changes. */
void ui_set_scale(float scale);
/* Corner radius in pixels: 8 times the kit's UI scale. */
float ui_radius(void);

/* Widget style kinds (the first argument of ui_widget_style); 8 and above
 * style as UI_STYLE_WINDOW. A button kind's active border is the colour of
 * its focus ring (and of its border while pressed): the kind's text colour,
 * or the text field's focus colour for secondary and plain buttons, so that
 * the ring stands out from the button's own fill. */
enum {
    UI_STYLE_PRIMARY = 0,   /* primary (accent) button */
    UI_STYLE_SECONDARY = 1, /* secondary button */
    UI_STYLE_INPUT = 2,     /* text area, check box, combo box */
    UI_STYLE_WINDOW = 3,    /* window: the context's default theme */
    UI_STYLE_TITLE = 4,     /* screen title label */
    UI_STYLE_MUTED = 5,     /* muted label: captions and explanations */
    UI_STYLE_DANGER = 6,    /* danger button: theme_danger_colors_of */
    UI_STYLE_PLAIN = 7,     /* plain button: text on the window colour, filled only while hovered */
};

/* The four button kinds of the screens, one height each (screen_frame.h):
 * the main action, the others, a destructive action and its confirmation,
 * and a quiet one. ui_button_style_kind maps them to style kinds; any other
 * value is taken as secondary. */
enum {
    UI_BUTTON_PRIMARY = 0,
    UI_BUTTON_SECONDARY = 1,
    UI_BUTTON_DANGER = 2,
    UI_BUTTON_PLAIN = 3,
};
#define UI_BUTTON_KIND_COUNT 4
unsigned ui_button_style_kind(int button_kind);

/* The contrast every danger button's text keeps against its fill, in each
 * of its three states. */
#define THEME_DANGER_MIN_CONTRAST 4.5
/* The two texts a danger button may have: whichever keeps the higher
 * contrast over all three states of the theme's error colours. */
inline constexpr theme_rgb theme_ink_light = {0xFF, 0xFF, 0xFF};
inline constexpr theme_rgb theme_ink_dark = {0x00, 0x00, 0x00};
/* The danger button of theme (7 or more reads THEME_DEFAULT): fill[0..2]
 * for normal, hovered and pressed (slots error, error_hover and
 * error_pressed; a state whose fill keeps less than
 * THEME_DANGER_MIN_CONTRAST with the text is moved towards white or black,
 * away from the text, by the least step that reaches it) and the text
 * colour in *ink. Either output may be NULL. */
void theme_danger_colors_of(unsigned theme, theme_rgb fill[3], theme_rgb *ink);
/* The colours of a style kind, in this order of out. */
enum {
    UI_STYLE_BG_NORMAL = 0,
    UI_STYLE_BG_HOVER,
    UI_STYLE_BG_ACTIVE,
    UI_STYLE_BORDER_NORMAL,
    UI_STYLE_BORDER_HOVER,
    UI_STYLE_BORDER_ACTIVE,
    UI_STYLE_TEXT_NORMAL,
    UI_STYLE_TEXT_HOVER,
    UI_STYLE_TEXT_ACTIVE,
    UI_STYLE_SELECTION,
    UI_STYLE_COLOR_COUNT
};

/* Fills out with the ten colours of the style kind in the current theme
 * (cleared first). A NULL out does nothing. */
void theme_style_colors(unsigned kind, theme_rgb out[UI_STYLE_COLOR_COUNT]);
/* A toolkit theme for a widget of the style kind: its colours opaque,
 * border 1, both corner radii ui_radius(). A NULL out does nothing. */
void ui_widget_style(unsigned kind, Q_GUI_THEME *out);

/* Places the window at (0, 0), width wide and height - top_margin -
 * bottom_margin high when bottom_margin > 0, else height high (never less
 * than 1); widgets keep their x fractions and their y positions. Nothing
 * for a NULL context or a negative window id. */
void window_fill_display(Q_GUI_CTX *ctx, int window, float width, float height, float top_margin, float bottom_margin);
/* Scrolls the window's content so that its focused widget is in view with
 * margin pixels around it. Nothing when no widget of that window has the
 * focus, for a NULL context or a missing window. */
void window_scroll_to_focus(Q_GUI_CTX *ctx, int window, float margin);
/* The window's vertical content scroll offset; 0 for a NULL context, a
 * negative id or a missing window. */
float window_scroll_y(Q_GUI_CTX *ctx, int window);
/* Draws the rule under a form header: a 1-pixel line in slot rule from x to
 * x + width at y less the window's scroll offset; nothing when that is
 * above the top (negative). ctx may be NULL (no scroll). */
void draw_header_rule(Q_GUI_CTX *ctx, int window, float x, float width, float y);
