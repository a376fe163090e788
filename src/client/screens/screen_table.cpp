/*
 * Maps each screen number to its module and does the work the screens share: drawing a frame,
 * opening and closing toolkit windows, layout, Back, the question card, the status line and drag
 * scrolling. app_frame_draw ties these together: it syncs the windows, resets per-screen state
 * when the screen has changed, runs the screen's frame and draws an open question on top. A
 * question is held in app->back_ask and app->question, and both mouse and keyboard answer it
 * through back_ask_answer. The status line is set by status_set and cleared by status_notice_step.
 */
#include "screen_table.h"

#include <allegro5/allegro_primitives.h>
#include <string.h>

#include <algorithm>

#include "admin.h"
#include "attachments.h"
#include "backup.h"
#include "channels.h"
#include "chat_view.h"
#include "connect_dialogs.h"
#include "contact.h"
#include "delacct.h"
#include "devices.h"
#include "email.h"
#include "emoji_picker_screen.h"
#include "groupinfo.h"
#include "home_screen.h"
#include "instmanage.h"
#include "joininst.h"
#include "newgroup.h"
#include "password.h"
#include "profile.h"
#include "q_utf8.h"
#include "screen_frame.h"
#include "search.h"
#include "settings.h"
#include "signin_card.h"
#include "text_rules.h"
#include "theme.h"

