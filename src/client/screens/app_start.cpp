#define ALLEGRO_UNSTABLE 1 /* touch input's mouse emulation */

#include "app_start.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_audio.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app_loop.h"
#include "app_screenshot.h"
#include "app_signals.h"
#include "attachments.h"
#include "backup.h"
#include "chat_view.h"
#include "connect_dialogs.h"
#include "datadir.h"
#include "image_probe.h"
#include "loginprefs.h"
#include "md_resolver.h"
#include "md_selftest.h"
#include "password.h"
#include "q_gui_text.h"
#include "q_log.h"
#include "quick_reactions.h"
#include "screen_kit.h"
#include "screen_table.h"
#include "secure_bytes.h"
#include "settings.h"
#include "signin_card.h"
#include "signin_start.h"
#include "text_emoji.h"
#include "theme.h"

namespace {

/* Room for the sign-in preferences path. */
constexpr size_t kPrefsPathSize = 600;

void wipe_sign_in_lines(app_ctx *app) {
    text_line_clear(&app->login_server);
    text_line_clear(&app->login_user);
    text_line_clear(&app->login_pass);
}

/* The saved preferences, or only --theme when they cannot be read. */
void apply_preferences(app_ctx *app, const app_options *opt) {
    char path[kPrefsPathSize];
    if (datadir_loginprefs_path(app->data_dir, path, sizeof path) != 0) path[0] = 0;
    loginprefs_rec rec;
    if (loginprefs_read(path, &rec) != 0) {
        if (opt->theme >= 0) theme_set((unsigned)opt->theme);
        return;
    }
    theme_set(opt->theme >= 0 ? (unsigned)opt->theme : (unsigned)rec.theme);
    app->link_previews = rec.link_previews ? 1 : 0;
    app->share_presence = rec.share_presence ? 1 : 0;
    app->client_option = rec.client_option ? 1 : 0;
    app->emoji_style = rec.emoji_style ? 1 : 0;
    rec.quick_reaction[sizeof rec.quick_reaction - 1] = 0;
    if (reaction_is_known(rec.quick_reaction))
        memcpy(app->quick_reaction, rec.quick_reaction, sizeof app->quick_reaction);
    signin_take_prefs(app, &rec);
    loginprefs_wipe(&rec);
}

/* A start screen named by --goto is opened at once; other names wait for
 * the signed-in screens. */
void apply_start_screen(app_ctx *app) {
    const char *name = app->auto_goto;
    if (!name) return;
    if (!strcmp(name, "pending")) {
        app->screen = SCREEN_AWAITING;
    } else if (!strcmp(name, "pinchanged")) {
        app->screen = SCREEN_SERVERKEY;
        if (signin_state *si = signin_of(app)) si->serverkey_by_goto = 1;
    } else if (!strcmp(name, "recover")) {
        recover_open(app);
    } else if (!strcmp(name, "keystale")) {
        keystale_open(app);
    } else {
        return;
    }
    app->auto_goto = nullptr;
}

/* Saved preferences sign in by themselves only with a remembered password,
 * on the sign-in card, when the user did not sign out last time and no test
 * mode asks for a screen. */
bool auto_sign_in_allowed(app_ctx *app, const app_options *opt) {
    const signin_state *si = signin_of(app);
    return si && si->auto_sign_in && si->remember_password && app->screen == SCREEN_LOGIN && !si->signed_out &&
           !opt->go_to && !opt->screenshot && app->login_server.len > 0 && app->login_user.len > 0 &&
           app->login_pass.len > 0;
}

void free_packs(app_ctx *app) {
    /* The toolkit stops drawing emoji from them. */
    text_emoji_uninstall();
    /* The atlases name the packs as fallbacks: pictures go first. */
    emoji_atlas_free(app->atlas_emoji);
    emoji_atlas_free(app->atlas_noto);
    app->atlas_emoji = app->atlas_noto = nullptr;
    pack_free(app->pack_emoji);
    pack_free(app->pack_noto);
    app->pack_emoji = app->pack_noto = nullptr;
    emoji_atlas_free(app->atlas_sticker);
    app->atlas_sticker = nullptr;
    pack_free(app->pack_sticker);
    app->pack_sticker = nullptr;
}

void set_none_markers(app_ctx *app) {
    for (int &id : app->screen_window)
        id = -1;
    for (int &id : app->header_window)
        id = -1;
    app->last_drawn_screen = -1;
    app->last_status_code = -1;
    app->last_back_time = -1.0;
    app->cursor_shown = CURSOR_DEFAULT;
}

/* The keyboard and the mouse come from the display server, as the window
 * does: without one they cannot be had either. */
bool install_input() { return al_install_keyboard() && al_install_mouse(); }

void install_system(app_ctx *app) {
    al_init_font_addon();
    al_init_ttf_addon();
    al_init_image_addon();
    /* GIF, and a WebP reader that frees what a damaged file made. */
    image_codecs_register();
    al_init_primitives_addon();
    /* Not the native dialogs: their add-on brings the desktop toolkit up,
     * a large part of a start, and only the file chooser needs it (it
     * brings it up when first opened). */
    /* Without a sound device the program runs on: voice messages then say
     * that audio is unavailable. */
    app->audio_ok = al_install_audio() && al_reserve_samples(4) ? 1 : 0;
}

/* app_keep_display: whether app_shutdown keeps the display, and the one it
 * kept for the next app_start. */
bool g_keep_display = false;
ALLEGRO_DISPLAY *g_kept_display = nullptr;

/* The kept display as a new one of opt's size would be: that size, its
 * backbuffer the target with no transform and no clipping, the default
 * cursor, and no clipboard text of the run that kept it. NULL (and the
 * display closed) when it cannot be resized. */
ALLEGRO_DISPLAY *take_kept_display(const app_options *opt) {
    ALLEGRO_DISPLAY *d = g_kept_display;
    g_kept_display = nullptr;
    if (!d) return nullptr;
    if ((al_get_display_width(d) != opt->win_w || al_get_display_height(d) != opt->win_h) &&
        !al_resize_display(d, opt->win_w, opt->win_h)) {
        al_destroy_display(d);
        return nullptr;
    }
    al_set_target_backbuffer(d);
    ALLEGRO_TRANSFORM identity;
    al_identity_transform(&identity);
    al_use_transform(&identity);
    al_reset_clipping_rectangle();
    al_set_system_mouse_cursor(d, ALLEGRO_SYSTEM_MOUSE_CURSOR_DEFAULT);
    (void)al_set_clipboard_text(d, "");
    return d;
}

bool create_display(app_ctx *app, const app_options *opt) {
    /* Expose events: an uncovered window is drawn again at once, not at the
     * next frame that something else asks for. */
    al_set_new_display_flags(ALLEGRO_WINDOWED | ALLEGRO_RESIZABLE | ALLEGRO_GENERATE_EXPOSE_EVENTS);
    al_set_new_display_option(ALLEGRO_VSYNC, 2, ALLEGRO_SUGGEST); /* 2: off */
    app->display = take_kept_display(opt);
    if (!app->display) app->display = al_create_display(opt->win_w, opt->win_h);
    if (!app->display) return false;
    al_set_window_title(app->display, "Kestrune");
    /* Touch input needs an answering display server; it has one now. */
    if (al_install_touch_input()) {
        app->touch_ok = 1;
        al_set_mouse_emulation_mode(ALLEGRO_MOUSE_EMULATION_TRANSPARENT);
    }
    app->display_w = al_get_display_width(app->display);
    app->display_h = al_get_display_height(app->display);
    return true;
}

/* The queue and what needs no display: a client started before the
 * window exists already finds its notices' source listened to, so that
 * none it sends in the meantime is lost. */
bool create_queue(app_ctx *app) {
    app->timer = al_create_timer(APP_TICK_FULL);
    app->queue = al_create_event_queue();
    if (!app->timer || !app->queue) return false;
    al_register_event_source(app->queue, al_get_keyboard_event_source());
    al_register_event_source(app->queue, al_get_mouse_event_source());
    al_register_event_source(app->queue, al_get_timer_event_source(app->timer));
    al_init_user_event_source(&app->notify_source);
    app->notify_source_ok = 1;
    al_register_event_source(app->queue, &app->notify_source);
    return true;
}

void listen_to_display(app_ctx *app) {
    al_register_event_source(app->queue, al_get_display_event_source(app->display));
    if (app->touch_ok) {
        al_register_event_source(app->queue, al_get_touch_input_event_source());
        al_register_event_source(app->queue, al_get_touch_input_mouse_emulation_event_source());
    }
}

/* A sign-in that starts by itself (--autoconnect, or a remembered
 * password) and needs no screen first is started before the window is
 * made: the password's key derivations, the store's open and the server's
 * answers then overlap loading the graphics libraries and fonts instead
 * of following them. */
bool starts_before_window(app_ctx *app, const app_options *opt) {
    if (opt->selftest_md || opt->screenshot || opt->go_to) return false;
    return opt->autoconnect || auto_sign_in_allowed(app, opt);
}

/* Preferences, the data directory and the sign-in lines: nothing here
 * needs the window. */
bool take_sign_in_settings(app_ctx *app, const app_options *opt) {
    if (opt->data) snprintf(app->data_path, sizeof app->data_path, "%s", opt->data);
    signin_state *si = signin_of(app);
    if (!si) return false;
    si->create_account = opt->register_account ? 1 : 0;
    if (data_dir(app, app->data_dir, sizeof app->data_dir) != APP_START_OK) app->data_dir[0] = 0;
    apply_preferences(app, opt);

    if (opt->host) text_line_set(&app->login_server, opt->host);
    if (opt->user) text_line_set(&app->login_user, opt->user);
    if (opt->pass) text_line_set(&app->login_pass, opt->pass);
    return true;
}

}  // namespace

