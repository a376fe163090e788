#define ALLEGRO_UNSTABLE 1 /* touch input's mouse emulation */

#include "app_loop.h"

#include <allegro5/allegro.h>
#include <malloc.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "app_poll.h"
#include "app_screenshot.h"
#include "app_signals.h"
#include "app_start.h"
#include "attachments.h"
#include "caret_blink.h"
#include "chat_composer.h"
#include "chat_select.h"
#include "chat_view.h"
#include "draw_kit.h"
#include "emoji_picker_screen.h"
#include "gestures.h"
#include "groupinfo.h"
#include "home_screen.h"
#include "kestrune_client.h"
#include "kestrune_client_jobs.h"
#include "md_resolver.h"
#include "md_table_scroll.h"
#include "q_utf8.h"
#include "screen_frame.h"
#include "screen_table.h"
#include "secure_bytes.h"
#include "sidebar.h"
#include "theme.h"
#include "voice.h"

namespace {

/* Free memory the allocator keeps at the top of its heaps while the window
 * draws. The software GL driver fills a few megabytes of 64 KiB scene
 * blocks in every frame of a full list and frees them when the frame is
 * done; under glibc's default threshold (128 KiB) every frame handed them
 * back to the system and faulted them in again, page by page, inside its
 * draw calls. Setting it also keeps glibc's mmap threshold where start-up
 * left it: a block above it is still mapped and unmapped on its own. */
constexpr int APP_HEAP_KEEP_BYTES = 32 * 1024 * 1024;

/* The picker's grid moves this far per wheel step (pixels). */
constexpr float APP_PICKER_WHEEL_STEP = 34.0f;

bool is_enter(int keycode) { return keycode == ALLEGRO_KEY_ENTER || keycode == ALLEGRO_KEY_PAD_ENTER; }

/* The handheld Back key: a repeat within APP_BACK_REPEAT of the last
 * accepted one only reaches the toolkit (returns true for "pass it on"). */
bool back_key(app_ctx *app, double timestamp) {
    if (app->last_back_time >= 0.0 && timestamp - app->last_back_time < APP_BACK_REPEAT) return true;
    app->last_back_time = timestamp;
    app_escape(app);
    return false;
}

/* Whether the focused text field shows its suggestions (Tab picks one). */
bool suggestions_open(app_ctx *app) {
    const int focus = app->gui ? q_gui_get_focus(app->gui) : -1;
    const Q_GUI_WIDGET *w = focus >= 0 ? q_gui_get_widget(app->gui, focus) : nullptr;
    return w && w->type == Q_GUI_TYPE_TEXTAREA && w->data && ((const Q_GUI_TEXTAREA_DATA *)w->data)->suggest_open;
}

/* Whether the focus is on a button Tab led to (a clicked button keeps no
 * claim on Enter). */
bool button_focused(app_ctx *app) {
    const int focus = app->gui ? q_gui_get_focus(app->gui) : -1;
    if (focus < 0 || focus + 1 != app->tab_focus_plus1) return false;
    const Q_GUI_WIDGET *w = focus >= 0 ? q_gui_get_widget(app->gui, focus) : nullptr;
    return w && w->type == Q_GUI_TYPE_BUTTON && w->visible && w->enabled;
}

/* Tab and Shift+Tab: the next control of the screen, as a reader meets
 * them (the window's own and the toolkit's alike); true when the focus
 * moved. */
bool tab_key(app_ctx *app, bool backwards) {
    int windows[2];
    app_focus_windows(app, windows);
    if (!ui_focus_tab(&app->focus, app->gui, windows, 2, backwards ? 1 : 0)) return false;
    const int focus = app->gui ? q_gui_get_focus(app->gui) : -1;
    app->tab_focus_plus1 = app->focus.focused ? 0 : focus + 1;
    for (const int win : windows) {
        const Q_GUI_WINDOW *w = win >= 0 ? q_gui_get_window(app->gui, win) : nullptr;
        if (w && (w->flags & Q_GUI_WIN_SCROLLING))
            window_scroll_to_focus(app->gui, win, FORM_FOCUS_MARGIN * app->ui_scale);
    }
    app->redraw = 1;
    return true;
}

/* Typed characters: Back, the screens that take no toolkit input, Escape
 * and Enter are the application's; the rest goes to the toolkit. Returns
 * true when the event is to reach the toolkit. */
bool key_char(app_ctx *app, const ALLEGRO_EVENT *ev) {
    const int key = ev->keyboard.keycode;
    const unsigned mods = ev->keyboard.modifiers;
    if (key == APP_KEY_BACK) return back_key(app, ev->keyboard.timestamp);
    /* An open question takes every key: Escape closes it, Tab and the
     * arrows go between its buttons, Enter and Space press the focused one
     * (the cancel when it opens, so that nothing is lost by a key). */
    if (app->back_ask) {
        if (key == ALLEGRO_KEY_ESCAPE)
            back_ask_answer(app, 0);
        else if (key == ALLEGRO_KEY_TAB)
            (void)ui_focus_tab(&app->focus, nullptr, nullptr, 0, (mods & ALLEGRO_KEYMOD_SHIFT) ? 1 : 0);
        else if (is_enter(key) || key == ALLEGRO_KEY_SPACE)
            back_ask_press(app);
        else
            (void)ui_focus_key(&app->focus, key, mods);
        app->redraw = 1;
        return false;
    }
    /* Tab walks every control of the screen; Ctrl+Tab, a field's open
     * suggestions and the chat's open completion keep it for the field. */
    if (key == ALLEGRO_KEY_TAB && !(mods & ALLEGRO_KEYMOD_CTRL) && !suggestions_open(app) &&
        !(app->screen == SCREEN_CHAT && chat_completion_open(app)) && tab_key(app, mods & ALLEGRO_KEYMOD_SHIFT))
        return false;
    /* The focused control of the window's own drawing takes its keys (a
     * button's Enter and Space, a list's arrows). */
    if (key != ALLEGRO_KEY_ESCAPE && ui_focus_key(&app->focus, key, mods)) {
        app->redraw = 1;
        return false;
    }
    if (!screen_uses_gui(app->screen) || app->screen == SCREEN_CHAT || app->screen == SCREEN_GROUPINFO) {
        /* Their keys are the screen's own editors', but a toolkit button Tab
         * led to ("< Back") is pressed by Enter and Space; any other key
         * goes back to the editor. */
        if (key != ALLEGRO_KEY_ESCAPE && toolkit_focus_on_screen(app)) {
            if (is_enter(key) || key == ALLEGRO_KEY_SPACE) return true;
            q_gui_set_focus(app->gui, -1);
        }
        app_key_char(app, ev);
        return false;
    }
    if (key == ALLEGRO_KEY_ESCAPE) {
        app_escape(app);
        return false;
    }
    /* PageUp and PageDown move the list of a list screen (home, search, the
     * directories) by most of its band; a single-line field has no use for
     * them. Without a list to move they go on to the toolkit. */
    if ((key == ALLEGRO_KEY_PGUP || key == ALLEGRO_KEY_PGDN) && app->list_scroll_max > 0.0f) {
        float top = 0.0f, bottom = 0.0f;
        scroll_view_clip(&top, &bottom);
        const float page = std::max(APP_WHEEL_STEP, 0.9f * (bottom - top));
        const float to = app->list_scroll + (key == ALLEGRO_KEY_PGDN ? page : -page);
        app->list_scroll = std::clamp(to, 0.0f, app->list_scroll_max);
        app->redraw = 1;
        return false;
    }
    /* Enter submits the form, except on a focused button: the toolkit
     * presses that one. */
    const screen_module *row = screen_module_of(app->screen);
    if (is_enter(key) && row && row->enter && !button_focused(app)) {
        row->enter(app);
        return false;
    }
    app->redraw = 1;
    return true;
}

void touch_install(app_ctx *app) {
    if (al_is_touch_input_installed()) return;
    app->touch_ok = al_install_touch_input() ? 1 : 0;
    if (!app->touch_ok) return;
    al_set_mouse_emulation_mode(ALLEGRO_MOUSE_EMULATION_TRANSPARENT);
    if (app->queue) {
        al_register_event_source(app->queue, al_get_touch_input_event_source());
        al_register_event_source(app->queue, al_get_touch_input_mouse_emulation_event_source());
    }
}

void touch_uninstall(app_ctx *app) {
    if (al_is_touch_input_installed()) al_uninstall_touch_input();
    app->touch_ok = 0;
}

/* The wide tables of the chat's last frame (NULL when the renderer's state
 * cannot be had). */
md_table_scroll *chat_tables(app_ctx *app) {
    md_app_state *md = md_state_get(app);
    return md ? &md->tables : nullptr;
}

bool shift_held() {
    if (!al_is_keyboard_installed()) return false;
    ALLEGRO_KEYBOARD_STATE ks;
    al_get_keyboard_state(&ks);
    return al_key_down(&ks, ALLEGRO_KEY_LSHIFT) || al_key_down(&ks, ALLEGRO_KEY_RSHIFT);
}

/* What a vertical drag that starts at (x, y) scrolls. */
int drag_target_at(app_ctx *app, int x, int y) {
    if (app->screen == SCREEN_CHAT) {
        /* The picker's grid, left of its own scrollbar (which drags itself). */
        const emoji_picker_state &p = emoji_picker_of(app)->picker;
        if (emoji_picker_is_open(app) && p.max_scroll > 0.0f && (float)y >= p.grid_top && (float)y <= p.grid_bottom)
            return (float)x < p.bar_left ? DRAG_PICKER : DRAG_NONE;
        return (float)y >= chat_of(app)->chat_list_top && (float)y <= chat_of(app)->chat_list_bottom ? DRAG_CHAT
                                                                                                     : DRAG_NONE;
    }
    if (app->screen == SCREEN_SETTINGS) {
        float range = 0.0f;
        const int saved = app->drag_target;
        app->drag_target = DRAG_SETTINGS;
        Q_GUI_WINDOW *win = drag_scroll_window(app, &range);
        app->drag_target = saved;
        if (win && range > 1.0f && (float)y >= win->y && (float)y <= win->y + win->h) return DRAG_SETTINGS;
        return DRAG_NONE;
    }
    float top = 0.0f, bottom = 0.0f;
    scroll_view_clip(&top, &bottom);
    if (app->list_scroll_max > 0.0f && (float)y >= top && (float)y <= bottom) return DRAG_LIST;
    return DRAG_NONE;
}

void pointer_press(app_ctx *app, const ALLEGRO_MOUSE_EVENT &m) {
    app->tab_focus_plus1 = 0;
    /* A field of the window's own drawing that is pressed takes the focus,
     * a toolkit widget takes it from them; the ring hides. */
    if (m.button == 1 && !app->back_ask)
        (void)ui_focus_pointer(&app->focus, m.x, m.y, app->gui && q_gui_hovered_widget(app->gui) >= 0 ? 1 : 0);
    app->ui_mouse.x = m.x;
    app->ui_mouse.y = m.y;
    app->ui_mouse.down = 1;
    if (m.button != 1) {
        swipe_reset(&app->drag);
        app->drag_target = DRAG_NONE;
        return;
    }
    const double now = app_clock();
    app->press_pending = 1;
    app->long_press_done = 0;
    app->press_time = now;
    app->press_x = m.x;
    app->press_y = m.y;
    app->drag_target = drag_target_at(app, m.x, m.y);
    app->drag_start_scroll = drag_scroll_get(app);
    chat_of(app)->composer_selecting = 0;
    chat_of(app)->sel_press_on_text = 0;
    chat_of(app)->swipe_msg_index = -1;
    chat_of(app)->swipe_dragging = 0;
    if (chat_composer_press(app, m.x, m.y, shift_held() ? 1 : 0)) {
        app->drag_target = DRAG_NONE;
    } else if (app->screen == SCREEN_CHAT && chat_select_press(app, m.x, m.y, now)) {
        /* A press on text selects, one on a handle moves it: no scroll. */
        app->drag_target = DRAG_NONE;
        if (chat_of(app)->sel_dragging) app->press_pending = 0;
    }
    swipe_begin(&app->drag, m.x, m.y, now);
    if (app->screen != SCREEN_CHAT) return;
    /* A press on a wide table's scrollbar drags the bar, not the list. */
    md_table_scroll *tables = chat_tables(app);
    if (!tables) return;
    tables->drag.kind = MD_TABLE_DRAG_NONE;
    const int table = md_table_scroll_press(tables, (float)m.x, (float)m.y);
    if (table == MD_TABLE_DRAG_THUMB) {
        swipe_reset(&app->drag);
        app->drag_target = DRAG_NONE;
        app->press_pending = 0;
        chat_of(app)->sel_press_on_text = 0;
    } else if (table == MD_TABLE_DRAG_BODY && chat_of(app)->sel_press) {
        tables->drag.kind = MD_TABLE_DRAG_NONE;
    }
}

/* The chat's wheels: sideways (or Shift with the vertical wheel) a wide
 * table under the pointer, else up and down the message list. */
void chat_wheel(app_ctx *app, const ALLEGRO_MOUSE_EVENT &m) {
    const int sideways = m.dw != 0 ? m.dw : (m.dz != 0 && shift_held() ? -m.dz : 0);
    md_table_scroll *tables = chat_tables(app);
    if (sideways != 0 && tables &&
        md_table_scroll_wheel(tables, (float)m.x, (float)m.y, (float)sideways * APP_WHEEL_STEP)) {
        app->redraw = 1;
        return;
    }
    if (m.dz != 0 && emoji_picker_is_open(app))
        emoji_picker_of(app)->picker.scroll =
            std::clamp(emoji_picker_of(app)->picker.scroll - (float)m.dz * APP_PICKER_WHEEL_STEP, 0.0f,
                       std::max(0.0f, emoji_picker_of(app)->picker.max_scroll));
    else if (m.dz != 0)
        chat_of(app)->chat_scroll = std::max(0.0f, chat_of(app)->chat_scroll + (float)m.dz * APP_WHEEL_STEP);
}

void pointer_move(app_ctx *app, const ALLEGRO_MOUSE_EVENT &m) {
    app->ui_mouse.x = m.x;
    app->ui_mouse.y = m.y;
    if (app->screen == SCREEN_CHAT && (m.dz != 0 || m.dw != 0)) {
        chat_wheel(app, m);
    } else if (m.dz != 0) {
        const float range = std::max(0.0f, app->list_scroll_max);
        app->list_scroll = std::clamp(app->list_scroll - (float)m.dz * APP_WHEEL_STEP, 0.0f, range);
    }
    if (app->press_pending &&
        (abs(m.x - app->press_x) > (int)APP_DRAG_SLOP || abs(m.y - app->press_y) > (int)APP_DRAG_SLOP))
        app->press_pending = 0;
    if (!app->ui_mouse.down) return;
    if (chat_of(app)->composer_selecting) composer_mouse_drag(&chat_of(app)->chat_composer, (float)m.x, (float)m.y);
    if (app->drag.active && app->drag_target != DRAG_NONE &&
        swipe_move(&app->drag, m.x, m.y, app_clock(), APP_DRAG_SLOP)) {
        const float dy = app->drag.dy;
        drag_scroll_set(app, app->drag_target == DRAG_CHAT ? app->drag_start_scroll + dy : app->drag_start_scroll - dy);
    }
    /* A wide table follows its bar's thumb, or its body once the drag went
     * sideways; else a sideways drag in the chat list swipes a bubble
     * towards a reply. */
    md_table_scroll *tables = app->screen == SCREEN_CHAT ? chat_tables(app) : nullptr;
    if (tables && (tables->drag.kind == MD_TABLE_DRAG_THUMB ||
                   (tables->drag.kind == MD_TABLE_DRAG_BODY && app->drag.horizontal))) {
        md_table_scroll_drag(tables, (float)m.x);
        app->redraw = 1;
    } else if (app->drag.horizontal && app->drag_target == DRAG_CHAT) {
        chat_of(app)->action_menu_open = 0;
        const float most = std::max(CHAT_SWIPE_REPLY * app->ui_scale + 8, (float)app->display_w / 4);
        chat_of(app)->swipe_dx = std::clamp(app->drag.dx, 0.0f, most);
        chat_of(app)->swipe_dragging = 1;
        app->redraw = 1;
    }
}

/* Returns true when the release ended a drag of the settings window. */
bool pointer_release(app_ctx *app, const ALLEGRO_MOUSE_EVENT &m) {
    app->ui_mouse.x = m.x;
    app->ui_mouse.y = m.y;
    app->ui_mouse.down = 0;
    if (m.button != 1) {
        app->ui_mouse.context_click = 1;
        return false;
    }
    app->press_pending = 0;
    if (chat_of(app)->composer_selecting) {
        chat_of(app)->composer_selecting = 0;
        composer_mouse_up(&chat_of(app)->chat_composer);
    }
    /* A wide table moved by its bar or sideways: the release is no click. */
    md_table_scroll *tables = app->screen == SCREEN_CHAT ? chat_tables(app) : nullptr;
    const bool table_moved = tables && (tables->drag.kind == MD_TABLE_DRAG_THUMB ||
                                        (tables->drag.kind != MD_TABLE_DRAG_NONE && app->drag.horizontal));
    if (tables && tables->drag.kind != MD_TABLE_DRAG_NONE) {
        chat_of(app)->swipe_dragging = 0;
    } else if (app->drag.horizontal && app->drag_target == DRAG_CHAT) {
        if (chat_of(app)->swipe_msg_index != -1 && chat_of(app)->swipe_dx >= CHAT_SWIPE_REPLY * app->ui_scale)
            chat_of(app)->swipe_reply_due = 1;
        chat_of(app)->swipe_dragging = 0;
        app->redraw = 1;
    }
    if (tables) tables->drag.kind = MD_TABLE_DRAG_NONE;
    chat_of(app)->sel_dragging = 0;
    /* A text press that leaves a range selected is no click; a single
     * press that selected nothing leaves nothing selected. */
    bool selected = false;
    if (chat_of(app)->sel_press_on_text && chat_of(app)->sel_active) {
        if (chat_of(app)->sel_anchor != chat_of(app)->sel_end)
            selected = true;
        else if (chat_of(app)->sel_click_count <= 1)
            chat_selection_end(app);
    }
    const bool dragged = swipe_end(&app->drag) != 0 || table_moved || selected;
    if (!dragged) app->ui_mouse.clicked = 1;
    return dragged && app->drag_target == DRAG_SETTINGS;
}

/* The long-press timer, on every tick. */
void long_press_tick(app_ctx *app) {
    if (!app->press_pending || !app->ui_mouse.down || app->drag.scrolling) return;
    if (app_clock() - app->press_time < APP_LONG_PRESS) return;
    app->press_pending = 0;
    if (app_long_press(app, 1)) {
        app->long_press_done = 1;
        swipe_reset(&app->drag);
        app->drag_target = DRAG_NONE;
        app->redraw = 1;
    } else {
        app->long_press_release = 1;
    }
}

/* After a release: a long press that acted eats the click; one that found
 * nothing to do while held runs once more now. */
void after_release(app_ctx *app) {
    if (app->long_press_done) {
        app->long_press_done = 0;
        app->ui_mouse.clicked = 0;
    } else if (app->long_press_release) {
        app->long_press_release = 0;
        app_long_press(app, 0);
    }
}

/* The fling after a drag: the target keeps moving and slows down; a limit
 * stops it. */
void fling(app_ctx *app, double prev) {
    if (app->drag.velocity == 0.0f || prev <= 0.0) return;
    const float step = fling_step(&app->drag, (float)(app->frame_time - prev));
    if (step == 0.0f) return;
    const float before = drag_scroll_get(app);
    drag_scroll_set(app, app->drag_target == DRAG_CHAT ? before + step : before - step);
    if (drag_scroll_get(app) == before) app->drag.velocity = 0.0f;
    app->redraw = 1;
}

void on_resize(app_ctx *app, const ALLEGRO_DISPLAY_EVENT &d) {
    if (app->display) al_acknowledge_resize(app->display);
    app->display_w = d.width;
    app->display_h = d.height;
    app_rescale_fonts(app);
    if (app->gui) q_gui_set_display_size(app->gui, (float)app->display_w, (float)app->display_h);
    app_relayout(app);
    app->redraw = 1;
}

void on_switch_in(app_ctx *app) {
    app->display_unfocused = 0;
    emoji_picker_reset_markers(app);
    if (!app->halted && app->timer && !al_get_timer_started(app->timer)) {
        touch_uninstall(app);
        touch_install(app);
        al_start_timer(app->timer);
    }
    app->redraw = 1;
}

void on_halt(app_ctx *app) {
    app->halted = 1;
    if (app->timer) al_stop_timer(app->timer);
    if (app->display) al_acknowledge_drawing_halt(app->display);
    if (app->signed_in) app_store_session(app);
    touch_uninstall(app);
    /* A halted window may not come back: a backup that is due goes now. */
    if (app->client) kestrune_client_backup_tick(app->client, kestrune_client_wall_ms());
}

void on_resume(app_ctx *app) {
    if (app->display) al_acknowledge_drawing_resume(app->display);
    app->halted = 0;
    /* What queued up while halted is stale, but a resize still has to be
     * acknowledged. */
    ALLEGRO_EVENT pending;
    while (app->queue && al_get_next_event(app->queue, &pending))
        if (pending.type == ALLEGRO_EVENT_DISPLAY_RESIZE && app->display) al_acknowledge_resize(app->display);
    if (app->display) {
        al_set_target_backbuffer(app->display);
        app->display_w = al_get_display_width(app->display);
        app->display_h = al_get_display_height(app->display);
    }
    app_rescale_fonts(app);
    touch_install(app);
    app->ui_mouse.down = 0;
    app->ui_mouse.clicked = 0;
    swipe_reset(&app->drag);
    app->drag_target = 0;
    if (app->gui) q_gui_set_display_size(app->gui, (float)app->display_w, (float)app->display_h);
    app_relayout(app);
    if (app->timer) al_start_timer(app->timer);
    emoji_picker_reset_markers(app);
    app->redraw = 1;
}

/* The application's part of one event; true when the toolkit is to see it
 * afterwards (ev may be changed for it). */
bool handle(app_ctx *app, ALLEGRO_EVENT *ev) {
    switch (ev->type) {
        case ALLEGRO_EVENT_KEY_DOWN:
            if (ev->keyboard.keycode == APP_KEY_BACK) return back_key(app, ev->keyboard.timestamp);
            return true;
        case ALLEGRO_EVENT_KEY_CHAR:
            return key_char(app, ev);
        case ALLEGRO_EVENT_MOUSE_AXES:
            pointer_move(app, ev->mouse);
            app->redraw = 1;
            return true;
        case ALLEGRO_EVENT_MOUSE_BUTTON_DOWN:
            pointer_press(app, ev->mouse);
            app->redraw = 1;
            return true;
        case ALLEGRO_EVENT_MOUSE_BUTTON_UP:
            if (pointer_release(app, ev->mouse)) {
                ev->mouse.x = APP_NOWHERE;
                ev->mouse.y = APP_NOWHERE;
            }
            app->redraw = 1;
            return true;
        case ALLEGRO_EVENT_MOUSE_LEAVE_DISPLAY:
            /* The pointer went out of the window: nothing in it is hovered
             * any more (a held button keeps its drag). */
            if (!app->ui_mouse.down) app->ui_mouse.x = app->ui_mouse.y = APP_NOWHERE;
            app->redraw = 1;
            return true;
        case ALLEGRO_EVENT_TIMER:
            /* What runs on time runs on every tick; a frame only when
             * something shown is due to change. */
            long_press_tick(app);
            chat_retry_pending_send(app);
            if (app_tick_wants_frame(app)) app->redraw = 1;
            return true;
        case ALLEGRO_EVENT_DISPLAY_RESIZE:
            on_resize(app, ev->display);
            return true;
        case ALLEGRO_EVENT_DISPLAY_SWITCH_OUT:
            app->display_unfocused = 1; /* no caret blinks in a window without the keyboard */
            app->redraw = 1;
            return true;
        case ALLEGRO_EVENT_DISPLAY_EXPOSE:
            /* Uncovered: drawn again at once. */
            app->redraw = 1;
            return true;
        case ALLEGRO_EVENT_DISPLAY_CLOSE:
        case APP_EVENT_STOP_SIGNAL: /* SIGTERM or SIGINT: the same clean close */
            app->running = 0;
            return true;
        case ALLEGRO_EVENT_DISPLAY_SWITCH_IN:
            on_switch_in(app);
            return true;
        case ALLEGRO_EVENT_DISPLAY_HALT_DRAWING:
            on_halt(app);
            return true;
        case ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING:
            on_resume(app);
            return true;
        case APP_EVENT_CLIENT_CHANGED:
            /* Something the window reads changed: one frame reads it (after
             * the gap since the last, as a notification's); what it finds
             * decides whether more follow. */
            app->notify_pending = 1;
            return false;
        case APP_EVENT_CLIENT_NOTIFY:
            /* Drawn at once, or once the gap after the last frame passed
             * (app_event_step looks again after every wait). */
            app->notify_pending = 1;
            app->active_until = app_clock() + APP_ACTIVE_SECONDS;
            return false;
        default:
            /* The microphone's fragments. */
            voice_record_event(app, ev);
            return true;
    }
}

/* Whether something shown moves or counts on its own: a press held (a
 * drag, a selection, a long press under way), a fling, a reply swipe
 * settling, the voice recorder or player, a transfer, the chat's toast, a
 * text waiting to be sent, the toolkit's timed redraw (a tooltip, a
 * button's flash), and the emoji picker's check of --pick, which picks a
 * cell every third frame. */
bool animating(app_ctx *app, double now) {
    if (app->ui_mouse.down || app->drag.velocity != 0.0f) return true;
    if (app->opt.pick > 0 && emoji_picker_of(app)->pick_state != PICK_STATE_FINISHED) return true;
    const chat_state *c = chat_of(app);
    if (c->swipe_dx > 0.0f || c->pending_send || chat_toast_showing(app, now)) return true;
    const voice_state *v = voice_of(app);
    if (v->voice_recording || v->voice_send_pending || v->voice_play_active) return true;
    if (media_transfer_busy(app)) return true;
    return app->gui && app->gui->redraw_until > now;
}

/* The blink phase of the focused toolkit field's caret at time t (half
 * periods since its blink began), -1 without one. */
double caret_phase(app_ctx *app, double t) {
    const int focus = app->gui ? q_gui_get_focus(app->gui) : -1;
    const Q_GUI_WIDGET *w = focus >= 0 ? q_gui_get_widget(app->gui, focus) : nullptr;
    if (!w || w->type != Q_GUI_TYPE_TEXTAREA || !w->data) return -1.0;
    double period = app->gui->style.textarea_cursor_blink_period;
    if (!(period > 0.0)) period = 1.0;
    return floor((t - ((const Q_GUI_TEXTAREA_DATA *)w->data)->blink_start) / (period / 2.0));
}

/* Whether the client's status (connected, reconnecting, its text)
 * changed since the last tick looked: its own copy, read without the
 * client's lock. */
bool status_changed(app_ctx *app) {
    if (!app->client) return false;
    kestrune_client_status st;
    memset(&st, 0, sizeof st);
    kestrune_client_get_status(app->client, &st);
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < sizeof st.text && st.text[i]; i++)
        hash = (hash ^ (uint8_t)st.text[i]) * 16777619u;
    const bool changed = (int)st.code != app->tick_status_code || hash != app->tick_status_hash;
    app->tick_status_code = (int)st.code;
    app->tick_status_hash = hash;
    secure_wipe(&st, sizeof st);
    return changed;
}

