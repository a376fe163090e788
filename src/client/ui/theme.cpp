/* The colour table, the current theme, the theme order by name, contrast,
 * the kit's UI scale and the toolkit glue of the form screens. */
#include "theme.h"

#include <allegro5/allegro_primitives.h>
#include <math.h>

#include <algorithm>
#include <initializer_list>

const uint8_t theme_palette[THEME_COUNT][THEME_SLOT_COUNT][3] = {
    /* Dark */
    {
        {0x16, 0x18, 0x1E}, /* window */
        {0x20, 0x23, 0x2C}, /* panel */
        {0x30, 0x34, 0x40}, /* rule */
        {0xE2, 0xE6, 0xEE}, /* text */
        {0x8A, 0x92, 0xA2}, /* text_muted */
        {0x34, 0x62, 0xD4}, /* accent */
        {0x46, 0x74, 0xE2}, /* accent_hover */
        {0x28, 0x54, 0xBE}, /* accent_pressed */
        {0x1A, 0x1C, 0x24}, /* input */
        {0x36, 0x3A, 0x48}, /* input_border */
        {0x56, 0x84, 0xF0}, /* input_border_focus */
        {0x2C, 0x30, 0x3C}, /* button */
        {0x38, 0x3C, 0x4A}, /* hover */
        {0xE8, 0x5C, 0x5C}, /* error */
        {0xF4, 0x70, 0x70}, /* error_hover */
        {0xC4, 0x40, 0x40}, /* error_pressed */
        {0x60, 0xC4, 0x80}, /* success */
        {0xEC, 0xB0, 0x50}, /* warning */
        {0x36, 0x3A, 0x5C}, /* mention_bg */
        {0xED, 0x42, 0x45}, /* badge */
        {0xE2, 0xE6, 0xEE}, /* input_text */
        {0x3E, 0x60, 0xAA}, /* selection */
        {0x12, 0x1C, 0x48}, /* selection_own */
        {0xE2, 0xE6, 0xEE}, /* selection_outline */
        {0x0A, 0x0C, 0x12}, /* handle_shadow */
        {0xFF, 0xFF, 0xFF}, /* on_accent */
        {0xEC, 0xF0, 0xFC}, /* on_own_bubble */
        {0x78, 0xAA, 0xF5}, /* link */
    },
    /* Light */
    {
        {0xF4, 0xF6, 0xFA}, /* window */
        {0xFF, 0xFF, 0xFF}, /* panel */
        {0xD2, 0xD7, 0xE1}, /* rule */
        {0x16, 0x18, 0x1E}, /* text */
        {0x54, 0x5C, 0x6C}, /* text_muted */
        {0x28, 0x5A, 0xD2}, /* accent */
        {0x3A, 0x6A, 0xDE}, /* accent_hover */
        {0x1E, 0x4A, 0xB8}, /* accent_pressed */
        {0xFF, 0xFF, 0xFF}, /* input */
        {0xBE, 0xC5, 0xD2}, /* input_border */
        {0x28, 0x5A, 0xD2}, /* input_border_focus */
        {0xE4, 0xE8, 0xF0}, /* button */
        {0xD6, 0xDC, 0xE8}, /* hover */
        {0xBE, 0x1E, 0x1E}, /* error */
        {0xD6, 0x34, 0x34}, /* error_hover */
        {0xA0, 0x18, 0x18}, /* error_pressed */
        {0x14, 0x78, 0x3C}, /* success */
        {0x96, 0x5A, 0x00}, /* warning */
        {0xDC, 0xE4, 0xFC}, /* mention_bg */
        {0xD6, 0x24, 0x28}, /* badge */
        {0x16, 0x18, 0x1E}, /* input_text */
        {0xB0, 0xC8, 0xFA}, /* selection */
        {0x0E, 0x1E, 0x5A}, /* selection_own */
        {0x1E, 0x22, 0x2C}, /* selection_outline */
        {0xFF, 0xFF, 0xFF}, /* handle_shadow */
        {0xFF, 0xFF, 0xFF}, /* on_accent */
        {0xDE, 0xE6, 0xFA}, /* on_own_bubble */
        {0x18, 0x54, 0xC8}, /* link */
    },
    /* OLED black */
    {
        {0x00, 0x00, 0x00}, /* window */
        {0x10, 0x11, 0x15}, /* panel */
        {0x28, 0x2A, 0x32}, /* rule */
        {0xE2, 0xE6, 0xEE}, /* text */
        {0x8A, 0x92, 0xA2}, /* text_muted */
        {0x34, 0x62, 0xD4}, /* accent */
        {0x46, 0x74, 0xE2}, /* accent_hover */
        {0x28, 0x54, 0xBE}, /* accent_pressed */
        {0x08, 0x08, 0x0A}, /* input */
        {0x36, 0x3A, 0x48}, /* input_border */
        {0x56, 0x84, 0xF0}, /* input_border_focus */
        {0x1E, 0x20, 0x28}, /* button */
        {0x2C, 0x2E, 0x38}, /* hover */
        {0xE8, 0x5C, 0x5C}, /* error */
        {0xF4, 0x70, 0x70}, /* error_hover */
        {0xC4, 0x40, 0x40}, /* error_pressed */
        {0x60, 0xC4, 0x80}, /* success */
        {0xEC, 0xB0, 0x50}, /* warning */
        {0x24, 0x26, 0x46}, /* mention_bg */
        {0xED, 0x42, 0x45}, /* badge */
        {0xE2, 0xE6, 0xEE}, /* input_text */
        {0x3E, 0x60, 0xAA}, /* selection */
        {0x12, 0x1C, 0x48}, /* selection_own */
        {0xE2, 0xE6, 0xEE}, /* selection_outline */
        {0x00, 0x00, 0x00}, /* handle_shadow */
        {0xFF, 0xFF, 0xFF}, /* on_accent */
        {0xEC, 0xF0, 0xFC}, /* on_own_bubble */
        {0x78, 0xAA, 0xF5}, /* link */
    },
    /* High contrast */
    {
        {0x00, 0x00, 0x00}, /* window */
        {0x0C, 0x0C, 0x0C}, /* panel */
        {0xFF, 0xFF, 0xFF}, /* rule */
        {0xFF, 0xFF, 0xFF}, /* text */
        {0xD7, 0xD7, 0xD7}, /* text_muted */
        {0xFF, 0xD6, 0x00}, /* accent */
        {0xFF, 0xE6, 0x5A}, /* accent_hover */
        {0xDC, 0xB4, 0x00}, /* accent_pressed */
        {0x00, 0x00, 0x00}, /* input */
        {0xFF, 0xFF, 0xFF}, /* input_border */
        {0xFF, 0xD6, 0x00}, /* input_border_focus */
        {0x24, 0x24, 0x24}, /* button */
        {0x46, 0x46, 0x46}, /* hover */
        {0xFF, 0x6E, 0x6E}, /* error */
        {0xFF, 0x8C, 0x8C}, /* error_hover */
        {0xE6, 0x46, 0x46}, /* error_pressed */
        {0x5A, 0xFF, 0x96}, /* success */
        {0xFF, 0xC8, 0x00}, /* warning */
        {0x3C, 0x34, 0x00}, /* mention_bg */
        {0xFF, 0x46, 0x46}, /* badge */
        {0xFF, 0xFF, 0xFF}, /* input_text */
        {0x00, 0x5A, 0xD2}, /* selection */
        {0xFF, 0xFF, 0xFF}, /* selection_own */
        {0xFF, 0xFF, 0xFF}, /* selection_outline */
        {0x00, 0x00, 0x00}, /* handle_shadow */
        {0x00, 0x00, 0x00}, /* on_accent */
        {0x28, 0x28, 0x28}, /* on_own_bubble */
        {0x78, 0xC8, 0xFF}, /* link */
    },
    /* Dark grey: the default */
    {
        {0x26, 0x26, 0x26}, /* window */
        {0x32, 0x32, 0x32}, /* panel */
        {0x44, 0x44, 0x44}, /* rule */
        {0xDE, 0xDE, 0xDE}, /* text */
        {0xAA, 0xAA, 0xAA}, /* text_muted */
        {0x14, 0x6E, 0xDC}, /* accent */
        {0x26, 0x7D, 0xE8}, /* accent_hover */
        {0x0D, 0x60, 0xC4}, /* accent_pressed */
        {0x1D, 0x1D, 0x1D}, /* input */
        {0x4C, 0x4C, 0x4C}, /* input_border */
        {0x37, 0x8C, 0xF0}, /* input_border_focus */
        {0x3E, 0x3E, 0x3E}, /* button */
        {0x4C, 0x4C, 0x4C}, /* hover */
        {0xF7, 0x6E, 0x74}, /* error */
        {0xFF, 0x84, 0x89}, /* error_hover */
        {0xD6, 0x4E, 0x56}, /* error_pressed */
        {0x58, 0xC4, 0x8C}, /* success */
        {0xF2, 0xA6, 0x40}, /* warning */
        {0x24, 0x38, 0x5A}, /* mention_bg */
        {0xE3, 0x48, 0x50}, /* badge */
        {0xDE, 0xDE, 0xDE}, /* input_text */
        {0x2E, 0x56, 0x96}, /* selection */
        {0x08, 0x24, 0x58}, /* selection_own */
        {0xDE, 0xDE, 0xDE}, /* selection_outline */
        {0x0C, 0x0C, 0x0C}, /* handle_shadow */
        {0xFF, 0xFF, 0xFF}, /* on_accent */
        {0xFA, 0xFC, 0xFF}, /* on_own_bubble */
        {0x68, 0xAA, 0xF8}, /* link */
    },
    /* Nord */
    {
        {0x2E, 0x34, 0x40}, /* window */
        {0x3B, 0x42, 0x52}, /* panel */
        {0x4C, 0x56, 0x6A}, /* rule */
        {0xEC, 0xEF, 0xF4}, /* text */
        {0xC2, 0xC9, 0xD6}, /* text_muted */
        {0x88, 0xC0, 0xD0}, /* accent */
        {0x96, 0xCC, 0xDA}, /* accent_hover */
        {0x76, 0xAE, 0xC0}, /* accent_pressed */
        {0x29, 0x2E, 0x39}, /* input */
        {0x4C, 0x56, 0x6A}, /* input_border */
        {0x88, 0xC0, 0xD0}, /* input_border_focus */
        {0x43, 0x4C, 0x5E}, /* button */
        {0x4C, 0x56, 0x6A}, /* hover */
        {0xEB, 0x87, 0x8C}, /* error */
        {0xF2, 0x9C, 0xA0}, /* error_hover */
        {0xBF, 0x61, 0x6A}, /* error_pressed */
        {0xA3, 0xBE, 0x8C}, /* success */
        {0xEB, 0xCB, 0x8B}, /* warning */
        {0x43, 0x4C, 0x6E}, /* mention_bg */
        {0xBF, 0x61, 0x6A}, /* badge */
        {0xEC, 0xEF, 0xF4}, /* input_text */
        {0x5E, 0x81, 0xAC}, /* selection */
        {0xE5, 0xE9, 0xF0}, /* selection_own */
        {0xEC, 0xEF, 0xF4}, /* selection_outline */
        {0x24, 0x28, 0x32}, /* handle_shadow */
        {0x24, 0x29, 0x33}, /* on_accent */
        {0x34, 0x3C, 0x4C}, /* on_own_bubble */
        {0x8F, 0xBC, 0xE6}, /* link */
    },
    /* Sepia */
    {
        {0xF4, 0xEC, 0xDA}, /* window */
        {0xFB, 0xF6, 0xE9}, /* panel */
        {0xD6, 0xC6, 0xA8}, /* rule */
        {0x3A, 0x2C, 0x1E}, /* text */
        {0x68, 0x54, 0x3E}, /* text_muted */
        {0x8C, 0x52, 0x24}, /* accent */
        {0x9C, 0x60, 0x30}, /* accent_hover */
        {0x78, 0x44, 0x1C}, /* accent_pressed */
        {0xFF, 0xFB, 0xF2}, /* input */
        {0xC4, 0xB2, 0x92}, /* input_border */
        {0x8C, 0x52, 0x24}, /* input_border_focus */
        {0xEA, 0xE0, 0xC8}, /* button */
        {0xE0, 0xD2, 0xB6}, /* hover */
        {0xAA, 0x1E, 0x1E}, /* error */
        {0xC0, 0x30, 0x30}, /* error_hover */
        {0x92, 0x16, 0x16}, /* error_pressed */
        {0x28, 0x6E, 0x32}, /* success */
        {0x8C, 0x54, 0x00}, /* warning */
        {0xEC, 0xDC, 0xBA}, /* mention_bg */
        {0xC4, 0x28, 0x28}, /* badge */
        {0x3A, 0x2C, 0x1E}, /* input_text */
        {0xDE, 0xC4, 0x96}, /* selection */
        {0x46, 0x28, 0x0E}, /* selection_own */
        {0x3A, 0x2C, 0x1E}, /* selection_outline */
        {0xFF, 0xFF, 0xFF}, /* handle_shadow */
        {0xFF, 0xFF, 0xFF}, /* on_accent */
        {0xF6, 0xE8, 0xD6}, /* on_own_bubble */
        {0x78, 0x46, 0x14}, /* link */
    },
};

