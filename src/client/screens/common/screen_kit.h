/* What every screen is made of and may use, below the screens themselves:
 * the screen module (the one row that lists a screen and every hook the
 * shell calls), a screen's own record, and the small helpers screens share
 * (the status label, widget styles, copying text cut on a character).
 *
 * A screen is a module: its state lives in a record of its own, reached with
 * app_screen_state from its own file, and its row (a screen_module defined in
 * that file) is listed once in the shell's table. Nothing here includes a
 * screen or the shell; the table's lookup is declared here and defined by
 * the shell.
 *
 * User-interface thread only; every function accepts a NULL app and then
 * does nothing (getters return 0, NULL or -1 as said). */
#pragma once

#include <allegro5/allegro.h>
#include <stddef.h>

#include "app_ctx.h"
#include "kestrune_client_events.h"

/* Margin kept around the focused widget of a form window after a resize,
 * in units of ui_scale. */
#define FORM_FOCUS_MARGIN 42.0f

/* A pointer position off every widget: where a release that ended a drag
 * is handed to the toolkit, so that it clicks nothing. */
#define APP_NOWHERE (-100000)

/* Drag targets: what a vertical drag scrolls. */
enum {
    DRAG_NONE = 0,
    DRAG_LIST = 1,
    DRAG_CHAT = 2,
    DRAG_PICKER = 3,
    DRAG_SETTINGS = 4,
};

/* The two Backs that end something ask first: home's ("Sign out?") and
 * the sign-in card's ("Quit Kestrune?"); a screen asks before an action it
 * cannot take back (BACK_ASK_CONFIRM, app_ask). While a question is open it
 * is drawn over the screen, which then sees neither keys nor clicks. */
enum {
    BACK_ASK_NONE = 0,
    BACK_ASK_SIGN_OUT = 1,
    BACK_ASK_QUIT = 2,
    BACK_ASK_CONFIRM = 3,
};

/* Opens a screen's question (replacing one open): title and explanation
 * (NULL: none) over two buttons, cancel (NULL: "Cancel") first, then
 * action in action_kind; screen: the screen it belongs to, closed
 * unanswered when another shows (-1: any while a client is there, closed
 * at sign-out). A click on the action closes
 * it and calls on_yes with a copy of data (size bytes, at most
 * APP_QUESTION_DATA_SIZE; NULL or 0: zeros); the first button, Escape or
 * another screen close it and nothing happens. Texts are cut on a
 * character to fit. Nothing for a NULL app, action or on_yes, or a size
 * over the limit. */
void app_ask(app_ctx *app, const char *title, const char *explanation, const char *cancel, const char *action,
             int action_kind, int screen, app_answer_fn on_yes, const void *data, size_t size);
/* 1 while a question of app_ask with that answer is open; 0 otherwise or
 * for NULL. */
int app_asking(const app_ctx *app, app_answer_fn on_yes);

typedef void (*screen_fn)(app_ctx *app);

/* One screen: every hook the shell calls for it. Only back is required; a
 * NULL hook means the shell's default, said beside it. */