/* Whether the client's store changed since the last frame read it: a
 * message, a delivery or read mark, a conversation. Read as the frame
 * reads it, within the frame's budget for the client's lock (a busy worker
 * leaves the answer to a later tick). */
bool store_changed(app_ctx *app) {
    if (!app->client) return false;
    kestrune_frame_status fs;
    memset(&fs, 0, sizeof fs);
    if (kestrune_client_frame_status(app->client, nullptr, &fs) != 0) return false;
    return fs.conv_generation != app->frame_conv_generation || fs.message_generation != app->frame_message_generation;
}

/* The cursor a hovered toolkit widget asks for. */
int cursor_for_widget(app_ctx *app) {
    const int id = q_gui_hovered_widget(app->gui);
    const Q_GUI_WIDGET *w = id >= 0 ? q_gui_get_widget(app->gui, id) : nullptr;
    if (!w) return CURSOR_DEFAULT;
    switch (w->type) {
        case Q_GUI_TYPE_TEXTAREA:
            return CURSOR_TEXT;
        case Q_GUI_TYPE_BUTTON:
        case Q_GUI_TYPE_SLIDER:
        case Q_GUI_TYPE_CHECKBOX:
        case Q_GUI_TYPE_SCROLLBAR:
        case Q_GUI_TYPE_LISTBOX:
        case Q_GUI_TYPE_RADIOLIST:
        case Q_GUI_TYPE_COMBOBOX:
        case Q_GUI_TYPE_DROPMENU:
            return CURSOR_HAND;
        default:
            return CURSOR_DEFAULT;
    }
}

