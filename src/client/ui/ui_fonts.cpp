/* The UI scale and the fonts at it: search directories, the regular font
 * with the built-in fallback, the styles, the fallback fonts chained behind
 * each, and the reload after a resize. */
#include "ui_fonts.h"

#include <allegro5/allegro_ttf.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "q_log.h"
#include "shipped_data.h"
#include "theme.h"

namespace {

/* The program's own fonts folder comes first (shipped_fonts_dir). */
constexpr const char *default_dirs[] = {
    "/usr/share/fonts/truetype/dejavu/", "/usr/share/fonts/TTF/",
    "/usr/share/fonts/dejavu/",          "/usr/share/fonts/truetype/ancient-scripts/",
    "/usr/share/fonts/truetype/droid/",  "/usr/share/fonts/opentype/unifont/"};
// The leading 1 counts the program's own folder, so the built-in list takes 7 of the 8 places. A
// longer default list stops the build here.
static_assert(1 + sizeof default_dirs / sizeof default_dirs[0] <= FONT_SEARCH_DIRS_MAX);

constexpr const char *fallback_fonts[] = {UI_FONT_FALLBACK_SYMBOLS, UI_FONT_FALLBACK_CJK, UI_FONT_FALLBACK_UPPER};

// dir and count matter only while custom is true. A custom list with count 0 means no directory is
// searched, which differs from custom being false, where the defaults apply.
struct search_dirs {
    char dir[FONT_SEARCH_DIRS_MAX][FONT_PATH_SIZE];
    int count = 0;
    bool custom = false;
} dirs;

/* "fonts/" of the program's data folder; NULL when it has none. */
const char *shipped_fonts_dir() {
    static char dir[FONT_PATH_SIZE];
    const char *data = shipped_data_dir();
    // snprintf returns the length it wanted, so a folder path that would be cut short counts as no
    // folder instead of naming a wrong one.
    if (!data[0] || snprintf(dir, sizeof dir, "%s/fonts/", data) >= (int)sizeof dir) return nullptr;
    return dir;
}

// Place 0 is counted even when the program has no fonts folder; dir_at then gives NULL for it and
// font_load skips that place. Places 1 to 6 map to default_dirs[0] to [5].
int dir_count() { return dirs.custom ? dirs.count : 1 + (int)(sizeof default_dirs / sizeof default_dirs[0]); }
const char *dir_at(int i) {
    if (dirs.custom) return dirs.dir[i];
    return i == 0 ? shipped_fonts_dir() : default_dirs[i - 1];
}

// Takes the pointer by reference so that the record's field becomes NULL and a second call finds
// nothing to destroy.
void destroy(ALLEGRO_FONT *&font) {
    font_destroy_chained(font);
    font = nullptr;
}

/* Every font of the record but the regular one. */
constexpr ALLEGRO_FONT *ui_fonts::*kStyles[] = {
    &ui_fonts::font_bold, &ui_fonts::font_italic, &ui_fonts::font_bold_italic, &ui_fonts::font_h1,
    &ui_fonts::font_h2,   &ui_fonts::font_h3,     &ui_fonts::font_mono};

void destroy_styles(ui_fonts *fonts) {
    for (ALLEGRO_FONT *ui_fonts::*style : kStyles)
        destroy(fonts->*style);
}

/* The regular font at the base size of scale, else the built-in one. */
ALLEGRO_FONT *load_regular(float scale) {
    ALLEGRO_FONT *font = font_load_chained(UI_FONT_REGULAR, ui_font_base_size(scale));
    if (!font) {
        q_log(LOG_NOTICE, "%s not found: drawing with the built-in font", UI_FONT_REGULAR);
        // The built-in font has one fixed size, so it does not follow the scale. It can also be
        // NULL, which both callers check.
        font = al_create_builtin_font();
    }
    return font;
}

}  // namespace

float ui_scale_for_display(int display_w, int display_h) {
    const float tall = (float)display_h / UI_SCALE_REFERENCE_HEIGHT;
    const float wide = (float)display_w / UI_SCALE_REFERENCE_WIDTH;
    // The tighter side decides: 1280 x 720 gives min(1, 3.2) = 1, while 360 x 800 gives min(1.11,
    // 0.9) = 0.9.
    const float s = tall < wide ? tall : wide;
    return s > UI_SCALE_MIN ? s : UI_SCALE_MIN;
}

int ui_font_base_size(float scale) {
    float size = (float)UI_FONT_SIZE_AT_SCALE_1 * scale;
    // Tested before the cast because converting NaN or a float beyond int's range is undefined.
    // The negated comparison is what catches NaN.
    if (!(size < 4096.0f)) return UI_FONT_MIN_SIZE; /* NaN or absurd: the smallest readable size */
    int base = (int)size;
    return base > UI_FONT_MIN_SIZE ? base : UI_FONT_MIN_SIZE;
}

int ui_font_heading_size(int base, int level) {
    static constexpr float factor[] = {1.3f, 1.2f, 1.1f};
    if (level < 1 || level > 3) return base;
    return (int)(factor[level - 1] * (float)base);
}

ALLEGRO_FONT *font_load(const char *name, int size) {
    if (!name || size <= 0) return nullptr;
    char path[FONT_PATH_SIZE];
    for (int i = 0; i < dir_count(); i++) {
        if (!dir_at(i)) continue;
        // Nothing is put between directory and name, hence the rule that each directory ends in
        // '/'.
        int n = snprintf(path, sizeof path, "%s%s", dir_at(i), name);
        if (n < 0 || (size_t)n >= sizeof path) continue;
        if (ALLEGRO_FONT *font = al_load_ttf_font(path, size, 0)) return font;
    }
    return nullptr;
}

