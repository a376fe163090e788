/* The main loop on the user-interface thread: one event at a time goes to
 * the application's own handling and then, on screens built from toolkit
 * widgets, to the toolkit; a frame is drawn whenever one is due and no event
 * is waiting. The loop is two steps that tests drive with synthetic events:
 * app_event_step for one event, app_frame_step for the frame. Every
 * function accepts a NULL app and then does nothing (returns 0). */
#pragma once

#include <allegro5/allegro.h>

#include "app_ctx.h"

/* Seconds the loop waits for an event before it looks at the frame again. */
#define APP_EVENT_WAIT 0.1
/* Seconds after a frame's start before the client's notification draws
 * the next one: what it stored is on screen about this soon, and a burst
 * of texts costs at most one frame per gap besides the timer's. */
#define APP_NOTIFY_GAP 0.008
/* Seconds the window keeps drawing at the timer's full rate after
 * anything happened (input, the client's notification or a change it
 * published, a resize, an answer handed to a screen, an animation's last
 * frame); then a timer tick draws only when something shown is due to
 * change. */
#define APP_ACTIVE_SECONDS 1.0
/* While nothing happens a frame is still drawn at every multiple of this
 * many seconds of the clock, so that relative times ("5 min ago") and
 * what a screen counts on its own stay fresh. */
#define APP_CLOCK_PERIOD 30.0
/* The carets the window draws itself show in the first half of every
 * second: a frame that drew a focused one is due at each multiple of this
 * many seconds of the clock. */
#define APP_CARET_PERIOD 0.5
/* Seconds after the last key or pointer input that a focused field's caret
 * keeps blinking while the display has the focus; then it rests shown. */
#define APP_CARET_BLINK_SECONDS 10.0
/* The frame timer's period while the window draws at its full rate; once
 * it is calm (nothing happened for APP_ACTIVE_SECONDS, nothing moves, no
 * notification waits) the timer stops and the loop sleeps on its queue
 * until an event comes (input, the display's, the client's
 * APP_EVENT_CLIENT_CHANGED or notification) or the next time the window
 * itself keeps (app_calm_wait): an idle window with no caret blinking
 * draws once per APP_CLOCK_PERIOD. */
#define APP_TICK_FULL (1.0 / 60.0)
/* A Back key less than this after the last accepted one only reaches the
 * toolkit. */
#define APP_BACK_REPEAT 0.25
/* Allegro's key code of the Back key of handheld platforms. */
#define APP_KEY_BACK 107
/* Pixels a wheel step scrolls a list screen. */
#define APP_WHEEL_STEP 48.0f
/* Pixels a press may move and stay a press (a long press, a click): past
 * it the tracker decides between scroll and swipe. */
#define APP_DRAG_SLOP 10.0f
/* Seconds a still press takes to become a long press. */
#define APP_LONG_PRESS 0.55

/* Handles one event (ev NULL: none arrived): the application's handling,
 * then the toolkit when the screen takes toolkit input, then a pending
 * rebuild of the toolkit context. */
void app_event_step(app_ctx *app, const ALLEGRO_EVENT *ev);

/* Keeps the window drawing at the full rate for APP_ACTIVE_SECONDS from
 * now, and makes a frame due. */
void app_wake(app_ctx *app);

/* Whether a timer tick is to draw a frame: within the full-rate time,
 * while something moves or counts (a press held, a fling or a swipe
 * settling, the voice recorder or player, a transfer, a toast, a message
 * waiting to be sent, the toolkit's timed redraw, the emoji picker's check
 * of --pick), when a notice ends, when a time asked for by app_frame_at
 * came, at each APP_CLOCK_PERIOD of the clock, when a focused field's
 * caret blinks (app_caret_blinking), and when the client's status or
 * store changed. Waits for the client's worker no longer than a frame's
 * read of it does. */
int app_tick_wants_frame(app_ctx *app);

/* Whether a focused field's caret (the toolkit's or one the window draws)
 * blinks at time now: the display has the keyboard focus and the user gave
 * input within APP_CARET_BLINK_SECONDS, or the last frame drew the caret
 * in its hidden half (one more frame shows it, at rest). */
int app_caret_blinking(app_ctx *app, double now);

/* Seconds the calm loop may sleep on its queue (the timer stopped): until
 * the next time the window itself keeps (a caret's blink, a notice's end,
 * app_frame_at, the next APP_CLOCK_PERIOD), at most APP_CLOCK_PERIOD. */
double app_calm_wait(app_ctx *app);

/* Draws one frame when one is due (redraw set, drawing not halted and no
 * event waiting in the queue): 1 when drawn, else 0. */
int app_frame_step(app_ctx *app);

/* The frame itself, due or not: clear, draw the current screen, flip, the
 * cursor, the frame count, the screenshot step. */
void app_frame(app_ctx *app);

/* Seconds the loop may wait for the next event: APP_EVENT_WAIT, or less
 * while a notification waits for APP_NOTIFY_GAP to pass (0 when it has). */
double app_event_wait(const app_ctx *app);

/* Starts the frame timer and runs the loop until running is 0. The
 * process's allocator keeps up to 32 MiB of freed memory while frames are
 * drawn (the next frame reuses it) and hands what is free back each time
 * the window falls calm. */
void app_run(app_ctx *app);

/* Keys that do not go to the toolkit (Escape everywhere). */
void app_key_char(app_ctx *app, const ALLEGRO_EVENT *ev);

/* Escape: closes what the current screen has open, else goes back. */
void app_escape(app_ctx *app);

/* The long press at the press point: in a focused text field it pastes
 * (only at the release: timer_fired 0). 1 when an action ran. */
int app_long_press(app_ctx *app, int timer_fired);

/* Pastes the clipboard's text into the focused toolkit text field, one
 * typed character per code point of 32 or more (line breaks dropped), at
 * most 4095 bytes. May wait for the clipboard's owner (up to 0.5 s). */
void app_paste(app_ctx *app);