void apply_cursor(app_ctx *app) {
    int want = app->ui_mouse.cursor;
    if (want == CURSOR_DEFAULT && app->gui) want = cursor_for_widget(app);
    if (want == app->cursor_shown || !app->display) return;
    ALLEGRO_SYSTEM_MOUSE_CURSOR system = ALLEGRO_SYSTEM_MOUSE_CURSOR_DEFAULT;
    if (want == CURSOR_HAND)
        system = ALLEGRO_SYSTEM_MOUSE_CURSOR_LINK;
    else if (want == CURSOR_TEXT)
        system = ALLEGRO_SYSTEM_MOUSE_CURSOR_EDIT;
    al_set_system_mouse_cursor(app->display, system);
    app->cursor_shown = want;
}

}  // namespace

void app_wake(app_ctx *app) {
    if (!app) return;
    app->active_until = app_clock() + APP_ACTIVE_SECONDS;
    app->redraw = 1;
}

int app_tick_wants_frame(app_ctx *app) {
    if (!app) return 0;
    const double now = app_clock();
    /* The status is looked at on every tick, so that what it saw is never
     * older than one. */
    if (status_changed(app) || animating(app, now)) {
        app_wake(app);
        return 1;
    }
    if (now < app->active_until) return 1;
    /* A notice raised and not drawn yet, or one whose time is up. */
    if (app->status_notice_until > 0 && (app->status_screen < 0 || now >= app->status_notice_until)) return 1;
    if (app->frame_due_at > 0.0 && now >= app->frame_due_at) {
        app->frame_due_at = 0.0; /* the frame asks again for what it still needs */
        return 1;
    }
    if (floor(now / APP_CLOCK_PERIOD) != floor(app->frame_time / APP_CLOCK_PERIOD)) return 1;
    if (app_caret_blinking(app, now)) {
        if (caret_phase(app, now) != caret_phase(app, app->frame_time)) return 1;
        if (app->carets_drawn && floor(now / APP_CARET_PERIOD) != floor(app->frame_time / APP_CARET_PERIOD)) return 1;
    }
    if (!store_changed(app)) return 0;
    app_wake(app);
    return 1;
}