namespace {

constexpr const char *theme_names[THEME_COUNT] = {"Dark",      "Light", "OLED black", "High contrast",
                                                  "Dark grey", "Nord",  "Sepia"};

/* The slots of each style kind's ten colours (see UI_STYLE_BG_NORMAL ...).
 * The danger button's fills and text are replaced by theme_danger_colors_of;
 * its slots here are the ones that function starts from. */
constexpr uint8_t style_slots[UI_STYLE_PLAIN + 1][UI_STYLE_COLOR_COUNT] = {
    {5, 6, 7, 5, 5, 25, 25, 25, 25, 7},       /* primary button */
    {11, 12, 11, 2, 2, 10, 3, 3, 3, 5},       /* secondary button */
    {8, 8, 8, 9, 9, 10, 3, 3, 3, 5},          /* text area, check box, combo box */
    {1, 1, 1, 2, 2, 2, 3, 3, 3, 5},           /* window */
    {0, 0, 0, 0, 0, 0, 3, 3, 3, 5},           /* screen title label */
    {0, 0, 0, 0, 0, 0, 4, 4, 4, 5},           /* muted label */
    {13, 14, 15, 13, 14, 25, 25, 25, 25, 15}, /* danger button */
    {0, 12, 11, 0, 12, 10, 3, 3, 3, 5},       /* plain button */
};
static_assert(UI_STYLE_PLAIN + 1 == sizeof style_slots / sizeof style_slots[0]);

unsigned current_theme = THEME_DEFAULT;
float kit_scale = 1.0f;

/* a before b by name: bytes compared with A..Z folded, a prefix first. */
bool name_before(const char *a, const char *b) {
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c; };
    for (; *a && *b; a++, b++) {
        unsigned char x = fold((unsigned char)*a), y = fold((unsigned char)*b);
        if (x != y) return x < y;
    }
    return !*a && *b;
}