double app_clock(void) { return q_gui_clock(); }

void app_keep_display(int keep) {
    g_keep_display = keep != 0;
    if (g_keep_display || !g_kept_display) return;
    al_destroy_display(g_kept_display);
    g_kept_display = nullptr;
}

void app_frame_at(app_ctx *app, double t) {
    if (!app || !(t > 0.0)) return;
    if (app->frame_due_at <= 0.0 || t < app->frame_due_at) app->frame_due_at = t;
}

const char *app_start_text(int result) {
    switch (result) {
        case APP_START_OK:
            return "started";
        case APP_START_FAILED:
            return "initialisation failed";
        case APP_DATA_DIR_NONE:
            return "no data directory";
        case APP_NO_DISPLAY:
            return "cannot open a display: run it in a desktop session, or under xvfb-run";
        default:
            return "unknown start-up result";
    }
}

Q_GUI_CTX *gui_context_new(app_ctx *app) {
    if (!app || !app->fonts.font) return nullptr;
    Q_GUI_CTX *ctx = q_gui_new_ctx(app->fonts.font);
    if (!ctx) return nullptr;
    q_gui_set_shape_mode(ctx, 1);
    ui_gui_apply_scale(ctx, app->ui_scale);
    q_gui_set_display_size(ctx, (float)app->display_w, (float)app->display_h);
    /* The clipboard writes through the display the context is told of. */
    q_gui_set_display(ctx, app->display);
    return ctx;
}

