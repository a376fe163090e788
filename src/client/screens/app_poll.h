/* The per-frame poll of the client: once a drawn frame the shell reads the
 * client's status and reacts to sign-in progress and failure, collects the
 * finished results of the screens, reloads a pack the server changed,
 * drains the notification ring and keeps the unread counts fresh. Nothing
 * here waits for the engine: every result is taken when it is there.
 *
 * User-interface thread only; every function accepts a NULL app and then
 * does nothing (or returns NULL / 0). */
#pragma once

#include "app_ctx.h"

/* Sync requests on the home and chat screens go out at most this often
 * (seconds of frame time). */
#define SYNC_PACE_SECONDS 2.5
/* The last open chat is restored after a sign-in only while its
 * conversation turns up within this many seconds. */
#define RESTORE_SECONDS 15.0
/* The states of that restore (restore_state), once per sign-in. */
enum {
    RESTORE_NOT_TRIED = 0,
    RESTORE_WAITING = 1,
    RESTORE_DONE = 2,
};

/* The status step of a frame: with a client, reads in one hold of its lock
 * the waiting answers (handed to their screens), the notifications, the
 * change counters, the packs' versions, the open conversation's kind and
 * the backup and e-mail states; when the screen waits on the engine, reads
 * its status (last_status_code, -1 when none was read), reacts to it, runs
 * app_poll's steps on that read, reloads changed packs and refreshes the
 * unread cache. The client's status text is copied into text
 * (KC_STATUS_TEXT_SIZE bytes; emptied when none was read; NULL: not
 * copied). */
void app_status_step(app_ctx *app, char *text);

/* Whether the status step runs on this screen: the screens that wait on
 * the engine (1 to 14, 16, 18, 19, 22 to 24 and 26). */
int screen_polls_client(int screen);

/* The collection step: each finished result of a screen becomes a screen
 * change or a status line message (the restore of the last open chat, the
 * open conversation check, a chat start, the member look-ups, the sync and
 * read-marker pacing, the link openers, the automation). Runs without a
 * client too: a chat start still times out. */
void app_poll(app_ctx *app);

/* Reloads the emoji (and sticker) pack when the client loaded a newer
 * version (the versions the frame's read of the client gave; 0: none
 * loaded), rebuilds its pictures and re-applies the emoji style. */
void app_pack_reload(app_ctx *app, int emoji_version, int sticker_version);