struct theme_order {
    unsigned index[THEME_COUNT];
    theme_order() {
        /* Stable insertion sort of 0..6 by name. */
        for (unsigned i = 0; i < THEME_COUNT; i++) {
            unsigned j = i;
            for (; j > 0 && name_before(theme_names[i], theme_names[index[j - 1]]); j--)
                index[j] = index[j - 1];
            index[j] = i;
        }
    }
};

const theme_order &sorted_themes() {
    static const theme_order order;
    return order;
}

/* The sRGB transfer function of every channel value, in single precision. */
struct linear_table {
    float value[256];
    linear_table() {
        for (int c = 0; c < 256; c++) {
            double v = c / 255.0;
            value[c] = (float)(v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4));
        }
    }
};

double luminance(theme_rgb c) {
    static const linear_table lin;
    return 0.2126 * lin.value[c.r] + 0.7152 * lin.value[c.g] + 0.0722 * lin.value[c.b];
}

}  // namespace

theme_rgb theme_color_of(unsigned theme, unsigned slot) {
    if (theme >= THEME_COUNT) theme = THEME_DEFAULT;
    if (slot >= THEME_SLOT_COUNT) slot = theme_slot::text;
    const uint8_t *c = theme_palette[theme][slot];
    return theme_rgb{c[0], c[1], c[2]};
}

