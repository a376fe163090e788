/* The markdown renderer's measure, link and offset modes and the one-line
 * preview width over arbitrary text (built-in font, no display): offsets
 * stay within the plain text, a point below the text maps to its end, and
 * a link found is never longer than its buffer. */
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "q_gui_internal.h"
#include "q_gui_markdown.h"
#include "q_markdown.h"

namespace {

struct Env {
    ALLEGRO_FONT *font = nullptr;
    Env() {
        set_log_verbosity(LOG_OFF);
        if (al_init() && al_init_font_addon()) font = al_create_builtin_font();
    }
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Env env;
    if (!env.font || size < 3 || size > 8192) return 0;
    Q_GUI_MD_FONTS fonts = {env.font, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
    Q_GUI_MD_STYLE style;
    q_gui_md_style_init(&style, al_map_rgb(0, 0, 0), al_map_rgb(255, 255, 255), 8);
    style.parse_flags = data[0] | (data[1] & 1) << 8;
    style.hard_breaks = data[1] >> 7;
    float width = (float)(data[2] % 200) + 1;
    std::string text((const char *)data + 3, size - 3);
    text = text.c_str(); /* up to the first NUL, as the renderer reads it */

    size_t plain_len = 0;
    char *plain = md_to_text(text.data(), text.size(), style.parse_flags, &plain_len);
    free(plain);
    float h = q_gui_md_measure(&fonts, &style, width, text.c_str());
    check(isfinite(h) && h >= 0);
    for (int k = 0; k < 8; k++) {
        float px = (float)((k * 37) % 220) - 10, py = (float)((k * 53) % (int)(h + 20)) - 5;
        size_t off = q_gui_md_offset_at(&fonts, &style, 0, 0, width, text.c_str(), px, py);
        check(off <= plain_len);
        char link[16];
        if (q_gui_md_link_at(&fonts, &style, 0, 0, width, text.c_str(), px, py, link, sizeof link))
            check(strlen(link) < sizeof link);
    }
    if (h > 0) check(q_gui_md_offset_at(&fonts, &style, 0, 0, width, text.c_str(), 0, h + 1) == plain_len);
    check(isfinite(q_gui_md_line_width(&fonts, &style, text.c_str())));
    return 0;
}
