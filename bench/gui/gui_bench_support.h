/* The display every GUI benchmark program draws on: Allegro with the font,
 * TTF, image and primitives addons, one OpenGL display and the built-in font,
 * set up on first use, the log silenced. Needs a display: run the programs
 * under tests/support/gui/run_with_xvfb.sh. */
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>

#include "q_log.h"

struct GuiBenchEnv {
    ALLEGRO_DISPLAY *display = nullptr;
    ALLEGRO_FONT *font = nullptr;
    bool ok = false; /* false: no display could be made (the benchmarks then skip) */
};

/* The first call decides the display's size and extra flags. */
inline GuiBenchEnv &gui_bench_env(int width, int height, int extra_flags = 0) {
    static GuiBenchEnv e;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (al_init() && al_init_font_addon() && al_init_ttf_addon() && al_init_image_addon() &&
            al_init_primitives_addon()) {
            al_set_new_display_flags(ALLEGRO_WINDOWED | ALLEGRO_OPENGL | extra_flags);
            e.display = al_create_display(width, height);
            e.font = al_create_builtin_font();
            e.ok = e.display && e.font;
        }
        set_log_verbosity(LOG_OFF);
    }
    return e;
}