typedef struct screen_module {
    int screen;              /* its number (app_screen) */
    const char *goto_name;   /* the --goto name that opens it; NULL: none */
    const char *window_name; /* the toolkit window's name; NULL: no window */
    int window_owner;        /* the screen whose screen_window entry holds the window */
    int is_form;             /* keeps its focused widget in view after a resize */
    screen_fn open;          /* shows the screen; NULL: only app->screen is set */
    screen_fn frame;         /* draws it once a frame; NULL: the toolkit draws it, or nothing */
    screen_fn layout;        /* places its widgets after a resize; NULL: nothing to place */
    screen_fn enter;         /* Enter outside a multi-line field; NULL: Enter goes to the toolkit */
    screen_fn back;          /* "< Back"; never NULL */
    /* Escape: closes the innermost thing the screen has open and returns 1;
     * 0 (or NULL) lets Escape go on to back. */
    int (*escape)(app_ctx *app);
    /* A key the toolkit does not take on this screen: 1 when used. */
    int (*key)(app_ctx *app, const ALLEGRO_KEYBOARD_EVENT *k);
    /* Once a frame, whatever screen is shown: steps that wait on the
     * client. NULL: none. */
    screen_fn poll;
    /* An answer from the client: 1 when the screen took it (it then owns
     * the event and releases it), 0 to leave it to the others. */
    int (*take)(app_ctx *app, kc_event *ev);
    /* Right after its record is first made (zeroed): sets what must not
     * start at 0 (widget ids at -1). NULL: zero is right. */
    screen_fn init;
    /* At shutdown, before its record is freed: releases what the record
     * holds (bitmaps, buffers). NULL: nothing to release. */
    screen_fn release;
    /* 1 while the screen still waits for the answer it first shows (a
     * list, a setting), so that a screenshot waits for it too. NULL: it
     * shows nothing it waits for. */
    int (*loading)(app_ctx *app);
    /* 1 while the screen's look-up waits for its answer (it holds a
     * request id), so that lookup_busy refuses every other starter. NULL:
     * the screen starts no look-up. */
    int (*lookup_pending)(const app_ctx *app);
    /* Ends the screen's look-up without its answer (lookups_reset, at the
     * end of a client). NULL: nothing to end. */
    screen_fn lookup_forget;
    /* At sign-out (screens_sign_out): forgets what the screen kept of the
     * account (requests awaited, typed secrets, loaded lines). NULL:
     * nothing kept. */
    screen_fn sign_out;
    /* A conversation was opened (chat_open, through screens_conv_opened):
     * what the screen shows follows it. NULL: nothing follows. */
    void (*conv_opened)(app_ctx *app, const conv_id &conv);
    /* Shows the screen about user, in conv (NULL: none), through
     * screen_open_about. NULL: the screen is about no one. */
    void (*open_about)(app_ctx *app, const user_id &user, const conv_id *conv);
} screen_module;

/* The module of a screen; NULL for a number outside the table. Defined by
 * the shell's table. */
const screen_module *screen_module_of(int screen);

/* Shows screen through its module's open (which resets what the screen
 * resets on opening), or only sets app->screen for a module without one.
 * Nothing for a NULL app or a screen outside the table. */
void screen_open(app_ctx *app, int screen);

/* Shows screen about user in conv (NULL: none) through its module's
 * open_about. Nothing for a NULL app, a screen outside the table or
 * without that hook. */
void screen_open_about(app_ctx *app, int screen, const user_id &user, const conv_id *conv);
/* Runs every module's conv_opened for conv. Nothing for a NULL app. */
void screens_conv_opened(app_ctx *app, const conv_id &conv);

/* Has the home list read the unread counts again on its next refresh (a
 * read marker, a changed notification choice, a notification, a
 * conversation opened): sets app->unread_dirty, which the list clears when
 * it reads them. Nothing for NULL. */
void unread_mark_dirty(app_ctx *app);

/* The user record of a look-up's event; NULL for "no such user" and a
 * look-up that did not go out. ev must not be NULL. */
const kestrune_user_record *lookup_found(const kc_event *ev);
/* Whether ev (not NULL) answers the look-up request (0: none is
 * waiting). */
bool answers_lookup(const kc_event *ev, uint64_t request);
/* "No such user: NAME" in the status line, a notice when notice is
 * non-zero. Nothing for a NULL app or name. */
void no_such_user(app_ctx *app, const char *name, int notice);

/* Runs every module's sign_out, at the end of a sign-in. Nothing for
 * NULL. */
void screens_sign_out(app_ctx *app);

/* One look-up of the screens runs at a time: while any is pending, every
 * other starter refuses (LOOKUP_BUSY_TEXT), as the user sees one status
 * line and one "Looking up" at a time. */
#define LOOKUP_BUSY_TEXT "Still looking someone up — one moment."
/* How long a look-up (a chat start, a device's owner) waits for the
 * server's answer (seconds). */
#define CHAT_START_TIMEOUT 20.0
/* Whether any look-up of the screens (or the role sync) waits for its
 * answer: a module's lookup_pending says so. 0 for NULL. */
int lookup_busy(const app_ctx *app);
/* Ends every pending look-up and chat start (each module's
 * lookup_forget); at the end of a client. Nothing for NULL. */
void lookups_reset(app_ctx *app);

/* 1 when, as the backups screen's last status read said, the server holds
 * backups of the account that this device never opened (no recovery key
 * on it, no restore ended): its empty chats say that history can come
 * back. 0 otherwise, before the first read, after sign-out, without a
 * client and for NULL. */
int backup_history_restorable(const app_ctx *app);

