/* The cold-start and memory reference: a bare Allegro program that does
 * what the program must do before its first frame and nothing more: the
 * add-ons, an 860 x 620 window, audio with its four voices, the same DejaVu
 * faces at the same sizes, one cleared frame and its flip. It prints
 * "first-flip <ns>" (CLOCK_MONOTONIC) after the flip and exits, like the
 * program's benchmark seam; with --idle it then stays, waiting for its
 * window's events as an idle window does, until SIGTERM or SIGINT (the
 * memory benchmark reads its size meanwhile). */
#include <allegro5/allegro.h>
#include <allegro5/allegro_audio.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_native_dialog.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "ui_fonts.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

}  // namespace

int main(int argc, char **argv) {
    const bool idle = argc > 1 && strcmp(argv[1], "--idle") == 0;
    if (idle) {
        signal(SIGTERM, on_stop);
        signal(SIGINT, on_stop);
    }
    if (!al_init() || !al_init_font_addon() || !al_init_ttf_addon() || !al_init_image_addon() ||
        !al_init_primitives_addon() || !al_install_keyboard() || !al_install_mouse()) {
        fprintf(stderr, "bare_allegro_window: initialisation failed\n");
        return 1;
    }
    al_init_native_dialog_addon();
    const bool audio = al_install_audio() && al_reserve_samples(4);
    al_set_new_display_flags(ALLEGRO_WINDOWED | ALLEGRO_RESIZABLE);
    ALLEGRO_DISPLAY *display = al_create_display(860, 620);
    if (!display) {
        fprintf(stderr, "bare_allegro_window: no display\n");
        return 1;
    }
    ALLEGRO_EVENT_QUEUE *queue = al_create_event_queue();
    ALLEGRO_TIMER *timer = al_create_timer(1.0 / 60.0);
    al_register_event_source(queue, al_get_display_event_source(display));
    al_register_event_source(queue, al_get_keyboard_event_source());
    al_register_event_source(queue, al_get_mouse_event_source());
    al_register_event_source(queue, al_get_timer_event_source(timer));
    ui_fonts fonts = {};
    if (ui_fonts_load(&fonts, al_get_display_width(display), al_get_display_height(display)) != UI_FONTS_LOADED)
        return 1;
    al_start_timer(timer);
    al_clear_to_color(al_map_rgb(0x26, 0x26, 0x26));
    al_draw_text(fonts.font, al_map_rgb(0xe6, 0xe6, 0xe6), 20, 20, 0, "Kestrune");
    al_flip_display();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    printf("first-flip %lld\n", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    fflush(stdout);
    if (idle) al_stop_timer(timer);
    while (idle && !g_stop) {
        ALLEGRO_EVENT ev;
        if (al_wait_for_event_timed(queue, &ev, 0.5f) && ev.type == ALLEGRO_EVENT_DISPLAY_CLOSE) break;
    }
    ui_fonts_free(&fonts);
    al_destroy_timer(timer);
    al_destroy_event_queue(queue);
    al_destroy_display(display);
    if (audio) al_uninstall_audio();
    return 0;
}