namespace {

void back_end_program(app_ctx *app) { app->running = 0; }

/* 15 names no screen: nothing draws, Back ends the program. */
const screen_module kNoScreen = {
    .screen = SCREEN_NONE_15,
    .goto_name = nullptr,
    .window_name = nullptr,
    .window_owner = SCREEN_NONE_15,
    .is_form = 0,
    .open = nullptr,
    .frame = nullptr,
    .layout = nullptr,
    .enter = nullptr,
    .back = back_end_program,
    .escape = nullptr,
    .key = nullptr,
    .poll = nullptr,
    .take = nullptr,
    .init = nullptr,
    .release = nullptr,
    .loading = nullptr,
    .lookup_pending = nullptr,
    .lookup_forget = nullptr,
    .sign_out = nullptr,
    .conv_opened = nullptr,
    .open_about = nullptr,
};

/* Every screen, by number: the one place a screen is listed. */
const screen_module *const kModules[SCREEN_COUNT] = {
    &signin_module,    &connecting_module, &awaiting_module,  &roster_module,   &chat_module,       &verify_module,
    &settings_module,  &newgroup_module,   &groupinfo_module, &channels_module, &newchannel_module, &admin_module,
    &serverkey_module, &search_module,     &gallery_module,   &kNoScreen,       &profile_module,    &devices_module,
    &joininst_module,  &instmanage_module, &delacct_module,   &chpass_module,   &keystale_module,   &backup_module,
    &rkshow_module,    &recover_module,    &email_module,
};

/* The open question's texts and buttons: the cancel first, the action (in
 * its kind) second. */
struct ask_texts {
    // These pointers borrow from app->question or from literals, so they must not be used once an
    // answer may have replaced the question. A null explanation means there is none.
    const char *question, *explanation;
    const char *labels[2];
    int kinds[2];
};

// Any kind other than the confirm and quit ones gets the sign-out wording, so a new kind of
// question needs its own case here.
ask_texts ask_texts_of(const app_ctx *app) {
    const bool confirm = app->back_ask == BACK_ASK_CONFIRM;
    const bool quit = app->back_ask == BACK_ASK_QUIT;
    const app_question &q = app->question;
    ask_texts t;
    t.question = confirm ? q.title : quit ? "Quit Kestrune?" : "Sign out?";
    t.explanation = confirm && q.explanation[0] ? q.explanation : nullptr;
    /* The first button loses nothing: it has the focus when the question
     * opens, so that Enter (and Space) only close it. */
    t.labels[0] = confirm ? q.cancel : "Cancel";
    t.labels[1] = confirm ? q.action : quit ? "Quit" : "Sign out";
    t.kinds[0] = UI_BUTTON_SECONDARY;
    t.kinds[1] = confirm ? q.action_kind : UI_BUTTON_PRIMARY;
    return t;
}

/* The card of the open question, centred, as high as its column: its
 * rectangle and its two buttons'. */
void ask_layout(const app_ctx *app, const ask_texts &t, ui_rect *card, ui_rect buttons[2]) {
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    // The card is wider with an explanation, but keeps a margin on both sides of a narrow display.
    // For example, at scale 1 with a margin of 16, a display 320 wide gives min(288, 360) = 288.
    const float card_w = std::min(m.display_w - 2.0f * m.margin, (t.explanation ? 460.0f : 360.0f) * m.scale);
    const float card_x = (m.display_w - card_w) / 2.0f;
    // Runs twice: once from 0 to measure the height, then from the real top to place the buttons.
    // The second run overwrites the rectangles of the first, which were only good for measuring.
    auto lay = [&](float top) {
        ui_column c;
        ui_column_begin(&c, &m, top);
        c.x = card_x + m.margin;
        c.w = card_w - 2.0f * m.margin;
        (void)ui_column_text(&c, t.question, nullptr);
        if (t.explanation) (void)ui_column_text(&c, t.explanation, nullptr);
        (void)ui_column_buttons(&c, t.labels, 2, 0, buttons);
        return c.y - m.spacing - top;
    };
    const float card_h = lay(0.0f) + 2.0f * m.margin;
    // Centres the card, but never starts it above the margin. On a display 600 high a card of 200
    // starts at 200; one of 700 would start at -50 and is moved down to the margin, so that the
    // question stays readable.
    const float card_y = std::max(m.margin, (m.display_h - card_h) / 2.0f);
    (void)lay(card_y + m.margin);
    *card = ui_rect{card_x, card_y, card_w, card_h};
}

/* The open question over the screen: a dimmed display, the card with the
 * question and its two buttons, an overlay of the keyboard's whose default
 * is the cancel; a click on one, or Enter or Space on the focused one,
 * answers. */
void back_ask_draw(app_ctx *app) {
    const ask_texts t = ask_texts_of(app);
    ui_rect card, buttons[2];
    ask_layout(app, t, &card, buttons);
    const ui_frame_metrics m = ui_frame_metrics_of(&app->fonts, (float)app->display_w, (float)app->display_h);
    al_draw_filled_rectangle(0, 0, m.display_w, m.display_h, al_map_rgba(0, 0, 0, 140));
    al_draw_filled_rounded_rectangle(card.x, card.y, card.x + card.w, card.y + card.h, 8.0f * m.scale, 8.0f * m.scale,
                                     theme_al_color(theme_slot::panel));
    al_draw_rounded_rectangle(card.x, card.y, card.x + card.w, card.y + card.h, 8.0f * m.scale, 8.0f * m.scale,
                              theme_al_color(theme_slot::rule), 1.0f);
    // Has to repeat the margins and the order of texts and buttons in ask_layout; otherwise
    // back_ask_buttons would report rectangles that differ from the ones drawn here.
    ui_column col;
    ui_column_begin(&col, &m, card.y + m.margin);
    col.x = card.x + m.margin;
    col.w = card.w - 2.0f * m.margin;
    (void)ui_column_draw_text(&col, theme_slot::text, t.question);
    if (t.explanation) (void)ui_column_draw_text(&col, theme_slot::text_muted, t.explanation);
    // The buttons are placed inside their own layer. back_ask_press relies on this: it accepts
    // only a focused stop whose layer is above 0.
    ui_focus_layer_begin(&app->focus);
    ui_rect rects[2];
    ui_column probe = col;
    (void)ui_column_buttons(&probe, t.labels, 2, 0, rects);
    int chosen = -1;
    for (int i = 0; i < 2; i++) {
        const ui_rect &r = rects[i];
        if (ui_button_kind(m.font, r.x, r.y, r.w, r.h, t.labels[i], &app->ui_mouse, t.kinds[i])) chosen = i;
        if (i == 0) ui_focus_mark_default(&app->focus, 1);
    }
    ui_focus_layer_end(&app->focus);
    // Answered after the layer is closed, because a yes may run a callback, sign out or open
    // another question. The click is used up first, so nothing that follows in this frame acts on
    // it again.
    if (chosen >= 0) {
        app->ui_mouse.clicked = 0;
        back_ask_answer(app, chosen == 1 ? 1 : 0);
    }
}

// Called for each frame drawn, so the windows follow app->screen and a change of screen need not
// open or close them itself.
void show_windows(app_ctx *app) {
    // With a screen number out of range the owner is -1, which matches no entry, so the windows of
    // all owners are closed.
    const int current_owner = app->screen >= 0 && app->screen < SCREEN_COUNT ? kModules[app->screen]->window_owner : -1;
    for (int s = 0; s < SCREEN_COUNT; s++) {
        if (kModules[s]->window_owner != s) continue; /* a shared window is handled by its owner */
        for (const int id : {screen_window_id(app, s), app->header_window[s]}) {
            if (id < 0) continue;
            if (s == current_owner)
                q_gui_open_window(app->gui, id);
            else
                q_gui_close_window(app->gui, id);
        }
    }
}

}  // namespace