void app_rebuild_gui(app_ctx *app) {
    if (!app) return;
    const int settings = app->screen_window[SCREEN_SETTINGS];
    if (app->gui && settings >= 0) settings_of(app)->settings_scroll_keep = window_scroll_y(app->gui, settings);
    /* The card is built again from the three lines: keep what was typed. */
    login_read_fields(app);
    if (app->gui) q_gui_destroy_ctx(&app->gui);
    if (signin_state *si = signin_of(app)) login_card_reset(&si->login);
    for (int &id : app->screen_window)
        id = -1;
    for (int &id : app->header_window)
        id = -1;
    /* The chat keeps its own ids besides the table's: they died with the
     * context too. */
    chat_of(app)->chat_window = -1;
    chat_of(app)->chat_back_button = -1;
    app->gui = gui_context_new(app);
    if (!app->gui) {
        q_log(LOG_ERR, "kestrune: the toolkit could not be set up again");
        return;
    }
    login_build(app);
    app->redraw = 1;
}

void app_rescale_fonts(app_ctx *app) {
    if (!app) return;
    if (ui_fonts_rescale(&app->fonts, app->gui, app->display_w, app->display_h) == UI_FONTS_UNCHANGED) return;
    app->ui_scale = app->fonts.ui_scale;
    /* The composer measures Up/Down and pointer hits with the font it was
     * last drawn with, which is gone now. */
    composer_forget_font(&chat_of(app)->chat_composer);
}

void app_store_session(app_ctx *app) {
    if (!app || !app->client || !app->signed_in) return;
    const conv_id conv = app->conv_open ? app->open_conv : conv_id{};
    /* The unsent text of the open chat comes back with it (chat_restore_draft). */
    (void)kestrune_client_save_session(app->client, app->conv_open ? 1 : 0, conv.b, (int32_t)chat_of(app)->chat_scroll,
                                       app->conv_open ? composer_str(&chat_of(app)->chat_composer) : "");
}

