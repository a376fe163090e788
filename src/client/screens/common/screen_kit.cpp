/*
 * Gives the screens their shared ground: zeroed records, toolkit windows and styles, cut texts,
 * status lines, questions and the client's wake-up events. A function about one screen looks up
 * its module row and calls the hook if the row has one, while those about the whole session walk
 * the screen numbers in order. Records are made on first use and freed together in one sweep.
 * Helpers such as app_ask and screen_back_home draw nothing themselves but leave their result in
 * fields of app. Listening to the client hands it a pointer into app, so it has to be undone
 * before either goes away.
 */
#include "screen_kit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <allegro5/allegro_primitives.h>

#include "draw_kit.h"
#include "q_clipboard.h"
#include "q_gui.h"
#include "q_gui_text.h"
#include "q_log.h"
#include "q_utf8.h"
#include "screen_frame.h"
#include "secure_bytes.h"
#include "text_rules.h"
#include "theme.h"

void *app_screen_state(app_ctx *app, int screen, size_t size) {
    if (!app || screen < 0 || screen >= SCREEN_COUNT || size == 0) return nullptr;
    // An existing record is returned without a look at size, so a caller that asked for a larger
    // one would write past its end.
    if (app->screen_state[screen]) return app->screen_state[screen];
    // Stored before init runs, so an init that asks for its own record gets this one and does not
    // start a second creation. If memory runs out the entry stays NULL, init is skipped, and the
    // next call tries again.
    app->screen_state[screen] = calloc(1, size);
    const screen_module *m = screen_module_of(screen);
    if (app->screen_state[screen] && m && m->init) m->init(app);
    return app->screen_state[screen];
}

void app_screen_states_free(app_ctx *app) {
    if (!app) return;
    /* Every release first: one may read another screen's record (the
     * viewer's reaches the chat's), which must not be made again after it
     * was freed. */
    for (int s = 0; s < SCREEN_COUNT; s++) {
        const screen_module *m = screen_module_of(s);
        // Screens whose record was never made are left out, as a release that fetched its record
        // would otherwise create it just to free it.
        if (app->screen_state[s] && m && m->release) m->release(app);
    }
    for (int s = 0; s < SCREEN_COUNT; s++) {
        free(app->screen_state[s]);
        // Cleared so that a second sweep frees nothing.
        app->screen_state[s] = nullptr;
    }
}

int screen_window_id(const app_ctx *app, int screen) {
    const screen_module *m = screen_module_of(screen);
    if (!app || !m) return -1;
    return app->screen_window[m->window_owner];
}

int screen_window_add(app_ctx *app, int screen, const char *name) {
    if (!app || !app->gui || screen < 0 || screen >= SCREEN_COUNT) return -1;
    Q_GUI_THEME theme;
    ui_widget_style(UI_STYLE_WINDOW, &theme);
    const ALLEGRO_COLOR bg = theme_al_color(theme_slot::window), text = theme_al_color(theme_slot::text);
    // Normal, hover and active get the same colours, so the background does not change under the
    // pointer.
    theme.bg_normal = theme.bg_hover = theme.bg_active = bg;
    theme.border_normal = theme.border_hover = theme.border_active = bg;
    theme.text_normal = theme.text_hover = theme.text_active = text;
    theme.border_thickness = 0;
    theme.corner_rx = theme.corner_ry = 0;
    q_gui_set_theme(app->gui, &theme);
    const int win = q_gui_add_window(app->gui, name, 0, 0, (float)app->display_w, (float)app->display_h);
    // Stored even when it is -1, which screen_window_id then reports as not built.
    app->screen_window[screen] = win;
    if (win >= 0) q_gui_window_set_flags(app->gui, win, 0xC0);
    return win;
}

void screen_copy_cut(char *out, size_t size, const char *text, size_t len) {
    if (!out || size == 0) return;
    // One byte is held back for the closing 0: ten plain letters into a size of 8 keep seven, and
    // out[7] is the 0. The text must not overlap out, because memcpy does the copying.
    const size_t n = text ? q_utf8_cut_graphemes(text, len, size - 1) : 0;
    if (n) memcpy(out, text, n);
    out[n] = 0;
}

void screen_copy_cut(char *out, size_t size, const char *text) {
    screen_copy_cut(out, size, text, text ? strlen(text) : 0);
}

float screen_line_height(const app_ctx *app) {
    return app && app->fonts.font ? (float)al_get_font_line_height(app->fonts.font) : 16.0f;
}