// The position in the table is the screen number: the sixteenth entry is screen 15. A new screen
// has to go in at its own number, and no slot may stay empty, because the loops over the table use
// the entries without a null check.
const screen_module *screen_module_of(int screen) {
    if (screen < 0 || screen >= SCREEN_COUNT) return nullptr;
    return kModules[screen];
}

int screen_uses_gui(int screen) { return screen >= 0 && screen < SCREEN_COUNT && screen != SCREEN_NONE_15; }

// Tells whether the toolkit's focused control is a tab stop of the current screen's own window or
// its header window. app->screen must be a valid number here, since it indexes header_window
// directly.
int toolkit_focus_on_screen(app_ctx *app) {
    if (!app) return 0;
    const int focus = app->gui ? q_gui_get_focus(app->gui) : -1;
    if (focus < 0) return 0;
    for (const int win : {screen_window_id(app, app->screen), app->header_window[app->screen]}) {
        // The first call, without a buffer, only asks for the number of stops; the second fills in
        // as many as the buffer holds.
        const int n = win >= 0 ? q_gui_window_tab_stops(app->gui, win, nullptr, 0) : 0;
        if (n <= 0) continue;
        int ids[256];
        const int listed = q_gui_window_tab_stops(app->gui, win, ids, std::min(n, 256));
        for (int i = 0; i < listed && i < 256; i++)
            if (ids[i] == focus) return 1;
    }
    return 0;
}

void app_focus_windows(const app_ctx *app, int out[2]) {
    if (!out) return;
    // Set before the checks, so that a null app or a screen out of range leaves the caller with
    // -1, no window, in both places.
    out[0] = out[1] = -1;
    if (!app || app->screen < 0 || app->screen >= SCREEN_COUNT) return;
    out[0] = screen_window_id(app, app->screen);
    out[1] = app->header_window[app->screen];
}

// Order matters throughout. A question whose screen has gone is dropped before anything is drawn;
// a confirm question with a negative question.screen is tied to no screen and lasts as long as
// there is a client. The screen's frame then runs before the question, which must lie on top and
// take the click.
void app_frame_draw(app_ctx *app, const char *client_status) {
    if (!app) return;
    if (app->gui) show_windows(app);
    /* What the kit's controls place this frame goes to the screen's order;
     * a new screen starts with nothing focused. */
    ui_focus_use(&app->focus);
    if (app->screen != app->last_drawn_screen) ui_focus_reset(&app->focus);
    ui_focus_frame_begin(&app->focus);
    // The new screen's extent is not known until it has drawn once, so list_scroll_max goes to 0,
    // which switches off the upper clamp below for this frame. The chat's own scroll position is
    // replaced only when the option asks for a positive one. A drag begun on the old screen ends
    // here.
    if (app->screen != app->last_drawn_screen) {
        app->last_drawn_screen = app->screen;
        app->list_scroll = app->opt.list_scroll;
        if (app->screen == SCREEN_CHAT && app->opt.list_scroll > 0.0f) chat_of(app)->chat_scroll = app->opt.list_scroll;
        app->list_scroll_max = 0.0f;
        app->drag_target = DRAG_NONE;
    }
    // Content may have shrunk since the last frame: a scroll of 500 with a maximum of 300 becomes
    // 300. With a maximum of 0, meaning not known yet, the 500 stays.
    if (app->list_scroll_max > 0.0f && app->list_scroll_max < app->list_scroll) app->list_scroll = app->list_scroll_max;
    if (app->list_scroll < 0.0f) app->list_scroll = 0.0f;

    /* A question belongs to the screen that asked it. */
    if ((app->back_ask == BACK_ASK_SIGN_OUT && app->screen != SCREEN_ROSTER) ||
        (app->back_ask == BACK_ASK_QUIT && app->screen != SCREEN_LOGIN) ||
        (app->back_ask == BACK_ASK_CONFIRM &&
         (app->question.screen >= 0 ? app->screen != app->question.screen : !app->client)))
        app->back_ask = BACK_ASK_NONE;
    /* Under an open question the screen sees no click (nor a context
     * click): the question's buttons take it. */
    const int clicked = app->ui_mouse.clicked;
    // Remembered before the screen's frame runs, because that frame may open or close a question
    // itself.
    const int asked_before = app->back_ask;
    if (asked_before) app->ui_mouse.clicked = app->ui_mouse.context_click = 0;
    // An unknown screen number gives a null row and draws nothing. Screens that share the
    // connecting window are drawn by modal_frame, the one drawer that is handed client_status.
    const screen_module *row = screen_module_of(app->screen);
    if (row && row->window_owner == SCREEN_CONNECTING)
        modal_frame(app, client_status); /* the dialogs show the client's text */
    else if (row && row->frame)
        row->frame(app);
    if (app->back_ask) {
        /* A question the screen opened in this frame sees none of the
         * click that opened it. */
        if (asked_before) app->ui_mouse.clicked = clicked;
        back_ask_draw(app);
    }
    /* The ring round the focused control, drawn over everything. */
    ui_focus_frame_end(&app->focus, app->fonts.font, &app->ui_mouse, app->back_ask ? 0 : toolkit_focus_on_screen(app));
}