int app_caret_blinking(app_ctx *app, double now) {
    if (!app || app->display_unfocused) return 0;
    const double toolkit = caret_phase(app, app->frame_time);
    if (toolkit < 0.0 && !app->carets_drawn) return 0;
    if (now - app->input_time < APP_CARET_BLINK_SECONDS) return 1;
    /* Past the blink's time it rests shown: one more frame when the last
     * one drew it in its hidden half (the odd half periods). */
    if (toolkit >= 0.0 && fmod(toolkit, 2.0) != 0.0) return 1;
    return app->carets_drawn && fmod(floor(app->frame_time / APP_CARET_PERIOD), 2.0) != 0.0;
}

double app_calm_wait(app_ctx *app) {
    if (!app) return APP_CLOCK_PERIOD;
    const double now = app_clock();
    double next = (floor(now / APP_CLOCK_PERIOD) + 1.0) * APP_CLOCK_PERIOD;
    if (app->frame_due_at > 0.0) next = std::min(next, app->frame_due_at);
    if (app->status_notice_until > 0.0) next = std::min(next, app->status_notice_until);
    if (app_caret_blinking(app, now)) {
        if (app->carets_drawn) next = std::min(next, (floor(now / APP_CARET_PERIOD) + 1.0) * APP_CARET_PERIOD);
        const int focus = app->gui ? q_gui_get_focus(app->gui) : -1;
        const Q_GUI_WIDGET *w = focus >= 0 ? q_gui_get_widget(app->gui, focus) : nullptr;
        if (caret_phase(app, now) >= 0.0 && w && w->data) {
            double half = app->gui->style.textarea_cursor_blink_period;
            if (!(half > 0.0)) half = 1.0;
            half /= 2.0;
            const double start = ((const Q_GUI_TEXTAREA_DATA *)w->data)->blink_start;
            next = std::min(next, start + (caret_phase(app, now) + 1.0) * half);
        }
    }
    return std::clamp(next - now, 0.0, (double)APP_CLOCK_PERIOD);
}