int app_start(app_ctx *app, const app_options *opt) {
    if (!app || !opt) return APP_START_FAILED;
    set_log_verbosity(LOG_INFO);
    memset(app, 0, sizeof *app);
    app->running = 1;
    app->share_presence = 1;
    app->client_option = 1;
    app->link_previews = 1;
    app->opt = *opt;
    app->shot_path = opt->screenshot;
    app->after_first_flip = opt->after_first_flip;
    app->after_home_flip = opt->after_home_flip;
    app->auto_goto = opt->go_to;
    app->auto_chat = opt->chat && opt->chat[0] ? opt->chat : nullptr;
    app->screen = SCREEN_LOGIN;
    set_none_markers(app);
    theme_set(THEME_DEFAULT);
    text_line_init(&app->login_server, 0);
    text_line_init(&app->login_user, 0);
    text_line_init(&app->login_pass, 1);

    if (opt->data && strlen(opt->data) > APP_DATA_PATH_MAX) {
        /* A cut path would name another directory than the one asked for. */
        q_log(LOG_ERR, "kestrune: the data directory path is longer than %d bytes", APP_DATA_PATH_MAX);
        return APP_START_FAILED;
    }
    if (!al_init()) return APP_START_FAILED;
    app->shot_started = al_get_time();
    if (!install_input()) return APP_NO_DISPLAY;
    if (!create_queue(app)) return APP_START_FAILED;
    (void)app_signals_start(app); /* SIGTERM and SIGINT close as the window's close does */
    /* Plain memory until a picture is drawn: the packs may be opened
     * before the window exists. */
    app->atlas_emoji = emoji_atlas_new();
    app->atlas_sticker = emoji_atlas_new();
    snprintf(app->quick_reaction, sizeof app->quick_reaction, "%s", reaction_next(nullptr));
    status_set(app, STATUS_INFO, "Enter your server and account.");
    const bool settings = !opt->selftest_md;
    if (settings && !take_sign_in_settings(app, opt)) return APP_START_FAILED;
    const bool early = settings && starts_before_window(app, opt);
    if (early) login_start(app, signin_of(app)->create_account);

    install_system(app);
    if (!create_display(app, opt)) return APP_NO_DISPLAY;
    listen_to_display(app);
    if (ui_fonts_load(&app->fonts, app->display_w, app->display_h) != UI_FONTS_LOADED) return APP_START_FAILED;
    app->ui_scale = app->fonts.ui_scale;
    app->gui = gui_context_new(app);
    if (!app->gui) return APP_START_FAILED;

    if (opt->selftest_md) {
        /* The message-text self-test needs the real fonts and a display,
         * and nothing after this point: it ends the program with its
         * verdict (the loop does not run). */
        md_ctx md;
        md_ctx_init(&md, app, nullptr);
        app->exit_code = selftest_md(&md, nullptr) ? 1 : 0;
        app->running = 0;
        return APP_START_OK;
    }
    /* Names, titles and fields show emoji as the messages do. */
    text_emoji_install(&app->pack_emoji, &app->atlas_emoji, &app->pack_source_dir);

    {
        /* The card is built as the sign-in found it: open, the keyboard in
         * its first empty field, as a failed sign-in goes back to it. */
        const int shown = app->screen;
        app->screen = SCREEN_LOGIN;
        login_build(app);
        app->screen = shown;
    }
    apply_start_screen(app);
    /* The card is drawn as soon as the queue is empty, not a timer tick later. */
    app->redraw = 1;
    if (early) return APP_START_OK;
    if (opt->autoconnect)
        login_start(app, signin_of(app)->create_account);
    else if (auto_sign_in_allowed(app, opt))
        login_start(app, 0);
    return APP_START_OK;
}

void app_shutdown(app_ctx *app) {
    if (!app) return;
    attachments_release(app);
    app_client_unlisten(app);
    kestrune_client_destroy(app->client);
    app->client = nullptr;
    app->signed_in = 0;
    /* While the clipboard still has its display. */
    backup_shutdown(app);
    password_shutdown(app);
    if (app->gui) q_gui_destroy_ctx(&app->gui);
    chat_cache_free(app);
    /* Screens' records may hold bitmaps, samples and the recorder: before
     * the display, the queue and audio go. */
    app_screen_states_free(app);
    free_packs(app);
    ui_fonts_free(&app->fonts);
    if (app->timer) al_destroy_timer(app->timer);
    app->timer = nullptr;
    /* The client that emitted on it is gone; so is the signals' thread. */
    app_signals_stop();
    if (app->notify_source_ok) al_destroy_user_event_source(&app->notify_source);
    app->notify_source_ok = 0;
    if (app->queue) al_destroy_event_queue(app->queue);
    app->queue = nullptr;
    if (al_is_touch_input_installed()) al_uninstall_touch_input();
    app->touch_ok = 0;
    if (app->display && g_keep_display && !g_kept_display)
        g_kept_display = app->display;
    else if (app->display)
        al_destroy_display(app->display);
    app->display = nullptr;
    if (app->audio_ok) al_uninstall_audio();
    app->audio_ok = 0;
    /* The status line may show a suggested password. */
    secure_wipe(app->status_text, sizeof app->status_text);
    wipe_sign_in_lines(app);
}

int app_main(const app_options *opt) {
    if (!opt) return 1;
    app_ctx app;
    int rc = 0;
    const int started = app_start(&app, opt);
    if (started != APP_START_OK) {
        q_log(LOG_ERR, "kestrune: %s", app_start_text(started));
        rc = 1;
    } else {
        app_run(&app);
        app_store_session(&app);
        rc = app.exit_code;
    }
    app_shutdown(&app);
    return rc;
}