// Computes the rectangles from the same layout as the drawing, the cancel in out[0] and the action
// in out[1]. When it returns 0, out is left untouched.
int back_ask_buttons(const app_ctx *app, ui_rect out[2]) {
    if (!app || !out || !app->back_ask) return 0;
    ui_rect card;
    ask_layout(app, ask_texts_of(app), &card, out);
    return 1;
}

void back_ask_press(app_ctx *app) {
    if (!app || !app->back_ask) return;
    const ui_stop *focused = ui_focus_focused_stop(&app->focus);
    const ask_texts t = ask_texts_of(app);
    /* Only the action itself says yes; its cancel, or a question not drawn
     * yet, is a no. */
    const bool yes = focused && focused->layer > 0 && strcmp(focused->name, t.labels[1]) == 0;
    app->focus.pressed = 0;
    back_ask_answer(app, yes ? 1 : 0);
}

// The one place where a question ends. back_ask is cleared before anything acts on the answer, so
// that a callback which asks a follow-up question does not have it closed again.
void back_ask_answer(app_ctx *app, int yes) {
    if (!app || !app->back_ask) return;
    const int asked = app->back_ask;
    app->back_ask = BACK_ASK_NONE;
    app->redraw = 1;
    // A no only closes the question: on_yes is not called, so nothing tells the asker about it.
    if (!yes) return;
    if (asked == BACK_ASK_CONFIRM) {
        /* The answer may ask the next question: it acts on a copy. */
        const app_question q = app->question;
        if (q.on_yes) q.on_yes(app, q.data);
        return;
    }
    // The screen is checked again because an answer can come before the next frame has dropped a
    // question whose screen was left.
    if (asked == BACK_ASK_QUIT && app->screen == SCREEN_LOGIN)
        app->running = 0;
    else if (asked == BACK_ASK_SIGN_OUT && app->screen == SCREEN_ROSTER)
        app_sign_out(app);
}

void app_relayout(app_ctx *app) {
    if (!app) return;
    // Lays out all screens and not just the visible one, so a screen opened later already fits the
    // current size and scale. This part needs no toolkit.
    for (const screen_module *m : kModules)
        if (m->layout) m->layout(app);
    if (!app->gui) return;
    // A second pass, since scrolling a form to its focused field needs the positions that the
    // layout hooks have just set.
    for (const screen_module *m : kModules) {
        const int id = m->is_form ? screen_window_id(app, m->screen) : -1;
        if (id >= 0) window_scroll_to_focus(app->gui, id, FORM_FOCUS_MARGIN * app->ui_scale);
    }
}

void app_back(app_ctx *app) {
    if (!app) return;
    const screen_module *row = screen_module_of(app->screen);
    // back is called without a null check, unlike the optional hooks, so each module must supply
    // one; that is why the entry for screen 15 has one too.
    if (row) row->back(app);
}

// Starts a fresh status each time: not yet tied to a screen, without a deadline and not marked
// offline. Callers that want a deadline or the offline mark must therefore set them after this
// call. A null text clears the line.
void status_set(app_ctx *app, int kind, const char *text) {
    if (!app) return;
    if (!text) text = "";
    size_t n = q_utf8_cut(text, strlen(text), STATUS_TEXT_SIZE - 1);
    // text may point into status_text itself, so the copy must cope with overlap. The cut leaves
    // one byte for the NUL.
    memmove(app->status_text, text, n);
    app->status_text[n] = 0;
    app->status_kind = kind;
    app->status_screen = -1;
    app->status_notice_until = 0;
    app->status_offline = 0;
    status_refresh(app);
}