void app_escape(app_ctx *app) {
    if (!app) return;
    /* The innermost open thing closes, and nothing more. */
    if (app->back_ask) {
        back_ask_answer(app, 0);
    } else {
        const screen_module *m = screen_module_of(app->screen);
        if (!m || !m->escape || !m->escape(app)) app_back(app);
    }
    app->redraw = 1;
}

void app_key_char(app_ctx *app, const ALLEGRO_EVENT *ev) {
    if (!app || !ev) return;
    if (ev->keyboard.keycode == ALLEGRO_KEY_ESCAPE) {
        app_escape(app);
        return;
    }
    const screen_module *m = screen_module_of(app->screen);
    if (m && m->key) (void)m->key(app, &ev->keyboard);
}

int app_long_press(app_ctx *app, int timer_fired) {
    if (!app || !app->gui || !screen_uses_gui(app->screen)) return 0;
    const int focus = q_gui_get_focus(app->gui);
    const Q_GUI_WIDGET *w = focus >= 0 ? q_gui_get_widget(app->gui, focus) : nullptr;
    float x, y, fw, fh;
    const float *r = chat_of(app)->chat_composer_rect;
    const bool in_field =
        (w && w->type == Q_GUI_TYPE_TEXTAREA && q_gui_widget_screen_rect(app->gui, focus, &x, &y, &fw, &fh) &&
         point_in_rect(x, y, fw, fh, app->press_x, app->press_y)) ||
        (app->screen == SCREEN_CHAT && chat_of(app)->chat_composer.focused &&
         point_in_rect(r[0], r[1], r[2], r[3], app->press_x, app->press_y));
    /* On the home screen a long press on the sidebar's tiles is used up:
     * its release selects no tile. */
    if (!in_field && app->screen == SCREEN_ROSTER && sidebar_contains(app, app->press_x, app->press_y)) return 1;
    /* On the chat's list: a press on a message's text selects its word,
     * one elsewhere on a message asks for its menu. */
    bool on_list = false, on_text = false;
    if (app->screen == SCREEN_CHAT && app->back_ask == BACK_ASK_NONE) {
        on_list = (float)app->press_y >= chat_of(app)->chat_list_top &&
                  (float)app->press_y <= chat_of(app)->chat_list_bottom &&
                  !hitrects_contains(&chat_of(app)->overlay_rects, app->press_x, app->press_y);
        on_text = hitrects_contains(&chat_of(app)->sel_text_rects, app->press_x, app->press_y);
    }
    switch (row_state(in_field, on_list, on_list && on_text)) {
        case ROW_STATE_PASTE:
            if (timer_fired) return 0; /* a paste waits for the release */
            app_paste(app);
            return 1;
        case ROW_STATE_MESSAGE:
            chat_of(app)->menu_press = 1;
            chat_of(app)->menu_press_x = (float)app->press_x;
            chat_of(app)->menu_press_y = (float)app->press_y;
            app->ui_mouse.clicked = 0;
            return 1;
        case ROW_STATE_MARKED:
            chat_of(app)->sel_long_press = 1;
            chat_of(app)->sel_long_press_x = (float)app->press_x;
            chat_of(app)->sel_long_press_y = (float)app->press_y;
            chat_of(app)->sel_press_on_text = 1;
            app->ui_mouse.clicked = 0;
            return 1;
        default:
            return 0;
    }
}