/* The screen's own record, size bytes zeroed on first use (then its
 * module's init runs) and kept until app_screen_states_free; every later
 * call must give the same size. A screen's file keeps one accessor, e.g.
 *     settings_state *settings_of(app_ctx *app) {
 *         return (settings_state *)app_screen_state(app, SCREEN_SETTINGS, sizeof(settings_state));
 *     }
 * NULL
 * for a NULL app, a screen outside 0..SCREEN_COUNT-1 or when out of memory. */
void *app_screen_state(app_ctx *app, int screen, size_t size);
/* Calls each module's release and frees every record. */
void app_screen_states_free(app_ctx *app);

/* The toolkit window id of the screen (the sign-in card's for 0, the
 * owner's for a shared window), -1 when not built or outside the table. */
int screen_window_id(const app_ctx *app, int screen);

/* Adds the full-display toolkit window name of screen as the screen's own
 * background (the theme's window colour without border or corners, text
 * in the text colour, flags 0xC0) and keeps its id in screen_window[screen]
 * (made the toolkit's default theme). Returns the id; -1 when the toolkit
 * refused it, without a toolkit or for a screen outside the table. */
int screen_window_add(app_ctx *app, int screen, const char *name);
/* The regular font's line height, 16 without fonts. NULL app: 16. */
float screen_line_height(const app_ctx *app);
/* Sets label id to text (NULL: empty) wrapped at the label's width, less
 * the toolkit's label padding on each side, and makes the label as high as
 * its lines at its place: a status or error line is never cut. Returns that
 * height (one line for an empty text); 0 without a toolkit or label. */
float screen_status_label(app_ctx *app, int id, const char *text);
/* Gives widget id one of the UI kit's widget styles (a ui_widget_style
 * kind); nothing for a negative id or without a toolkit. */
void screen_widget_style(app_ctx *app, int id, unsigned kind);
/* Copies the first len bytes of text into out (size bytes) cut after a
 * whole grapheme cluster (never inside a character or an emoji sequence)
 * to at most size - 1 bytes, and ends it with a 0. A NULL text is
 * copied as ""; a NULL out or a size of 0 does nothing. The three-argument
 * form copies all of a 0-terminated text. */
void screen_copy_cut(char *out, size_t size, const char *text, size_t len);
void screen_copy_cut(char *out, size_t size, const char *text);
/* A typed user name as the sign-in takes it: without the blanks around it
 * and in lower case, into out (APP_USERNAME_SIZE bytes); blanks alone give
 * "". A text that is no user name is kept as typed, for the server to say
 * it knows nobody so. Neither argument may be NULL. */
void typed_user_name(const char *typed, char *out);

/* The theme slot of a status line's kind: error, success, warning, else
 * text_muted. */
unsigned status_slot(int kind);

/* Puts text on the display's clipboard; nothing for a NULL text or without
 * a display. */
void clipboard_set(app_ctx *app, const char *text);

/* The Backs screens share: home; the open chat, else home. */
void screen_back_home(app_ctx *app);
void screen_back_to_chat_or_home(app_ctx *app);

/* The banner of a connection that is down: "No network — waiting for one…"
 * or "Reconnecting…" while the status read this frame is connecting or
 * reconnecting; else that of a store that cannot be written (e.g. "Can't
 * save messages: the disk is full"); NULL otherwise. */
const char *connection_banner(const app_ctx *app);

/* The user event the client's worker emits on app->notify_source after a
 * pass that stored notifications. */
#define APP_EVENT_CLIENT_NOTIFY ALLEGRO_GET_EVENT_TYPE('K', 'n', 't', 'f')
/* The user event the client emits on the same source when anything the
 * window reads may have changed (its status, store, answers, jobs): the
 * calm window sleeps until it comes. */
#define APP_EVENT_CLIENT_CHANGED ALLEGRO_GET_EVENT_TYPE('K', 'c', 'h', 'g')
/* Has app->client emit APP_EVENT_CLIENT_NOTIFY and APP_EVENT_CLIENT_CHANGED
 * (nothing without a client or an initialised source); called on the
 * interface thread, whose own changes are not told back to it.
 * app_client_unlisten stops both, and runs before the client is destroyed.
 * NULL app: nothing. */
void app_client_listen(app_ctx *app);
void app_client_unlisten(app_ctx *app);

/* Whether the client's connection is signed in now, from the client's own
 * status copy (not the frame's last poll): a request that needs the server
 * is refused or held back while it is not. NULL client: false. */
bool client_signed_in_now(kestrune_client *client);