void status_notice(app_ctx *app, int kind, const char *text) {
    if (!app) return;
    status_set(app, kind, text);
    if (!app->status_text[0]) return;
    // An empty text returns before this point, so a cleared line gets no deadline.
    app->status_notice_until = app_clock() + STATUS_NOTICE_SECONDS;
}

void status_not_connected(app_ctx *app, int notice) {
    if (!app) return;
    if (notice)
        status_notice(app, STATUS_ERROR, STATUS_NOT_CONNECTED_TEXT);
    else
        status_set(app, STATUS_ERROR, STATUS_NOT_CONNECTED_TEXT);
    app->status_offline = 1;
}

// Ends a status when its screen is left or its deadline has passed. A deadline of 0 means there is
// none, so such a text stays until the screen changes.
void status_notice_step(app_ctx *app) {
    if (!app || !app->status_text[0]) return;
    /* Written by a step that also changed the screen: the screen it shows
     * on is the one drawn next. */
    if (app->status_screen < 0) app->status_screen = app->screen;
    const bool timed_out = app->status_notice_until > 0 && app_clock() >= app->status_notice_until;
    if (app->screen == app->status_screen && !timed_out) return;
    // Clearing also sets status_screen back to -1, so the next text is tied to whatever screen is
    // current at the first step after it is written.
    status_set(app, STATUS_INFO, nullptr);
}

Q_GUI_WINDOW *drag_scroll_window(app_ctx *app, float *range) {
    if (range) *range = 0.0f;
    if (!app || !app->gui || app->drag_target != DRAG_SETTINGS || app->screen != SCREEN_SETTINGS) return nullptr;
    Q_GUI_WINDOW *win = q_gui_get_window(app->gui, app->screen_window[SCREEN_SETTINGS]);
    if (!win) return nullptr;
    // The scroll range is the part of the content that does not fit: 900 of content in a window of
    // 600 gives 300. An overflow of 1 or less counts as fitting, and the caller then gets null and
    // a range of 0.
    const float over = win->content_h - win->h;
    if (over <= 1.0f) return nullptr;
    if (range) *range = over;
    return win;
}

// Reads the position of whatever is being dragged; drag_scroll_set writes the same one. A new drag
// target needs a case in both, or it reads as 0 and ignores what is set.
float drag_scroll_get(app_ctx *app) {
    if (!app) return 0.0f;
    switch (app->drag_target) {
        case DRAG_LIST:
            return app->list_scroll;
        case DRAG_CHAT:
            return chat_of(app)->chat_scroll;
        case DRAG_PICKER:
            return emoji_picker_of(app)->picker.scroll;
        case DRAG_SETTINGS: {
            Q_GUI_WINDOW *win = drag_scroll_window(app, nullptr);
            return win ? win->scroll_y : 0.0f;
        }
        default:
            return 0.0f;
    }
}

void drag_scroll_set(app_ctx *app, float value) {
    if (!app) return;
    // Keeps the value between 0 and range: with a range of 300, 450 becomes 300 and -10 becomes 0.
    // range itself must not be negative, since a value of 0 with a range of -5 would give -5; that
    // is why the callers below replace a maximum that is not positive by 0.
    auto clamp = [value](float range) { return value < 0.0f ? 0.0f : (value > range ? range : value); };
    switch (app->drag_target) {
        case DRAG_LIST:
            app->list_scroll = clamp(app->list_scroll_max > 0.0f ? app->list_scroll_max : 0.0f);
            break;
        case DRAG_CHAT:
            chat_of(app)->chat_scroll =
                clamp(chat_of(app)->chat_scroll_max > 0.0f ? chat_of(app)->chat_scroll_max : 0.0f);
            break;
        case DRAG_PICKER:
            emoji_picker_of(app)->picker.scroll =
                clamp(emoji_picker_of(app)->picker.max_scroll > 0.0f ? emoji_picker_of(app)->picker.max_scroll : 0.0f);
            break;
        case DRAG_SETTINGS: {
            float range = 0.0f;
            Q_GUI_WINDOW *win = drag_scroll_window(app, &range);
            // No window means that settings is no longer shown or its content fits, and the drag
            // then moves nothing.
            if (win) win->scroll_y = clamp(range);
            break;
        }
        default:
            break;
    }
}