float screen_status_label(app_ctx *app, int id, const char *text) {
    if (!app || !app->gui || id < 0) return 0.0f;
    const Q_GUI_WIDGET *w = q_gui_get_widget(app->gui, id);
    if (!w) return 0.0f;
    // Copied out before the text is set, so w is not needed once the toolkit has changed the
    // label. Only the height will differ afterwards.
    const float x = w->x, y = w->y, width = w->w;
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    // An empty text still counts as one line. Three lines of a font 16 high make the label 48
    // high.
    const int lines = std::max(1, ui_frame_set_text(app->gui, id, &m, width - 2.0f * UI_FRAME_LABEL_PAD, text));
    const float h = (float)lines * screen_line_height(app);
    q_gui_widget_set_rect(app->gui, id, x, y, width, h);
    return h;
}

void screen_widget_style(app_ctx *app, int id, unsigned kind) {
    if (!app || !app->gui || id < 0) return;
    Q_GUI_THEME theme;
    ui_widget_style(kind, &theme);
    q_gui_widget_set_theme(app->gui, id, &theme);
}

unsigned status_slot(int kind) {
    switch (kind) {
        case STATUS_ERROR:
            return theme_slot::error;
        case STATUS_SUCCESS:
            return theme_slot::success;
        case STATUS_WARNING:
            return theme_slot::warning;
        default:
            return theme_slot::text_muted;
    }
}

void screen_back_home(app_ctx *app) {
    // Only the number is set. The home screen's open hook, which screen_open would call, does not
    // run.
    if (app) app->screen = SCREEN_ROSTER;
}

void screen_back_to_chat_or_home(app_ctx *app) {
    if (app) app->screen = app->conv_open ? SCREEN_CHAT : SCREEN_ROSTER;
}

const char *connection_banner(const app_ctx *app) {
    if (!app) return nullptr;
    // A connection that is down comes before a store that cannot be written, so the store's text
    // shows only in other states. That text is returned in place and belongs to app.
    if (app->last_status_code != KC_STATUS_CONNECTING && app->last_status_code != KC_STATUS_RECONNECTING)
        return app->store_text[0] ? app->store_text : nullptr;
    if (kestrune_client_network_down(app->client)) return "No network — waiting for one…";
    return "Reconnecting…";
}

namespace {

/* On the worker, without the client's lock: hands off and never waits. */
void client_notify_cb(void *user) {
    // The event can live on the stack because Allegro copies it into the listening queues. It
    // carries no data to free, hence no destructor. user is the event source that
    // app_client_listen registered.
    ALLEGRO_EVENT ev;
    memset(&ev, 0, sizeof ev);
    ev.user.type = APP_EVENT_CLIENT_NOTIFY;
    (void)al_emit_user_event((ALLEGRO_EVENT_SOURCE *)user, &ev, nullptr);
}

/* On a client's thread, perhaps with the client's lock held: only hands
 * off. */
void client_change_cb(void *user) {
    // A call back into the client from here could wait for the very lock its thread holds.
    ALLEGRO_EVENT ev;
    memset(&ev, 0, sizeof ev);
    ev.user.type = APP_EVENT_CLIENT_CHANGED;
    (void)al_emit_user_event((ALLEGRO_EVENT_SOURCE *)user, &ev, nullptr);
}

}  // namespace

void app_client_listen(app_ctx *app) {
    if (!app || !app->client || !app->notify_source_ok) return;
    // The client keeps the address of notify_source, so the source must outlive the registration.
    kestrune_client_set_notify_callback(app->client, client_notify_cb, &app->notify_source);
    kestrune_client_set_change_callback(app->client, client_change_cb, &app->notify_source);
}

void app_client_unlisten(app_ctx *app) {
    // notify_source_ok is not asked for, so this may also follow an app_client_listen that
    // registered nothing.
    if (!app || !app->client) return;
    kestrune_client_set_notify_callback(app->client, nullptr, nullptr);
    kestrune_client_set_change_callback(app->client, nullptr, nullptr);
}

bool client_signed_in_now(kestrune_client *client) {
    if (!client) return false;
    kestrune_client_status st;
    memset(&st, 0, sizeof st);
    kestrune_client_get_status(client, &st);
    // Read out before the wipe, which clears the whole status copy so that it does not stay on the
    // stack.
    const bool in = st.code == KC_STATUS_SIGNED_IN;
    secure_wipe(&st, sizeof st);
    return in;
}

