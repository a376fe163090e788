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
    THEME_DARK_GREY = 4,
    THEME_NORD = 5,
    THEME_SEPIA = 6,
};
#define THEME_COUNT 7
/* The theme at start, and the one an unknown index reads. */
#define THEME_DEFAULT ((unsigned)THEME_DARK_GREY)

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
/* The theme's name ("Dark", ...); any index above 6 gives "Dark grey". */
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

/* ---- Text on its surface ----
 *
 * Every text keeps THEME_TEXT_MIN_CONTRAST against what it is drawn on. A
 * slot's colour that keeps less on some surface (the muted time line on a
 * mention's fill, the link colour on Nord's mention fill) is moved, for
 * that surface only, by the least step that keeps it. */
#define THEME_TEXT_MIN_CONTRAST 4.5

/* a mixed with b: share 0 is a, 1 is b (clamped to 0..1). */
theme_rgb theme_mix(theme_rgb a, theme_rgb b, float share);
/* colour, or when it keeps less than min against surface, colour moved
 * towards white or towards black (whichever keeps more against surface)
 * by the least step that reaches min. Every surface has a side on which
 * 4.5 is reachable. */
theme_rgb theme_readable(theme_rgb colour, theme_rgb surface, double min);

/* The roles of a message's text. */
enum {
    TEXT_ROLE_BODY = 0,
    TEXT_ROLE_QUOTE = 1,        /* a quote: the body's ink dimmed towards the surface */
    TEXT_ROLE_LINK = 2,         /* links and conversation tags */
    TEXT_ROLE_CODE = 3,         /* code spans and blocks (in the monospace font) */
    TEXT_ROLE_TIME = 4,         /* the time line under a bubble */
    TEXT_ROLE_MARK = 5,         /* its marks: the receipt, "(edited)" */
    TEXT_ROLE_MENTION = 6,      /* another user named with "@" */
    TEXT_ROLE_MENTION_SELF = 7, /* the user named with "@" */
};
#define TEXT_ROLE_COUNT 8
/* How much of the surface a quote's colour takes from the body's ink. */
#define THEME_QUOTE_DIM 0.3f

/* The bubbles a message stands in. */
enum {
    BUBBLE_OWN = 0,     /* the user's own: accent fill */
    BUBBLE_OTHER = 1,   /* another's: panel fill */
    BUBBLE_MENTION = 2, /* another's that names the user: mention_bg fill */
};
#define BUBBLE_KIND_COUNT 3
/* A bubble's colours in theme: its fill, its ink (the body's colour) and
 * its secondary colour (time line, file size), each readable on the fill. */
typedef struct bubble_palette {
    theme_rgb fill, ink, secondary;
} bubble_palette;
bubble_palette theme_bubble_palette(unsigned theme, unsigned kind);
/* 1 when ink is theme's ink of an accent-coloured surface (slots on_accent
 * and on_own_bubble): links and mentions there keep the ink and are
 * underlined instead of coloured. */
int theme_ink_on_accent(unsigned theme, theme_rgb ink);
/* The colour of a role of text whose body is ink, drawn on surface, in
 * theme: what the message renderer draws it in. Body and code are the ink;
 * a quote the ink mixed THEME_QUOTE_DIM towards the surface; links,
 * mentions and the user's own mention the theme's link, accent and warning
 * (the ink on an accent surface); time and marks the ink too (a bubble's
 * time line takes its palette's secondary). Each is made readable on the
 * surface. An unknown role is the body. */
theme_rgb theme_text_role(unsigned theme, unsigned role, theme_rgb ink, theme_rgb surface);

/* Emoji are drawn in their own colours. On a neutral surface (grey, white,
 * black, a greyish tint) every one of them stands out; a surface of strong
 * colour (the own bubble's accent) can be the very colour of some (a
 * yellow thumbs-up on High contrast's yellow). On such a surface, one whose
 * chroma (largest channel less smallest) exceeds THEME_EMOJI_NEUTRAL_CHROMA,
 * each emoji stands on a backing in the theme's panel colour, which is
 * neutral in every theme. 1 with *backing (may be NULL) set for such a
 * surface, else 0. */
#define THEME_EMOJI_NEUTRAL_CHROMA 64
int theme_emoji_backing(unsigned theme, theme_rgb surface, theme_rgb *backing);
/* Draws the backing of an emoji cell of size at (x, y): a disc over the
 * cell, two pixels beyond it (it shows through the picture's transparent
 * parts and round its edge). */
void theme_draw_emoji_backing(float x, float y, float size, theme_rgb backing);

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