theme_rgb theme_color(unsigned slot) { return theme_color_of(current_theme, slot); }

ALLEGRO_COLOR theme_al_color(unsigned slot) {
    theme_rgb c = theme_color(slot);
    return al_map_rgb(c.r, c.g, c.b);
}

void theme_set(unsigned theme) { current_theme = theme < THEME_COUNT ? theme : THEME_DEFAULT; }

unsigned theme_get(void) { return current_theme; }

const char *theme_name(unsigned theme) { return theme_names[theme < THEME_COUNT ? theme : THEME_DEFAULT]; }

unsigned theme_sorted(unsigned position) { return sorted_themes().index[position < THEME_COUNT ? position : 0]; }

unsigned theme_next(unsigned theme) {
    if (theme >= THEME_COUNT) return THEME_DEFAULT;
    const theme_order &order = sorted_themes();
    unsigned p = 0;
    while (order.index[p] != theme)
        p++;
    return order.index[(p + 1) % THEME_COUNT];
}

double color_contrast_ratio(theme_rgb a, theme_rgb b) {
    double la = luminance(a), lb = luminance(b);
    double lighter = la > lb ? la : lb, darker = la > lb ? lb : la;
    return (lighter + 0.05) / (darker + 0.05);
}

theme_rgb theme_mix(theme_rgb a, theme_rgb b, float share) {
    const float t = share < 0.0f ? 0.0f : (share > 1.0f ? 1.0f : share);
    auto mix = [t](uint8_t x, uint8_t y) { return (uint8_t)lroundf((float)x + ((float)y - (float)x) * t); };
    return theme_rgb{mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

theme_rgb theme_readable(theme_rgb colour, theme_rgb surface, double min) {
    if (color_contrast_ratio(colour, surface) >= min) return colour;
    const theme_rgb away =
        color_contrast_ratio(theme_ink_light, surface) >= color_contrast_ratio(theme_ink_dark, surface)
            ? theme_ink_light
            : theme_ink_dark;
    /* The least share of the far end that reaches min, in 1/255 steps
     * (contrast grows with the share on the far side). */
    int lo = 0, hi = 255;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (color_contrast_ratio(theme_mix(colour, away, (float)mid / 255.0f), surface) >= min)
            hi = mid;
        else
            lo = mid + 1;
    }
    return theme_mix(colour, away, (float)lo / 255.0f);
}

int theme_ink_on_accent(unsigned theme, theme_rgb ink) {
    for (unsigned slot : {theme_slot::on_accent, theme_slot::on_own_bubble}) {
        const theme_rgb t = theme_color_of(theme, slot);
        if (t.r == ink.r && t.g == ink.g && t.b == ink.b) return 1;
    }
    return 0;
}

bubble_palette theme_bubble_palette(unsigned theme, unsigned kind) {
    unsigned fill = theme_slot::panel, ink = theme_slot::text, secondary = theme_slot::text_muted;
    if (kind == BUBBLE_OWN) {
        fill = theme_slot::accent;
        ink = theme_slot::on_accent;
        secondary = theme_slot::on_own_bubble;
    } else if (kind == BUBBLE_MENTION) {
        fill = theme_slot::mention_bg;
    }
    bubble_palette p;
    p.fill = theme_color_of(theme, fill);
    p.ink = theme_readable(theme_color_of(theme, ink), p.fill, THEME_TEXT_MIN_CONTRAST);
    p.secondary = theme_readable(theme_color_of(theme, secondary), p.fill, THEME_TEXT_MIN_CONTRAST);
    return p;
}

theme_rgb theme_text_role(unsigned theme, unsigned role, theme_rgb ink, theme_rgb surface) {
    const bool accented = theme_ink_on_accent(theme, ink) != 0;
    theme_rgb c = ink;
    switch (role) {
        case TEXT_ROLE_QUOTE:
            c = theme_mix(ink, surface, THEME_QUOTE_DIM);
            break;
        case TEXT_ROLE_LINK:
            if (!accented) c = theme_color_of(theme, theme_slot::link);
            break;
        case TEXT_ROLE_MENTION:
            if (!accented) c = theme_color_of(theme, theme_slot::accent);
            break;
        case TEXT_ROLE_MENTION_SELF:
            if (!accented) c = theme_color_of(theme, theme_slot::warning);
            break;
        default:
            break;
    }
    return theme_readable(c, surface, THEME_TEXT_MIN_CONTRAST);
}

namespace {

int chroma(theme_rgb c) {
    const int hi = std::max({c.r, c.g, c.b}), lo = std::min({c.r, c.g, c.b});
    return hi - lo;
}

}  // namespace

int theme_emoji_backing(unsigned theme, theme_rgb surface, theme_rgb *backing) {
    if (chroma(surface) <= THEME_EMOJI_NEUTRAL_CHROMA) return 0;
    if (backing) *backing = theme_color_of(theme, theme_slot::panel);
    return 1;
}

void theme_draw_emoji_backing(float x, float y, float size, theme_rgb backing) {
    if (size <= 0) return;
    al_draw_filled_circle(x + size / 2, y + size / 2, size / 2 + 2, al_map_rgb(backing.r, backing.g, backing.b));
}

unsigned ui_button_style_kind(int button_kind) {
    switch (button_kind) {
        case UI_BUTTON_PRIMARY:
            return UI_STYLE_PRIMARY;
        case UI_BUTTON_DANGER:
            return UI_STYLE_DANGER;
        case UI_BUTTON_PLAIN:
            return UI_STYLE_PLAIN;
        default:
            return UI_STYLE_SECONDARY;
    }
}

void theme_danger_colors_of(unsigned theme, theme_rgb fill[3], theme_rgb *ink) {
    static constexpr unsigned slots[3] = {theme_slot::error, theme_slot::error_hover, theme_slot::error_pressed};
    theme_rgb base[3];
    for (int i = 0; i < 3; i++)
        base[i] = theme_color_of(theme, slots[i]);
    /* One text for all three states, so that the label does not flip
     * between light and dark under the pointer: the one whose weakest state
     * is the stronger. */
    auto weakest = [&](theme_rgb text) {
        double least = 21.0;
        for (const theme_rgb &c : base) {
            const double r = color_contrast_ratio(c, text);
            if (r < least) least = r;
        }
        return least;
    };
    const bool light = weakest(theme_ink_light) >= weakest(theme_ink_dark);
    const theme_rgb text = light ? theme_ink_light : theme_ink_dark;
    /* A fill too close to the text is mixed with the colour away from it,
     * 1/255 at a time, until the contrast holds: the least change. */
    const int away = light ? 0 : 255;
    for (theme_rgb &c : base) {
        const theme_rgb start = c;
        for (int k = 1; k <= 255 && color_contrast_ratio(c, text) < THEME_DANGER_MIN_CONTRAST; k++) {
            auto mix = [&](uint8_t v) { return (uint8_t)((int)v + (away - (int)v) * k / 255); };
            c = theme_rgb{mix(start.r), mix(start.g), mix(start.b)};
        }
    }
    if (fill)
        for (int i = 0; i < 3; i++)
            fill[i] = base[i];
    if (ink) *ink = text;
}

void ui_set_scale(float scale) { kit_scale = scale > 0.0f ? scale : 1.0f; }

float ui_radius(void) { return 8.0f * kit_scale; }

void theme_style_colors(unsigned kind, theme_rgb out[UI_STYLE_COLOR_COUNT]) {
    if (!out) return;
    if (kind > UI_STYLE_PLAIN) kind = UI_STYLE_WINDOW;
    for (int i = 0; i < UI_STYLE_COLOR_COUNT; i++)
        out[i] = theme_color(style_slots[kind][i]);
    if (kind == UI_STYLE_DANGER) {
        theme_rgb fill[3], ink;
        theme_danger_colors_of(current_theme, fill, &ink);
        out[UI_STYLE_BG_NORMAL] = out[UI_STYLE_BORDER_NORMAL] = fill[0];
        out[UI_STYLE_BG_HOVER] = out[UI_STYLE_BORDER_HOVER] = fill[1];
        out[UI_STYLE_BG_ACTIVE] = fill[2];
        out[UI_STYLE_BORDER_ACTIVE] = out[UI_STYLE_TEXT_NORMAL] = out[UI_STYLE_TEXT_HOVER] = out[UI_STYLE_TEXT_ACTIVE] =
            ink;
    }
}

void ui_widget_style(unsigned kind, Q_GUI_THEME *out) {
    if (!out) return;
    theme_rgb c[UI_STYLE_COLOR_COUNT];
    theme_style_colors(kind, c);
    auto map = [](theme_rgb x) { return al_map_rgb(x.r, x.g, x.b); };
    *out = Q_GUI_THEME{};
    out->bg_normal = map(c[UI_STYLE_BG_NORMAL]);
    out->bg_hover = map(c[UI_STYLE_BG_HOVER]);
    out->bg_active = map(c[UI_STYLE_BG_ACTIVE]);
    out->border_normal = map(c[UI_STYLE_BORDER_NORMAL]);
    out->border_hover = map(c[UI_STYLE_BORDER_HOVER]);
    out->border_active = map(c[UI_STYLE_BORDER_ACTIVE]);
    out->text_normal = map(c[UI_STYLE_TEXT_NORMAL]);
    out->text_hover = map(c[UI_STYLE_TEXT_HOVER]);
    out->text_active = map(c[UI_STYLE_TEXT_ACTIVE]);
    out->border_thickness = 1.0f;
    out->corner_rx = out->corner_ry = ui_radius();
    out->selection_color = map(c[UI_STYLE_SELECTION]);
}

void window_fill_display(Q_GUI_CTX *ctx, int window, float width, float height, float top_margin, float bottom_margin) {
    if (!ctx || window < 0) return;
    float h = bottom_margin > 0.0f ? height - top_margin - bottom_margin : height;
    q_gui_window_set_rect_axes(ctx, window, 0.0f, 0.0f, width, h < 1.0f ? 1.0f : h, 1, 0);
}

void window_scroll_to_focus(Q_GUI_CTX *ctx, int window, float margin) {
    if (!ctx || ctx->focused_id < 0 || window < 0) return;
    Q_GUI_WINDOW *win = q_gui_get_window(ctx, window);
    if (!win || !win->widgets) return;
    const Q_GUI_WIDGET *focused = nullptr;
    for (LIST_NODE *n = win->widgets->start; n && !focused; n = n->next) {
        const Q_GUI_WIDGET *w = (const Q_GUI_WIDGET *)n->item_ptr;
        if (w && w->id == ctx->focused_id) focused = w;
    }
    if (!focused) return;
    float s = win->scroll_y;
    if (focused->y + focused->h + margin - s > win->h) s = focused->y + focused->h + margin - win->h;
    if (s > focused->y - margin) s = focused->y - margin;
    if (s < 0.0f) s = 0.0f;
    win->scroll_y = s;
}

float window_scroll_y(Q_GUI_CTX *ctx, int window) {
    if (!ctx || window < 0) return 0.0f;
    const Q_GUI_WINDOW *win = q_gui_get_window(ctx, window);
    return win ? win->scroll_y : 0.0f;
}

void draw_header_rule(Q_GUI_CTX *ctx, int window, float x, float width, float y) {
    const Q_GUI_WINDOW *win = ctx && window >= 0 ? q_gui_get_window(ctx, window) : nullptr;
    float at = y - (win ? win->scroll_y : 0.0f);
    if (at < 0.0f) return;
    al_draw_line(x, at, x + width, at, theme_al_color(theme_slot::rule), 1.0f);
}
