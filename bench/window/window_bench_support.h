/* Helpers shared by the window's benchmarks: a private folder, a paced
 * frame loop, percentiles and a headless peer in a direct chat with the
 * window's user, all on the protocol test server in-process. */
#pragma once

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../bench_client_support.h"
#include "app_loop.h"
#include "app_options.h"
#include "app_start.h"
#include "kestrune_client_api.h"
#include "q_log.h"
#include "signin_start.h"
#include "ui_fonts.h"

/* A new private folder /tmp/kestrune-<tag>-XXXXXX; empty when it cannot be
 * made. It stays after the program: the window's runs leave it to look at. */
inline std::string window_bench_temp_dir(const char *tag) {
    std::string t = std::string("/tmp/kestrune-") + tag + "-XXXXXX";
    return mkdtemp(t.data()) ? t : std::string();
}

/* The value at fraction p (0..1) of the sorted samples, 0 for none. */
inline double window_bench_percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

/* The window's command line, kept while the window runs (its options
 * point into it). */
struct WindowBenchArgs {
    std::vector<std::string> args;
    std::vector<char *> argv;
};

/* Starts the window with --data dir --host host --user user --pass pass
 * (cmd keeps the line) and cuts logging to warnings; true when app_start
 * succeeded, app_shutdown then being the caller's. */
inline bool window_bench_app_start(app_ctx *app, app_options *opt, WindowBenchArgs *cmd, const std::string &dir,
                                   const std::string &host, const char *user, const char *pass) {
    cmd->args = {"kestrune", "--data", dir, "--host", host, "--user", user, "--pass", pass};
    cmd->argv.clear();
    for (std::string &a : cmd->args)
        cmd->argv.push_back(a.data());
    app_options_parse(opt, (int)cmd->argv.size(), cmd->argv.data());
    const bool started = app_start(app, opt) == APP_START_OK;
    set_log_verbosity(LOG_WARNING);
    return started;
}

/* Frames drawn at 60 a second until pred holds after one: the frames drawn,
 * or -1 after max_frames. */
template <typename Pred>
int window_bench_frames_until(app_ctx *app, Pred pred, int max_frames) {
    auto next = std::chrono::steady_clock::now();
    for (int frames = 1; frames <= max_frames; frames++) {
        app_frame(app);
        if (pred()) return frames;
        next += std::chrono::microseconds((int64_t)(1e6 / 60.0));
        std::this_thread::sleep_until(next);
    }
    return -1;
}

/* The window started as in window_bench_app_start with a folder of its own
 * (window_bench_temp_dir(tag)), and user signed up on the server at host;
 * true once home shows (within 1,200 frames). *started says whether
 * app_shutdown is the caller's. */
inline bool window_bench_sign_up(app_ctx *app, app_options *opt, WindowBenchArgs *cmd, std::string *dir,
                                 const char *tag, const std::string &host, const char *user, const char *pass,
                                 bool *started) {
    *dir = window_bench_temp_dir(tag);
    *started = window_bench_app_start(app, opt, cmd, *dir, host, user, pass);
    if (!*started) return false;
    login_start(app, 1);
    return window_bench_frames_until(
               app, [&] { return app->screen == SCREEN_ROSTER; }, 1200) > 0;
}

/* A headless client "benchpeer" signed up on the server at 127.0.0.1:port
 * with its files in a new private folder, which opens a direct chat conv
 * (bytes 0x5d) with peer_user and waits until it knows it. The client, or
 * NULL when a step fails or times out (the client is then destroyed). */
inline kestrune_client *window_bench_dm_peer(uint16_t port, const char *peer_user, uint8_t conv[16]) {
    const std::string dir = window_bench_temp_dir("bench-peer"), port_text = std::to_string(port);
    const std::string key = dir + "/b.key", pin = dir + "/b.pin", store = dir + "/b-store";
    kestrune_client_config cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.host = "127.0.0.1";
    cfg.port = port_text.c_str();
    cfg.user = "benchpeer";
    cfg.password = "correct horse";
    cfg.key_file = key.c_str();
    cfg.pin_file = pin.c_str();
    cfg.store_path = store.c_str();
    cfg.create_account = 1;
    cfg.approval_retry_ms = 20;
    kestrune_client *b = kestrune_client_start(&cfg);
    const auto wait = [](const std::function<bool()> &pred) { return bench_wait_until(pred, 30, 2000); };
    bool ok = b && wait([&] { return bench_status_code(b) == KC_STATUS_SIGNED_IN; }) &&
              kestrune_client_lookup_user(b, peer_user) == 0;
    kestrune_user_record rec;
    ok = ok && wait([&] { return kestrune_client_take_lookup_result(b, &rec) == 1; });
    if (ok) {
        kestrune_member_entry member;
        kestrune_cs_lookup_to_member(&member, &rec);
        uint8_t k[32];
        memset(conv, 0x5d, 16);
        memset(k, 0x6e, sizeof k);
        ok = kestrune_client_create_group(b, conv, k, &member, 1) == 0 &&
             kestrune_client_set_dm_peer(b, conv, rec.user_id.b, rec.identity_key) == 0 &&
             wait([&] { return kestrune_client_conv_kind(b, conv) >= 0; });
    }
    if (!ok && b) {
        kestrune_client_destroy(b);
        b = nullptr;
    }
    return b;
}

/* The bare reference of the memory and start benchmarks: what the
 * program's display needs at the least (the add-ons, a window of the
 * program's size, the same fonts) and `frames` frames cleared and drawn;
 * after_first (may be NULL) is called right after the first flip. The
 * display and fonts stay (*display, *fonts) for the caller to read or free;
 * false when a step failed (what was made is left as it is: the process
 * ends). */
inline bool window_bench_bare_window(int frames, void (*after_first)(void), ALLEGRO_DISPLAY **display,
                                     ui_fonts *fonts) {
    if (!al_init() || !al_init_font_addon() || !al_init_ttf_addon() || !al_init_image_addon() ||
        !al_init_primitives_addon() || !al_install_keyboard() || !al_install_mouse())
        return false;
    al_set_new_display_flags(ALLEGRO_WINDOWED | ALLEGRO_RESIZABLE);
    *display = al_create_display(APP_DEFAULT_WIN_W, APP_DEFAULT_WIN_H);
    if (!*display) return false;
    *fonts = {};
    if (ui_fonts_load(fonts, al_get_display_width(*display), al_get_display_height(*display)) != UI_FONTS_LOADED)
        return false;
    for (int i = 0; i < frames; i++) {
        al_clear_to_color(al_map_rgb(0x26, 0x26, 0x26));
        al_draw_text(fonts->font, al_map_rgb(0xe6, 0xe6, 0xe6), 20, 20, 0, "Kestrune");
        al_flip_display();
        if (i == 0 && after_first) after_first();
    }
    return true;
}