void app_paste(app_ctx *app) {
    if (!app) return;
    app->redraw = 1;
    if (!app->gui || !screen_uses_gui(app->screen)) return;
    /* The chat has no toolkit field: a focus left on another screen's
     * field must not take the composer's paste. */
    if (app->screen == SCREEN_CHAT) {
        if (chat_of(app)->chat_composer.focused) chat_composer_paste(app);
        return;
    }
    const int focus = q_gui_get_focus(app->gui);
    const Q_GUI_WIDGET *w = focus >= 0 ? q_gui_get_widget(app->gui, focus) : nullptr;
    if (!w || w->type != Q_GUI_TYPE_TEXTAREA) return;
    char text[CLIP_READ_MAX + 1];
    const size_t len = clip_read(text, sizeof text);
    for (size_t at = 0; at < len;) {
        uint32_t cp = 0;
        int n = q_utf8_decode((const unsigned char *)text + at, len - at, &cp);
        if (n <= 0) break;
        at += (size_t)n;
        if (cp < 32) continue; /* line breaks and tabs stay out of a one-line field */
        ALLEGRO_EVENT typed;
        memset(&typed, 0, sizeof typed);
        typed.keyboard.type = ALLEGRO_EVENT_KEY_CHAR;
        typed.keyboard.timestamp = al_get_time();
        typed.keyboard.display = app->display;
        typed.keyboard.unichar = (int)cp;
        q_gui_process_event(app->gui, &typed);
    }
    secure_wipe(text, sizeof text); /* it may have been a password */
}