void app_ask(app_ctx *app, const char *title, const char *explanation, const char *cancel, const char *action,
             int action_kind, int screen, app_answer_fn on_yes, const void *data, size_t size) {
    // Checked before anything is touched, so a refused call leaves a question that is already open
    // as it was.
    if (!app || !action || !on_yes || size > APP_QUESTION_DATA_SIZE) return;
    app_question &q = app->question;
    // Clears the old question, data included, so bytes of q.data past size are 0. No argument may
    // point into app->question, since it would be read after this.
    memset(&q, 0, sizeof q);
    screen_copy_cut(q.title, sizeof q.title, title);
    screen_copy_cut(q.explanation, sizeof q.explanation, explanation);
    screen_copy_cut(q.cancel, sizeof q.cancel, cancel ? cancel : "Cancel");
    screen_copy_cut(q.action, sizeof q.action, action);
    q.action_kind = action_kind;
    q.screen = screen;
    q.on_yes = on_yes;
    if (data && size) memcpy(q.data, data, size);
    app->back_ask = BACK_ASK_CONFIRM;
    app->redraw = 1;
}

int app_asking(const app_ctx *app, app_answer_fn on_yes) {
    // The function pointer identifies the question, so two questions with the same on_yes look
    // alike here. back_ask is tested too, because on_yes alone does not say that the question is
    // still open.
    return app && app->back_ask == BACK_ASK_CONFIRM && app->question.on_yes == on_yes ? 1 : 0;
}

void clipboard_set(app_ctx *app, const char *text) {
    if (!app || !text || !app->display) return;
    if (q_clipboard_set(0, text) != 0) q_log(LOG_WARNING, "clipboard: the text could not be written");
}

void screen_open(app_ctx *app, int screen) {
    const screen_module *m = screen_module_of(screen);
    if (!app || !m) return;
    // A module with an open hook has to set app->screen itself, as it is not set here.
    if (m->open)
        m->open(app);
    else
        app->screen = screen;
}

int backup_history_restorable(const app_ctx *app) { return app && app->client ? app->backup_restorable : 0; }

int lookup_busy(const app_ctx *app) {
    if (!app) return 0;
    for (int s = 0; s < SCREEN_COUNT; s++) {
        const screen_module *m = screen_module_of(s);
        if (m && m->lookup_pending && m->lookup_pending(app)) return 1;
    }
    return 0;
}

void screen_open_about(app_ctx *app, int screen, const user_id &user, const conv_id *conv) {
    const screen_module *m = screen_module_of(screen);
    if (app && m && m->open_about) m->open_about(app, user, conv);
}

void screens_conv_opened(app_ctx *app, const conv_id &conv) {
    if (!app) return;
    // Runs for all modules, whichever screen is shown, in the order of their numbers.
    for (int s = 0; s < SCREEN_COUNT; s++) {
        const screen_module *m = screen_module_of(s);
        if (m && m->conv_opened) m->conv_opened(app, conv);
    }
}

void unread_mark_dirty(app_ctx *app) {
    if (app) app->unread_dirty = 1;
}

const kestrune_user_record *lookup_found(const kc_event *ev) {
    if (ev->result != 0 || ev->count != 1 || !ev->data) return nullptr;
    // Points into the event's data, so the record must be used or copied before the event is
    // released.
    return &static_cast<const kc_event_lookup *>(ev->data)->record;
}

bool answers_lookup(const kc_event *ev, uint64_t request) {
    // The test against 0 keeps an event whose request is 0 from matching a screen that waits for
    // nothing.
    return request != 0 && ev->kind == KC_EVENT_LOOKUP && ev->request == request;
}

void no_such_user(app_ctx *app, const char *name, int notice) {
    if (!app || !name) return;
    /* Room for the longest user name after the words. */
    char text[96];
    // The words take 14 bytes and the closing 0 one, which leaves 81 for the name. snprintf cuts a
    // longer one.
    snprintf(text, sizeof text, "No such user: %s", name);
    if (notice)
        status_notice(app, STATUS_ERROR, text);
    else
        status_set(app, STATUS_ERROR, text);
}

void screens_sign_out(app_ctx *app) {
    if (!app) return;
    for (int s = 0; s < SCREEN_COUNT; s++) {
        const screen_module *m = screen_module_of(s);
        if (m && m->sign_out) m->sign_out(app);
    }
}

void lookups_reset(app_ctx *app) {
    if (!app) return;
    for (int s = 0; s < SCREEN_COUNT; s++) {
        const screen_module *m = screen_module_of(s);
        if (m && m->lookup_forget) m->lookup_forget(app);
    }
}

void typed_user_name(const char *typed, char *out) {
    // On failure the typed text is put back only if something was left in out, so blanks alone
    // stay "" while " Bob " becomes "bob". typed is read again after out was written, so the two
    // must be separate buffers.
    if (!username_normalize(typed, out, APP_USERNAME_SIZE) && out[0]) screen_copy_cut(out, APP_USERNAME_SIZE, typed);
}