ALLEGRO_FONT *font_load_chained(const char *name, int size) {
    ALLEGRO_FONT *font = font_load(name, size);
    if (!font) return nullptr;
    // last is the end of the chain, so a missing fallback leaves no gap: without the CJK font, the
    // symbols font links straight to the upper-plane one.
    ALLEGRO_FONT *last = font;
    for (const char *fallback : fallback_fonts) {
        ALLEGRO_FONT *next = font_load(fallback, size);
        if (!next) continue;
        al_set_fallback_font(last, next);
        last = next;
    }
    return font;
}

void font_destroy_chained(ALLEGRO_FONT *font) {
    while (font) {
        // The link must be read before the font is destroyed. Each chain loads its own fallback
        // fonts, so none destroyed here belongs to another style.
        ALLEGRO_FONT *next = al_get_fallback_font(font);
        al_destroy_font(font);
        font = next;
    }
}

void font_set_search_dirs(const char *const *list, int count) {
    if (!list) {
        dirs.custom = false;
        dirs.count = 0;
        return;
    }
    dirs.custom = true;
    dirs.count = 0;
    for (int i = 0; i < count && dirs.count < FONT_SEARCH_DIRS_MAX; i++) {
        // Unusable entries are dropped without using up a place, so the stored directories stay
        // contiguous and in order.
        if (!list[i] || strlen(list[i]) >= FONT_PATH_SIZE) continue;
        snprintf(dirs.dir[dirs.count++], FONT_PATH_SIZE, "%s", list[i]);
    }
}

void fonts_load_styles(ui_fonts *fonts) {
    if (!fonts) return;
    // The style fields must be NULL or live fonts on entry, since whatever they hold is destroyed.
    destroy_styles(fonts);
    int base = ui_font_base_size(fonts->ui_scale);
    fonts->font_bold = font_load_chained(UI_FONT_BOLD, base);
    fonts->font_italic = font_load_chained(UI_FONT_ITALIC, base);
    fonts->font_bold_italic = font_load_chained(UI_FONT_BOLD_ITALIC, base);
    fonts->font_mono = font_load_chained(UI_FONT_MONO, base);
    fonts->font_h1 = font_load_chained(UI_FONT_BOLD, ui_font_heading_size(base, 1));
    fonts->font_h2 = font_load_chained(UI_FONT_BOLD, ui_font_heading_size(base, 2));
    fonts->font_h3 = font_load_chained(UI_FONT_BOLD, ui_font_heading_size(base, 3));
}

int ui_fonts_load(ui_fonts *fonts, int display_w, int display_h) {
    if (!fonts) return UI_FONTS_BAD_ARGUMENT;
    ui_fonts_free(fonts);
    // The scale is stored before the styles load because fonts_load_styles takes its size from the
    // record.
    fonts->ui_scale = ui_scale_for_display(display_w, display_h);
    ui_set_scale(fonts->ui_scale);
    fonts->font = load_regular(fonts->ui_scale);
    if (!fonts->font) return UI_FONTS_NO_FONT;
    fonts_load_styles(fonts);
    return UI_FONTS_LOADED;
}

int ui_fonts_rescale(ui_fonts *fonts, Q_GUI_CTX *gui, int display_w, int display_h) {
    if (!fonts) return UI_FONTS_BAD_ARGUMENT;
    float scale = ui_scale_for_display(display_w, display_h);
    // The comparison is with the scale last loaded, so small resizes add up. From a height of 720
    // with ample width, 727 (1.0097) changes nothing but 728 (1.0111) reloads. A record without a
    // regular font always goes on to load.
    if (fonts->font && fabsf(scale - fonts->ui_scale) < UI_SCALE_EPSILON) return UI_FONTS_UNCHANGED;
    /* Every font at the new size is loaded before any old one goes: the
     * toolkit's widgets and windows hold the old ones (a title in the
     * heading font) and re-measure their labels when the default changes. */
    ui_fonts next;
    // Needed because fonts_load_styles destroys the styles it finds, and uninitialised pointers
    // would be taken for fonts.
    memset(&next, 0, sizeof next);
    next.ui_scale = scale;
    next.font = load_regular(scale);
    fonts_load_styles(&next);
    const bool regular_kept = !next.font;
    if (regular_kept) next.font = fonts->font;
    if (gui) {
        // A style that was never loaded is skipped, having no old font to replace; the new one may
        // be NULL if it failed to load at this size.
        for (ALLEGRO_FONT *ui_fonts::*style : kStyles)
            if (fonts->*style) q_gui_replace_font(gui, fonts->*style, next.*style);
        if (!regular_kept) q_gui_set_default_font(gui, next.font);
        ui_gui_apply_scale(gui, scale);
    }
    // Without this, ui_fonts_free would destroy the font that next now owns.
    if (regular_kept) fonts->font = nullptr; /* it moved to next */
    ui_fonts_free(fonts);
    *fonts = next;
    ui_set_scale(scale);
    return regular_kept ? UI_FONTS_REGULAR_KEPT : UI_FONTS_LOADED;
}

void ui_gui_apply_scale(Q_GUI_CTX *gui, float scale) {
    if (!gui) return;
    // NaN fails the comparison as well and gives 1.
    float s = scale > 0.0f ? scale : 1.0f;
    gui->style.checkbox_max_size = 20.0f * s;
    gui->style.checkbox_mark_margin = 4.0f * s;
    gui->style.checkbox_mark_thickness = 2.0f * s;
    gui->style.checkbox_label_gap = 10.0f * s;
    gui->style.checkbox_label_offset = 6.0f * s;
}

void ui_fonts_free(ui_fonts *fonts) {
    if (!fonts) return;
    destroy_styles(fonts);
    destroy(fonts->font);
}