void app_event_step(app_ctx *app, const ALLEGRO_EVENT *ev) {
    if (!app) return;
    if (ev) {
        const bool gui_input = app->gui && screen_uses_gui(app->screen);
        const int screen_before = app->screen;
        const bool input = ev->type == ALLEGRO_EVENT_KEY_DOWN || ev->type == ALLEGRO_EVENT_KEY_UP ||
                           ev->type == ALLEGRO_EVENT_KEY_CHAR || ev->type == ALLEGRO_EVENT_MOUSE_AXES ||
                           ev->type == ALLEGRO_EVENT_MOUSE_BUTTON_DOWN || ev->type == ALLEGRO_EVENT_MOUSE_BUTTON_UP;
        const bool pointer_left = ev->type == ALLEGRO_EVENT_MOUSE_LEAVE_DISPLAY;
        /* What the user did, and what the window's display went through,
         * is drawn at the full rate for a while. */
        const bool display = ev->type == ALLEGRO_EVENT_DISPLAY_EXPOSE || ev->type == ALLEGRO_EVENT_DISPLAY_RESIZE ||
                             ev->type == ALLEGRO_EVENT_DISPLAY_SWITCH_IN ||
                             ev->type == ALLEGRO_EVENT_DISPLAY_SWITCH_OUT ||
                             ev->type == ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING;
        if (input || pointer_left || display) app_wake(app);
        if (input) app->input_time = app_clock();
        ALLEGRO_EVENT event = *ev;
        const bool pass_on = handle(app, &event);
        /* Under an open question the toolkit sees no key and no pointer. */
        if (gui_input && pass_on && app->gui && !(input && app->back_ask)) {
            q_gui_process_event(app->gui, &event);
            if (app->screen != screen_before) {
                /* A widget navigated: the new screen must not see the old press. */
                app->ui_mouse.down = 0;
                app->ui_mouse.clicked = 0;
                app->ui_mouse.context_click = 0;
            }
        }
        if (ev->type == ALLEGRO_EVENT_MOUSE_BUTTON_UP) after_release(app);
    }
    if (app->gui_rebuild) {
        app->gui_rebuild = 0;
        app_rebuild_gui(app);
        app->redraw = 1;
    }
    if (app->notify_pending && app_clock() - app->frame_time >= APP_NOTIFY_GAP) {
        app->notify_pending = 0;
        app->redraw = 1;
    }
}

