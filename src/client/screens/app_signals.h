/* SIGTERM and SIGINT end the program as closing its window does: the main
 * loop stops, the open conversation and draft are kept, the client stops
 * its worker and closes its store, and the program returns 0. The signal
 * handler only writes a byte to a pipe; a small thread reads it and posts
 * APP_EVENT_STOP_SIGNAL on the window's queue, once: more signals while
 * the program closes change nothing (SIGKILL still ends it at once). */
#pragma once

#include <allegro5/allegro.h>

struct app_ctx;

/* The event the thread posts on app->notify_source; data1 is the signal. */
#define APP_EVENT_STOP_SIGNAL ALLEGRO_GET_EVENT_TYPE('K', 's', 'i', 'g')

/* Installs the handlers once the queue and its notify source exist: true,
 * or false (logged) when the pipe or the thread cannot be had; the signals
 * then keep their default action. */
bool app_signals_start(app_ctx *app);
/* Ends the thread (before the notify source goes) and gives the signals
 * their default action back; nothing when not started. */
void app_signals_stop(void);