int app_frame_step(app_ctx *app) {
    if (!app || !app->redraw || app->halted) return 0;
    if (app->queue && !al_is_event_queue_empty(app->queue)) return 0;
    app_frame(app);
    return 1;
}

void app_frame(app_ctx *app) {
    if (!app) return;

    app->redraw = 0;
    app->notify_pending = 0; /* this frame reads what the worker published */
    const double prev = app->frame_time;
    app->frame_time = app_clock();
    const int screen_before = app->screen;
    fling(app, prev);
    /* A released reply swipe settles back. */
    if (!chat_of(app)->swipe_dragging && chat_of(app)->swipe_dx > 0.0f && prev > 0.0) {
        const float step = (float)std::clamp(app->frame_time - prev, 0.0, 0.05) * 500.0f * app->ui_scale;
        chat_of(app)->swipe_dx = std::max(0.0f, chat_of(app)->swipe_dx - step);
        app->redraw = 1;
    }
    /* A recording ends unsent once its chat is no longer shown. */
    voice_frame_step(app);
    status_notice_step(app);
    if (app->display) al_set_target_backbuffer(app->display);
    char status[KC_STATUS_TEXT_SIZE];
    app_status_step(app, status);
    al_clear_to_color(theme_al_color(theme_slot::window));
    app->ui_mouse.cursor = CURSOR_DEFAULT;
    (void)caret_blink_take(); /* what was drawn outside a frame */
    app_frame_draw(app, status);
    app->carets_drawn = caret_blink_take() > 0;
    if (app->display) al_flip_display();
    /* Emoji pages this frame did not draw may go once the cache is full. */
    emoji_pages_frame_end();
    /* The poll moved to another screen: it asks for what it shows. */
    if (app->screen != screen_before) app->active_until = app->frame_time + APP_ACTIVE_SECONDS;
    /* The chat's rows kept from its last frame go once it is not shown. */
    if (app->screen != SCREEN_CHAT || !app->conv_open || !app->client) chat_frame_wipe(app);
    if (app->frame_count == 0 && app->after_first_flip) app->after_first_flip();
    if (app->after_home_flip && app->screen == SCREEN_ROSTER && app->signed_in && roster_rows_drawn(app) >= 0) {
        void (*home_flip)(uint32_t) = app->after_home_flip;
        app->after_home_flip = nullptr;
        home_flip((uint32_t)roster_rows_drawn(app));
    }
    apply_cursor(app);
    app->frame_count++;
    app->ui_mouse.clicked = 0;
    app->ui_mouse.context_click = 0;
    if (app->shot_path) app_screenshot_step(app);
}

/* Whether nothing happened lately, nothing moves and nothing waits to be
 * drawn: the frame timer may tick at its calm period. */
static bool calm(app_ctx *app) {
    const double now = app_clock();
    return !app->redraw && !app->notify_pending && now >= app->active_until && !animating(app, now);
}

/* Whether the frame timer rests because the window is calm (stopped, the
 * window not halted): the loop's wait then ends at app_calm_wait and
 * stands in for its tick. */
static bool timer_resting(const app_ctx *app) {
    return app->timer && !app->halted && !al_get_timer_started(app->timer);
}

/* Stops the frame timer while the window is calm and starts it again once
 * anything happens. A stopped timer, not a slower one: Allegro's timer
 * thread wakes about thirty times a second while any timer runs. */
static void pace_timer(app_ctx *app) {
    if (!app->timer || app->halted) return;
    const bool resting = !al_get_timer_started(app->timer);
    if (calm(app) && !resting) {
        al_stop_timer(app->timer);
        /* What the busy frames kept goes back while the window rests. */
        malloc_trim(0);
    } else if (!calm(app) && resting)
        al_start_timer(app->timer);
}

double app_event_wait(const app_ctx *app) {
    if (!app || !app->notify_pending) return APP_EVENT_WAIT;
    return std::clamp(app->frame_time + APP_NOTIFY_GAP - app_clock(), 0.0, (double)APP_EVENT_WAIT);
}

void app_run(app_ctx *app) {
    if (!app) return;
    /* Frames keep their freed memory for the next one; pace_timer gives
     * it back once the window is calm. */
    mallopt(M_TRIM_THRESHOLD, APP_HEAP_KEEP_BYTES);
    if (app->timer) al_start_timer(app->timer);
    app_wake(app);
    /* A due frame is drawn before the loop waits, so the first one (due
     * from the start) does not wait for an event. */
    app_frame_step(app);
    while (app->running) {
        ALLEGRO_EVENT ev;
        const bool resting = timer_resting(app);
        /* a resting timer rests only while nothing waits to be drawn */
        const double wait = resting ? app_calm_wait(app) : app_event_wait(app);
        const bool got = app->queue && al_wait_for_event_timed(app->queue, &ev, (float)wait);
        if (!got && resting) {
            /* the calm wait's end is the resting timer's tick */
            memset(&ev, 0, sizeof ev);
            ev.type = ALLEGRO_EVENT_TIMER;
            ev.any.source = (ALLEGRO_EVENT_SOURCE *)app->timer;
            ev.any.timestamp = al_get_time();
            ev.timer.count = al_get_timer_count(app->timer);
        }
        app_event_step(app, got || resting ? &ev : nullptr);
        app_frame_step(app);
        pace_timer(app);
    }
}
